#pragma once
// The command line's one rendering of progress events: bars and status lines
// redrawn in place on stderr when it is a terminal, and diagnostic lines
// (helper-tool fetches and the like) printed whatever stderr is.

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "core/progress/event.hpp"

namespace zarn::cli {

class ProgressView final : public progress::ProgressReporter {
 public:
  // `terminal`: draw bars (else only lines); `width`: columns to fit.
  ProgressView(std::FILE* out, bool terminal, int width);
  ~ProgressView() override;

  // The view for this program's stderr; `bars` false (say under --json)
  // keeps the lines but never draws.
  static std::shared_ptr<ProgressView> ForStderr(bool bars = true);

  void ReportProgress(const progress::ProgressEvent& ev) override;
  // Clears the bar line, so the next output starts on a clean line.
  void Finish();

 private:
  void drawLocked(const progress::ProgressEvent& ev, bool force);
  void clearLocked();
  std::string barLine(const progress::ProgressEvent& ev) const;

  std::FILE* out_;
  bool terminal_;
  int width_;
  std::mutex mu_;
  bool shown_ = false;       // a bar line is on screen
  std::string current_;      // phase + item of the bar on screen
  std::string description_;  // its text, kept when later events carry none
  std::chrono::steady_clock::time_point drawn_{};
  std::chrono::steady_clock::time_point started_{};
};

// Columns of the terminal on stderr (80 when unknown).
int TerminalWidth();

}  // namespace zarn::cli
