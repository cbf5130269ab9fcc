#pragma once
// Context carries cancellation, an optional deadline and the progress handler
// through every long operation. Copies are cheap and share the handler.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "core/apperr/error.hpp"

namespace zarn {

// Callbacks the downloader and extractor call; absent members are skipped.
struct ProgressHandler {
  std::function<void(int64_t done, int64_t total, std::string_view message)> Bytes;
  std::function<void(int64_t done, int64_t total)> Files;
  std::function<void(double percent)> Extract;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  Context() = default;
  static Context Background() { return Context(); }

  Context WithStop(std::stop_token token) const;
  Context WithDeadline(Clock::time_point deadline) const;  // keeps the earlier deadline
  Context WithTimeout(Clock::duration timeout) const { return WithDeadline(Clock::now() + timeout); }
  Context WithProgress(std::shared_ptr<const ProgressHandler> progress) const;

  bool StopRequested() const;
  std::optional<Clock::time_point> Deadline() const { return deadline_; }
  bool Done() const { return Err().has_value(); }
  // Cancelled or DeadlineExceeded once the context is done; nothing before.
  std::optional<Error> Err() const;
  // Convenience for loops: an unexpected error when done.
  Status Check() const;

  const std::vector<std::stop_token>& StopTokens() const { return stops_; }

  // Progress forwarding; no-ops without a handler.
  void ReportBytes(int64_t done, int64_t total, std::string_view message = {}) const;
  void ReportFiles(int64_t done, int64_t total) const;
  void ReportExtract(double percent) const;
  const ProgressHandler* Progress() const { return progress_.get(); }

 private:
  std::vector<std::stop_token> stops_;
  std::optional<Clock::time_point> deadline_;
  std::shared_ptr<const ProgressHandler> progress_;
};

}  // namespace zarn
