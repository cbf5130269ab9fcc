#pragma once
// Byte progress for long transfers: a throttle in front of the progress
// callback, and console bars. The library never decides to draw a bar: the
// program hands the downloader a bar factory when it has a terminal.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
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

// A console progress bar. Calls come from one thread at a time (the
// downloader serialises shared bars).
class Bar {
 public:
  virtual ~Bar() = default;
  virtual void SetDescription(std::string description) = 0;
  virtual void SetMax(int64_t max) = 0;
  virtual void Set(int64_t value) = 0;
  virtual void Add(int64_t n) = 0;
  // Clears the bar's line; the bar is not drawn again.
  virtual void Finish() = 0;
};

using BarFactory = std::function<std::unique_ptr<Bar>(std::string description, int64_t max)>;

// Bars drawn on `out` (a terminal), `width` columns wide, redrawn at most ten
// times a second. Every write starts with carriage return + erase-line.
BarFactory TerminalBars(std::FILE* out, int width, bool color = true);

}  // namespace zarn::progress
