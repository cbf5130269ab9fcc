// Opening the cache index: connection settings, schema, legacy import.

#include "core/cache/index.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "core/base/log.hpp"
#include "core/cache/internal.hpp"
#include "core/platform/platform.hpp"

namespace zarn::cache {

namespace {

// The busy timeout comes first: switching a new database to WAL takes its
// write lock, and another program opening it at the same moment must wait
// for that instead of failing with "database is locked".
constexpr const char* kConnectionPragmas =
    "PRAGMA busy_timeout = 30000;"
    "PRAGMA journal_mode = WAL;"
    "PRAGMA foreign_keys = ON;";

// Runs at every open; IF NOT EXISTS leaves present tables alone and adds those an older database
// lacks. Deleting a packages row cascades to its files, paths and install history.
// installed_packages and activity_log have no foreign key, so their rows stay until deleted
// directly.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS packages (
  name TEXT PRIMARY KEY,
  version TEXT NOT NULL,
  installed TEXT NOT NULL,
  size INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS package_files (
  package_name TEXT NOT NULL,
  hash TEXT NOT NULL,
  filename TEXT NOT NULL,
  PRIMARY KEY (package_name, hash),
  FOREIGN KEY (package_name) REFERENCES packages(name) ON DELETE CASCADE
);
-- Every path of a recorded version: package_files keeps one per object.
CREATE TABLE IF NOT EXISTS package_file_paths (
  package_name TEXT NOT NULL,
  filename TEXT NOT NULL,
  hash TEXT NOT NULL,
  PRIMARY KEY (package_name, filename),
  FOREIGN KEY (package_name) REFERENCES packages(name) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS installed_packages (
  name TEXT PRIMARY KEY CHECK (name NOT LIKE '%/%'),
  version TEXT NOT NULL,
  install_dir TEXT NOT NULL,
  install_time TEXT NOT NULL,
  size INTEGER,
  metadata JSON
);
CREATE TABLE IF NOT EXISTS install_history (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  operation TEXT NOT NULL,
  package_name TEXT NOT NULL,
  version TEXT NOT NULL,
  status TEXT NOT NULL,
  timestamp TEXT NOT NULL,
  details JSON,
  FOREIGN KEY (package_name) REFERENCES packages(name) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS activity_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  operation TEXT NOT NULL,
  package_name TEXT NOT NULL,
  version TEXT NOT NULL,
  status TEXT NOT NULL,
  timestamp TEXT NOT NULL,
  details TEXT
);
CREATE INDEX IF NOT EXISTS idx_packages_installed ON packages(installed);
CREATE INDEX IF NOT EXISTS idx_install_history_operation ON install_history(operation);
CREATE INDEX IF NOT EXISTS idx_install_history_package ON install_history(package_name);
CREATE INDEX IF NOT EXISTS idx_activity_log_timestamp ON activity_log(timestamp);
)sql";

// Switching a new database to WAL can be refused at once, without waiting
// on the busy handler, while another connection makes the same switch; a
// first open racing another one tries again for as long as the timeout
// would have waited. Both steps change nothing when repeated.
Status execRetryingBusy(detail::Sqlite& db, const char* sql) {
  using namespace std::chrono_literals;
  // The steady clock keeps the wait at 30 seconds even when the system time is changed. It matches
  // the busy_timeout of kConnectionPragmas.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // The pauses double from 2 ms up to 64 ms and then stay at 100 ms.
  for (auto delay = 2ms;; delay = std::min<std::chrono::milliseconds>(delay * 2, 100ms)) {
    auto st = db.Exec(sql);
    // An error other than busy is returned at once. The deadline is tested after the attempt, so
    // the statement runs at least once and the caller gets the last busy error itself.
    if (st || !detail::IsBusy(st.error()) || std::chrono::steady_clock::now() >= deadline) return st;
    std::this_thread::sleep_for(delay);
  }
}

// Puts the prefix before the cause's message and hands the cause on with it.
Error wrapText(std::string_view prefix, const Error& cause) {
  return Error::WrapText(std::string(prefix) + cause.Message(), cause);
}

// Null gives an empty map, which is also how a missing "files" arrives here. One value that is not
// text rejects the whole map.
Result<FileMap> filesFromJson(const Json& j) {
  FileMap files;
  if (j.is_null()) return files;
  if (!j.is_object()) return Fail("\"files\" is not an object");
  for (const auto& [key, rel] : j.items()) {
    if (!rel.is_string()) return Fail("file " + key + " has no path text");
    files.emplace(key, rel.get<std::string>());
  }
  return files;
}

}  // namespace

std::string NowText() { return FormatLocal(std::chrono::system_clock::now()); }

Json ToJson(const PackageEntry& e) {
  // Starting from an object writes {} for an entry without files. Paths are not written, since
  // this format has one path per object.
  Json files = Json::object();
  for (const auto& [k, v] : e.Files) files[k] = v;
  return Json{{"version", e.Version}, {"installed", e.Installed}, {"files", files}, {"size", e.Size}};
}

// A missing or null field keeps its default, so {} is a valid entry with empty texts, size 0 and
// no files. A field of the wrong type fails the whole entry.
Result<PackageEntry> PackageEntryFromJson(const Json& j) {
  if (!j.is_object()) return Fail("package entry is not an object");
  PackageEntry e;
  // Leaves `out` untouched when the key is missing or null; success therefore does not mean that a
  // text was found.
  auto text = [&](const char* key, std::string& out) -> Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return Fail(std::string("\"") + key + "\" is not a string");
    out = it->get<std::string>();
    return {};
  };
  if (auto st = text("version", e.Version); !st) return Fail(st.error());
  if (auto st = text("installed", e.Installed); !st) return Fail(st.error());
  if (auto it = j.find("size"); it != j.end() && !it->is_null()) {
    // A fraction such as 12.5 or a quoted "12" is refused rather than converted.
    if (!it->is_number_integer()) return Fail("\"size\" is not an integer");
    e.Size = it->get<int64_t>();
  }
  auto files = filesFromJson(j.contains("files") ? j.at("files") : Json());
  if (!files) return Fail(files.error());
  e.Files = std::move(*files);
  // The JSON knows one path per object, so Paths is the same map turned round: key to "7z.exe"
  // becomes "7z.exe" to key.
  e.Paths = PathsOf(e.Files);
  return e;
}

Json ToJson(const InstalledPackage& p) {
  return Json{{"name", p.Name},
              {"version", p.Version},
              {"install_dir", p.InstallDir},
              {"install_time", FormatLocal(p.InstallTime)},
              {"size", p.Size},
              {"metadata", p.Metadata}};
}

// path_ reads root_, not the moved-from parameter, so root_ must stay declared before path_ in the
// class. No database is open yet; NewIndex moves the connection in.
Index::Index(layout::RootLayout root)
    : root_(std::move(root)), path_(root_.CacheIndexDB()), impl_(std::make_unique<Impl>()) {}
// A destructor cannot report a failed close; a caller that needs the result calls Close itself.
Index::~Index() { (void)Close(); }

Status Index::Close() {
  // Waits for a call that holds the mutex on another thread before the connection goes away.
  std::lock_guard lock(mu_);
  return impl_->db.Close();
}

Result<std::unique_ptr<Index>> NewIndex(const layout::RootLayout& root) {
  fs::path dir = root.Cache();
  std::error_code ec;
  // An existing folder is no error; a plain file at this path is.
  fs::create_directories(dir, ec);
  if (ec) return Fail(wrapText("failed to create cache dir: ", Error::FromErrno(dir.string(), ec.value())));

  // The constructor is private, so std::make_unique cannot call it; this function is a friend.
  std::unique_ptr<Index> idx(new Index(root));
  auto db = detail::Sqlite::Open(idx->path_);
  if (!db) return Fail(wrapText("failed to open database: ", db.error()));
  if (auto st = execRetryingBusy(*db, kConnectionPragmas); !st) {
    return Fail(wrapText("failed to open database: ", st.error()));
  }
  // SQLite keeps this setting per connection, and the schema's cascades do nothing without it.
  if (auto st = db->Exec("PRAGMA foreign_keys = ON"); !st) return Fail(wrapText("enable foreign keys: ", st.error()));
  if (auto st = execRetryingBusy(*db, kSchema); !st) return Fail(wrapText("failed to initialize schema: ", st.error()));
  // importLegacy writes through impl_, so the connection has to be in place before it runs.
  idx->impl_->db = std::move(*db);
  // Returns no status: a failed import is logged and the index still opens.
  idx->importLegacy();
  return idx;
}

// The JSON index of older versions is read once; each package is its own
// transaction, so a failed import can simply run again at the next start.
void Index::importLegacy() {
  fs::path legacy = root_.LegacyCacheIndex();
  std::error_code ec;
  // symlink_status does not follow a link, so a dangling link counts as present and ends in the
  // read warning below.
  if (!fs::exists(fs::symlink_status(legacy, ec))) return;
  // Returning through warn leaves the function before the rename, so the legacy file keeps its
  // name.
  auto warn = [](const Error& err) { log::Warn("Warning: failed to migrate from JSON: " + err.Message()); };
  auto text = platform::ReadFile(legacy);
  if (!text) return warn(text.error());
  auto doc = ParseJson(*text);
  if (!doc) return warn(doc.error());
  if (!doc->is_object()) return warn(Error("cache index is not a JSON object"));
  // Without "packages", or with null there, nothing is imported but the file is still moved aside.
  if (auto it = doc->find("packages"); it != doc->end() && !it->is_null()) {
    if (!it->is_object()) return warn(Error("\"packages\" is not an object"));
    // addLocked expects the mutex to be held; one lock covers the whole loop.
    std::lock_guard lock(mu_);
    for (const auto& [name, value] : it->items()) {
      auto entry = PackageEntryFromJson(value);
      if (!entry) return warn(Error::Wrap("package " + name, entry.error()));
      // Passes the recorded install time on, so an imported package does not look newly installed.
      if (auto st = addLocked(name, entry->Version, entry->Installed, entry->Files, PathsOf(entry->Files), entry->Size);
          !st) {
        return warn(st.error());
      }
    }
  }
  fs::path done = legacy;
  // Appends to the whole name: index.json would become index.json.bak.
  done += ".bak";
  fs::rename(legacy, done, ec);
  log::Info("Migrated cache index from JSON to SQLite");
}

}  // namespace zarn::cache
