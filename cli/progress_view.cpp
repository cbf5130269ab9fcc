#include "cli/progress_view.hpp"

#include <fmt/format.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>

#include "core/base/strings.hpp"
#include "core/humanize/humanize.hpp"
#include "core/platform/platform.hpp"

namespace zarn::cli {
namespace {

constexpr std::string_view kClearLine = "\r\x1b[K";
constexpr auto kRedraw = std::chrono::milliseconds(100);
constexpr int kCells = 20;

// Cuts text to `room` columns without splitting a UTF-8 sequence.
std::string fit(std::string text, int room) {
  if (room <= 3) return {};
  if (static_cast<int>(text.size()) <= room) return text;
  size_t cut = static_cast<size_t>(room - 3);
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "...";
}

std::string meter(double percent) {
  int filled = static_cast<int>(std::clamp(percent, 0.0, 100.0) * kCells / 100);
  return "[" + std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(kCells - filled), ' ') +
         "]";
}

// The colour marks the program itself puts in its lines (the green tick,
// the red cross). Every other control character is shown as a visible
// escape, whatever brought it (descriptions, names and paths come from
// buckets): a line can never move the cursor, clear the screen or retitle
// the window. Off a terminal the marks are dropped too.
constexpr std::string_view kOwnColours[] = {"\x1b[0m", "\x1b[31m", "\x1b[32m"};

std::string terminalText(std::string_view text, bool colours) {
  std::string out;
  std::string plain;
  auto flush = [&] {
    out += EscapeControls(plain);
    plain.clear();
  };
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '\n') {
      flush();
      out += '\n';
      ++i;
      continue;
    }
    auto own = std::find_if(std::begin(kOwnColours), std::end(kOwnColours),
                            [&](std::string_view c) { return text.substr(i).starts_with(c); });
    if (own != std::end(kOwnColours)) {
      flush();
      if (colours) out += *own;
      i += own->size();
      continue;
    }
    plain += text[i++];
  }
  flush();
  return out;
}

}  // namespace

int TerminalWidth() { return platform::StderrTerminalWidth().value_or(80); }

ProgressView::ProgressView(std::FILE* out, bool terminal, int width)
    : out_(out), terminal_(terminal), width_(std::max(width, 40)) {}

ProgressView::~ProgressView() { Finish(); }

std::shared_ptr<ProgressView> ProgressView::ForStderr(bool bars) {
  bool terminal = bars && isatty(STDERR_FILENO) == 1;
  return std::make_shared<ProgressView>(stderr, terminal, terminal ? TerminalWidth() : 80);
}

void ProgressView::ReportProgress(const progress::ProgressEvent& ev) {
  std::lock_guard lock(mu_);
  if (ev.Kind == progress::EventKind::Line) {
    clearLocked();
    // Colours only on a terminal; a log or a pipe gets plain text.
    std::string line = terminalText(ev.Message, terminal_);
    if (!line.ends_with('\n')) line += '\n';
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
    return;
  }
  if (!terminal_) return;
  std::string key = ev.Phase + "\n" + ev.Item;
  bool fresh = key != current_;
  if (fresh) {
    current_ = key;
    description_.clear();
    started_ = std::chrono::steady_clock::now();
  }
  if (!ev.Message.empty()) description_ = terminalText(ev.Message, false);
  // A step without words (a bare percentage) has nothing to show.
  if (ev.Kind == progress::EventKind::Step && description_.empty()) return;
  if (ev.Status != progress::kStatusRunning) {
    // The item is over: its bar leaves the screen.
    clearLocked();
    current_.clear();
    return;
  }
  drawLocked(ev, fresh);
}

void ProgressView::Finish() {
  std::lock_guard lock(mu_);
  clearLocked();
  current_.clear();
}

void ProgressView::clearLocked() {
  if (!shown_) return;
  shown_ = false;
  std::fwrite(kClearLine.data(), 1, kClearLine.size(), out_);
  std::fflush(out_);
}

void ProgressView::drawLocked(const progress::ProgressEvent& ev, bool force) {
  auto now = std::chrono::steady_clock::now();
  bool complete = ev.TotalBytes > 0 && ev.Bytes >= ev.TotalBytes;
  if (!force && !complete && now - drawn_ < kRedraw) return;
  drawn_ = now;
  std::string line(kClearLine);
  line += barLine(ev);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
  shown_ = true;
}

std::string ProgressView::barLine(const progress::ProgressEvent& ev) const {
  std::string desc = description_.empty() ? ev.Item : description_;
  if (ev.Kind == progress::EventKind::Step) {
    // A step: how far, then what it is doing.
    std::string head = meter(ev.Percentage) + fmt::format(" {}% ", static_cast<int>(ev.Percentage));
    return head + fit(desc, width_ - static_cast<int>(head.size()) - 1);
  }
  std::string counts;
  if (ev.Kind == progress::EventKind::Files) {
    counts =
        ev.TotalBytes > 0 ? fmt::format(" {}/{} files", ev.Bytes, ev.TotalBytes) : fmt::format(" {} files", ev.Bytes);
  } else {
    counts = ev.TotalBytes > 0 ? fmt::format(" {}/{}", humanize::Size(ev.Bytes), humanize::Size(ev.TotalBytes))
                               : fmt::format(" {}", humanize::Size(ev.Bytes));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    if (secs > 0.2) counts += fmt::format(" {}/s", humanize::Size(static_cast<int64_t>(ev.Bytes / secs)));
  }
  int room = width_ - static_cast<int>(counts.size()) - kCells - 4;
  return fit(desc, std::max(room, 10)) + " " + meter(ev.Percentage) + counts;
}

}  // namespace zarn::cli
