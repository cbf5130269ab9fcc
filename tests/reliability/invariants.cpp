#include "tests/reliability/invariants.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <optional>
#include <set>

#include "core/apps/apps.hpp"
#include "core/crypto/crypto.hpp"
#include "core/layout/layout.hpp"
#include "core/platform/platform.hpp"
#include "core/shim/shim.hpp"

namespace zarn::reliability {
namespace {

namespace fs = std::filesystem;

// What the cache index says, read without the engine (which would
// reconcile the index with the folders first and hide what a kill left).
struct IndexView {
  std::map<std::string, std::string> installed;                     // name -> version
  std::map<std::string, std::string> cached;                        // name -> version
  std::map<std::string, std::map<std::string, std::string>> files;  // name -> path -> key
  std::string error;
};

IndexView readIndex(const fs::path& db_path) {
  IndexView v;
  std::error_code ec;
  if (!fs::exists(db_path, ec)) return v;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    v.error = fmt::format("cache index {}: cannot open: {}", db_path.string(), db ? sqlite3_errmsg(db) : "?");
    sqlite3_close(db);
    return v;
  }
  sqlite3_busy_timeout(db, 10000);
  auto each = [&](const char* sql, auto&& row) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
      if (v.error.empty()) v.error = fmt::format("cache index: {}: {}", sql, sqlite3_errmsg(db));
      return;
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      auto text = [&](int i) {
        auto* p = sqlite3_column_text(st, i);
        return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
      };
      row(text);
    }
    if (rc != SQLITE_DONE && v.error.empty()) v.error = fmt::format("cache index: {}: {}", sql, sqlite3_errmsg(db));
    sqlite3_finalize(st);
  };
  each("SELECT name, version FROM installed_packages", [&](auto t) { v.installed[t(0)] = t(1); });
  each("SELECT name, version FROM packages", [&](auto t) { v.cached[t(0)] = t(1); });
  each("SELECT package_name, hash, filename FROM package_files", [&](auto t) { v.files[t(0)][t(2)] = t(1); });
  sqlite3_close(db);
  return v;
}

std::optional<std::string> digestOf(const fs::path& p) {
  auto d = crypto::Sha256File(p);
  if (!d) return std::nullopt;
  return *d;
}

bool isPayloadName(std::string_view rel) {
  if (rel.find('/') != std::string_view::npos) return false;
  for (std::string_view ext : {".zip", ".7z", ".tar", ".gz", ".tgz", ".xz", ".bz2", ".msi", ".exe", ".rar"}) {
    if (rel.ends_with(ext)) return true;
  }
  return false;
}

bool populated(const fs::path& dir) { return platform::DirHasEntries(dir); }

class Checker {
 public:
  Checker(const fs::path& root, const Expectations& expect) : root_(root), expect_(expect) {}

  std::vector<std::string> Run() {
    std::error_code ec;
    if (!fs::exists(root_.Root(), ec)) return {};
    index_ = readIndex(root_.CacheIndexDB());
    if (!index_.error.empty()) out_.push_back(index_.error);
    checkStore();
    checkApps();
    checkInstalledRecords();
    checkShims();
    return std::move(out_);
  }

 private:
  // Why `name@version` is not a whole version, or empty when it is.
  std::string incompleteness(const std::string& name, const std::string& version) {
    fs::path dir = root_.Apps() / name / version;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return "folder missing";
    if (apps::VersionIncomplete(dir)) return "folder marked incomplete";
    if (!populated(dir)) return "folder empty";
    if (auto it = expect_.versions.find(name + "@" + version); it != expect_.versions.end()) {
      for (const auto& [rel, digest] : it->second) {
        auto got = digestOf(dir / rel);
        if (!got) return fmt::format("{} missing", rel);
        if (*got != digest) return fmt::format("{} has other content", rel);
      }
    }
    // Without the test's own list, the file map the install recorded, when it
    // is this version's. (A version switch relabels the map without changing
    // it, so the list is the better witness where there is one.)
    if (auto c = index_.cached.find(name);
        !expect_.versions.contains(name + "@" + version) && c != index_.cached.end() && c->second == version) {
      for (const auto& [rel, key] : index_.files[name]) {
        auto got = digestOf(dir / rel);
        // The map also records the downloaded archive, which extraction
        // leaves in the store only.
        if (!got && isPayloadName(rel)) continue;
        if (rel == apps::kInstallRecordFile) continue;  // written in place after the scan
        if (!got) return fmt::format("{} (recorded in the cache index) missing", rel);
        if (*got != key) return fmt::format("{} differs from its recorded content", rel);
      }
    }
    return {};
  }

  void checkStore() {
    std::error_code ec;
    for (fs::directory_iterator shard(root_.Store(), ec), end; !ec && shard != end; shard.increment(ec)) {
      std::string s = shard->path().filename().string();
      if (s.size() != 2 || s.front() == '.' || !shard->is_directory()) continue;
      std::error_code ec2;
      for (fs::directory_iterator obj(shard->path(), ec2), e2; !ec2 && obj != e2; obj.increment(ec2)) {
        std::string rest = obj->path().filename().string();
        if (rest.starts_with(".")) continue;  // a writer's temporary file
        std::string key = s + rest;
        auto got = digestOf(obj->path());
        if (!got) {
          // Deleted between the listing and the read (a gc in another process).
          if (!fs::exists(obj->path())) continue;
          out_.push_back(fmt::format("store object {}: cannot be read", key));
        } else if (*got != key) {
          out_.push_back(fmt::format("store object {}: content hashes to {}", key, *got));
        }
      }
    }
  }

  void checkApps() {
    std::error_code ec;
    for (fs::directory_iterator pkg(root_.Apps(), ec), end; !ec && pkg != end; pkg.increment(ec)) {
      if (!pkg->is_directory()) continue;
      std::string name = pkg->path().filename().string();
      fs::path cur = pkg->path() / std::string(apps::kCurrent);
      std::error_code sec;
      if (fs::symlink_status(cur, sec).type() != fs::file_type::not_found) {
        auto v = apps::ReadCurrent(pkg->path());
        if (!v) {
          out_.push_back(fmt::format("{}: current cannot be read: {}", cur.string(), v.error().Message()));
        } else if (auto why = incompleteness(name, *v); !why.empty()) {
          out_.push_back(
              fmt::format("{}: current points at {}@{}, which is incomplete: {}", cur.string(), name, *v, why));
        }
      }
      std::error_code vec;
      for (fs::directory_iterator ver(pkg->path(), vec), e2; !vec && ver != e2; ver.increment(vec)) {
        std::string version = ver->path().filename().string();
        if (version == apps::kCurrent || fs::symlink_status(ver->path()).type() != fs::file_type::directory) continue;
        // install.json says "installed" unless the folder says it is being
        // built or taken apart.
        if (apps::VersionIncomplete(ver->path()) || !apps::LoadInstallRecord(ver->path())) continue;
        if (auto why = incompleteness(name, version); !why.empty()) {
          out_.push_back(fmt::format("{}@{}: has install.json but is incomplete: {}", name, version, why));
        }
      }
    }
  }

  // An installed row whose folder is gone, empty or marked is dropped by the
  // engine when it opens the index; one whose folder is there must be whole.
  void checkInstalledRecords() {
    for (const auto& [name, version] : index_.installed) {
      fs::path dir = root_.Apps() / name / version;
      std::error_code ec;
      if (!fs::is_directory(dir, ec) || !populated(dir) || apps::VersionIncomplete(dir)) continue;
      if (auto why = incompleteness(name, version); !why.empty()) {
        out_.push_back(fmt::format("{}@{}: recorded as installed but incomplete: {}", name, version, why));
      }
      // A reinstall relinks from these objects: cleanup must have kept them.
      if (auto c = index_.cached.find(name); c == index_.cached.end() || c->second != version) continue;
      for (const auto& [rel, key] : index_.files[name]) {
        if (rel == apps::kInstallRecordFile) continue;  // never a store object
        std::error_code sec;
        if (key.size() < 4 || !fs::exists(root_.Store() / key.substr(0, 2) / key.substr(2), sec)) {
          out_.push_back(fmt::format("{}@{}: store object {} of {} is gone", name, version, key, rel));
        }
      }
    }
  }

  void checkShims() {
    std::error_code ec;
    std::set<std::string> metas;
    for (fs::directory_iterator m(root_.ShimsMeta(), ec), end; !ec && m != end; m.increment(ec)) {
      fs::path p = m->path();
      if (p.extension() != ".json") continue;
      std::string name = p.stem().string();
      metas.insert(name);
      auto text = platform::ReadFile(p);
      if (!text) {
        if (fs::exists(p)) out_.push_back(fmt::format("shim {}: configuration unreadable", name));
        continue;
      }
      auto cfg = shim::DecodeConfig(*text);
      if (!cfg) {
        out_.push_back(fmt::format("shim {}: configuration does not parse: {}", name, cfg.error().Message()));
        continue;
      }
      if (!fs::exists(cfg->command)) {
        out_.push_back(fmt::format("shim {}: target {} does not exist", name, cfg->command));
      }
    }
    for (fs::directory_iterator s(root_.Shims(), ec), end; !ec && s != end; s.increment(ec)) {
      std::string name = s->path().filename().string();
      std::string stem = s->path().stem().string();
      if (name.starts_with(".") || s->path().extension() == ".bat") continue;
      // A writer's temporary file (a kill between write and rename) is not a
      // shim; the next write of that shim clears it.
      if (auto t = name.rfind(".tmp-"); t != std::string::npos && name.size() == t + 13) continue;
      if (!metas.contains(name) && !metas.contains(stem)) {
        out_.push_back(fmt::format("shim {}: no configuration in {}", name, root_.ShimsMeta().string()));
      }
    }
  }

  layout::RootLayout root_;
  const Expectations& expect_;
  IndexView index_;
  std::vector<std::string> out_;
};

}  // namespace

bool VersionMarkedIncomplete(const std::filesystem::path& version_dir) { return apps::VersionIncomplete(version_dir); }

std::vector<std::string> CheckRoot(const std::filesystem::path& root, const Expectations& expect) {
  return Checker(root, expect).Run();
}

}  // namespace zarn::reliability
