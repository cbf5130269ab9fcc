// The store scan: every object with its identity, for the rebuild of the
// cache index and for garbage collection.

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/store/store.hpp"

namespace zarn::store {

namespace {

constexpr size_t kMaxScanTasks = 32;

struct Entry {
  fs::path path;
  std::string name;
  bool dir = false;
};

// Objects of one top-level entry: a shard folder is walked, a root file with
// a full-length key name counts as well. Names that do not form a valid key
// are not objects and are never reported (so never deleted).
void scanEntry(const Entry& e, std::vector<ObjectInfo>& out) {
  auto add = [&](const fs::path& p, std::string key) {
    if (!ValidKey(key)) return;
    std::error_code ec;
    auto size = fs::file_size(p, ec);
    out.push_back({p, std::move(key), ec ? 0 : static_cast<int64_t>(size)});
  };
  if (!e.dir) {
    add(e.path, e.name);
    return;
  }
  std::error_code ec;
  fs::recursive_directory_iterator it(e.path, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    if (!it->is_regular_file(sec) || it->is_symlink(sec)) continue;
    fs::path rel = it->path().lexically_relative(e.path);
    // Only <shard>/<rest>: anything nested deeper is not an object.
    if (rel.has_parent_path()) continue;
    add(it->path(), e.name + rel.string());
  }
}

}  // namespace

Result<ScanResult> Store::ScanObjects(const ScanProgress& progress) const {
  std::vector<Entry> entries;
  std::error_code ec;
  fs::directory_iterator it(root_, ec);
  if (ec) return Fail(Error::FromErrno("read " + root_.string(), ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Fail(Error::FromErrno("read " + root_.string(), ec.value()));
    std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    std::error_code sec;
    auto st = it->symlink_status(sec);
    if (sec) continue;
    if (st.type() == fs::file_type::directory) {
      if (name.size() == 2) entries.push_back({it->path(), name, true});
    } else if (st.type() == fs::file_type::regular) {
      entries.push_back({it->path(), name, false});
    }
  }

  ScanResult result;
  std::mutex mu;
  std::atomic<size_t> next{0};
  std::atomic<int64_t> done{0};
  std::atomic<int64_t> found{0};
  const auto total = static_cast<int64_t>(entries.size());
  auto worker = [&] {
    for (size_t i; (i = next.fetch_add(1)) < entries.size();) {
      std::vector<ObjectInfo> objs;
      scanEntry(entries[i], objs);
      std::vector<std::pair<platform::FileId, std::string>> ids;
      for (const auto& o : objs) {
        if (auto id = platform::GetFileId(o.Path, false)) ids.emplace_back(*id, o.Key);
      }
      found += static_cast<int64_t>(objs.size());
      {
        std::lock_guard lock(mu);
        for (auto& [id, key] : ids) result.Identities.emplace(id, std::move(key));
        std::move(objs.begin(), objs.end(), std::back_inserter(result.Objects));
      }
      int64_t d = ++done;
      if (progress) progress(d, total, found.load());
    }
  };
  size_t workers = std::min(kMaxScanTasks, entries.size());
  {
    std::vector<std::jthread> pool;
    for (size_t w = 1; w < workers; ++w) pool.emplace_back(worker);
    worker();
  }
  return result;
}

}  // namespace zarn::store
