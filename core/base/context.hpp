#pragma once
// Context carries cancellation, an optional deadline and the progress reporter
// through every long operation. Copies are cheap and share the reporter.
// Services take it on every call, so concurrent operations never see each
// other's cancellation or progress.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "core/apperr/error.hpp"
#include "core/progress/reporter.hpp"

namespace zarn {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  Context() = default;
  static Context Background() { return Context(); }

  Context WithStop(std::stop_token token) const;
  Context WithDeadline(Clock::time_point deadline) const;  // keeps the earlier deadline
  Context WithTimeout(Clock::duration timeout) const { return WithDeadline(Clock::now() + timeout); }
  Context WithReporter(std::shared_ptr<progress::ProgressReporter> reporter) const;

  bool StopRequested() const;
  std::optional<Clock::time_point> Deadline() const { return deadline_; }
  bool Done() const { return Err().has_value(); }
  // Cancelled or DeadlineExceeded once the context is done; nothing before.
  std::optional<Error> Err() const;
  // Convenience for loops: an unexpected error when done.
  Status Check() const;

  const std::vector<std::stop_token>& StopTokens() const { return stops_; }

  // Progress forwarding; all are no-ops without a reporter.
  progress::ProgressReporter* Reporter() const { return reporter_.get(); }
  bool Reporting() const { return reporter_ != nullptr; }
  void Report(const progress::ProgressEvent& ev) const;
  // Bytes of one item (a file being downloaded): running while it goes on,
  // then one event with the final status so a view can close its bar.
  void ReportBytes(std::string_view item, int64_t done, int64_t total, std::string_view message = {},
                   std::string_view status = "running") const;
  // Files of `total` handled in `phase`.
  void ReportFiles(std::string_view phase, int64_t done, int64_t total, std::string_view status = "running") const;
  void ReportExtract(double percent) const;
  // A step of `phase` with a plain message (no message key) and a percent.
  void ReportStep(std::string_view phase, std::string_view message, double percent,
                  std::string_view status = "running") const;
  // A diagnostic line for a console; status "success" or "failed" marks it.
  void ReportLine(std::string_view phase, std::string_view message, std::string_view status = "running") const;

 private:
  std::vector<std::stop_token> stops_;
  std::optional<Clock::time_point> deadline_;
  std::shared_ptr<progress::ProgressReporter> reporter_;
};

}  // namespace zarn
