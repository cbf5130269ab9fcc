#pragma once
// Byte progress for long transfers: a throttle in front of the reporting
// callback, so a fast transfer does not flood the reporter.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace zarn::progress {

using BytesFn = std::function<void(int64_t done, int64_t total, std::string_view message)>;

// Drops an emission only when the previous one was less than `interval` ago
// and neither the percent (known) nor the byte count changed; everything else
// is passed on and remembered. Serialises its callback.
class ThrottledProgress {
 public:
  explicit ThrottledProgress(BytesFn fn, std::chrono::milliseconds interval = std::chrono::milliseconds(150));
  void Report(int64_t done, int64_t total, std::string_view message);
  // Sends the last remembered emission again.
  void Flush();

 private:
  BytesFn fn_;
  std::chrono::milliseconds interval_;
  std::mutex mu_;
  bool any_ = false;
  std::chrono::steady_clock::time_point last_;
  int percent_ = -1;
  int64_t done_ = 0;
  int64_t total_ = 0;
  std::string message_;
};

}  // namespace zarn::progress
