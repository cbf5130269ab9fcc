// The cache cleanup: every store object that no index row names and no file
// in an active install folder holds is deleted.

#include <algorithm>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_set>

#include "core/base/parallel.hpp"
#include "core/gc/internal.hpp"
#include "core/humanize/humanize.hpp"
#include "core/platform/platform.hpp"

namespace zarn::gc {

using detail::Ledger;
using detail::Package;
using detail::ScanTask;

namespace {

using KeySet = std::unordered_set<std::string>;

// Non-dot entries of the store root: the units of the store scan.
Result<int64_t> countStoreEntries(const fs::path& root) {
  int64_t n = 0;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  // The error_code overloads report failures without throwing. A failure on opening the folder or
  // midway ends the loop and is returned below, so a partial count is not passed off as the total.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    auto name = it->path().filename().native();
    if (!name.empty() && name[0] != '.') ++n;
  }
  if (ec) return Fail(Error::FromErrno("read " + root.string(), ec.value()));
  return n;
}

// Each callback completes one of the store entries that the caller has added to the plan, whether
// or not an event is sent for it.
Result<store::ScanResult> scanStore(const store::Store& st, Ledger& ledger) {
  const std::string root = FriendlyDisplayPath(st.Path());
  std::mutex mu;
  return st.ScanObjects([&](int64_t done, int64_t total, int64_t objects) {
    ledger.Complete(1);
    // Thins the events out: with 40 entries, reports go out at 1, 16, 32 and 40.
    if (!ledger.Active() || !(done == 1 || done % 16 == 0 || done == total)) return;
    std::lock_guard lock(mu);
    ledger.Report("scan", "progress.gc.scanning_store",
                  Json{{"scanned", objects}, {"current", done}, {"total", total}, {"root", root}});
  });
}

// What scanApps works from. ScanTask::Pkg is a position in targets, so targets must keep its order
// once the tasks exist. The two totals serve as progress denominators and do not limit the scan.
struct AppPlan {
  std::vector<Package> targets;
  std::vector<ScanTask> tasks;
  int64_t fileTotal = 0;
  int64_t dirTotal = 0;
};

// Keeps the packages with an active folder, lists their files in parallel and flattens the result
// into one task list. The index supplies a first estimate of the file count, so progress has a
// total before the folders have been walked.
Result<AppPlan> planAppScan(cache::Index& index, const fs::path& apps_dir, int64_t store_entries, Ledger& ledger) {
  AppPlan plan;
  auto all = detail::ListPackages(apps_dir);
  if (!all) return Fail(all.error());
  for (auto& p : *all) {
    if (!p.Active.empty()) plan.targets.push_back(std::move(p));
  }
  const auto targets = static_cast<int64_t>(plan.targets.size());
  int64_t indexed = 0;
  if (ledger.Active()) {
    std::vector<std::string> names;
    for (const auto& p : plan.targets) names.push_back(p.Name);
    auto c = index.IndexedFileCountForPackages(names);
    if (!c) return Fail(c.error());
    indexed = *c;
    // One unit per indexed file, store entry and package, plus one that PurgeOrphanBlobs completes
    // after the scans. With 500 indexed files, 20 entries and 3 packages that is 524.
    ledger.AddPlanned(1 + indexed + store_entries + targets);
    ledger.Info("scan", "progress.gc.apps_pending_scan", Json{{"count", targets}});
    ledger.Info("scan", "progress.gc.apps_enumerating_dirs", Json{{"packages", targets}});
  }

  // Each worker writes just its own slot, so no lock is needed, and joining the slots in order
  // keeps the tasks in package order.
  std::vector<std::vector<ScanTask>> perPkg(plan.targets.size());
  std::vector<std::optional<Error>> errs(plan.targets.size());
  (void)zarn::ParallelFor(ledger.Ctx(), plan.targets.size(), zarn::FileWorkers(plan.targets.size()), [&](size_t i) {
    if (auto st = detail::EnumerateTasks(i, plan.targets[i].Active, perPkg[i]); !st) errs[i] = st.error();
    ledger.Complete(1);
  });
  // One folder that cannot be listed fails the whole plan: its files would be unknown, and objects
  // they use could pass for orphans.
  for (auto& e : errs) {
    if (e) return Fail(std::move(*e));
  }
  int64_t counted = 0;
  for (auto& tasks : perPkg) {
    for (auto& t : tasks) {
      counted += static_cast<int64_t>(t.Files.size());
      plan.tasks.push_back(std::move(t));
    }
  }
  // Corrects the estimate upwards only. With 500 indexed and 620 found, 120 units are added; with
  // 450 found, the plan and fileTotal stay at 500.
  if (counted > indexed) ledger.AddPlanned(counted - indexed);
  plan.fileTotal = std::max(indexed, counted);
  if (plan.fileTotal < 1) plan.fileTotal = targets;
  plan.dirTotal = plan.tasks.empty() ? targets : static_cast<int64_t>(plan.tasks.size());
  return plan;
}

// Keys of every file in the planned folders: by identity for hard links of
// store objects, by content otherwise.
Result<KeySet> scanApps(const AppPlan& plan, const store::IdentityMap& ids, Ledger& ledger, const Context& ctx) {
  KeySet found;
  std::mutex foundMu;
  std::atomic<int64_t> files{0}, dirs{0}, finished{0};
  std::vector<std::atomic<int64_t>> left(plan.targets.size());
  // Counts the open tasks of each package; the worker that brings a count to zero marks that
  // package finished.
  for (const auto& t : plan.tasks) ++left[t.Pkg];
  const auto packages = static_cast<int64_t>(plan.targets.size());

  std::mutex emitMu;
  int64_t lastEmitted = -1;
  // The lock guards lastEmitted and keeps reports one at a time. The file counter is read under
  // it, so successive reports do not show a falling count.
  auto emit = [&](bool atEnd) {
    if (!ledger.Active()) return;
    std::lock_guard lock(emitMu);
    int64_t f = files.load(), fin = finished.load();
    // After a report at 200 files, one at 260 is normally held back and one at 300 goes out. The
    // first report, reaching the total, the last package and the final call bypass that spacing.
    bool due = atEnd || f >= plan.fileTotal || f == 0 || lastEmitted < 0 || f - lastEmitted >= 100 || fin == packages;
    if (!due) return;
    lastEmitted = f;
    ledger.Report("scan", "progress.gc.scanning_apps_merged",
                  Json{{"files", f},
                       {"fileTotal", plan.fileTotal},
                       {"dirsDone", dirs.load()},
                       {"dirTotal", plan.dirTotal},
                       {"current", fin},
                       {"total", packages}});
  };

  std::atomic<bool> cancelled{false};
  int workers = zarn::FolderWorkers(plan.tasks.size());
  (void)zarn::ParallelFor(ctx, plan.tasks.size(), workers, [&](size_t i) {
    if (cancelled || ctx.Done()) {
      cancelled = true;
      return;
    }
    const ScanTask& task = plan.tasks[i];
    std::vector<std::string> keys;
    keys.reserve(task.Files.size());
    for (const auto& file : task.Files) {
      std::string key;
      // A file with the identity of a store object is a hard link to it, so its key is known
      // without reading the content. Other files are hashed, which lets a plain copy keep its
      // object too.
      if (auto it = ids.find(file.Id); it != ids.end()) key = it->second;
      if (key.empty()) {
        auto hashed = store::Store::HashForPath(task.Dir / platform::PathFromUtf8(file.Name));
        if (!hashed) continue;
        key = std::move(*hashed);
      }
      keys.push_back(std::move(key));
      ledger.Complete(1);
      int64_t f = ++files;
      if (f == 1 || f % 100 == 0 || f == plan.fileTotal) emit(false);
    }
    {
      // Keys are gathered per folder and merged in one go, so hashing happens outside the lock and
      // workers meet here once per folder.
      std::lock_guard lock(foundMu);
      for (auto& k : keys) found.insert(std::move(k));
    }
    ++dirs;
    if (--left[task.Pkg] == 0) ++finished;
    emit(false);
  });
  // A cancelled scan has seen part of the files. Returning its set as complete would make objects
  // still in use look like orphans.
  if (cancelled) {
    if (auto err = ctx.Err()) return Fail(std::move(*err));
  }
  emit(true);
  return found;
}

}  // namespace

// Marks, then sweeps: the index's hashes and the keys found in active installs form the referenced
// set, and scanned objects outside it are deleted. An error in the index, the listing or a scan
// returns before the first deletion.
Result<SpaceFreed> PurgeOrphanBlobs(const Context& ctx, cache::Index& index, const store::Store* st,
                                    const fs::path& apps_dir, const GCOptions& opts) {
  if (!st) return Fail("cas store is required");
  Ledger ledger(ctx);
  const std::string storePath = FriendlyDisplayPath(st->Path());
  ledger.Info("prepare", "progress.gc.prepare_store", Json{{"path", storePath}});

  // Held from before the references are read until the last deletion: an
  // install holding a lease has either not started or recorded its objects.
  store::CleanupLock lock;
  // A dry run deletes nothing and takes no lock. A caller that already holds the cleanup lock
  // passes it in opts.Held, and it is not acquired a second time.
  if (!opts.DryRun && !(opts.Held && opts.Held->Held())) {
    auto l = st->AcquireCleanupLock(ctx);
    if (!l) return Fail(l.error());
    lock = std::move(*l);
  }

  ledger.Info("collect", "progress.gc.reading_index_refs");
  auto indexed = index.DistinctFileHashes();
  if (!indexed) return Fail(indexed.error());
  KeySet referenced(indexed->begin(), indexed->end());
  ledger.Info("collect", "progress.gc.index_ref_count", Json{{"count", indexed->size()}});

  auto entries = countStoreEntries(st->Path());
  if (!entries) return Fail(entries.error());

  std::error_code ec;
  Result<store::ScanResult> scan;
  if (apps_dir.empty() || !fs::exists(apps_dir, ec)) {
    ledger.Report("scan", "progress.gc.scan_apps_skipped");
    // Without an apps folder the plan is the store entries plus the one unit completed after the
    // scan, and the index alone decides what is referenced.
    ledger.AddPlanned(*entries + 1);
    scan = scanStore(*st, ledger);
    if (!scan) return Fail(scan.error());
  } else {
    ledger.Info("scan", "progress.gc.scan_apps_start", Json{{"path", FriendlyDisplayPath(apps_dir)}});
    auto plan = planAppScan(index, apps_dir, *entries, ledger);
    if (!plan) return Fail(plan.error());
    const bool targets = !plan->targets.empty();
    if (targets) {
      ledger.Report(
          "scan", "progress.gc.apps_scan_plan",
          Json{{"fileTotal", plan->fileTotal}, {"dirTotal", plan->dirTotal}, {"packages", plan->targets.size()}});
    }
    // Must run before scanApps, which needs the identities collected here to recognise hard links.
    scan = scanStore(*st, ledger);
    if (!scan) return Fail(scan.error());
    if (targets) {
      auto found = scanApps(*plan, scan->Identities, ledger, ctx);
      if (!found) return Fail(found.error());
      referenced.insert(found->begin(), found->end());
      ledger.Report("scan", "progress.gc.apps_scan_complete", Json{{"count", found->size()}});
    }
  }
  // The results of the ParallelFor calls are discarded, so this check is what stops a cancelled
  // run from computing orphans out of incomplete scans.
  if (auto err = ctx.Err()) return Fail(std::move(*err));

  std::vector<detail::Doomed> orphans;
  for (const auto& obj : scan->Objects) {
    if (!referenced.contains(obj.Key)) orphans.push_back({obj.Path, obj.Size});
  }
  // One unit per deletion, planned before the last scan unit is completed.
  ledger.AddPlanned(static_cast<int64_t>(orphans.size()));
  ledger.Complete(1);
  ledger.Report("collect", "progress.gc.refs_collected", Json{{"count", referenced.size()}});
  ledger.Report("scan", "progress.gc.scan_store_start", Json{{"path", storePath}});
  ledger.Report("scan", "progress.gc.scan_store_complete",
                Json{{"scanned", scan->Objects.size()}, {"orphans", orphans.size()}});

  if (orphans.empty()) {
    ledger.Finish("complete", "progress.gc.no_orphans", Json{{"path", storePath}});
    return SpaceFreed{};
  }
  // Reports what a real run would aim to free: orphans of 10, 20 and 30 bytes give a count of 3
  // and 60 bytes.
  if (opts.DryRun) {
    SpaceFreed would{static_cast<int64_t>(orphans.size()), 0};
    for (const auto& o : orphans) would.Freed += o.Size;
    ledger.Finish("complete", "progress.gc.scan_store_complete",
                  Json{{"scanned", scan->Objects.size()}, {"orphans", orphans.size()}});
    return would;
  }
  ledger.Report("delete", "progress.gc.orphans_found", Json{{"count", orphans.size()}});
  auto freed = detail::DeleteFiles(orphans, "progress.gc.deleting_orphans_batch", ledger, ctx);
  if (!freed) return Fail(freed.error());
  ledger.Finish("complete", "progress.gc.complete_freed",
                Json{{"removed", freed->Removed}, {"freed", humanize::Size(freed->Freed)}});
  return freed;
}

}  // namespace zarn::gc
