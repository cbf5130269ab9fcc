#pragma once
// Records of the installed-package views: one package in detail, the
// versions kept side by side, totals, and what a listing should hold.

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/json.hpp"

namespace zarn::engine {

struct InstalledPackageDetail {
  std::string Name;
  std::string Version;
  std::string InstallPath;
  std::string CurrentPath;
  std::string InstalledAt;
  int64_t Size = 0;
  int FileCount = 0;
  std::vector<std::string> Shims;
  std::string Bucket;
  std::string Description;
  std::string Homepage;
  std::string License;
  std::vector<std::string> Depends;
  std::vector<std::string> Notes;
  std::string ManifestVersion;
  bool UpdateAvailable = false;
  std::string DetectedVersion;
  std::string VersionDetectSrc;
  bool ExternallyUpdated = false;
};
Json ToJson(const InstalledPackageDetail& d);

struct PackageVersionEntry {
  std::string Version;
  bool Active = false;
};

struct PackageVersionsInfo {
  std::string Name;
  std::string ActiveVersion;
  bool VersionLocked = false;
  std::vector<PackageVersionEntry> Versions;  // newest first
};
Json ToJson(const PackageVersionsInfo& v);

struct InstalledPackageVersions {
  std::string Name;
  std::vector<std::string> Versions;  // byte-wise ascending
  std::string Current;                // empty when `current` is unreadable
};
Json ToJson(const InstalledPackageVersions& v);

struct PackageStats {
  int64_t TotalPackages = 0;
  int64_t TotalSize = 0;
};

struct ListOptions {
  bool Detailed = false;  // attach the package's shim names
  bool ShowAll = false;
  std::vector<std::string> Filter;  // package names; empty: all
};

// A package folder that cannot run as it stands: `current` missing or
// pointing nowhere, or its active version without an install record.
struct BrokenInstall {
  std::string Name;
  std::string Version;  // the version `current` names, when it names one
  std::string Reason;
};
Json ToJson(const BrokenInstall& b);

}  // namespace zarn::engine
