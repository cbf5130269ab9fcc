#pragma once
// The activity log's record and vocabulary: what each user-visible
// operation writes when it ends. The tables live in the cache index.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"

namespace zarn::cache {

// Operations.
inline constexpr std::string_view kOpInstall = "install";
inline constexpr std::string_view kOpUpgrade = "upgrade";
inline constexpr std::string_view kOpUninstall = "uninstall";
inline constexpr std::string_view kOpVersionLock = "version_lock";
inline constexpr std::string_view kOpVersionUnlock = "version_unlock";
inline constexpr std::string_view kOpVersionSwitch = "version_switch";
inline constexpr std::string_view kOpDoctor = "doctor";
inline constexpr std::string_view kOpCheckUpdates = "check_updates";
inline constexpr std::string_view kOpBucketCheck = "bucket_check";
inline constexpr std::string_view kOpBucketAdd = "bucket_add";
inline constexpr std::string_view kOpBucketRemove = "bucket_remove";
inline constexpr std::string_view kOpBucketUpdate = "bucket_update";

// Statuses.
inline constexpr std::string_view kStatusSuccess = "success";
inline constexpr std::string_view kStatusFailed = "failed";

// The two log tables.
inline constexpr std::string_view kActivityLogTable = "activity_log";
inline constexpr std::string_view kInstallHistoryTable = "install_history";

struct LogRecord {
  std::optional<int64_t> Id;  // only from the paged reader
  std::string Operation;
  std::string PackageName;
  std::string Version;
  std::string Status;
  std::string Timestamp;
  Json Details = Json::object();  // always an object
};
// {"id"?, "operation", "package_name", "version", "status", "timestamp", "details"}
Json ToJson(const LogRecord& r);

// Details text as stored: an object decodes to itself, anything else
// (empty, "null", invalid, not an object) to {}.
Json DecodeDetails(std::string_view text);

// package_name of version_lock / version_unlock rows: "name@version" when
// the version is known, else the name.
std::string VersionLockSubject(std::string_view name, std::string_view version);
// package_name of bucket_check rows: the one name, "first (+n)" for several,
// empty for none.
std::string BucketListSubject(const std::vector<std::string>& names);
// package_name of bucket_update rows: "*" for all (empty or "*"), the name
// for one, "first (+n)" for a comma-separated list.
std::string BucketUpdateSubject(std::string_view selection);

}  // namespace zarn::cache
