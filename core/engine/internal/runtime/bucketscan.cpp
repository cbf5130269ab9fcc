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

using PathText = fs::path::string_type;

PathText nativeName(const std::string& name) {
#ifdef _WIN32
  return fs::u8path(name).native();
#else
  return name;
#endif
}

// A manifest file the walk found: read by name from its open folder.
struct Found {
  const platform::OpenDir* dir;
  std::string name;  // file name
  PathText path;     // the whole path, as `dir / name` would spell it
  bool archived = false;  // under the bucket's own "deprecated" folder
};

// Lists folders through handles kept open for reading the files, and spells
// paths by joining texts: a path object per file would be split into parts
// and copied, which costs more than reading the file.
class Walker {
 public:
  explicit Walker(const fs::path& root) : root_(root) {}

  // Recursive, entries in byte-wise name order, linked folders and ".git"
  // never entered; `skip` (a name at the root, already walked) is left out.
  // At the root a folder named "deprecated" holds archived manifests.
  void Walk(const fs::path& dir, const std::string* skip = nullptr, bool at_root = false, bool archived = false) {
    auto open = platform::OpenDir::Open(dir);
    if (!open) return;
    auto list = open->List();
    if (!list) return;
    dirs_.push_back(std::make_unique<platform::OpenDir>(std::move(*open)));
    const platform::OpenDir* handle = dirs_.back().get();
    PathText base = dir.native();
    if (!base.empty() && base.back() != '/' && base.back() != fs::path::preferred_separator) {
      base += fs::path::preferred_separator;
    }
    std::sort(list->begin(), list->end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
    for (auto& e : *list) {
      fs::file_type type = e.Type;
      if (type == fs::file_type::none) {
        std::error_code ec;
        type = fs::symlink_status(dir / nativeName(e.Name), ec).type();
      }
      bool json = hasJsonExtension(e.Name);
      if (type == fs::file_type::symlink) {
        // A linked manifest counts only when it resolves inside the bucket.
        fs::path p = dir / nativeName(e.Name);
        std::error_code ec;
        if (json && fs::is_regular_file(p, ec) && insideRoot(p)) take(handle, base, std::move(e.Name), archived);
        continue;
      }
      if (type == fs::file_type::directory) {
        if (e.Name == ".git" || (skip && e.Name == *skip)) continue;
        bool deprecated = at_root && EqualFold(e.Name, "deprecated");
        Walk(dir / nativeName(e.Name), nullptr, false, archived || deprecated);
        continue;
      }
      if (json && type == fs::file_type::regular) take(handle, base, std::move(e.Name), archived);
    }
  }

  std::vector<Found> Take() { return std::move(found_); }
  // The folders the found files are read from.
  std::vector<std::unique_ptr<platform::OpenDir>> TakeDirs() { return std::move(dirs_); }

 private:
  void take(const platform::OpenDir* dir, const PathText& base, std::string name, bool archived) {
    if (!keys_.insert(name.substr(0, name.size() - 5)).second) return;
    PathText path = base + nativeName(name);
    found_.push_back({dir, std::move(name), std::move(path), archived});
  }

  bool insideRoot(const fs::path& p) {
    std::error_code ec;
    if (canonical_root_.empty()) {
      canonical_root_ = fs::canonical(root_, ec);
      if (ec) canonical_root_ = root_;
    }
    fs::path real = fs::canonical(p, ec);
    if (ec) return false;
    auto rel = real.lexically_relative(canonical_root_);
    return !rel.empty() && *rel.begin() != "..";
  }

  fs::path root_;
  fs::path canonical_root_;  // found when a link needs it
  std::unordered_set<std::string> keys_;
  std::vector<Found> found_;
  std::vector<std::unique_ptr<platform::OpenDir>> dirs_;
};

struct Discovered {
  std::vector<Found> files;
  std::vector<std::unique_ptr<platform::OpenDir>> dirs;  // the files' folders, open
};

// root/bucket first: it shadows everything else. The walk of root then
// covers root/<name> and root/deprecated in their lexical places, so walking
// those again could not add a key. Sorted byte-wise by path.
Discovered discover(const fs::path& root) {
  Walker w(root);
  const std::string bucket = "bucket";
  fs::path bucketDir = root / bucket;
  std::error_code ec;
  bool haveBucketDir = fs::is_directory(fs::symlink_status(bucketDir, ec));
  if (haveBucketDir) w.Walk(bucketDir);
  w.Walk(root, haveBucketDir ? &bucket : nullptr, true);
  Discovered d{w.Take(), w.TakeDirs()};
  // Usually sorted already: most buckets keep every manifest in one folder.
  auto byPath = [](const Found& a, const Found& b) { return a.path < b.path; };
  if (!std::is_sorted(d.files.begin(), d.files.end(), byPath)) std::sort(d.files.begin(), d.files.end(), byPath);
  return d;
}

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

std::optional<Entry> readEntry(std::string_view bucket, const Found& found, std::string& text) {
  if (!found.dir->ReadFile(found.name, text, manifest::kMaxManifestBytes + 1)) return std::nullopt;
  if (text.size() > manifest::kMaxManifestBytes) {
    // The usual reader refuses it, and names it in a warning.
    (void)manifest::ReadManifestFile(found.path);
    return std::nullopt;
  }
  auto fields = ScanIndexFields(text);
  if (!fields) {
    auto m = ParseForIndex(text);
    if (!m) return std::nullopt;
    fields = IndexFields{std::move(m->Description), std::move(m->Version), std::move(m->Homepage),
                         m->IsDeprecatedMarked()};
  }
  Entry e;
  e.Name = found.name;
  if (EndsWith(e.Name, ".json")) e.Name.resize(e.Name.size() - 5);
  e.Bucket = std::string(bucket);
  e.Description = std::move(fields->Description);
  e.Version = std::move(fields->Version);
  e.Homepage = std::move(fields->Homepage);
  e.Archived = found.archived;
  e.Deprecated = fields->Deprecated;
  return e;
}

}  // namespace

std::vector<fs::path> DiscoverBucketManifests(const fs::path& root, std::string_view name) {
  (void)name;
  std::vector<fs::path> paths;
  for (auto& f : discover(root).files) paths.emplace_back(std::move(f.path));
  return paths;
}

std::vector<Entry> ScanBucket(const fs::path& root, std::string_view name, unsigned workers) {
  Discovered d = discover(root);
  const std::vector<Found>& found = d.files;
  std::vector<std::optional<Entry>> parsed(found.size());
  // Manifests are small: hand them out 16 at a time, and add a worker only
  // for every 64 of them.
  constexpr size_t kBatch = 16;
  int n = workers == 0 ? CpuWorkers() : static_cast<int>(workers);
  n = std::min(n, static_cast<int>(found.size() / 64 + 1));
  (void)ParallelFor(Context::Background(), (found.size() + kBatch - 1) / kBatch, n, [&](size_t b) {
    std::string text;  // one buffer for the batch's files
    for (size_t j = b * kBatch; j < std::min((b + 1) * kBatch, found.size()); ++j) {
      parsed[j] = readEntry(name, found[j], text);
    }
  });
  // Sorted by name through pointers, so no entry moves twice.
  std::vector<Entry*> order;
  order.reserve(parsed.size());
  for (auto& e : parsed) {
    if (e) order.push_back(&*e);
  }
  auto byName = [](const Entry* a, const Entry* b) { return a->Name < b->Name; };
  if (!std::is_sorted(order.begin(), order.end(), byName)) std::stable_sort(order.begin(), order.end(), byName);
  std::vector<Entry> out;
  out.reserve(order.size());
  for (Entry* e : order) out.push_back(std::move(*e));
  return out;
}

}  // namespace zarn::runtime
