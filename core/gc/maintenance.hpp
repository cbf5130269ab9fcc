#pragma once
// Cache maintenance over one root: listing and summing what the cache index
// records, purging a package, the full cleanup (partial downloads, orphaned
// objects, stale download indexes), and clearing or rebuilding the index.
// The engine owns one of these.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/cache/index.hpp"
#include "core/gc/gc.hpp"
#include "core/layout/layout.hpp"
#include "core/store/store.hpp"

namespace zarn::downloader {
class Downloader;
}

namespace zarn::gc {

struct CachePackageInfo {
  std::string Name;
  std::string Version;
  std::string Installed;  // when the row was written (RFC 3339)
  int64_t Size = 0;
  int FileCount = 0;
};

struct CacheSummary {
  int PackageCount = 0;
  int64_t TotalSize = 0;
  int64_t TotalFiles = 0;
};

struct CacheSpaceResult {
  int RemovedBlobs = 0;
  int64_t FreedBytes = 0;
};

// How many index entries ClearCacheIndex removed, and the failure that
// stopped it, if any.
struct ClearIndexResult {
  int Removed = 0;
  std::optional<Error> Err;
};

class CacheMaintenance {
 public:
  // The index and store must outlive this; the downloader is optional
  // (without it partial downloads and download indexes are left alone).
  CacheMaintenance(layout::RootLayout root, cache::Index& index, const store::Store& st,
                   downloader::Downloader* dl = nullptr)
      : root_(std::move(root)), index_(index), store_(st), dl_(dl) {}

  // One record per package of the cache index, sorted by name (byte-wise);
  // file counts are 0 when they cannot be read.
  std::vector<CachePackageInfo> ListCachePackages();
  CacheSummary Summary();

  Result<CacheSpaceResult> PurgeCachePackage(std::string_view name, const Context& ctx = Context::Background());

  // Partial downloads, then orphaned objects, then stale download indexes;
  // the counts are summed. A dry run only counts the orphans.
  Result<CacheSpaceResult> RunCacheGC(const Context& ctx = Context::Background(), bool dry_run = false);

  // Removes the index entry of each name that has one, in order.
  ClearIndexResult ClearCacheIndex(const std::vector<std::string>& names);
  // Clears the whole index when it records anything; returns the summary
  // taken before.
  Result<CacheSummary> ClearAllCacheIndex();
  // Rebuilds the index from the apps folder and the store; returns the
  // number of packages found.
  Result<int64_t> RebuildCacheIndex(const Context& ctx = Context::Background());

 private:
  layout::RootLayout root_;
  cache::Index& index_;
  const store::Store& store_;
  downloader::Downloader* dl_;
};

}  // namespace zarn::gc
