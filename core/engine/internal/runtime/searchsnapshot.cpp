// A persisted copy of the catalog for the command line, which has no engine
// that keeps an index in memory. The file is a cache: anything odd about it
// means "scan again", never an error.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

#include "core/base/log.hpp"
#include "core/base/strings.hpp"
#include "core/engine/internal/runtime/searchindex.hpp"
#include "core/git/git.hpp"
#include "core/platform/platform.hpp"

#ifdef _WIN32
// The Windows C runtime has no memmem.
static void* memmem(const void* hay, size_t hay_len, const void* needle, size_t needle_len) {
  std::string_view h(static_cast<const char*>(hay), hay_len);
  size_t pos = h.find(std::string_view(static_cast<const char*>(needle), needle_len));
  return pos == std::string_view::npos ? nullptr : const_cast<char*>(h.data() + pos);
}
#endif

namespace zarn::runtime {
namespace {

constexpr char kMagic[4] = {'Z', 'S', 'I', 'X'};
// Bump whenever the entry layout or what a scan produces changes.
constexpr uint32_t kVersion = 2;

// ---- Bucket state -------------------------------------------------------------

// FNV-1a over paths, sizes and modification times of the manifests.
std::string treeDigest(const fs::path& root, std::string_view name) {
  uint64_t h = 1469598103934665603ull;
  auto mix = [&](const void* data, size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  };
  for (const auto& path : DiscoverBucketManifests(root, name)) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    auto time = fs::last_write_time(path, ec).time_since_epoch().count();
    mix(path.native().data(), path.native().size() + 1);
    mix(&size, sizeof size);
    mix(&time, sizeof time);
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

// ---- File format ----------------------------------------------------------------
// magic, version, bucket count; per bucket: name, root, state key, entry
// count; per entry: name, lower-case name, description, lower-case
// description, version, homepage, flags. Strings are a 32-bit length and
// the bytes; numbers are little-endian. The lower-case copies let a search
// run over the file's bytes without building anything.

struct Writer {
  std::string out;
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  }
  void str(std::string_view s) {
    u32(static_cast<uint32_t>(s.size()));
    out.append(s);
  }
  // ToLower(s), written in place.
  void strLower(std::string_view s) {
    u32(static_cast<uint32_t>(s.size()));
    for (char c : s) out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
};

struct Reader {
  std::string_view in;
  bool ok = true;
  uint32_t u32() {
    if (in.size() < 4) return fail();
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
    in.remove_prefix(4);
    return v;
  }
  std::string_view str() {
    uint32_t n = u32();
    if (!ok || in.size() < n) {
      fail();
      return {};
    }
    std::string_view s = in.substr(0, n);
    in.remove_prefix(n);
    return s;
  }
  uint8_t u8() {
    if (in.empty()) return static_cast<uint8_t>(fail());
    uint8_t v = static_cast<uint8_t>(in[0]);
    in.remove_prefix(1);
    return v;
  }
  uint32_t fail() {
    ok = false;
    in = {};
    return 0;
  }
};

struct BucketView {
  std::string_view name, root, key;
  uint32_t count = 0;
};

struct EntryView {
  std::string_view name, name_lower, desc, desc_lower, version, homepage;
  uint8_t flags = 0;

  Entry Materialise(std::string_view bucket) const {
    Entry e;
    e.Name = name;
    e.Bucket = bucket;
    e.Description = desc;
    e.Version = version;
    e.Homepage = homepage;
    e.Archived = flags & 1;
    e.Deprecated = flags & 2;
    return e;
  }
};

// Calls on_bucket for each bucket (false stops the walk) and on_entry for
// each of its entries. False when the data is not a whole snapshot.
template <class OnBucket, class OnEntry>
bool walkSnapshot(std::string_view data, OnBucket&& on_bucket, OnEntry&& on_entry) {
  if (data.size() < 8 || std::memcmp(data.data(), kMagic, 4) != 0) return false;
  Reader r{data.substr(4)};
  if (r.u32() != kVersion) return false;
  uint32_t buckets = r.u32();
  for (uint32_t b = 0; r.ok && b < buckets; ++b) {
    BucketView bv;
    bv.name = r.str();
    bv.root = r.str();
    bv.key = r.str();
    bv.count = r.u32();
    if (!r.ok || bv.count > r.in.size()) return false;  // each entry takes at least one byte
    if (!on_bucket(bv)) return false;
    for (uint32_t i = 0; r.ok && i < bv.count; ++i) {
      EntryView ev;
      ev.name = r.str();
      ev.name_lower = r.str();
      ev.desc = r.str();
      ev.desc_lower = r.str();
      ev.version = r.str();
      ev.homepage = r.str();
      ev.flags = r.u8();
      if (r.ok) on_entry(bv, ev);
    }
  }
  return r.ok && r.in.empty();
}

struct CachedBucket {
  std::string root;
  std::string key;
  std::vector<Entry> entries;
};

std::map<std::string, CachedBucket> readSnapshot(const fs::path& file) {
  std::map<std::string, CachedBucket> out;
  auto data = platform::ReadFile(file);
  if (!data) return out;
  CachedBucket* cur = nullptr;
  bool whole = walkSnapshot(
      *data,
      [&](const BucketView& b) {
        cur = &out[std::string(b.name)];
        cur->root = b.root;
        cur->key = b.key;
        cur->entries.reserve(b.count);
        return true;
      },
      [&](const BucketView& b, const EntryView& e) { cur->entries.push_back(e.Materialise(b.name)); });
  if (!whole) return {};
  return out;
}

std::string encodeSnapshot(const std::vector<std::pair<std::string, fs::path>>& buckets,
                           const std::map<std::string, CachedBucket>& state) {
  Writer w;
  size_t size = 12;
  for (const auto& [name, cb] : state) {
    size += 16 + name.size() + cb.root.size() + cb.key.size();
    for (const auto& e : cb.entries) {
      size += 25 + 2 * (e.Name.size() + e.Description.size()) + e.Version.size() + e.Homepage.size();
    }
  }
  w.out.reserve(size);
  w.out.append(kMagic, 4);
  w.u32(kVersion);
  w.u32(static_cast<uint32_t>(buckets.size()));
  for (const auto& [name, root] : buckets) {
    const CachedBucket& cb = state.at(name);
    w.str(name);
    w.str(cb.root);
    w.str(cb.key);
    w.u32(static_cast<uint32_t>(cb.entries.size()));
    for (const auto& e : cb.entries) {
      w.str(e.Name);
      w.strLower(e.Name);
      w.str(e.Description);
      w.strLower(e.Description);
      w.str(e.Version);
      w.str(e.Homepage);
      w.out += static_cast<char>((e.Archived ? 1 : 0) | (e.Deprecated ? 2 : 0));
    }
  }
  return std::move(w.out);
}

bool contains(std::string_view hay, std::string_view needle) {
  return needle.size() <= hay.size() && ::memmem(hay.data(), hay.size(), needle.data(), needle.size()) != nullptr;
}

}  // namespace

std::string BucketStateKey(const fs::path& root, std::string_view name) {
  if (auto commit = git::ReadHeadCommit(root)) return "git:" + *commit;
  return "tree:" + treeDigest(root, name);
}

SnapshotLoad LoadCatalogSnapshot(const fs::path& file, const std::vector<std::pair<std::string, fs::path>>& buckets) {
  auto cached = readSnapshot(file);
  bool changed = cached.size() != buckets.size();
  std::map<std::string, CachedBucket> state;
  SnapshotLoad out;
  for (const auto& [name, root] : buckets) {
    std::string key = BucketStateKey(root, name);
    auto it = cached.find(name);
    if (it != cached.end() && it->second.root == root.string() && it->second.key == key) {
      state[name] = std::move(it->second);
    } else {
      state[name] = CachedBucket{root.string(), key, ScanBucket(root, name)};
      out.rescanned.push_back(name);
      changed = true;
    }
  }
  if (changed) {
    // A cache: a crash that loses it only costs a rescan, so it is not
    // forced to disk.
    if (auto st =
            platform::AtomicWriteFile(file, encodeSnapshot(buckets, state), fs::perms(0644), platform::Durable::No);
        !st) {
      log::Debug("search index: not saved: " + st.error().Message());
    }
  }
  for (const auto& [name, root] : buckets) {
    auto& entries = state[name].entries;
    out.entries.insert(out.entries.end(), std::make_move_iterator(entries.begin()),
                       std::make_move_iterator(entries.end()));
    out.loaded[name] = root;
  }
  return out;
}

std::optional<std::vector<Entry>> SearchCatalogSnapshot(const fs::path& file,
                                                        const std::vector<std::pair<std::string, fs::path>>& buckets,
                                                        std::string_view query, const std::vector<std::string>& only,
                                                        const HiddenSet& hidden) {
  auto data = platform::ReadFile(file);
  if (!data) return std::nullopt;
  std::string q = ToLower(TrimView(query));
  std::vector<Entry> out;
  size_t next = 0;  // the snapshot must hold exactly the listed buckets, in order
  bool wanted = false;
  std::string bucketLower;
  bool whole = walkSnapshot(
      *data,
      [&](const BucketView& b) {
        if (next >= buckets.size()) return false;
        const auto& [name, root] = buckets[next++];
        if (b.name != name || b.root != root.string() || b.key != BucketStateKey(root, name)) return false;
        wanted = only.empty() || std::find(only.begin(), only.end(), name) != only.end();
        bucketLower = ToLower(name);
        return true;
      },
      [&](const BucketView& b, const EntryView& e) {
        if (!wanted || q.empty() || (!contains(e.name_lower, q) && !contains(e.desc_lower, q))) return;
        if (!hidden.empty() && hidden.contains(bucketLower + "/" + std::string(e.name_lower))) return;
        out.push_back(e.Materialise(b.name));
      });
  if (!whole || next != buckets.size()) return std::nullopt;
  return out;
}

}  // namespace zarn::runtime
