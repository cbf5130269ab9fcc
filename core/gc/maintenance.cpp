/*
 * Offers the cache operations of one root on top of the index, the store, the downloader and the
 * two deleting runs, purge and cleanup. The full cleanup takes the store's cleanup lock once and
 * lends it to the orphan run, so an install cannot start between its steps. The package listing
 * feeds the summary, which clearing the whole index also returns. Nothing is cached here: every
 * call reads the index again.
 */
#include "core/gc/maintenance.hpp"

#include "core/archmember/archmember.hpp"
#include "core/downloader/downloader.hpp"
#include "core/progress/event.hpp"

namespace zarn::gc {

namespace {

CacheSpaceResult toSpace(const SpaceFreed& f) { return {static_cast<int>(f.Removed), f.Freed}; }

}  // namespace

std::vector<CachePackageInfo> CacheMaintenance::ListCachePackages() {
  auto packages = index_.ListPackages();  // a std::map: already in byte order
  auto counts = index_.PackageFileCounts();
  std::vector<CachePackageInfo> out;
  out.reserve(packages.size());
  for (const auto& [name, e] : packages) {
    int files = 0;
    // A failed count query does not fail the listing. A package missing from the counts also shows
    // 0 files, so 0 can mean "none" or "unknown".
    if (counts) {
      if (auto it = counts->find(name); it != counts->end()) files = static_cast<int>(it->second);
    }
    out.push_back({name, e.Version, e.Installed, e.Size, files});
  }
  return out;
}

CacheSummary CacheMaintenance::Summary() {
  CacheSummary s;
  for (const auto& p : ListCachePackages()) {
    ++s.PackageCount;
    s.TotalSize += p.Size;
    s.TotalFiles += p.FileCount;
  }
  return s;
}

Result<CacheSpaceResult> CacheMaintenance::PurgeCachePackage(std::string_view name, const Context& ctx) {
  // No lock is taken at this level, because PurgePackage itself waits until running installs have
  // released their leases.
  auto r = PurgePackage(ctx, index_, &store_, root_.Apps(), name);
  if (!r) return Fail(r.error());
  return toSpace(*r);
}

Result<CacheSpaceResult> CacheMaintenance::RunCacheGC(const Context& ctx, bool dry_run) {
  // Returns before the lock and before any partial download is touched, so its numbers can be
  // lower than those of the real run that follows.
  if (dry_run) {
    auto r = PurgeOrphanBlobs(ctx, index_, &store_, root_.Apps(), GCOptions{.DryRun = true});
    if (!r) return Fail(r.error());
    return toSpace(*r);
  }
  // One lock for all three steps: a download that an install holds a lease
  // for keeps its partial file too.
  auto lock = store_.AcquireCleanupLock(ctx);
  if (!lock) return Fail(lock.error());

  CacheSpaceResult total;
  if (dl_) {
    ctx.Report(progress::NewProgressEvent("prepare", "", progress::kStatusRunning, "progress.gc.clearing_partials"));
    auto partials = dl_->ClearAllPartials();
    // A failure in this or a later step returns only the error. Files already deleted stay
    // deleted, and their counts are lost to the caller.
    if (!partials) return Fail(partials.error());
    total.RemovedBlobs += static_cast<int>(partials->Files);
    total.FreedBytes += partials->Bytes;
  }
  // `Held` passes on the lock taken above. `lock` has to stay alive until the function returns,
  // since the last step relies on it too.
  auto orphans = PurgeOrphanBlobs(ctx, index_, &store_, root_.Apps(), GCOptions{.Held = &*lock});
  if (!orphans) return Fail(orphans.error());
  total.RemovedBlobs += static_cast<int>(orphans->Removed);
  total.FreedBytes += orphans->Freed;
  if (dl_) {
    ctx.Report(progress::NewProgressEvent("delete", "", progress::kStatusRunning, "progress.gc.clearing_sidecars",
                                          Json::object(), 99));
    auto sidecars = archmember::ClearStaleSidecarIndexes(store_);
    if (!sidecars) return Fail(sidecars.error());
    total.RemovedBlobs += static_cast<int>(sidecars->Files);
    total.FreedBytes += sidecars->Bytes;
  }
  return total;
}

ClearIndexResult CacheMaintenance::ClearCacheIndex(const std::vector<std::string>& names) {
  ClearIndexResult out;
  for (const auto& name : names) {
    // A name without an entry is skipped, so a repeated name counts once. If the second of three
    // names fails to be removed, the result has Removed 1 and the error, and the third name is not
    // tried.
    if (!index_.Get(name)) continue;
    if (auto r = index_.Remove(name); !r) {
      out.Err = r.error();
      return out;
    }
    ++out.Removed;
  }
  return out;
}

Result<CacheSummary> CacheMaintenance::ClearAllCacheIndex() {
  // Taken before clearing, because afterwards the sums would all be zero. An empty index is not
  // cleared and gives a summary of zeros.
  CacheSummary before = Summary();
  if (before.PackageCount > 0) {
    if (auto r = index_.ClearAll(); !r) return Fail(r.error());
  }
  return before;
}

Result<int64_t> CacheMaintenance::RebuildCacheIndex(const Context& ctx) {
  return index_.Rebuild(ctx, &store_);
}

}  // namespace zarn::gc
