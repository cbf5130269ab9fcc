// Discovering and parsing the manifests of one bucket for the search index.
#include <algorithm>
#include <optional>
#include <unordered_set>

#include "core/base/json.hpp"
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

// Builds of a manifest only what an index entry needs and what decides
// whether the full parse accepts it. Members that parse would take in any
// shape (and the entry never shows) are skipped unbuilt; autoupdate is kept
// as an empty container of its kind, since only its kind is checked. The
// JSON is still checked whole, so a broken file is skipped as before, and
// later duplicates win as in the full parse.
class EntrySax {
 public:
  Json doc;  // stays null unless the document is an object

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return put(Json(v)); }
  bool string(Json::string_t& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t&) { return put(Json(nullptr)); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(Json::string_t& k) {
    if (skip_ == 0) frames_.back().key = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  enum class Keep { All, Nothing, Kind };

  struct Frame {
    Json* node;
    std::string key;
  };

  static Keep keepOf(std::string_view key) {
    static constexpr std::string_view kUnbuilt[] = {
        "bin",         "checkver",    "env_add_path",   "license", "notes",         "persist",
        "post_install", "post_uninstall", "pre_install", "pre_uninstall", "shortcuts", "suggest"};
    if (key == "autoupdate") return Keep::Kind;
    for (auto k : kUnbuilt) {
      if (key == k) return Keep::Nothing;
    }
    return Keep::All;
  }

  // Where a value goes: null when it is not built.
  Json* slot() {
    if (frames_.size() == 1 && keepOf(frames_.back().key) == Keep::Nothing) return nullptr;
    Frame& f = frames_.back();
    if (f.node->is_array()) {
      f.node->push_back(nullptr);
      return &f.node->back();
    }
    return &(*f.node)[f.key];
  }

  bool put(Json v) {
    if (skip_ > 0 || frames_.empty()) return true;  // a bare scalar document stays null
    if (Json* s = slot()) *s = std::move(v);
    return true;
  }

  bool open(Json empty) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    if (frames_.empty()) {
      if (!empty.is_object()) {
        skip_ = 1;  // not a manifest; only the syntax still matters
        return true;
      }
      doc = std::move(empty);
      frames_.push_back({&doc, {}});
      return true;
    }
    bool kindOnly = frames_.size() == 1 && keepOf(frames_.back().key) == Keep::Kind;
    Json* s = slot();
    if (!s) {
      skip_ = 1;
      return true;
    }
    *s = std::move(empty);
    if (kindOnly) {
      skip_ = 1;
      return true;
    }
    frames_.push_back({s, {}});
    return true;
  }

  bool close() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    frames_.pop_back();
    return true;
  }

  std::vector<Frame> frames_;
  int skip_ = 0;  // depth inside a container that is not built
};

}  // namespace

Result<manifest::Manifest> ParseForIndex(std::string_view text) {
  EntrySax sax;
  if (!Json::sax_parse(text, &sax)) return Fail("parse manifest JSON: invalid JSON");
  return manifest::DecodeChecked(std::move(sax.doc));
}

namespace {

std::optional<Entry> readEntry(const fs::path& root, std::string_view bucket, const fs::path& path) {
  // Refuses (and names) a file over the size limit rather than holding it.
  auto text = manifest::ReadManifestFile(path);
  if (!text) return std::nullopt;
  auto fields = ScanIndexFields(*text);
  if (!fields) {
    auto m = ParseForIndex(*text);
    if (!m) return std::nullopt;
    fields = IndexFields{std::move(m->Description), std::move(m->Version), std::move(m->Homepage),
                         m->IsDeprecatedMarked()};
  }
  Entry e;
  e.Name = path.filename().string();
  if (EndsWith(e.Name, ".json")) e.Name.resize(e.Name.size() - 5);
  e.Bucket = std::string(bucket);
  e.Description = std::move(fields->Description);
  e.Version = std::move(fields->Version);
  e.Homepage = std::move(fields->Homepage);
  e.Archived = manifest::IsDeprecatedManifestPath(root, path);
  e.Deprecated = fields->Deprecated;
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
