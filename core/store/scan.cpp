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
  platform::FileId id;  // root files only
  int64_t size = 0;
};

// Objects of one top-level entry: the files directly in a shard folder, or a
// root file with a full-length key name. Anything deeper in a shard is not
// an object, and names that do not form a valid key are never reported (so
// never deleted).
void scanEntry(const Entry& e, std::vector<ObjectInfo>& out, std::vector<std::pair<platform::FileId, std::string>>& ids) {
  if (!e.dir) {
    if (!ValidKey(e.name)) return;
    out.push_back({e.path, e.name, e.size});
    ids.emplace_back(e.id, e.name);
    return;
  }
  auto listed = platform::ListDirWithIds(e.path);
  if (!listed) return;  // a shard that cannot be read holds nothing we may delete
  for (auto& f : *listed) {
    if (f.Type != fs::file_type::regular) continue;
    std::string key = e.name + f.Name;
    if (!ValidKey(key)) continue;
    out.push_back({e.path / f.Name, key, f.Size});
    ids.emplace_back(f.Id, std::move(key));
  }
}

}  // namespace

Result<ScanResult> Store::ScanObjects(const ScanProgress& progress) const {
  std::vector<Entry> entries;
  auto listed = platform::ListDirWithIds(root_);
  if (!listed) return Fail(listed.error());
  for (auto& f : *listed) {
    if (f.Name.empty() || f.Name[0] == '.') continue;
    if (f.Type == fs::file_type::directory) {
      if (f.Name.size() == 2) entries.push_back({root_ / f.Name, f.Name, true, {}, 0});
    } else if (f.Type == fs::file_type::regular) {
      entries.push_back({root_ / f.Name, f.Name, false, f.Id, f.Size});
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
      std::vector<std::pair<platform::FileId, std::string>> ids;
      scanEntry(entries[i], objs, ids);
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
