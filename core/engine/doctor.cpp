// The facade's doctor entries: the checks run against this engine's root and
// the settings it was built with.
#include "core/engine/engine.hpp"

namespace zarn::engine {

doctor::DoctorReport Engine::RunDoctor(const Context& ctx) { return RunDoctorProgress(ctx, {}, {}); }

doctor::DoctorReport Engine::RunDoctorProgress(const Context& ctx, const doctor::OnStart& on_start,
                                               const doctor::OnCheck& on_check) {
  return doctor::RunDoctorProgress(doctor::OptionsFor(e_->Layout().Root(), e_->Settings()), ctx, on_start, on_check);
}

Status Engine::RecordDoctorActivity(const doctor::DoctorReport& report) {
  return doctor::RecordDoctorActivity(e_->Cache(), report);
}

}  // namespace zarn::engine
