// Installed packages: installed_packages, its history rows, and the start-up
// reconciliation with the apps folder.

#include <system_error>

#include "core/apps/apps.hpp"
#include "core/cache/internal.hpp"
#include "core/platform/platform.hpp"
#include "core/safepath/safepath.hpp"

namespace zarn::cache {

using detail::Txn;

namespace {

// first is the index of the version column; install_dir, install_time, size and metadata must
// follow it in that order. GetInstalled selects no name and passes 0, while ListInstalled has the
// name in column 0 and passes 1. A time that does not parse leaves InstallTime at its default
// instead of dropping the row, and a NULL size reads as 0.
InstalledPackage installedFromRow(const detail::Stmt& st, std::string name, int first) {
  InstalledPackage p;
  p.Name = std::move(name);
  p.Version = st.Text(first);
  p.InstallDir = st.Text(first + 1);
  if (auto t = ParseRFC3339(st.Text(first + 2))) p.InstallTime = *t;
  p.Size = st.IsNull(first + 3) ? 0 : st.Int(first + 3);
  p.Metadata = DecodeDetails(st.Text(first + 4));
  return p;
}

}  // namespace

// The segment check has to come before the join, because joining a name such as ".." would already
// point outside apps_dir.
std::optional<fs::path> PackageDirFor(const fs::path& apps_dir, std::string_view name) {
  if (!safepath::IsSafeSegment(name)) return std::nullopt;
  return apps_dir / platform::PathFromUtf8(name);
}

// Besides having an entry, the folder must not be reported as incomplete by
// apps::VersionIncomplete. The error_code overload turns a missing or unreadable folder into false
// instead of an exception, and the later checks run only once the folder is known to exist.
bool VersionPresent(const layout::RootLayout& root, std::string_view name, std::string_view version) {
  auto dir = root.VersionDir(name, version);
  if (!dir) return false;
  std::error_code ec;
  return fs::is_directory(*dir, ec) && platform::DirHasEntries(*dir) && !apps::VersionIncomplete(*dir);
}

bool VersionFinished(const layout::RootLayout& root, std::string_view name, std::string_view version) {
  auto dir = root.VersionDir(name, version);
  if (!dir) return false;
  // Empty: a run stopped between opening the record and writing it.
  std::error_code ec;
  auto size = fs::file_size(*dir / std::string(apps::kInstallRecordFile), ec);
  // On failure file_size returns the largest unsigned value, which would pass the size test, so ec
  // has to be checked too.
  return !ec && size > 0;
}

// Writes the installed row and its history row in one transaction, so every return before Commit
// leaves neither behind. The replace overwrites the stored metadata as well: a caller that wants
// to keep an earlier versionLocked must pass it in again.
Status Index::AddInstalled(std::string_view name, std::string_view version, std::string_view install_dir, int64_t size,
                           const Json& metadata) {
  // Checked before the lock and the transaction, so a refused call never touches the database.
  // Null is allowed and is stored as an empty object.
  if (!metadata.is_null() && !metadata.is_object()) return Fail("encode metadata: not a JSON object");
  std::string meta = metadata.is_null() ? "{}" : DumpJsonCompact(metadata);
  std::string details = DumpJsonCompact(Json{{"install_dir", install_dir}});
  std::lock_guard lock(mu_);
  auto& db = impl_->db;
  // Taken once, so the installed row and the history row carry the same time.
  std::string now = NowText();
  auto txn = Txn::Begin(db);
  if (!txn) return Fail(txn.error());
  auto up = db.Prepare(
      "INSERT OR REPLACE INTO installed_packages (name, version, install_dir, install_time, size, metadata) "
      "VALUES (?, ?, ?, ?, ?, ?)");
  if (!up) return Fail(up.error());
  if (auto st = up->BindAll(name, version, install_dir, now, size, meta).Run(); !st) return st;
  // Fails on the foreign key when the package has no packages row: Add must
  // come first.
  auto hist = db.Prepare(
      "INSERT INTO install_history (operation, package_name, version, status, timestamp, details) "
      "VALUES (?, ?, ?, ?, ?, ?)");
  if (!hist) return Fail(hist.error());
  if (auto st = hist->BindAll(kOpInstall, name, version, kStatusSuccess, now, details).Run(); !st) return st;
  return txn->Commit();
}

// A database error and a missing row both come back as nullopt; a caller that must tell them apart
// cannot do so here.
std::optional<InstalledPackage> Index::GetInstalled(std::string_view name) {
  std::lock_guard lock(mu_);
  auto st = impl_->db.Prepare(
      "SELECT version, install_dir, install_time, size, metadata FROM installed_packages WHERE name = ?");
  if (!st) return std::nullopt;
  st->BindAll(name);
  auto row = st->Step();
  if (!row || !*row) return std::nullopt;
  return installedFromRow(*st, std::string(name), 0);
}

// The order is that of the stored text, not of the parsed times. With mixed offsets the two can
// differ: 2024-01-02T03:04:05+01:00 is listed as newer than 2024-01-02T02:30:00Z, although it is
// the earlier moment.
Result<std::vector<InstalledPackage>> Index::ListInstalled() {
  std::lock_guard lock(mu_);
  auto st = impl_->db.Prepare(
      "SELECT name, version, install_dir, install_time, size, metadata FROM installed_packages "
      "ORDER BY install_time DESC");
  if (!st) return Fail(st.error());
  std::vector<InstalledPackage> out;
  for (;;) {
    auto r = st->Step();
    if (!r) return Fail(r.error());
    if (!*r) return out;
    out.push_back(installedFromRow(*st, st->Text(0), 1));
  }
}

// Reads, changes and writes back the whole metadata object in one transaction, so other keys
// survive. Unlocking erases versionLocked instead of storing false: {"pinnedBy":"me"} locked and
// then unlocked is {"pinnedBy":"me"} again.
Status Index::SetVersionLocked(std::string_view name, bool locked) {
  std::lock_guard lock(mu_);
  auto& db = impl_->db;
  auto txn = Txn::Begin(db);
  if (!txn) return Fail(txn.error());
  auto sel = db.Prepare("SELECT metadata FROM installed_packages WHERE name = ?");
  if (!sel) return Fail(sel.error());
  sel->BindAll(name);
  auto row = sel->Step();
  if (!row) return Fail(row.error());
  if (!*row) return Fail("package " + std::string(name) + " is not installed", ErrorKind::PackageNotInstalled);
  Json meta = DecodeDetails(sel->Text(0));
  // meta holds the decoded value by now, so the select can end before the same table is updated.
  sel->Reset();
  if (locked) {
    meta["versionLocked"] = true;
  } else {
    meta.erase("versionLocked");
  }
  auto up = db.Prepare("UPDATE installed_packages SET metadata = ? WHERE name = ?");
  if (!up) return Fail(up.error());
  if (auto st = up->BindAll(DumpJsonCompact(meta), name).Run(); !st) return st;
  return txn->Commit();
}

// A package without an installed row is no error: version stays empty, the uninstall is still
// recorded and the delete matches nothing. The version has to be read before the delete, since the
// record needs it.
Status Index::RemoveInstalled(std::string_view name) {
  std::lock_guard lock(mu_);
  auto& db = impl_->db;
  auto txn = Txn::Begin(db);
  if (!txn) return Fail(txn.error());
  std::string version;
  {
    auto sel = db.Prepare("SELECT version FROM installed_packages WHERE name = ?");
    if (!sel) return Fail(sel.error());
    sel->BindAll(name);
    auto row = sel->Step();
    if (!row) return Fail(row.error());
    if (*row) version = sel->Text(0);
  }
  int64_t recorded = 0;
  {
    auto cnt = db.Prepare("SELECT COUNT(*) FROM packages WHERE name = ?");
    if (!cnt) return Fail(cnt.error());
    cnt->BindAll(name);
    auto row = cnt->Step();
    if (!row) return Fail(row.error());
    recorded = *row ? cnt->Int(0) : 0;
  }
  // Without a packages row the history's foreign key cannot hold: the record
  // goes to the activity log, which outlives the package.
  auto ins =
      db.Prepare(recorded == 0 ? "INSERT INTO activity_log (operation, package_name, version, status, timestamp, "
                                 "details) VALUES (?, ?, ?, ?, ?, ?)"
                               : "INSERT INTO install_history (operation, package_name, version, status, "
                                 "timestamp, details) VALUES (?, ?, ?, ?, ?, ?)");
  if (!ins) return Fail(ins.error());
  // Both inserts list the same six columns in the same order, so one bind serves either table.
  if (auto st = ins->BindAll(kOpUninstall, name, version, kStatusSuccess, NowText(), "{}").Run(); !st) return st;
  auto del = db.Prepare("DELETE FROM installed_packages WHERE name = ?");
  if (!del) return Fail(del.error());
  if (auto st = del->BindAll(name).Run(); !st) return st;
  return txn->Commit();
}

// Both passes share one transaction, so a failure in the second also brings back the rows dropped
// by the first. The first pass asks only for VersionPresent, the second for VersionFinished as
// well: an existing row whose folder has content but no install record is kept, yet no new row is
// made from such a folder.
Status Index::SyncInstalledFromPackages() {
  std::lock_guard lock(mu_);
  auto& db = impl_->db;
  auto txn = Txn::Begin(db);
  if (!txn) return Fail(txn.error());

  // 1. Installed rows whose version folder is gone or empty.
  std::vector<std::string> stale;
  {
    auto sel = db.Prepare("SELECT name, version FROM installed_packages");
    if (!sel) return Fail(sel.error());
    for (;;) {
      auto r = sel->Step();
      if (!r) return Fail(r.error());
      if (!*r) break;
      if (!VersionPresent(root_, sel->Text(0), sel->Text(1))) stale.push_back(sel->Text(0));
    }
  }
  auto del = db.Prepare("DELETE FROM installed_packages WHERE name = ?");
  if (!del) return Fail(del.error());
  // Deleting waits until the select has run to its end, so the table does not change under the
  // cursor that walks it.
  for (const auto& name : stale) {
    del->Reset();
    if (auto st = del->BindAll(name).Run(); !st) return st;
  }

  // 2. Recorded packages whose version folder has content and an install
  // record (written when an install has finished every step).
  struct Row {
    std::string name, version, installed;
    int64_t size;
  };
  std::vector<Row> present;
  {
    auto sel = db.Prepare("SELECT name, version, installed, size FROM packages");
    if (!sel) return Fail(sel.error());
    for (;;) {
      auto r = sel->Step();
      if (!r) return Fail(r.error());
      if (!*r) break;
      Row row{sel->Text(0), sel->Text(1), sel->Text(2), sel->Int(3)};
      if (VersionPresent(root_, row.name, row.version) && VersionFinished(root_, row.name, row.version)) {
        present.push_back(std::move(row));
      }
    }
  }
  auto meta = db.Prepare("SELECT metadata FROM installed_packages WHERE name = ?");
  auto up = db.Prepare(
      "INSERT OR REPLACE INTO installed_packages (name, version, install_dir, install_time, size, metadata) "
      "VALUES (?, ?, ?, ?, ?, ?)");
  if (!meta) return Fail(meta.error());
  if (!up) return Fail(up.error());
  for (const auto& row : present) {
    meta->Reset();
    meta->BindAll(row.name);
    auto m = meta->Step();
    if (!m) return Fail(m.error());
    // The replace below would lose the metadata, so it is read first and written back. A lock set
    // on 1.0 thus carries over when packages says 2.0, provided the first pass did not drop the
    // 1.0 row.
    std::string metadata = *m ? meta->Text(0) : "";
    if (metadata.empty() || metadata == "null") metadata = "{}";
    meta->Reset();
    // VersionPresent has checked both as single segments.
    std::string dir = (root_.Apps() / row.name / row.version).string();
    // The time comes from the packages row, so repeated syncs do not move it unless that column is
    // empty.
    std::string when = row.installed.empty() ? NowText() : row.installed;
    up->Reset();
    if (auto st = up->BindAll(row.name, row.version, dir, when, row.size, metadata).Run(); !st) return st;
  }
  return txn->Commit();
}

Result<int64_t> Index::PruneUninstalledPackages() {
  std::lock_guard lock(mu_);
  return pruneLocked();
}

// The caller must hold mu_. Unlike the sync, this asks whether the package has an active install
// folder at all and ignores the recorded version. With nothing to drop it returns 0 without
// opening a transaction; otherwise it returns how many names were dropped.
Result<int64_t> Index::pruneLocked() {
  auto& db = impl_->db;
  std::vector<std::string> gone;
  {
    auto sel = db.Prepare("SELECT name FROM installed_packages");
    if (!sel) return Fail(sel.error());
    for (;;) {
      auto r = sel->Step();
      if (!r) return Fail(r.error());
      if (!*r) break;
      std::string name = sel->Text(0);
      auto dir = PackageDirFor(root_.Apps(), name);
      // An unsafe name has no folder to look at, so its row counts as gone too.
      if (!dir || !apps::ActiveInstallDir(*dir)) gone.push_back(std::move(name));
    }
  }
  if (gone.empty()) return 0;
  auto txn = Txn::Begin(db);
  if (!txn) return Fail(txn.error());
  auto del = db.Prepare("DELETE FROM installed_packages WHERE name = ?");
  if (!del) return Fail(del.error());
  for (const auto& name : gone) {
    del->Reset();
    if (auto st = del->BindAll(name).Run(); !st) return Fail(st.error());
  }
  if (auto st = txn->Commit(); !st) return Fail(st.error());
  return static_cast<int64_t>(gone.size());
}

}  // namespace zarn::cache
