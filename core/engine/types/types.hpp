#pragma once
// Records the engine hands to its callers: request records, operation
// results and package entries, with the JSON forms the desktop interface
// receives as they are.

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
#include "core/progress/event.hpp"

namespace zarn::types {

// The progress vocabulary lives below every reporting module; the engine's
// records speak it under their own names.
using progress::CallbackReporter;
using progress::NewProgressEvent;
using progress::ProgressEvent;
using progress::ProgressReporter;
using progress::ReportProgress;
using progress::SilentReporter;
using progress::ToJson;
using progress::kPhaseComplete;
using progress::kPhaseDownload;
using progress::kPhaseError;
using progress::kPhaseExtract;
using progress::kPhaseIndex;
using progress::kPhaseLink;
using progress::kPhaseResolve;
using progress::kPhaseShim;
using progress::kStatusCancelled;
using progress::kStatusFailed;
using progress::kStatusRunning;
using progress::kStatusSuccess;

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
