#pragma once
// The progress record every reporting module shares: the event with package,
// phase, status, message, counts and percent, the phase and status words, and
// the two ready-made reporters. Programs render events (the command line as
// bars and lines on stderr, the desktop as interface events); the library
// never draws anything itself.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/apperr/error.hpp"
#include "core/base/json.hpp"
#include "core/base/timefmt.hpp"
#include "core/progress/reporter.hpp"

namespace zarn::progress {

// Phases of an operation.
inline constexpr std::string_view kPhaseResolve = "resolve";
inline constexpr std::string_view kPhaseDownload = "download";
inline constexpr std::string_view kPhaseExtract = "extract";
inline constexpr std::string_view kPhaseLink = "link";
inline constexpr std::string_view kPhaseShim = "shim";
inline constexpr std::string_view kPhaseIndex = "index";
inline constexpr std::string_view kPhaseComplete = "complete";
inline constexpr std::string_view kPhaseError = "error";
// Phases of work below the install pipeline.
inline constexpr std::string_view kPhaseClone = "clone";    // a git clone or pull
inline constexpr std::string_view kPhaseUpdate = "update";  // a bucket update
inline constexpr std::string_view kPhaseStore = "store";    // files entering the store
inline constexpr std::string_view kPhaseScan = "scan";      // walking installed folders or the store
inline constexpr std::string_view kPhaseTool = "tool";      // fetching a helper tool

// Statuses of an event or a result.
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusSuccess = "success";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusCancelled = "cancelled";

// How a view reads an event's counters; not part of the JSON form.
enum class EventKind : uint8_t {
  Step,   // a phase or status change; Percentage says how far
  Bytes,  // Bytes of TotalBytes transferred (TotalBytes 0: unknown)
  Files,  // Bytes counts files of TotalBytes
  Line,   // a diagnostic line for a console; Status success or failed marks it
};

struct ProgressEvent {
  std::string Phase;
  std::string Package;  // the requested reference; "search" and "list" for those
  std::string Item;     // a sub-item (a file name); empty in the engine's own events
  std::string Status;
  std::string MessageKey;
  Json MessageArgs = Json::object();
  std::string Message;  // English text of the key, or a fixed text
  double Percentage = 0;
  int64_t Bytes = 0;
  int64_t TotalBytes = 0;
  std::optional<zarn::Error> Error;  // not serialised
  SysTime Timestamp;
  EventKind Kind = EventKind::Step;  // not serialised
};

// Item empty, Message from the catalog for the key and arguments (null
// arguments become an empty object), no error, timestamp now.
ProgressEvent NewProgressEvent(std::string_view phase, std::string_view package, std::string_view status,
                               std::string_view message_key, Json message_args = Json::object(), double percentage = 0,
                               int64_t bytes = 0, int64_t total_bytes = 0);

Json ToJson(const ProgressEvent& ev);

// Passes every event to one callback; drops them when there is none.
class CallbackReporter final : public ProgressReporter {
 public:
  using Callback = std::function<void(const ProgressEvent&)>;
  explicit CallbackReporter(Callback cb = nullptr) : cb_(std::move(cb)) {}
  void ReportProgress(const ProgressEvent& ev) override {
    if (cb_) cb_(ev);
  }

 private:
  Callback cb_;
};

class SilentReporter final : public ProgressReporter {
 public:
  void ReportProgress(const ProgressEvent&) override {}
};

// Builds the event and hands it over; with no reporter nothing is built.
void ReportProgress(ProgressReporter* reporter, std::string_view phase, std::string_view package,
                    std::string_view status, Json message_args, double percentage, std::string_view message_key,
                    int64_t bytes = 0, int64_t total_bytes = 0);

}  // namespace zarn::progress
