// Rebuilding the package records from what the apps folder holds.

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>

#include "core/apps/apps.hpp"
#include "core/base/parallel.hpp"
#include "core/cache/internal.hpp"
#include "core/progress/event.hpp"

namespace zarn::cache {

using detail::Txn;

// Looks only at the last component, once trailing separators of either kind are gone: "sub\.keep"
// is hidden, ".hidden/file" is not. A path that is empty or made of separators alone counts as
// hidden.
bool IsHiddenInstallPath(std::string_view rel) {
  while (!rel.empty() && (rel.back() == '/' || rel.back() == '\\')) rel.remove_suffix(1);
  if (rel.empty()) return true;
  size_t cut = rel.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? rel : rel.substr(cut + 1);
  return !last.empty() && last.front() == '.';
}

namespace {

// One state is passed down the whole recursion of walk. A null ids means that each file is hashed.
struct ScanState {
  const store::Store& st;
  const store::IdentityMap* ids;
  InstallDirScan out;
};

// Walks in name order, as a lexical walk would, so that when two files share
// content the recorded path is always the same one. Links are never
// followed: a link inside an install folder must not pull outside files in.
void walk(ScanState& s, const fs::path& dir, const std::string& rel_prefix) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  // An error ends the listing quietly: entries read before it are still scanned, and a missing
  // folder gives none.
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    entries.push_back(*it);
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename().native() < b.path().filename().native(); });
  for (const auto& e : entries) {
    std::string rel = rel_prefix + e.path().filename().string();
    std::error_code sec;
    auto status = e.symlink_status(sec);
    if (sec) continue;
    if (status.type() == fs::file_type::directory) {
      walk(s, e.path(), rel + "/");
      continue;
    }
    // Directories were handled above without this name check, so files inside a dot-folder are
    // still recorded.
    if (status.type() != fs::file_type::regular || IsHiddenInstallPath(rel)) continue;
    // The install record is zarn's own, written in place: not a store object.
    if (rel == apps::kInstallRecordFile) continue;
    std::string key;
    if (s.ids) {
      // A file whose identity is in the map takes its key from there and is not read; the rest
      // fall through to hashing.
      if (auto id = platform::GetFileId(e.path(), false)) {
        if (auto it = s.ids->find(*id); it != s.ids->end()) key = it->second;
      }
    }
    if (key.empty()) {
      auto hashed = store::Store::HashForPath(e.path());
      // A file that cannot be hashed appears in neither map and adds nothing to the size.
      if (!hashed) continue;
      key = std::move(*hashed);
    }
    s.out.Paths[rel] = key;
    // Paths keeps each file, Files one path per key. For a repeated key the later path replaces
    // the earlier one and fresh is false, so shared content is counted once.
    auto [it, fresh] = s.out.Files.insert_or_assign(key, rel);
    if (fresh) {
      auto own = e.file_size(sec);
      s.out.Size += s.st.PayloadSize(key, sec ? 0 : static_cast<int64_t>(own));
    }
  }
}

// Holds one package's result between the parallel scan and the database write, so the workers
// never touch the database.
struct RebuildRecord {
  std::string name;
  std::string version;
  FileMap files;
  PathMap paths;
  int64_t size;
};

}  // namespace

InstallDirScan ScanInstallDir(const fs::path& dir, const store::Store& st, const store::IdentityMap* ids) {
  ScanState s{st, ids, {}};
  walk(s, dir, "");
  return std::move(s.out);
}

// Gathers everything first and then replaces all rows in one transaction. Returns the number of
// packages recorded, which leaves out those without usable files.
Result<int64_t> Index::Rebuild(const Context& ctx, const store::Store* st) {
  if (!st) return Fail("cas store is required");
  const fs::path apps_dir = root_.Apps();
  auto scan = st->ScanObjects();
  if (!scan) return Fail(scan.error());

  std::vector<std::pair<std::string, fs::path>> packages;
  std::error_code ec;
  fs::directory_iterator it(apps_dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return Fail(Error::FromErrno("read " + apps_dir.string(), ec.value()));
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    if (!it->is_directory(sec)) continue;
    std::string name = it->path().filename().string();
    auto dir = PackageDirFor(apps_dir, name);
    if (dir && apps::ActiveInstallDir(*dir)) packages.emplace_back(name, *dir);
  }
  // Checked again because a listing that broke off midway would make the DELETE below drop
  // packages it never reached.
  if (ec && ec != std::errc::no_such_file_or_directory)
    return Fail(Error::FromErrno("read " + apps_dir.string(), ec.value()));
  if (packages.empty()) return 0;

  // Scanning happens before the lock: readers wait only for the rewrite.
  std::vector<RebuildRecord> records;
  std::mutex recMu;
  std::atomic<int64_t> scanned{0};
  const int64_t total = static_cast<int64_t>(packages.size());
  auto scanned_all = ParallelFor(ctx, packages.size(), FileWorkers(packages.size()), [&](size_t i) {
    const auto& [name, dir] = packages[i];
    // Looked up again, since the active version may have changed or gone after the listing.
    auto active = apps::ActiveInstallDir(dir);
    if (!active) return;
    auto res = ScanInstallDir(active->Dir, *st, &scan->Identities);
    if (res.Files.empty()) return;
    // Taken before res.Files is moved into the record.
    int64_t count = static_cast<int64_t>(res.Files.size());
    {
      std::lock_guard lock(recMu);
      records.push_back({name, active->Version, std::move(res.Files), std::move(res.Paths), res.Size});
    }
    if (ctx.Reporting()) {
      progress::ProgressEvent ev;
      ev.Kind = progress::EventKind::Files;
      ev.Phase = progress::kPhaseIndex;
      ev.Package = name;
      ev.Item = active->Version;
      ev.Status = progress::kStatusRunning;
      ev.Bytes = count;
      ev.Message = name + " " + active->Version;
      // Workers finish in any order, hence the atomic counter. With 4 packages, the second report
      // says 50.
      ev.Percentage = 100.0 * static_cast<double>(++scanned) / static_cast<double>(total);
      ev.Timestamp = std::chrono::system_clock::now();
      ctx.Report(ev);
    }
  });

  // A cancelled rebuild leaves the old rows as they were.
  if (!scanned_all) return Fail(scanned_all.error());
  std::lock_guard lock(mu_);
  auto& db = impl_->db;
  // An early return from here to the commit drops txn, which rolls the deletes back and keeps the
  // old rows.
  auto txn = Txn::Begin(db);
  if (!txn) return Fail(txn.error());
  if (auto r = db.Exec("DELETE FROM package_file_paths; DELETE FROM package_files; DELETE FROM packages;"); !r) {
    return Fail(r.error());
  }
  auto pkg = db.Prepare(
      "INSERT OR REPLACE INTO packages (name, version, "
      "installed, size) VALUES (?, ?, ?, ?)");
  auto file = db.Prepare(
      "INSERT INTO package_files (package_name, hash, "
      "filename) VALUES (?, ?, ?)");
  auto path = db.Prepare("INSERT INTO package_file_paths (package_name, filename, hash) VALUES (?, ?, ?)");
  if (!pkg) return Fail(pkg.error());
  if (!file) return Fail(file.error());
  if (!path) return Fail(path.error());
  const std::string now = NowText();
  for (const auto& rec : records) {
    // SQLite refuses new bindings on a statement that was stepped and not reset.
    pkg->Reset();
    if (auto r = pkg->BindAll(rec.name, rec.version, now, rec.size).Run(); !r) return Fail(r.error());
    for (const auto& [key, rel] : rec.files) {
      file->Reset();
      if (auto r = file->BindAll(rec.name, key, rel).Run(); !r) return Fail(r.error());
    }
    // The maps run opposite ways: files goes from key to path, paths from path to key.
    for (const auto& [rel, key] : rec.paths) {
      path->Reset();
      if (auto r = path->BindAll(rec.name, rel, key).Run(); !r) return Fail(r.error());
    }
  }
  if (auto r = txn->Commit(); !r) return Fail(r.error());
  // Runs after the commit, so an error here reaches the caller with the new rows already stored.
  if (auto pruned = pruneLocked(); !pruned) return Fail(pruned.error());
  return static_cast<int64_t>(records.size());
}

}  // namespace zarn::cache
