#pragma once
// The one interface through which long work reports progress. Kept apart from
// the event record so that the operation context can carry a reporter without
// pulling the JSON library into every file.

namespace zarn::progress {

struct ProgressEvent;

class ProgressReporter {
 public:
  virtual ~ProgressReporter() = default;
  // May be called from several worker threads at once.
  virtual void ReportProgress(const ProgressEvent& ev) = 0;
};

}  // namespace zarn::progress
