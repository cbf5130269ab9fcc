#pragma once
// The installed-app layout: apps/<name>/<version>/ folders, the `current`
// directory link to the active version, and install.json records. These
// functions hold no state; callers serialise changes to one package folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/apperr/error.hpp"
#include "core/base/json.hpp"
#include "core/layout/layout.hpp"

namespace zarn::apps {

namespace fs = std::filesystem;

inline constexpr std::string_view kCurrent = "current";
inline constexpr std::string_view kInstallRecordFile = "install.json";
// A file beside a version folder (".<version>.incomplete" in the package
// folder) while an install fills the folder. A process killed half-way
// leaves it behind, so a folder with one is never taken for an installed
// version, however many files it holds. Beside, not inside: what the
// archive put in the folder stays exactly what the folder holds.
inline constexpr std::string_view kIncompleteSuffix = ".incomplete";
// A removal that has begun to move the version's persisted data out marks
// the folder the same way (".<version>.removing"): the next run finishes
// that removal, saving what is still in the folder, and never reinstalls
// over it.
inline constexpr std::string_view kRemovingSuffix = ".removing";

// install.json: the version, the bucket it came from and the whole manifest
// (kept as the JSON document that was installed).
struct InstallRecord {
  std::string Version;
  std::string Bucket;
  Json Manifest;            // null when absent
  bool Unverified = false;  // a download had no hash to check ("unverified": true)
  // The architecture whose block of the manifest was installed
  // ("architecture", only when one was): removal reads the same block.
  std::string Architecture;
};

// True for a folder being filled or being removed.
bool VersionIncomplete(const fs::path& version_dir);
fs::path IncompleteMarkerPath(const fs::path& version_dir);
// Written before the folder is filled; removed once it is whole.
Status MarkVersionIncomplete(const fs::path& version_dir);
Status ClearVersionIncomplete(const fs::path& version_dir);

bool VersionBeingRemoved(const fs::path& version_dir);
fs::path RemovingMarkerPath(const fs::path& version_dir);
Status MarkVersionRemoving(const fs::path& version_dir);
Status ClearVersionRemoving(const fs::path& version_dir);
// The versions of a package whose removal was stopped, by their markers.
std::vector<std::string> VersionsBeingRemoved(const fs::path& package_dir);

Status LinkCurrent(const fs::path& package_dir, std::string_view version);
Status RemoveCurrent(const fs::path& package_dir);
Result<std::string> ReadCurrent(const fs::path& package_dir);

struct InstalledPath {
  fs::path PackageDir;
  std::string Version;
};
Result<InstalledPath> CurrentInstalledPath(const layout::RootLayout& root, std::string_view name);

// Re-links `current` to the default version when its target is missing.
// An empty result means "not installed".
Result<std::string> EnsureCurrent(const fs::path& package_dir);

struct ActiveDir {
  fs::path Dir;
  std::string Version;
};
std::optional<ActiveDir> ActiveInstallDir(const fs::path& package_dir);
// The byte-wise greatest version folder (not version-aware: 9.0 beats 10.0).
std::optional<std::string> PickDefaultVersion(const fs::path& package_dir);
// Non-empty version folders, byte-wise ascending; a missing package folder
// yields an empty list.
Result<std::vector<std::string>> ListVersions(const fs::path& package_dir);

// `manifest` is the manifest's JSON form; a null value is "manifest is nil".
Status SaveInstallRecord(const fs::path& version_dir, std::string_view bucket, const Json& manifest,
                         bool unverified = false, std::string_view architecture = {});
Result<InstallRecord> LoadInstallRecord(const fs::path& version_dir);
Json InstallRecordToJson(const InstallRecord& rec);

struct PackageVersion {
  std::string Name;
  std::string Version;
};
// Package names are compared as the users' file systems compare folder
// names: ignoring ASCII case, so "FZF" and "fzf" are one package.
bool SamePackageName(std::string_view a, std::string_view b);
// The spelling `name` already has under `apps_dir`: the folder of that
// exact name, else the one equal to it ignoring case (first by name);
// `name` itself when neither exists. Stored folders are never renamed, so
// whatever the user types reaches the package that is there.
std::string InstalledSpelling(const fs::path& apps_dir, std::string_view name);

// Maps a file directly inside apps/<name>/<version>/ (or .../current/) to its
// package and version; both empty when the path has another shape.
PackageVersion ParseInstallFilePath(std::string_view path);

struct DirCount {
  int64_t Files = 0;
  int64_t Bytes = 0;
};
// Files and bytes below a folder, never entering folders named "current".
DirCount CountInstallDir(const fs::path& dir);

// The file version stamped into a Windows executable's version resource,
// as "a.b.c.d". Reads the PE file directly, so it works on any host.
Result<std::string> ReadFileVersion(const fs::path& path);

}  // namespace zarn::apps
