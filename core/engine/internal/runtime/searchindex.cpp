// The in-memory search index and its queries.
#include "core/engine/internal/runtime/searchindex.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/base/strings.hpp"

#ifdef _WIN32
// The Windows C runtime has no memmem.
static void* memmem(const void* hay, size_t hay_len, const void* needle, size_t needle_len) {
  // The lengths are passed on explicitly, so NUL bytes in either text are compared like other
  // bytes. An empty needle is found at offset 0.
  std::string_view h(static_cast<const char*>(hay), hay_len);
  size_t pos = h.find(std::string_view(static_cast<const char*>(needle), needle_len));
  return pos == std::string_view::npos ? nullptr : const_cast<char*>(h.data() + pos);
}
#endif

namespace zarn::runtime {
namespace {

bool contains(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return false;
  return ::memmem(hay.data(), hay.size(), needle.data(), needle.size()) != nullptr;
}

}  // namespace

// CatalogKey("Main", "Hidden") gives "main/hidden". A HiddenSet must hold references in this same
// form, or the lookup in hiddenItem misses them.
std::string CatalogKey(std::string_view bucket, std::string_view name) {
  std::string key = ToLower(bucket);
  key += '/';
  key += ToLower(name);
  return key;
}

Index::Item Index::makeItem(Entry e) {
  Item it;
  // The lower-case texts and the key are taken before e is moved into the shared entry; after the
  // move its strings could no longer be read.
  it.name_lower = ToLower(e.Name);
  it.desc_lower = ToLower(e.Description);
  it.key = CatalogKey(e.Bucket, e.Name);
  it.entry = std::make_shared<const Entry>(std::move(e));
  return it;
}

bool Index::hiddenItem(const Item& it, const HiddenSet& hidden) const {
  return !hidden.empty() && hidden.contains(it.key);
}

// Every item's lower-case name and description, one after another, so a
// search is one pass of memmem over contiguous text instead of two calls
// per entry. The separators never occur in a query (those fall back to the
// per-item scan), so a hit never spans two fields.
void Index::buildHay(const std::vector<Item>& items, std::string& hay, std::vector<size_t>& starts) {
  size_t total = 0;
  // The 2 counts the two separators, so the reserved size is exact and the appends below do not
  // reallocate.
  for (const auto& it : items) total += it.name_lower.size() + it.desc_lower.size() + 2;
  hay.clear();
  hay.reserve(total);
  starts.clear();
  starts.reserve(items.size());
  for (const auto& it : items) {
    // Noted before the item's text is appended. Name "foo" with description "extras foo" takes 3 +
    // 1 + 10 + 1 = 15 bytes, so the next item starts at 15.
    starts.push_back(hay.size());
    hay += it.name_lower;
    hay += kFieldSep;
    hay += it.desc_lower;
    hay += kItemSep;
  }
}

void Index::Replace(std::vector<Entry> entries, std::map<std::string, fs::path> loaded) {
  std::vector<Item> items;
  items.reserve(entries.size());
  for (auto& e : entries) items.push_back(makeItem(std::move(e)));
  std::string hay;
  std::vector<size_t> starts;
  buildHay(items, hay, starts);
  // The new lists are complete by now. All four members change under one exclusive lock, because
  // Search uses offsets from starts_ to index both hay_ and items_.
  std::unique_lock lock(mu_);
  items_ = std::move(items);
  hay_ = std::move(hay);
  starts_ = std::move(starts);
  loaded_ = std::move(loaded);
}

// The scan is an argument, so it has finished before SetBucket takes the lock.
void Index::LoadBucket(const fs::path& root, std::string_view name) { SetBucket(root, name, ScanBucket(root, name)); }

void Index::SetBucket(const fs::path& root, std::string_view name, std::vector<Entry> entries) {
  std::vector<Item> fresh;
  fresh.reserve(entries.size());
  for (auto& e : entries) fresh.push_back(makeItem(std::move(e)));
  std::unique_lock lock(mu_);
  // Compares the bucket name exactly, case included. Entries whose Bucket differs from name would
  // survive the next reload and pile up.
  std::erase_if(items_, [&](const Item& it) { return it.entry->Bucket == name; });
  items_.insert(items_.end(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
  // Erasing and appending shift the offsets, so hay_ and starts_ are rebuilt before the lock is
  // released.
  buildHay(items_, hay_, starts_);
  // Recorded even when entries is empty, so a bucket without manifests still counts as loaded.
  loaded_[std::string(name)] = root;
}

void Index::RemoveBucket(std::string_view name) {
  std::unique_lock lock(mu_);
  std::erase_if(items_, [&](const Item& it) { return it.entry->Bucket == name; });
  buildHay(items_, hay_, starts_);
  loaded_.erase(std::string(name));
}

bool Index::HasLoadedBucket(std::string_view name) const {
  std::shared_lock lock(mu_);
  return loaded_.contains(std::string(name));
}

std::map<std::string, fs::path> Index::LoadedBuckets() const {
  std::shared_lock lock(mu_);
  return loaded_;
}

size_t Index::Size() const {
  std::shared_lock lock(mu_);
  return items_.size();
}

std::vector<EntryRef> Index::Search(std::string_view query, const std::vector<std::string>& buckets,
                                    const HiddenSet& hidden) const {
  std::string q = ToLower(TrimView(query));
  std::vector<EntryRef> out;
  if (q.empty()) return out;
  // Runs on text hits, under the shared lock taken below. It adds the shared pointer to out in
  // index order.
  auto keep = [&](const Item& it) {
    if (hiddenItem(it, hidden)) return;
    if (!buckets.empty() && std::find(buckets.begin(), buckets.end(), it.entry->Bucket) == buckets.end()) return;
    out.push_back(it.entry);
  };
  std::shared_lock lock(mu_);
  // The length 2 is given because the second separator is NUL, which would otherwise end the view
  // after one character.
  if (q.find_first_of(std::string_view(kSeparators, 2)) != std::string::npos) {
    for (const auto& it : items_) {
      if (contains(it.name_lower, q) || contains(it.desc_lower, q)) keep(it);
    }
    return out;
  }
  size_t pos = 0;
  size_t item = 0;
  while (pos < hay_.size()) {
    const void* hit = ::memmem(hay_.data() + pos, hay_.size() - pos, q.data(), q.size());
    if (!hit) break;
    size_t off = static_cast<size_t>(static_cast<const char*>(hit) - hay_.data());
    // The first start greater than off belongs to the item after the hit, hence the minus one.
    // With starts 0 and 15, a hit at 4 finds index 1 and gives item 0. Looking from item on is
    // enough, since pos has passed the earlier ones.
    item = static_cast<size_t>(std::upper_bound(starts_.begin() + static_cast<ptrdiff_t>(item), starts_.end(), off) -
                               starts_.begin()) -
           1;
    keep(items_[item]);
    // Goes on at the next item, so an entry matching in both name and description, or several
    // times, is added once.
    pos = item + 1 < starts_.size() ? starts_[item + 1] : hay_.size();
    ++item;
  }
  return out;
}

// The shared walk behind listing and counting. The callback runs while the shared lock is held, so
// it must not call back into the index.
template <class F>
void Index::forMatches(std::string_view bucket, std::string_view query, bool hide_deprecated, const HiddenSet& hidden,
                       F&& each) const {
  std::string q = ToLower(TrimView(query));
  std::shared_lock lock(mu_);
  for (const auto& it : items_) {
    if (hiddenItem(it, hidden)) continue;
    if (hide_deprecated && it.entry->BrowseDeprecated()) continue;
    if (!bucket.empty() && it.entry->Bucket != bucket) continue;
    // A blank query lets entries through here, whereas Search returns nothing for it.
    if (!q.empty() && !contains(it.name_lower, q) && !contains(it.desc_lower, q)) continue;
    each(it.entry);
  }
}

std::vector<EntryRef> Index::ListEntries(std::string_view bucket, std::string_view query, bool hide_deprecated,
                                         const HiddenSet& hidden) const {
  std::vector<EntryRef> out;
  forMatches(bucket, query, hide_deprecated, hidden, [&](const EntryRef& e) { out.push_back(e); });
  return out;
}

std::map<std::string, int> Index::CountByBucket(bool hide_deprecated, const HiddenSet& hidden) const {
  std::map<std::string, int> out;
  // A bucket whose entries are all filtered out has no key in the map, rather than a zero.
  forMatches({}, {}, hide_deprecated, hidden, [&](const EntryRef& e) { ++out[e->Bucket]; });
  return out;
}

int Index::CountAll(bool hide_deprecated, const HiddenSet& hidden) const {
  int n = 0;
  forMatches({}, {}, hide_deprecated, hidden, [&](const EntryRef&) { ++n; });
  return n;
}

std::vector<EntryRef> Index::FindExactName(std::string_view name) const {
  // The name is lowered but not trimmed, so surrounding blanks prevent a match.
  std::string lower = ToLower(name);
  std::vector<EntryRef> out;
  std::shared_lock lock(mu_);
  for (const auto& it : items_) {
    if (it.name_lower == lower) out.push_back(it.entry);
  }
  return out;
}

EntryRef Index::ResolvePackage(std::string_view name, std::string_view bucket) const {
  // FindExactName has released the lock when it returns. The ranking below works on its own list
  // of shared entries, which stay valid if the index is replaced meanwhile.
  auto matches = FindExactName(name);
  auto first = [&](auto&& pred) -> EntryRef {
    auto it = std::find_if(matches.begin(), matches.end(), [&](const EntryRef& e) { return pred(*e); });
    return it == matches.end() ? nullptr : *it;
  };
  if (matches.empty()) return nullptr;
  if (!bucket.empty()) {
    if (auto hit = first([&](const Entry& e) { return e.Bucket == bucket && !e.BrowseDeprecated(); })) return hit;
    // A deprecated entry in the requested bucket still beats a current one elsewhere.
    if (auto hit = first([&](const Entry& e) { return e.Bucket == bucket; })) return hit;
  }
  if (auto hit = first([](const Entry& e) { return e.Bucket == "main" && !e.BrowseDeprecated(); })) return hit;
  if (auto hit = first([](const Entry& e) { return !e.BrowseDeprecated(); })) return hit;
  // What is left is deprecated, so index order decides.
  return matches.front();
}

}  // namespace zarn::runtime
