#include "core/base/context.hpp"

namespace zarn {

Context Context::WithStop(std::stop_token token) const {
  Context c = *this;
  c.stops_.push_back(std::move(token));
  return c;
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context c = *this;
  if (!c.deadline_ || deadline < *c.deadline_) c.deadline_ = deadline;
  return c;
}

Context Context::WithProgress(std::shared_ptr<const ProgressHandler> progress) const {
  Context c = *this;
  c.progress_ = std::move(progress);
  return c;
}

bool Context::StopRequested() const {
  for (const auto& s : stops_) {
    if (s.stop_requested()) return true;
  }
  return false;
}

std::optional<Error> Context::Err() const {
  if (StopRequested()) return Error("context canceled", ErrorKind::Cancelled);
  if (deadline_ && Clock::now() >= *deadline_) return Error("context deadline exceeded", ErrorKind::DeadlineExceeded);
  return std::nullopt;
}

Status Context::Check() const {
  if (auto e = Err()) return std::unexpected(std::move(*e));
  return {};
}

void Context::ReportBytes(int64_t done, int64_t total, std::string_view message) const {
  if (progress_ && progress_->Bytes) progress_->Bytes(done, total, message);
}
void Context::ReportFiles(int64_t done, int64_t total) const {
  if (progress_ && progress_->Files) progress_->Files(done, total);
}
void Context::ReportExtract(double percent) const {
  if (progress_ && progress_->Extract) progress_->Extract(percent);
}

}  // namespace zarn
