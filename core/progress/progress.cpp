#include "core/progress/progress.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/humanize/humanize.hpp"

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

namespace {

constexpr std::string_view kClearLine = "\r\x1b[K";
constexpr auto kRedraw = std::chrono::milliseconds(100);

class TerminalBar : public Bar {
 public:
  TerminalBar(std::FILE* out, int width, bool color, std::string description, int64_t max)
      : out_(out), width_(std::max(width, 40)), color_(color), description_(std::move(description)), max_(max) {
    started_ = std::chrono::steady_clock::now();
    draw(true);  // the blank state shows at once
  }
  ~TerminalBar() override { Finish(); }

  void SetDescription(std::string description) override {
    description_ = std::move(description);
    draw(true);
  }
  void SetMax(int64_t max) override {
    max_ = max;
    draw(true);
  }
  void Set(int64_t value) override {
    value_ = value;
    draw(false);
  }
  void Add(int64_t n) override {
    value_ += n;
    draw(false);
  }
  void Finish() override {
    if (finished_) return;
    finished_ = true;
    std::fwrite(kClearLine.data(), 1, kClearLine.size(), out_);
    std::fflush(out_);
  }

 private:
  void draw(bool force) {
    if (finished_) return;
    auto now = std::chrono::steady_clock::now();
    if (!force && now - drawn_ < kRedraw && value_ < max_) return;
    drawn_ = now;
    double secs = std::chrono::duration<double>(now - started_).count();
    std::string counts = fmt::format(" {}/{}", humanize::Size(value_), humanize::Size(max_));
    if (secs > 0.2) counts += fmt::format(" {}/s", humanize::Size(static_cast<int64_t>(value_ / secs)));
    std::string desc = description_;
    int room = width_ - static_cast<int>(counts.size()) - 4;
    if (static_cast<int>(desc.size()) > room / 2) desc = desc.substr(0, std::max(0, room / 2 - 3)) + "...";
    int cells = std::max(10, room - static_cast<int>(desc.size()));
    double frac = max_ > 0 ? std::clamp(static_cast<double>(value_) / static_cast<double>(max_), 0.0, 1.0) : 0.0;
    int filled = static_cast<int>(frac * cells);
    std::string line(kClearLine);
    line += desc;
    line += " |";
    if (color_) line += "\x1b[36m";
    line.append(static_cast<size_t>(filled), '#');
    if (color_) line += "\x1b[0m";
    line.append(static_cast<size_t>(cells - filled), ' ');
    line += '|';
    line += counts;
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
  }

  std::FILE* out_;
  int width_;
  bool color_;
  std::string description_;
  int64_t max_;
  int64_t value_ = 0;
  bool finished_ = false;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point drawn_;
};

}  // namespace

BarFactory TerminalBars(std::FILE* out, int width, bool color) {
  return [out, width, color](std::string description, int64_t max) -> std::unique_ptr<Bar> {
    return std::make_unique<TerminalBar>(out, width, color, std::move(description), max);
  };
}

}  // namespace zarn::progress
