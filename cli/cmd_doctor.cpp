// zarn doctor: checks the root, the helper tools, the shim folder on PATH and
// the way to GitHub, printing each check the moment it ends and a summary.
// Exits non-zero when a check failed; --json prints the report alone.
#include <iostream>
#include <mutex>

#include "cli/cli.hpp"
#include "cli/session.hpp"
#include "core/base/json.hpp"
#include "core/cache/index.hpp"
#include "core/engine/internal/doctor/doctor.hpp"
#include "core/message/message.hpp"
#include "core/platform/platform.hpp"

namespace zarn::cli {
namespace {

std::string describe(const doctor::DoctorCheck& c) {
  std::string text = c.DetailKey.empty() ? "" : message::FormatEN(c.DetailKey);
  if (!c.DetailText.empty()) text = text.empty() ? c.DetailText : text + " (" + c.DetailText + ")";
  return text;
}

// How to put the shim folder on PATH, for this system.
std::string addToPathAdvice(const std::string& dir) {
#ifdef _WIN32
  return "add " + dir + " to the user's Path variable";
#else
  // The line to put in ~/.profile (or the shell's own start-up file).
  return "add to your shell profile: export PATH=\"" + dir + ":$PATH\"";
#endif
}

void printCheck(const doctor::DoctorCheck& c) {
  std::cout << (c.OK ? "ok    " : "FAIL  ") << c.ID << ": " << describe(c) << '\n';
  if (!c.Hint.empty()) std::cout << "      hint: " << c.Hint << '\n';
  if (c.ID == "shim_dir" && !c.OK && !c.DetailText.empty() && c.DetailKey == "doctor.shim.not_in_path") {
    std::cout << "      " << addToPathAdvice(c.DetailText) << '\n';
  }
  std::cout.flush();
}

// zarn path: where the shims live, whether PATH has them, and how to add
// them (the doctor's hint sends users here).
int runPath(Session& s) {
  auto root = s.RootPath();
  if (!root) return s.Failed(root.error());
  const doctor::DoctorCheck c = doctor::CheckShimDir(doctor::OptionsFor(*root, s.SettingsOrDefault()));
  if (c.DetailKey.empty()) return s.Failed(Error(c.DetailText));
  if (s.globals().json) {
    std::cout << DumpJson(Json{{"shimDir", c.DetailText}, {"onPath", c.OK}}) << '\n';
    return 0;
  }
  std::cout << c.DetailText << '\n';
  if (c.OK) {
    std::cout << "the shim folder is on PATH\n";
  } else {
    std::cout << "the shim folder is not on PATH; " << addToPathAdvice(c.DetailText) << '\n';
  }
  return 0;
}

int runDoctor(Session& s) {
  const Globals& g = s.globals();
  auto root = s.RootPath();
  if (!root) return s.Failed(root.error());
  const doctor::Options opts = doctor::OptionsFor(*root, s.SettingsOrDefault());
  std::mutex out_mu;
  auto report = doctor::RunDoctorProgress(opts, s.Ctx(), nullptr, [&](const doctor::DoctorCheck& c) {
    if (g.json) return;
    std::lock_guard lock(out_mu);
    printCheck(c);
  });
  if (auto err = s.Ctx().Err()) return s.Failed(*err);
  // The log line goes into an index that is already there; a doctor run
  // does not create a database of its own.
  if (auto idx = s.CacheIndex(Open::Existing); idx && *idx) (void)doctor::RecordDoctorActivity(**idx, report);

  int passed = 0;
  for (const auto& c : report.Checks) passed += c.OK ? 1 : 0;
  if (g.json) {
    std::cout << DumpJson(doctor::ToJson(report)) << '\n';
  } else {
    std::cout << passed << " of " << report.Checks.size() << " checks passed"
              << (report.OK ? "" : "; see the hints above") << '\n';
  }
  return report.OK ? 0 : kExitFailure;
}

}  // namespace

void RegisterDoctorCommands(CLI::App& app, Globals& g) {
  auto* cmd = app.add_subcommand("doctor", "Check the root, the helper tools, the shim folder on PATH and GitHub");
  cmd->fallthrough();
  cmd->callback([&g] {
    g.run = [&g] {
      Session s(g);
      return runDoctor(s);
    };
  });

  auto* path = app.add_subcommand("path", "Show the shim folder and how to put it on PATH");
  path->fallthrough();
  path->callback([&g] {
    g.run = [&g] {
      Session s(g);
      return runPath(s);
    };
  });
}

}  // namespace zarn::cli
