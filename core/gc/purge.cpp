// The purge of one package: its cache index rows go, then those of its
// objects that neither the index nor an installed file still uses.

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <unordered_map>

#include "core/base/parallel.hpp"
#include "core/gc/internal.hpp"
#include "core/humanize/humanize.hpp"

namespace zarn::gc {

using detail::Ledger;
using detail::Package;
using detail::ScanTask;

namespace {

using FileIdMap = std::unordered_map<platform::FileId, std::vector<std::string>, store::FileIdHash>;

// Finds which candidate objects installed files still use. Only file
// identity counts: a copied file with the same content does not keep an
// object (the index no longer wants it, and the copy stands on its own).
class CandidateScan {
 public:
  // Takes its own package list but keeps references to the store, ledger and context, which must
  // outlive the scan.
  CandidateScan(const store::Store& st, std::vector<Package> packages, std::string name, Ledger& ledger,
                const Context& ctx)
      : st_(st), packages_(std::move(packages)), name_(std::move(name)), ledger_(ledger), ctx_(ctx) {}

  // Scans the packages `pick` accepts, moving the candidates it finds in
  // use from `remaining` to `used`.
  Status Scan(const std::function<bool(const Package&)>& pick, bool own_and_related, std::set<std::string>& remaining,
              std::set<std::string>& used);

 private:
  FileIdMap identities(const std::set<std::string>& remaining, size_t& with_identity);

  const store::Store& st_;
  std::vector<Package> packages_;
  std::string name_;
  Ledger& ledger_;
  const Context& ctx_;
};

// Maps the file identity of each candidate object to its keys; a list, because several keys can
// resolve to one identity. Candidates without a path or a readable identity are left out and stay
// in `remaining`. `with_identity` counts the keys that a file could match, which tells Scan when
// it may stop early.
FileIdMap CandidateScan::identities(const std::set<std::string>& remaining, size_t& with_identity) {
  std::vector<std::string> keys(remaining.begin(), remaining.end());
  FileIdMap ids;
  std::mutex mu;
  std::atomic<int64_t> scanned{0};
  const auto total = static_cast<int64_t>(keys.size());
  (void)zarn::ParallelFor(ctx_, keys.size(), zarn::FileWorkers(keys.size()), [&](size_t i) {
    auto path = st_.ObjectPath(keys[i]);
    std::optional<platform::FileId> id;
    if (path) {
      if (auto got = platform::GetFileId(*path, false)) id = *got;
    }
    ledger_.Complete(1);
    std::lock_guard lock(mu);
    if (id) ids[*id].push_back(keys[i]);
    // Incremented under the lock, so reports go out in counting order: at 1, 500, 1000 and so on,
    // and at the total.
    int64_t s = ++scanned;
    if (ledger_.Active() && (s == 1 || s % 500 == 0 || s == total)) {
      ledger_.Report("scan", "progress.purge.scanning_files", Json{{"package", ""}, {"scanned", s}});
    }
  });
  with_identity = 0;
  for (const auto& [id, ks] : ids) with_identity += ks.size();
  ledger_.Complete(1);
  return ids;
}

// Packages without an active folder are skipped whatever `pick` says. `own_and_related` affects
// just the progress messages, not which packages are scanned. Both sets are changed in place, so a
// second call continues from what the first left over.
Status CandidateScan::Scan(const std::function<bool(const Package&)>& pick, bool own_and_related,
                           std::set<std::string>& remaining, std::set<std::string>& used) {
  std::vector<const Package*> chosen;
  for (const auto& p : packages_) {
    if (!p.Active.empty() && pick(p)) chosen.push_back(&p);
  }
  // The purged package first, then byte order (the listing is sorted).
  std::stable_partition(chosen.begin(), chosen.end(), [&](const Package* p) { return p->Name == name_; });

  const auto count = static_cast<int64_t>(chosen.size());
  if (!own_and_related) {
    if (count > 0) ledger_.Info("scan", "progress.purge.scanning_other_installs", Json{{"count", count}});
  } else if (count == 1) {
    ledger_.Info("scan", "progress.purge.scanning_install", Json{{"name", chosen[0]->Name}});
  } else if (count > 1) {
    // The count leaves out the purged package itself: with two related installs, three are chosen
    // and 2 is reported.
    ledger_.Info("scan", "progress.purge.scanning_installs", Json{{"name", name_}, {"count", count - 1}});
  } else {
    ledger_.Info("scan", "progress.purge.no_install_scan", Json{{"name", name_}});
  }
  if (chosen.empty()) return {};

  size_t wanted = 0;
  // Built again on each call from the current `remaining`, so keys matched by an earlier pass are
  // no longer looked for.
  FileIdMap ids = identities(remaining, wanted);

  std::vector<std::vector<ScanTask>> perPkg(chosen.size());
  std::vector<std::optional<Error>> errs(chosen.size());
  (void)zarn::ParallelFor(ctx_, chosen.size(), zarn::FolderWorkers(chosen.size()), [&](size_t i) {
    if (auto st = detail::EnumerateTasks(i, chosen[i]->Active, perPkg[i]); !st) errs[i] = st.error();
    ledger_.Complete(1);
  });
  // A folder that cannot be listed might hold a link to a candidate, so the error ends the purge
  // before objects are deleted.
  for (auto& e : errs) {
    if (e) return Fail(std::move(*e));
  }
  std::vector<ScanTask> tasks;
  for (auto& ts : perPkg) std::move(ts.begin(), ts.end(), std::back_inserter(tasks));

  std::mutex mu;
  std::atomic<int64_t> scanned{0};
  // With no identity to look for, no file can match, and the workers return at their first file.
  std::atomic<bool> stop{wanted == 0}, cancelled{false};
  size_t matched = 0;
  (void)zarn::ParallelFor(ctx_, tasks.size(), zarn::FolderWorkers(tasks.size()), [&](size_t i) {
    for (const auto& file : tasks[i].Files) {
      if (stop) return;
      if (ctx_.Done()) {
        cancelled = stop = true;
        return;
      }
      ledger_.Complete(1);
      int64_t s = ++scanned;
      if (ledger_.Active() && (s == 1 || s % 100 == 0)) {
        ledger_.Report("scan", "progress.purge.scanning_files",
                       Json{{"package", chosen[tasks[i].Pkg]->Name}, {"scanned", s}});
      }
      // The map is no longer modified at this point, so workers search it without a lock and take
      // the mutex just for a match.
      auto it = ids.find(file.Id);
      if (it == ids.end()) continue;
      std::lock_guard lock(mu);
      for (const auto& key : it->second) {
        // Two installed links to one object both get here, but the erase succeeds once. `matched`
        // therefore counts keys, not files, and can be compared with `wanted`.
        if (remaining.erase(key)) {
          used.insert(key);
          ++matched;
        }
      }
      // Every candidate that could be found is found: the rest of the
      // installs cannot change the outcome.
      if (matched >= wanted) stop = true;
    }
  });
  // An interrupted scan proves nothing about the candidates still in `remaining`, so it must not
  // end as a success.
  if (cancelled) {
    if (auto err = ctx_.Err()) return Fail(std::move(*err));
  }
  if (own_and_related) ledger_.Report("scan", "progress.gc.apps_scan_complete", Json{{"count", used.size()}});
  return {};
}

// Used for progress arithmetic alone; a wrong estimate skews the percentage but not which objects
// are deleted.
struct Budget {
  int64_t own = 0;     // files of the package and its related packages
  int64_t others = 0;  // files of every other package
};

// Estimated files of a set of package folders: their indexed file count,
// or the number of folders when the index counts none.
Result<int64_t> estimate(cache::Index& index, const std::vector<std::string>& names) {
  auto c = index.IndexedFileCountForPackages(names);
  if (!c) return Fail(c.error());
  // Three packages without indexed files count as 3, so their folders still get a share of the
  // progress.
  return *c > 0 ? *c : static_cast<int64_t>(names.size());
}

}  // namespace

// Reads what the package references, removes its row, then looks for other users of those objects
// in the index and in active installs before deleting the rest. A null store still removes the row
// but deletes no objects; an empty `apps_dir` skips the install scan, leaving the index as the one
// source of references.
Result<SpaceFreed> PurgePackage(const Context& ctx, cache::Index& index, const store::Store* st,
                                const fs::path& apps_dir, std::string_view name_view) {
  const std::string name(name_view);
  Ledger ledger(ctx);
  ledger.Info("prepare", "progress.purge.prepare", Json{{"name", name}});

  // Checked before the lock is requested, so an unknown name fails without waiting for it.
  if (!index.Get(name)) return Fail("package not in cache index: " + name, ErrorKind::NotExist);
  // Held from before the references are read until the deletions end.
  store::CleanupLock lock;
  if (st) {
    auto l = st->AcquireCleanupLock(ctx);
    if (!l) return Fail(l.error());
    lock = std::move(*l);
  }

  // The keys and the packages sharing them must be read before the row is removed, because they
  // are looked up through it.
  const std::vector<std::string> keys = index.GetFilesForPackage(name);
  const auto n = static_cast<int64_t>(keys.size());
  const std::vector<std::string> related = index.PackagesSharingHashes(keys, name);

  std::vector<Package> packages;
  Budget budget;
  const bool withApps = !apps_dir.empty();
  if (withApps) {
    auto listed = detail::ListPackages(apps_dir);
    if (!listed) return Fail(listed.error());
    packages = std::move(*listed);
    std::set<std::string> ownSet(related.begin(), related.end());
    ownSet.insert(name);
    std::vector<std::string> own, others;
    for (const auto& p : packages) (ownSet.contains(p.Name) ? own : others).push_back(p.Name);
    auto e1 = estimate(index, own);
    if (!e1) return Fail(e1.error());
    auto e2 = estimate(index, others);
    if (!e2) return Fail(e2.error());
    budget.own = *e1 > 0 ? *e1 : n;
    budget.others = *e2;
    // With 10 keys, 12 own files and 30 others, 56 units are planned; with no others, 25. Two of
    // them are the single steps around the scan, and the 10 are settled after it.
    ledger.AddPlanned(std::max<int64_t>(2, n + budget.own + (budget.others >= 1 ? budget.others + 4 : 3)));
  } else {
    ledger.AddPlanned(std::max<int64_t>(2, n + 2));
  }
  ledger.Info("index", "progress.purge.removing_index", Json{{"name", name}, {"files", n}});

  // A failure between here and the deletions leaves the row removed and the objects in place,
  // where PurgeOrphanBlobs can find them if nothing else refers to them.
  if (auto r = index.Remove(name); !r) return Fail(r.error());
  ledger.Complete(1);
  ledger.Report("collect", "progress.purge.index_removed", Json{{"name", name}});

  // Read after the removal, so the package's own row no longer counts as a reference. Of keys A, B
  // and C with B also in another package, A and C become candidates.
  auto still = index.DistinctFileHashes();
  if (!still) return Fail(still.error());
  std::set<std::string> indexed(still->begin(), still->end());
  std::set<std::string> remaining;
  for (const auto& k : keys) {
    if (!k.empty() && !indexed.contains(k)) remaining.insert(k);
  }

  std::set<std::string> used;
  const int64_t otherBudget = budget.others > 0 ? budget.others + 1 : 0;
  if (withApps && st && !remaining.empty()) {
    CandidateScan scan(*st, packages, name, ledger, ctx);
    std::set<std::string> ownSet(related.begin(), related.end());
    ownSet.insert(name);
    auto isOwn = [&](const Package& p) { return ownSet.contains(p.Name); };
    auto active = std::find_if(packages.begin(), packages.end(),
                               [&](const Package& p) { return p.Name == name && !p.Active.empty(); });
    // Without an active install of its own, the package gives no reason to scan in two steps: one
    // pass covers the other installs.
    if (active == packages.end()) {
      auto r = scan.Scan([&](const Package& p) { return p.Name != name; }, false, remaining, used);
      if (!r) return Fail(r.error());
      ledger.Complete(otherBudget);
    } else {
      // The package and those sharing its hashes go first. If they account for all candidates, the
      // remaining installs need no scan.
      auto r = scan.Scan(isOwn, true, remaining, used);
      if (!r) return Fail(r.error());
      if (!remaining.empty()) {
        int64_t before = ledger.Done();
        auto r2 = scan.Scan([&](const Package& p) { return !isOwn(p); }, false, remaining, used);
        if (!r2) return Fail(r2.error());
        // Tops the second pass up to its budget. If 31 units were set aside and 20 were used, 11
        // are added; if 40 were used, none.
        ledger.Complete(std::max<int64_t>(0, otherBudget - (ledger.Done() - before)));
      } else {
        ledger.Complete(otherBudget);
      }
    }
  } else if (withApps) {
    // No scan was needed, so its share is completed at once. In the example of 56 units this is
    // 44, which with the two single steps and the 10 keys adds up to the plan.
    ledger.Complete(budget.own + (budget.others >= 1 ? budget.others + 2 : 1));
  }
  ledger.Complete(1);
  ledger.Info("collect", "progress.purge.checking_refs");

  std::vector<detail::Doomed> doomed;
  for (const auto& k : keys) {
    // Checked again from `keys`, so an object is listed just when neither the index nor a scanned
    // install claims it.
    if (k.empty() || indexed.contains(k) || used.contains(k) || !st) continue;
    // A key that is not a store key never names a file to delete.
    auto path = st->ObjectPath(k);
    if (!path) continue;
    std::error_code ec;
    auto size = fs::file_size(*path, ec);
    // An object that is already gone leaves nothing to free and is no failure. Other errors end
    // the purge here, before the first deletion, since the list is finished before DeleteFiles
    // starts.
    if (ec == std::errc::no_such_file_or_directory) continue;
    if (ec) {
      return Fail(Error::WrapText("stat cache store object " + k.substr(0, 8) + ": " + ec.message(),
                                  Error::FromErrno("stat " + path->string(), ec.value())));
    }
    doomed.push_back({*path, static_cast<int64_t>(size)});
  }
  // Settles the units of the keys that need no deletion: with 10 keys and 4 files to delete, 6 are
  // completed here.
  ledger.Complete(n - static_cast<int64_t>(doomed.size()));
  if (doomed.empty()) {
    ledger.Finish("complete", "progress.purge.complete_nothing", Json{{"name", name}});
    return SpaceFreed{};
  }
  const auto total = static_cast<int64_t>(doomed.size());
  ledger.Report("delete", "progress.purge.deleting_file", Json{{"current", 0}, {"total", total}});
  auto freed = detail::DeleteFiles(doomed, "progress.purge.deleting_file", ledger, ctx);
  if (!freed) return Fail(freed.error());
  ledger.Finish("complete", "progress.purge.complete_freed",
                Json{{"removed", freed->Removed}, {"freed", humanize::Size(freed->Freed)}});
  return freed;
}

}  // namespace zarn::gc
