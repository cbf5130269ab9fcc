#pragma once
// The search index: one small entry per bucket manifest, so search, the
// catalog browser and name resolution never read manifest files per query.
// Scans run outside the lock; the write lock is held only to swap lists, so
// queries are blocked only for the swap.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/apperr/error.hpp"
#include "core/manifest/manifest.hpp"

namespace zarn::runtime {

namespace fs = std::filesystem;

struct Entry {
  std::string Name;    // file name without ".json"
  std::string Bucket;  // bucket name
  std::string Description;
  std::string Version;
  std::string Homepage;
  bool Archived = false;    // lies under the bucket's "deprecated" folder
  bool Deprecated = false;  // the manifest carries a deprecation marker

  bool BrowseDeprecated() const { return Archived || Deprecated; }
  friend bool operator==(const Entry&, const Entry&) = default;
};

// Entries are immutable once indexed and shared with query results, so a
// query that matches thousands of packages copies pointers, not texts.
using EntryRef = std::shared_ptr<const Entry>;

// Normalised "bucket/name" references the user hid from the catalog.
using HiddenSet = std::set<std::string, std::less<>>;
// Lower-cased bucket, '/', lower-cased name.
std::string CatalogKey(std::string_view bucket, std::string_view name);

// ---- Discovering the manifests of one bucket ----------------------------------

// The manifest files of bucket `name` at `root`, one per package key: walks
// root/bucket, then the rest of root (root/<name> and root/deprecated are
// inside it) in lexical order, never entering ".git" or a linked folder.
// The first path found for a key wins; the result is sorted byte-wise.
std::vector<fs::path> DiscoverBucketManifests(const fs::path& root, std::string_view name);
// Parses what DiscoverBucketManifests finds (files that do not parse are
// skipped) into entries sorted by name. `workers` 0 picks the core count.
std::vector<Entry> ScanBucket(const fs::path& root, std::string_view name, unsigned workers = 0);

// The manifest as far as an entry needs it: the fields an entry holds come
// out as the full parse gives them, and a text fails exactly when the full
// parse fails.
Result<manifest::Manifest> ParseForIndex(std::string_view text);

// What an entry takes from its manifest, by a scanner that builds nothing
// else; nothing when only the full parse can tell (ParseForIndex then gives
// the answer). When it answers, the fields equal the full parse's.
struct IndexFields {
  std::string Description;
  std::string Version;
  std::string Homepage;
  bool Deprecated = false;
  friend bool operator==(const IndexFields&, const IndexFields&) = default;
};
std::optional<IndexFields> ScanIndexFields(std::string_view text);

// ---- The index -------------------------------------------------------------------

class Index {
 public:
  Index() = default;
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  // Swaps in a whole new list (already ordered) and the loaded-bucket map.
  void Replace(std::vector<Entry> entries, std::map<std::string, fs::path> loaded);
  // Scans the bucket outside the lock, then replaces its entries, which go
  // to the end of the list.
  void LoadBucket(const fs::path& root, std::string_view name);
  // The locked half of LoadBucket, for entries scanned elsewhere.
  void SetBucket(const fs::path& root, std::string_view name, std::vector<Entry> entries);
  void RemoveBucket(std::string_view name);
  bool HasLoadedBucket(std::string_view name) const;
  std::map<std::string, fs::path> LoadedBuckets() const;
  size_t Size() const;

  // Trimmed, lower-cased query as a substring of the lower-cased name or
  // description; entries not hidden and (when `buckets` is not empty) in one
  // of the buckets. A blank query finds nothing.
  std::vector<EntryRef> Search(std::string_view query, const std::vector<std::string>& buckets,
                               const HiddenSet& hidden) const;
  // Browsing: `bucket` exact when not empty, the query only when not blank.
  std::vector<EntryRef> ListEntries(std::string_view bucket, std::string_view query, bool hide_deprecated,
                                    const HiddenSet& hidden) const;
  std::map<std::string, int> CountByBucket(bool hide_deprecated, const HiddenSet& hidden) const;
  int CountAll(bool hide_deprecated, const HiddenSet& hidden) const;
  // Names equal ignoring case, in index order; hidden entries included.
  std::vector<EntryRef> FindExactName(std::string_view name) const;
  // The best of the exact-name matches: in `bucket` (not deprecated first),
  // then in main not deprecated, then any not deprecated, then any.
  // Null when nothing has the name.
  EntryRef ResolvePackage(std::string_view name, std::string_view bucket) const;

 private:
  struct Item {
    EntryRef entry;
    std::string name_lower;
    std::string desc_lower;
    std::string key;  // CatalogKey
  };
  static Item makeItem(Entry e);
  static constexpr char kSeparators[2] = {'\x01', '\0'};
  static constexpr char kFieldSep = kSeparators[0];
  static constexpr char kItemSep = kSeparators[1];
  static void buildHay(const std::vector<Item>& items, std::string& hay, std::vector<size_t>& starts);
  bool hiddenItem(const Item& it, const HiddenSet& hidden) const;
  template <class F>
  void forMatches(std::string_view bucket, std::string_view query, bool hide_deprecated, const HiddenSet& hidden,
                  F&& each) const;

  mutable std::shared_mutex mu_;
  std::vector<Item> items_;
  std::string hay_;             // see buildHay
  std::vector<size_t> starts_;  // where each item begins in hay_
  std::map<std::string, fs::path> loaded_;
};

// ---- A persisted copy for programs without a running engine -------------------------

// The catalog of the given buckets (name, root), in that order, each sorted
// by name, from the snapshot file when it is current. A bucket is rescanned
// only when its state changed (its HEAD commit for a clone; names, sizes and
// times of its manifests otherwise); the file is then rewritten atomically.
// A snapshot that cannot be read or written only costs a rescan.
struct SnapshotLoad {
  std::vector<Entry> entries;
  std::map<std::string, fs::path> loaded;  // bucket name -> root
  std::vector<std::string> rescanned;      // buckets that were scanned afresh
};
SnapshotLoad LoadCatalogSnapshot(const fs::path& file, const std::vector<std::pair<std::string, fs::path>>& buckets);
// Index::Search over the snapshot's bytes, building nothing but the hits,
// when the snapshot holds exactly these buckets in their current state;
// nothing when it must be rebuilt (LoadCatalogSnapshot) first.
std::optional<std::vector<Entry>> SearchCatalogSnapshot(const fs::path& file,
                                                        const std::vector<std::pair<std::string, fs::path>>& buckets,
                                                        std::string_view query, const std::vector<std::string>& only,
                                                        const HiddenSet& hidden);
// The snapshot's usual place, beside the bucket folders.
inline constexpr std::string_view kSnapshotFile = ".search-index.bin";

// What decides whether a bucket's entries are still current: "git:<commit>"
// read from the clone's own files (no git process), else a digest of the
// manifest files' paths, sizes and times.
std::string BucketStateKey(const fs::path& root, std::string_view name);

}  // namespace zarn::runtime
