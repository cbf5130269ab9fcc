/*
 * Implements Context as a value: each With function changes a copy and leaves the original as it
 * was, so a callee can add limits without affecting its caller. Stop tokens add up, the deadline
 * only moves earlier, and a new reporter replaces the old one. Err decides whether the context is
 * done, and Check and Done rest on it. The progress calls build an event and hand it to the
 * reporter on the calling thread.
 */
#include "core/base/context.hpp"

#include <algorithm>

#include "core/progress/event.hpp"

namespace zarn {

Context Context::WithStop(std::stop_token token) const {
  Context c = *this;
  // Appended, not replaced: a request on an inherited token still stops the copy.
  c.stops_.push_back(std::move(token));
  return c;
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context c = *this;
  // With 5 seconds left, asking for an hour keeps the 5 seconds.
  if (!c.deadline_ || deadline < *c.deadline_) c.deadline_ = deadline;
  return c;
}

Context Context::WithReporter(std::shared_ptr<progress::ProgressReporter> reporter) const {
  Context c = *this;
  c.reporter_ = std::move(reporter);
  return c;
}

bool Context::StopRequested() const {
  for (const auto& s : stops_) {
    if (s.stop_requested()) return true;
  }
  return false;
}

// Stop requests are tested first, so a context both stopped and past its deadline reports
// Cancelled. The deadline instant itself already counts as expired.
std::optional<Error> Context::Err() const {
  if (StopRequested()) return Error("context canceled", ErrorKind::Cancelled);
  if (deadline_ && Clock::now() >= *deadline_) return Error("context deadline exceeded", ErrorKind::DeadlineExceeded);
  return std::nullopt;
}

Status Context::Check() const {
  if (auto e = Err()) return std::unexpected(std::move(*e));
  return {};
}

void Context::Report(const progress::ProgressEvent& ev) const {
  if (reporter_) reporter_->ReportProgress(ev);
}

namespace {

progress::ProgressEvent countEvent(progress::EventKind kind, std::string_view phase, std::string_view item,
                                   std::string_view status, int64_t done, int64_t total, std::string_view message) {
  progress::ProgressEvent ev;
  ev.Kind = kind;
  ev.Phase = phase;
  ev.Item = item;
  ev.Status = status;
  ev.Message = message;
  ev.Bytes = done;
  ev.TotalBytes = total;
  // 50 of 200 gives 25, and 300 of 200 is held at 100. Without a positive total the percentage
  // keeps its default, which also avoids dividing by zero.
  if (total > 0) ev.Percentage = std::clamp(100.0 * static_cast<double>(done) / static_cast<double>(total), 0.0, 100.0);
  // Wall-clock time for display; deadlines use the steady clock instead.
  ev.Timestamp = std::chrono::system_clock::now();
  return ev;
}

}  // namespace

void Context::ReportBytes(std::string_view item, int64_t done, int64_t total, std::string_view message,
                          std::string_view status) const {
  // Returns before the event is built, so an unobserved operation pays for no string copies or
  // clock read.
  if (!reporter_) return;
  reporter_->ReportProgress(
      countEvent(progress::EventKind::Bytes, progress::kPhaseDownload, item, status, done, total, message));
}

void Context::ReportFiles(std::string_view phase, int64_t done, int64_t total, std::string_view status) const {
  if (!reporter_) return;
  reporter_->ReportProgress(countEvent(progress::EventKind::Files, phase, {}, status, done, total, {}));
}

void Context::ReportExtract(double percent) const { ReportStep(progress::kPhaseExtract, {}, percent); }

void Context::ReportStep(std::string_view phase, std::string_view message, double percent,
                         std::string_view status) const {
  if (!reporter_) return;
  // The zero total makes countEvent leave the percentage alone; the caller's value is set next.
  auto ev = countEvent(progress::EventKind::Step, phase, {}, status, 0, 0, message);
  ev.Percentage = std::clamp(percent, 0.0, 100.0);
  reporter_->ReportProgress(ev);
}

void Context::ReportLine(std::string_view phase, std::string_view message, std::string_view status) const {
  if (!reporter_) return;
  reporter_->ReportProgress(countEvent(progress::EventKind::Line, phase, {}, status, 0, 0, message));
}

}  // namespace zarn
