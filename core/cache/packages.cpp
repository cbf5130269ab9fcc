// Package records: packages, package_files and package_file_paths.

#include <algorithm>
#include <set>

#include "core/cache/internal.hpp"

namespace zarn::cache {

using detail::Txn;

namespace {

// The error database/sql gives when an update matched nothing.
Error noRows() { return Error("sql: no rows in result set", ErrorKind::NotExist); }

// Builds the single text parameter that json_each unpacks into rows inside a query.
std::string jsonArray(const std::vector<std::string>& items) { return DumpJsonCompact(Json(items)); }

// The paths are trusted only while they name exactly the objects of
// package_files: an older zarn rewrites package_files alone, and a
// database from before the paths has none.
void settlePaths(PackageEntry& e) {
  // The set sorts the keys and drops repeats, so several paths to one object count once. The
  // comparison walks both sides in step and therefore relies on FileMap iterating in ascending key
  // order. With paths a and b on k1 and c on k2 the keys are k1, k2, which match a Files holding
  // just those two; had Files k3 in place of k2, the paths would be rebuilt.
  if (!e.Paths.empty()) {
    std::set<std::string> keys;
    for (const auto& [rel, key] : e.Paths) keys.insert(key);
    if (std::ranges::equal(keys, e.Files, {}, {}, [](const auto& kv) -> const std::string& { return kv.first; })) return;
  }
  // The rebuilt map has one path for each object, so further paths to the same content are not
  // recovered.
  e.Paths = PathsOf(e.Files);
}

}  // namespace

// Loses information when two paths share an object: {a: k1, b: k1} becomes {k1: a}. AddPaths
// therefore stores the full path map next to this one.
FileMap FilesOf(const PathMap& paths) {
  FileMap files;
  for (const auto& [rel, key] : paths) files.emplace(key, rel);  // emplace keeps the first path
  return files;
}

// Turns the map round, which cannot bring back paths that FilesOf dropped. If two keys carry the
// same path, the first one met keeps it.
PathMap PathsOf(const FileMap& files) {
  PathMap paths;
  for (const auto& [key, rel] : files) paths.emplace(rel, key);
  return paths;
}

// A FileMap has room for one path per object, so a caller whose package holds identical files
// under several names needs AddPaths to keep them all.
Status Index::Add(std::string_view name, std::string_view version, const FileMap& files, int64_t size) {
  std::lock_guard lock(mu_);
  return addLocked(name, version, NowText(), files, PathsOf(files), size);
}

Status Index::AddPaths(std::string_view name, std::string_view version, const PathMap& paths, int64_t size) {
  std::lock_guard lock(mu_);
  return addLocked(name, version, NowText(), FilesOf(paths), paths, size);
}

// The caller must hold mu_. The package row and both file tables change in one transaction, so a
// failure leaves the previous record whole, and files and paths stay in step for settlePaths. The
// installed_packages table is not written here; that is the job of AddInstalled.
Status Index::addLocked(std::string_view name, std::string_view version, std::string_view installed,
                        const FileMap& files, const PathMap& paths, int64_t size) {
  auto& db = impl_->db;
  auto txn = Txn::Begin(db);
  if (!txn) return Fail(txn.error());
  // A replace deletes and re-inserts the row, so the package's earlier
  // install_history rows go with it (cascade).
  auto up = db.Prepare("INSERT OR REPLACE INTO packages (name, version, installed, size) VALUES (?, ?, ?, ?)");
  if (!up) return Fail(up.error());
  if (auto st = up->BindAll(name, version, installed, size).Run(); !st) return st;
  // Clears the rows of the earlier version first, since the inserts below only add and files that
  // are no longer part of the package would otherwise remain.
  for (const char* sql : {"DELETE FROM package_files WHERE package_name = ?",
                          "DELETE FROM package_file_paths WHERE package_name = ?"}) {
    auto del = db.Prepare(sql);
    if (!del) return Fail(del.error());
    if (auto st = del->BindAll(name).Run(); !st) return st;
  }
  auto ins = db.Prepare("INSERT INTO package_files (package_name, hash, filename) VALUES (?, ?, ?)");
  if (!ins) return Fail(ins.error());
  for (const auto& [key, rel] : files) {
    ins->Reset();
    if (auto st = ins->BindAll(name, key, rel).Run(); !st) return st;
  }
  auto path = db.Prepare("INSERT INTO package_file_paths (package_name, filename, hash) VALUES (?, ?, ?)");
  if (!path) return Fail(path.error());
  for (const auto& [rel, key] : paths) {
    path->Reset();
    if (auto st = path->BindAll(name, rel, key).Run(); !st) return st;
  }
  return txn->Commit();
}

// Drops the package and its installed row together. Unlike SetActiveVersionInstallDir it does not
// look at the number of changed rows, so removing an unknown name succeeds.
Status Index::Remove(std::string_view name) {
  std::lock_guard lock(mu_);
  auto& db = impl_->db;
  auto txn = Txn::Begin(db);
  if (!txn) return Fail(txn.error());
  for (const char* sql : {"DELETE FROM packages WHERE name = ?", "DELETE FROM installed_packages WHERE name = ?"}) {
    auto st = db.Prepare(sql);
    if (!st) return Fail(st.error());
    if (auto r = st->BindAll(name).Run(); !r) return r;
  }
  return txn->Commit();
}

// The empty folder tells the call below to leave the stored install_dir as it is.
Status Index::SetActiveVersion(std::string_view name, std::string_view version) {
  return SetActiveVersionInstallDir(name, version, "");
}

// Moves both tables to another version in one transaction. The file rows are not touched and still
// describe what the last Add or AddPaths stored.
Status Index::SetActiveVersionInstallDir(std::string_view name, std::string_view version,
                                         std::string_view install_dir) {
  std::lock_guard lock(mu_);
  auto& db = impl_->db;
  auto txn = Txn::Begin(db);
  if (!txn) return Fail(txn.error());
  auto up = db.Prepare("UPDATE packages SET version = ? WHERE name = ?");
  if (!up) return Fail(up.error());
  if (auto st = up->BindAll(version, name).Run(); !st) return st;
  // Has to be read before the next statement runs, because Changes() tells about the latest write.
  // Zero means no such package, and returning here leaves the transaction uncommitted. The second
  // update has no such check: a package may be recorded without being installed.
  if (db.Changes() == 0) return Fail(noRows());
  auto inst = install_dir.empty()
                  ? db.Prepare("UPDATE installed_packages SET version = ? WHERE name = ?")
                  : db.Prepare("UPDATE installed_packages SET version = ?, install_dir = ? WHERE name = ?");
  if (!inst) return Fail(inst.error());
  // The number and order of the bound values must match the statement chosen above.
  Status st = install_dir.empty() ? inst->BindAll(version, name).Run() : inst->BindAll(version, install_dir, name).Run();
  if (!st) return st;
  return txn->Commit();
}

std::optional<PackageEntry> Index::Get(std::string_view name) {
  std::lock_guard lock(mu_);
  return getLocked(name);
}

// The caller must hold mu_. Only a failure on the packages row gives nullopt; trouble with the
// file tables yields an entry with fewer files or none.
std::optional<PackageEntry> Index::getLocked(std::string_view name) {
  auto& db = impl_->db;
  auto st = db.Prepare("SELECT version, installed, size FROM packages WHERE name = ?");
  if (!st) return std::nullopt;
  st->BindAll(name);
  auto row = st->Step();
  if (!row || !*row) return std::nullopt;
  PackageEntry e{.Version = st->Text(0), .Installed = st->Text(1), .Size = st->Int(2)};
  auto files = db.Prepare("SELECT hash, filename FROM package_files WHERE package_name = ?");
  // Such an entry has empty Files, which AllObjectsPresent rejects, so Reusable does not accept
  // it.
  if (!files) return e;
  files->BindAll(name);
  for (auto r = files->Step(); r && *r; r = files->Step()) e.Files[files->Text(0)] = files->Text(1);
  // If this query cannot be prepared, Paths stays empty and settlePaths derives it from Files.
  if (auto paths = db.Prepare("SELECT filename, hash FROM package_file_paths WHERE package_name = ?")) {
    paths->BindAll(name);
    for (auto r = paths->Step(); r && *r; r = paths->Step()) e.Paths[paths->Text(0)] = paths->Text(1);
  }
  settlePaths(e);
  return e;
}

// Fills in the package columns only; Files and Paths stay empty. An error while stepping ends the
// loop just like the last row, so the map may be partial.
std::map<std::string, PackageEntry> Index::ListPackages() {
  std::lock_guard lock(mu_);
  std::map<std::string, PackageEntry> out;
  auto st = impl_->db.Prepare("SELECT name, version, installed, size FROM packages");
  if (!st) return out;
  for (auto r = st->Step(); r && *r; r = st->Step()) {
    out[st->Text(0)] = PackageEntry{.Version = st->Text(1), .Installed = st->Text(2), .Size = st->Int(3)};
  }
  return out;
}

std::map<std::string, PackageEntry> Index::List() {
  // Called before mu_ is taken here, because ListPackages takes it itself.
  auto out = ListPackages();
  if (out.empty()) return out;
  std::lock_guard lock(mu_);
  auto st = impl_->db.Prepare("SELECT package_name, hash, filename FROM package_files");
  if (!st) return out;
  for (auto r = st->Step(); r && *r; r = st->Step()) {
    // The lock was free between the two reads, so a file row may belong to a package that is not
    // in out; it is skipped instead of creating an entry without a version.
    auto it = out.find(st->Text(0));
    if (it != out.end()) it->second.Files[st->Text(1)] = st->Text(2);
  }
  if (auto paths = impl_->db.Prepare("SELECT package_name, filename, hash FROM package_file_paths")) {
    for (auto r = paths->Step(); r && *r; r = paths->Step()) {
      auto it = out.find(paths->Text(0));
      if (it != out.end()) it->second.Paths[paths->Text(1)] = paths->Text(2);
    }
  }
  for (auto& [name, e] : out) settlePaths(e);
  return out;
}

// Counts objects, not paths. A package without file rows has no entry at all, so a missing key
// means zero.
Result<std::map<std::string, int64_t>> Index::PackageFileCounts() {
  std::lock_guard lock(mu_);
  auto st = impl_->db.Prepare("SELECT package_name, COUNT(*) FROM package_files GROUP BY package_name");
  if (!st) return Fail(st.error());
  std::map<std::string, int64_t> out;
  for (;;) {
    auto r = st->Step();
    if (!r) return Fail(r.error());
    if (!*r) return out;
    out[st->Text(0)] = st->Int(1);
  }
}

// Reads the same table as ListPackages, but an error is returned instead of a shortened map.
Result<std::map<std::string, std::string>> Index::ListPackageVersions() {
  std::lock_guard lock(mu_);
  auto st = impl_->db.Prepare("SELECT name, version FROM packages");
  if (!st) return Fail(st.error());
  std::map<std::string, std::string> out;
  for (;;) {
    auto r = st->Step();
    if (!r) return Fail(r.error());
    if (!*r) return out;
    out[st->Text(0)] = st->Text(1);
  }
}

namespace {
// For queries without parameters that give one integer; the caller must hold the lock. No row
// reads as 0.
Result<int64_t> scalar(detail::Sqlite& db, const char* sql) {
  auto st = db.Prepare(sql);
  if (!st) return Fail(st.error());
  auto r = st->Step();
  if (!r) return Fail(r.error());
  return *r ? st->Int(0) : 0;
}
}  // namespace

Result<int64_t> Index::CountPackages() {
  std::lock_guard lock(mu_);
  return scalar(impl_->db, "SELECT COUNT(*) FROM packages");
}

Result<int64_t> Index::SumInstalledSize() {
  std::lock_guard lock(mu_);
  // SUM over no rows is NULL in SQL; COALESCE makes an empty table add up to 0.
  return scalar(impl_->db, "SELECT COALESCE(SUM(size), 0) FROM packages");
}

// A failed step discards what was read, so the list is complete or empty. Empty can therefore mean
// an error as well as a package without files.
std::vector<std::string> Index::GetFilesForPackage(std::string_view name) {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  auto st = impl_->db.Prepare("SELECT hash FROM package_files WHERE package_name = ?");
  if (!st) return out;
  st->BindAll(name);
  for (;;) {
    auto r = st->Step();
    if (!r) return {};
    if (!*r) return out;
    out.push_back(st->Text(0));
  }
}

// The names travel as one JSON array parameter, so any number of them fits
// one statement and none of them is ever part of the SQL text.
Result<int64_t> Index::IndexedFileCountForPackages(const std::vector<std::string>& names) {
  // No names means no query and no lock. A name listed twice is not counted twice, because IN only
  // tests membership.
  if (names.empty()) return 0;
  std::lock_guard lock(mu_);
  // A closed database counts as having no files here, where a failed query is returned as an
  // error.
  if (!impl_->db.IsOpen()) return 0;
  auto st = impl_->db.Prepare(
      "SELECT COUNT(*) FROM package_files WHERE package_name IN (SELECT value FROM json_each(?))");
  if (!st) return Fail(st.error());
  st->BindAll(jsonArray(names));
  auto r = st->Step();
  if (!r) return Fail(r.error());
  return *r ? st->Int(0) : 0;
}

// Finds the other packages that hold at least one of the given objects, each named once however
// many it shares. If a and b both hold k1, asking for k1 while excluding a gives b. As in
// GetFilesForPackage, an error also comes back as an empty list.
std::vector<std::string> Index::PackagesSharingHashes(const std::vector<std::string>& keys, std::string_view exclude) {
  std::vector<std::string> wanted;
  std::copy_if(keys.begin(), keys.end(), std::back_inserter(wanted), [](const std::string& k) { return !k.empty(); });
  if (wanted.empty()) return {};
  std::lock_guard lock(mu_);
  // ORDER BY uses the binary collation: byte order.
  auto st = impl_->db.Prepare(
      "SELECT DISTINCT package_name FROM package_files WHERE package_name <> ? "
      "AND hash IN (SELECT value FROM json_each(?)) ORDER BY package_name");
  if (!st) return {};
  st->BindAll(exclude, jsonArray(wanted));
  std::vector<std::string> out;
  for (;;) {
    auto r = st->Step();
    if (!r) return {};
    if (!*r) return out;
    out.push_back(st->Text(0));
  }
}

// An object used by several packages appears once. A failed step returns the error and not a short
// list, so a caller never takes a partial set for the whole.
Result<std::vector<std::string>> Index::DistinctFileHashes() {
  std::lock_guard lock(mu_);
  auto st = impl_->db.Prepare("SELECT DISTINCT hash FROM package_files");
  if (!st) return Fail(st.error());
  std::vector<std::string> out;
  for (;;) {
    auto r = st->Step();
    if (!r) return Fail(r.error());
    if (!*r) return out;
    out.push_back(st->Text(0));
  }
}

bool AllObjectsPresent(const store::Store& st, const PackageEntry& entry) {
  // all_of is true for an empty range, so without this line an entry with no recorded files would
  // pass as complete.
  if (entry.Files.empty()) return false;
  return std::all_of(entry.Files.begin(), entry.Files.end(), [&](const auto& kv) { return st.Has(kv.first); });
}

// Gives the stored entry only if the version matches exactly and the store has each of its
// objects. Get releases mu_ before returning, so the store lookups run without holding up other
// index calls.
std::optional<PackageEntry> Index::Reusable(std::string_view name, std::string_view version, const store::Store& st) {
  auto e = Get(name);
  if (!e || e->Version != version || !AllObjectsPresent(st, *e)) return std::nullopt;
  return e;
}

// Only these two tables are named; install_history rows go with their packages row by cascade,
// while the activity log is not touched. One transaction covers both deletes, so a failure empties
// neither.
Status Index::ClearAll() {
  std::lock_guard lock(mu_);
  auto& db = impl_->db;
  auto txn = Txn::Begin(db);
  if (!txn) return Fail(txn.error());
  if (auto st = db.Exec("DELETE FROM installed_packages; DELETE FROM packages;"); !st) return st;
  return txn->Commit();
}

}  // namespace zarn::cache
