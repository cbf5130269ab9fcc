#pragma once
// Records the engine hands to its callers: progress events and the reporters
// that receive them, request records, operation results and package entries,
// with the JSON forms the desktop interface receives as they are.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/apperr/error.hpp"
#include "core/base/context.hpp"
#include "core/base/json.hpp"
#include "core/base/timefmt.hpp"

namespace zarn::types {

// Phases of an operation.
inline constexpr std::string_view kPhaseResolve = "resolve";
inline constexpr std::string_view kPhaseDownload = "download";
inline constexpr std::string_view kPhaseExtract = "extract";
inline constexpr std::string_view kPhaseLink = "link";
inline constexpr std::string_view kPhaseShim = "shim";
inline constexpr std::string_view kPhaseIndex = "index";
inline constexpr std::string_view kPhaseComplete = "complete";
inline constexpr std::string_view kPhaseError = "error";

// Statuses of an event or a result.
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusSuccess = "success";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusCancelled = "cancelled";

struct ProgressEvent {
  std::string Phase;
  std::string Package;  // the requested reference; "search" and "list" for those
  std::string Item;     // a sub-item; empty in engine-made events
  std::string Status;
  std::string MessageKey;
  Json MessageArgs = Json::object();
  std::string Message;  // English text of the key, or a fixed text
  double Percentage = 0;
  int64_t Bytes = 0;
  int64_t TotalBytes = 0;
  std::optional<zarn::Error> Error;  // not serialised
  SysTime Timestamp;
};

// Item empty, Message from the catalog for the key and arguments (null
// arguments become an empty object), no error, timestamp now.
ProgressEvent NewProgressEvent(std::string_view phase, std::string_view package, std::string_view status,
                               std::string_view message_key, Json message_args = Json::object(), double percentage = 0,
                               int64_t bytes = 0, int64_t total_bytes = 0);

Json ToJson(const ProgressEvent& ev);

class ProgressReporter {
 public:
  virtual ~ProgressReporter() = default;
  virtual void ReportProgress(const ProgressEvent& ev) = 0;
};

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

// ---- Requests (in memory only) ----------------------------------------------

struct Request {
  std::string Name;  // package reference
  std::string Version;
  bool Force = false;
  bool NoParallel = false;
  int Workers = 0;
  std::map<std::string, std::string> Options;
  std::optional<zarn::Context> Context;  // the caller's cancellation, when given
};

struct InstallRequest : Request {
  std::string ManifestURL;
  std::vector<std::string> Buckets;  // empty: any bucket
  std::vector<std::string> DownloadURLOverrides;
  std::vector<std::string> DownloadHashOverrides;
};

struct UninstallRequest : Request {
  bool Purge = false;
};

struct ListRequest {
  bool Details = false;
  bool ShowHidden = false;
};

struct SearchRequest {
  std::string Query;
  std::vector<std::string> Buckets;  // empty: every registered bucket
  int Limit = 0;                     // 0 or less: no limit
};

// ---- Results and package records --------------------------------------------

struct BinaryInfo {
  std::string Name;
  std::string Source;
  std::string Alias;
  std::string Arguments;
};

struct ManifestInfo {
  std::string URL;
  std::string Hash;
  int64_t Size = 0;
  std::string ExtractDir;
  std::vector<BinaryInfo> Binaries;
  std::vector<std::string> EnvPath;
  std::string Architecture;
  std::vector<std::string> Depends;
  std::string PostInstall;
  std::string Description;
  std::string Homepage;
};

struct PackageSuggestion {
  std::string Label;
  std::string Ref;
};

struct Result {
  std::string Name;
  std::string Version;
  std::string Status;  // success or failed
  std::string Message;
  std::chrono::nanoseconds Duration{0};
  std::vector<std::string> Files;
  int64_t Size = 0;
  std::optional<zarn::Error> Error;
  std::optional<ManifestInfo> Manifest;
  std::vector<PackageSuggestion> Suggestions;
};

struct Package {
  std::string Name;
  std::string Version;
  std::string Description;
  std::string Homepage;
  std::string Bucket;
  bool Deprecated = false;
  std::string InstalledAt;
  int64_t InstalledSize = 0;
  std::string DetectedVersion;
  std::string VersionDetectSrc;
  bool ExternallyUpdated = false;
  std::optional<ManifestInfo> Manifest;
};

Json ToJson(const BinaryInfo& b);
Json ToJson(const ManifestInfo& m);
Json ToJson(const PackageSuggestion& s);
Json ToJson(const Result& r);
Json ToJson(const Package& p);

}  // namespace zarn::types
