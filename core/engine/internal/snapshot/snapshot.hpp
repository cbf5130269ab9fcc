#pragma once
// Environment snapshots: a portable JSON description of one machine's setup
// (installed packages and versions, registered buckets, three settings), and
// the plan that makes another machine look the same.
//
// A snapshot file comes from elsewhere, so reading one checks everything the
// plan could act on before anything is changed: bucket names and URLs as
// "zarn bucket add" checks them, package names and versions as references
// are checked, and the settings' values. Everything here is pure; capturing
// the live state and applying a plan are the engine's.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/apperr/error.hpp"
#include "core/base/json.hpp"

namespace zarn::snapshot {

inline constexpr std::string_view kKind = "zarnkit.environment-snapshot";
inline constexpr int kSchemaVersion = 1;
inline constexpr std::string_view kInvalidFormat = "invalid environment snapshot format";
inline constexpr std::string_view kDefaultSource = "manual";

inline constexpr std::string_view kModeInstallMissing = "install-missing";
inline constexpr std::string_view kModeReconcile = "reconcile";

// Keys of a plan's settings changes.
inline constexpr std::string_view kKeyGitHubProxy = "githubProxy";
inline constexpr std::string_view kKeyDownloadWorkers = "downloadWorkers";
inline constexpr std::string_view kKeyBucketSyncMode = "bucketSyncMode";

struct Device {
  std::string DeviceID;
  std::string DisplayName;
  std::string Hostname;
  std::string OS;
  std::string Arch;
};

// One installed version directory.
struct PackageEntry {
  std::string Name;
  std::string Bucket;
  std::string Version;
  bool Current = false;
  bool VersionLocked = false;  // only on the current entry of a locked package
  bool operator==(const PackageEntry&) const = default;
};

struct BucketEntry {
  std::string Name;
  std::string URL;
  bool operator==(const BucketEntry&) const = default;
};

struct ConfigState {
  std::string GitHubProxy;
  std::optional<int> DownloadWorkers;  // as stored
  std::string BucketSyncMode;
};

struct CoreState {
  std::vector<PackageEntry> Packages;
  std::vector<BucketEntry> Buckets;
  ConfigState Config;
};

struct Snapshot {
  int SchemaVersion = kSchemaVersion;
  std::string Kind{kKind};
  std::string ID;
  std::string CreatedAt;  // UTC, whole seconds, "Z"
  std::string Source;
  std::string Notes;
  snapshot::Device Device;
  CoreState Core;
};

// What an exporter says about the snapshot it makes.
struct Meta {
  std::string ID;
  std::string Source;
  std::string Notes;
};

// Told about each step of an apply as it ends: `action` is "bucket",
// "config", "install", "activate" or "lock"; `subject` names the bucket,
// setting key or package reference.
using ApplyObserver = std::function<void(std::string_view action, std::string_view subject, const Status& status)>;

struct ApplyOptions {
  std::string Mode{kModeInstallMissing};
  bool DryRun = false;
  // A mirror prefix routes every GitHub download: a plan that changes it is
  // applied only when the user has seen the new value and agreed.
  bool ConfirmGitHubProxy = false;
  ApplyObserver Observer;
};

struct ConfigChange {
  std::string Key;
  std::string From;
  std::string To;
  bool operator==(const ConfigChange&) const = default;
};

struct Plan {
  std::vector<BucketEntry> BucketsToAdd;
  std::vector<PackageEntry> PackagesToInstall;
  std::vector<PackageEntry> PackagesToActivate;
  std::vector<ConfigChange> ConfigChanges;
  std::vector<std::string> BucketsToRemove;
  std::vector<std::string> PackagesToRemove;
  bool Empty() const;
  // The githubProxy change, when the plan has one.
  const ConfigChange* GitHubProxyChange() const;
};

// ---- the document ----------------------------------------------------------

Json ToJson(const Snapshot& s);
Json ToJson(const PackageEntry& p);
Json ToJson(const BucketEntry& b);
Json ToJson(const Plan& p);

// Reads and validates a snapshot document. Every refusal wraps the
// "invalid environment snapshot format" error (IsInvalidFormat) and carries
// the kind InvalidArgument.
Result<Snapshot> ParseSnapshot(std::string_view text);
Result<Snapshot> SnapshotFromJson(const Json& doc);

// The checks ParseSnapshot runs on the values, for snapshots built in
// memory: the format (kind, schema version, device id, required names), then
// what an apply would act on (bucket names and URLs, package names and
// versions, the settings' values).
Status Validate(const Snapshot& s);
bool IsInvalidFormat(const Error& err);

// ---- pure helpers ----------------------------------------------------------

// "reconcile" (trimmed, any case) stays; anything else is "install-missing".
std::string NormalizeMode(std::string_view mode);
// [bucket/]name[@version]; the bucket is left out when it is "main".
std::string InstallRef(const PackageEntry& p);
// The entry's URL, else the known repository of that bucket name.
using KnownBucketLookup = std::function<std::optional<std::string>(std::string_view name)>;
Result<std::string> ResolveBucketURL(std::string_view name, std::string_view url, const KnownBucketLookup& known);
// 32 lower-case hexadecimal characters from 16 random bytes.
Result<std::string> NewID();
// What turns `live` into `target`; removals only in "reconcile" mode.
Plan Diff(std::string_view mode, const CoreState& live, const CoreState& target);

// A repository or mirror address without the credentials it may carry:
// "https://user:token@host/x" gives "https://host/x"; for ssh and git URLs
// only the password goes (the user name is part of the address).
std::string StripURLCredentials(std::string_view url);

}  // namespace zarn::snapshot
