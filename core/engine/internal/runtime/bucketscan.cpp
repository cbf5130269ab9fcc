// Discovering and parsing the manifests of one bucket for the search index.
#include <algorithm>
#include <optional>
#include <unordered_set>

#include "core/base/parallel.hpp"
#include "core/base/strings.hpp"
#include "core/engine/internal/runtime/searchindex.hpp"
#include "core/manifest/manifest.hpp"
#include "core/platform/platform.hpp"

namespace zarn::runtime {
namespace {

bool hasJsonExtension(std::string_view name) {
  return name.size() > 5 && EqualFold(name.substr(name.size() - 5), ".json");
}

class Walker {
 public:
  explicit Walker(const fs::path& root) {
    std::error_code ec;
    canonical_root_ = fs::canonical(root, ec);
    if (ec) canonical_root_ = root;
  }

  // Recursive, entries in byte-wise name order, linked folders and ".git"
  // never entered; `skip` (already walked) is left out.
  void Walk(const fs::path& dir, const fs::path* skip = nullptr) {
    std::error_code ec;
    std::vector<std::pair<std::string, fs::directory_entry>> entries;
    for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      entries.emplace_back(it->path().filename().string(), *it);
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, e] : entries) {
      std::error_code sec;
      if (e.is_symlink(sec)) {
        // A linked manifest counts only when it resolves inside the bucket.
        if (hasJsonExtension(name) && e.is_regular_file(sec) && insideRoot(e.path())) take(e.path(), name);
        continue;
      }
      if (e.is_directory(sec)) {
        if (name == ".git" || (skip && e.path() == *skip)) continue;
        Walk(e.path());
        continue;
      }
      if (hasJsonExtension(name) && e.is_regular_file(sec)) take(e.path(), name);
    }
  }

  std::vector<fs::path> Take() { return std::move(found_); }

 private:
  void take(const fs::path& path, const std::string& name) {
    if (keys_.insert(name.substr(0, name.size() - 5)).second) found_.push_back(path);
  }

  bool insideRoot(const fs::path& p) const {
    std::error_code ec;
    fs::path real = fs::canonical(p, ec);
    if (ec) return false;
    auto rel = real.lexically_relative(canonical_root_);
    return !rel.empty() && *rel.begin() != "..";
  }

  fs::path canonical_root_;
  std::unordered_set<std::string> keys_;
  std::vector<fs::path> found_;
};

std::optional<Entry> readEntry(const fs::path& root, std::string_view bucket, const fs::path& path) {
  // Refuses (and names) a file over the size limit rather than holding it.
  auto text = manifest::ReadManifestFile(path);
  if (!text) return std::nullopt;
  auto m = manifest::Parse(*text);
  if (!m) return std::nullopt;
  Entry e;
  e.Name = path.filename().string();
  if (EndsWith(e.Name, ".json")) e.Name.resize(e.Name.size() - 5);
  e.Bucket = std::string(bucket);
  e.Description = std::move(m->Description);
  e.Version = std::move(m->Version);
  e.Homepage = std::move(m->Homepage);
  e.Archived = manifest::IsDeprecatedManifestPath(root, path);
  e.Deprecated = m->IsDeprecatedMarked();
  return e;
}

}  // namespace

std::vector<fs::path> DiscoverBucketManifests(const fs::path& root, std::string_view name) {
  Walker w(root);
  // root/bucket first: it shadows everything else. The walk of root then
  // covers root/<name> and root/deprecated in their lexical places, so
  // walking those again could not add a key.
  fs::path bucketDir = root / "bucket";
  std::error_code ec;
  bool haveBucketDir = fs::is_directory(fs::symlink_status(bucketDir, ec));
  if (haveBucketDir) w.Walk(bucketDir);
  w.Walk(root, haveBucketDir ? &bucketDir : nullptr);
  (void)name;
  auto paths = w.Take();
  std::sort(paths.begin(), paths.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  return paths;
}

std::vector<Entry> ScanBucket(const fs::path& root, std::string_view name, unsigned workers) {
  std::vector<fs::path> paths = DiscoverBucketManifests(root, name);
  std::vector<std::optional<Entry>> parsed(paths.size());
  // Manifests are small: hand them out 16 at a time, and add a worker only
  // for every 64 of them.
  constexpr size_t kBatch = 16;
  int n = workers == 0 ? CpuWorkers() : static_cast<int>(workers);
  n = std::min(n, static_cast<int>(paths.size() / 64 + 1));
  (void)ParallelFor(Context::Background(), (paths.size() + kBatch - 1) / kBatch, n, [&](size_t b) {
    for (size_t j = b * kBatch; j < std::min((b + 1) * kBatch, paths.size()); ++j) {
      parsed[j] = readEntry(root, name, paths[j]);
    }
  });
  std::vector<Entry> out;
  out.reserve(paths.size());
  for (auto& e : parsed) {
    if (e) out.push_back(std::move(*e));
  }
  std::stable_sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.Name < b.Name; });
  return out;
}

}  // namespace zarn::runtime
