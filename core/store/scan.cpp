// The store scan: every object with its identity, for the rebuild of the
// cache index and for garbage collection.

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>

#include "core/base/parallel.hpp"
#include "core/platform/platform.hpp"
#include "core/store/store.hpp"

namespace zarn::store {

namespace {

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
void scanEntry(const Entry& e, std::vector<ObjectInfo>& out,
               std::vector<std::pair<platform::FileId, std::string>>& ids) {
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
    out.push_back({e.path / platform::PathFromUtf8(f.Name), key, f.Size});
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
      if (f.Name.size() == 2) entries.push_back({root_ / platform::PathFromUtf8(f.Name), f.Name, true, {}, 0});
    } else if (f.Type == fs::file_type::regular) {
      entries.push_back({root_ / platform::PathFromUtf8(f.Name), f.Name, false, f.Id, f.Size});
    }
  }

  ScanResult result;
  std::mutex mu;
  std::atomic<int64_t> done{0};
  std::atomic<int64_t> found{0};
  const auto total = static_cast<int64_t>(entries.size());
  // Nothing here fails or is cancelled: an unreadable shard holds nothing.
  (void)ParallelFor(Context::Background(), entries.size(), FolderWorkers(entries.size()), [&](size_t i) {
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
  });
  return result;
}

}  // namespace zarn::store
