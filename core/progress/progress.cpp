/*
 * Passes byte counts to a callback, dropping quick repeats, and lets Flush replay the last one
 * passed on. The callback runs while mu_ is held, so it must not call Report or Flush on the same
 * object.
 */
#include "core/progress/progress.hpp"

#include <algorithm>

namespace zarn::progress {

namespace {

int percentOf(int64_t done, int64_t total) {
  if (total <= 0) return -1;
  return static_cast<int>(std::min<int64_t>(100, done * 100 / total));
}

}  // namespace

ThrottledProgress::ThrottledProgress(BytesFn fn, std::chrono::milliseconds interval)
    : fn_(std::move(fn)), interval_(interval) {}

void ThrottledProgress::Report(int64_t done, int64_t total, std::string_view message) {
  if (!fn_) return;
  std::lock_guard lock(mu_);
  auto now = std::chrono::steady_clock::now();
  int percent = percentOf(done, total);
  // At 5 of 1000 after 0 of 1000 the percent stays 0, but the changed byte count lets it through.
  if (any_ && now - last_ < interval_ && percent >= 0 && percent == percent_ && done == done_) return;
  any_ = true;
  last_ = now;
  percent_ = percent;
  done_ = done;
  total_ = total;
  message_.assign(message);
  fn_(done, total, message);
}

void ThrottledProgress::Flush() {
  if (!fn_) return;
  std::lock_guard lock(mu_);
  if (any_) fn_(done_, total_, message_);
}

}  // namespace zarn::progress
