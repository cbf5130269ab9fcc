#pragma once
// The cache index: one SQLite file in the root's cache folder recording which
// store objects make up each package, which packages are installed, the
// install history and the activity log. One connection, guarded by one
// mutex; every write is one transaction.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/apperr/error.hpp"
#include "core/base/json.hpp"
#include "core/base/timefmt.hpp"
#include "core/cache/activity.hpp"
#include "core/layout/layout.hpp"
#include "core/store/store.hpp"

namespace zarn::cache {

namespace fs = std::filesystem;

// Store key to the path of the file relative to the install directory
// (forward slashes): one path per object, as package_files holds it.
using FileMap = std::map<std::string, std::string>;
// Path relative to the install directory (forward slashes) to its store
// key: every file, those of identical content included.
using PathMap = std::map<std::string, std::string>;

// One path per object, the first in byte order.
FileMap FilesOf(const PathMap& paths);
PathMap PathsOf(const FileMap& files);

// One recorded package: also the element of the legacy cache-index.json
// (which knows only Files).
struct PackageEntry {
  std::string Version;
  std::string Installed;  // local RFC 3339 with offset
  FileMap Files;
  // Every path; a record written without them (an older zarn, the legacy
  // index) has the one path per object of Files here.
  PathMap Paths;
  int64_t Size = 0;
};
Json ToJson(const PackageEntry& e);
Result<PackageEntry> PackageEntryFromJson(const Json& j);

struct InstalledPackage {
  std::string Name;
  std::string Version;
  std::string InstallDir;
  SysTime InstallTime{};  // the epoch when the stored text does not parse
  int64_t Size = 0;
  Json Metadata = Json::object();  // always an object
};
Json ToJson(const InstalledPackage& p);

class Index {
 public:
  ~Index();
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  const fs::path& Path() const { return path_; }
  Status Close();

  // ---- package records (packages, package_files, package_file_paths) ----
  Status Add(std::string_view name, std::string_view version, const FileMap& files, int64_t size);
  // The same, given every path of the version.
  Status AddPaths(std::string_view name, std::string_view version, const PathMap& paths, int64_t size);
  Status Remove(std::string_view name);
  Status SetActiveVersion(std::string_view name, std::string_view version);
  Status SetActiveVersionInstallDir(std::string_view name, std::string_view version, std::string_view install_dir);
  std::optional<PackageEntry> Get(std::string_view name);
  std::map<std::string, PackageEntry> ListPackages();  // without files
  std::map<std::string, PackageEntry> List();          // with files
  Result<std::map<std::string, int64_t>> PackageFileCounts();
  Result<std::map<std::string, std::string>> ListPackageVersions();
  Result<int64_t> CountPackages();
  Result<int64_t> SumInstalledSize();
  std::vector<std::string> GetFilesForPackage(std::string_view name);
  Result<int64_t> IndexedFileCountForPackages(const std::vector<std::string>& names);
  // Other packages using any of the keys, sorted byte-wise.
  std::vector<std::string> PackagesSharingHashes(const std::vector<std::string>& keys, std::string_view exclude);
  // Every distinct key any package references.
  Result<std::vector<std::string>> DistinctFileHashes();
  // The entry when it records exactly this version and every object is in
  // the store.
  std::optional<PackageEntry> Reusable(std::string_view name, std::string_view version, const store::Store& st);
  // Replaces every package row with what the root's apps folder holds;
  // returns the number of packages recorded. Each package scanned is
  // reported as an "index" step (package name, version as the item, its file
  // count), from several workers at once.
  Result<int64_t> Rebuild(const Context& ctx, const store::Store* st);
  Status ClearAll();

  // ---- installed packages ----
  // `metadata` is a JSON object or null (stored as {}).
  Status AddInstalled(std::string_view name, std::string_view version, std::string_view install_dir, int64_t size,
                      const Json& metadata = nullptr);
  std::optional<InstalledPackage> GetInstalled(std::string_view name);
  Result<std::vector<InstalledPackage>> ListInstalled();
  Status SetVersionLocked(std::string_view name, bool locked);
  Status RemoveInstalled(std::string_view name);
  // Reconciles installed_packages with the version folders of this root's
  // apps folder.
  Status SyncInstalledFromPackages();
  Result<int64_t> PruneUninstalledPackages();

  // ---- activity log and install history ----
  Status RecordActivity(std::string_view operation, std::string_view package_name, std::string_view version,
                        std::string_view status, const Json& details = nullptr);
  // Newest first; limit <= 0 means all.
  Result<std::vector<LogRecord>> GetActivityLog(std::string_view package_name, int64_t limit);
  Result<std::vector<LogRecord>> QueryInstallHistory(std::string_view package_name, int64_t limit);
  Result<int64_t> CountActivityLog(std::string_view since);
  // The paged reader (records carry their id); limit <= 0 means no limit,
  // also when an offset is given.
  Result<std::vector<LogRecord>> QueryActivityLog(std::string_view since, int64_t limit, int64_t offset);
  Status ClearActivityLog();
  Result<int64_t> ClearActivityLogSince(std::string_view since);
  Status DeleteActivityLogByID(int64_t id);

 private:
  struct Impl;
  explicit Index(layout::RootLayout root);
  friend Result<std::unique_ptr<Index>> NewIndex(const layout::RootLayout& root);

  Status addLocked(std::string_view name, std::string_view version, std::string_view installed, const FileMap& files,
                   const PathMap& paths, int64_t size);
  std::optional<PackageEntry> getLocked(std::string_view name);
  Result<int64_t> pruneLocked();
  Result<std::vector<LogRecord>> queryLogLocked(std::string_view table, std::string_view package_name, int64_t limit);
  void importLegacy();

  layout::RootLayout root_;
  fs::path path_;
  std::mutex mu_;
  std::unique_ptr<Impl> impl_;
};

// Opens (creating) the root's index database, creates the schema and imports
// a legacy JSON index once.
Result<std::unique_ptr<Index>> NewIndex(const layout::RootLayout& root);

// True when every key of the entry is in the store (false without files).
bool AllObjectsPresent(const store::Store& st, const PackageEntry& entry);

// Files whose relative path is empty or whose last element starts with "."
// are never recorded.
bool IsHiddenInstallPath(std::string_view rel);

struct InstallDirScan {
  FileMap Files;
  PathMap Paths;
  int64_t Size = 0;  // bytes of the distinct objects
};
// Keys of every non-hidden regular file below dir: by file identity when the
// map knows it, otherwise by hashing. Files that cannot be read are skipped.
InstallDirScan ScanInstallDir(const fs::path& dir, const store::Store& st, const store::IdentityMap* ids);

}  // namespace zarn::cache
