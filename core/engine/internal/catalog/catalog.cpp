// Building the search index from the registry and the catalog queries.
#include "core/engine/internal/catalog/catalog.hpp"

#include <algorithm>

#include "core/base/log.hpp"
#include "core/base/strings.hpp"
#include "core/config/config.hpp"
#include "core/platform/platform.hpp"

namespace zarn::catalog {
namespace {

constexpr int kDefaultPageSize = 30;
// A larger request is not cut down to this; it gets the default size instead.
constexpr int kMaxPageSize = 200;

// A missing key, a string or a fraction gives 0, which ListCatalogPackages takes as not set: page
// 0 becomes 1 and page size 0 becomes 30.
int jsonInt(const Json& j, std::string_view key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int>() : 0;
}

// Works on a copy, so a query holds no lock while it runs and a package hidden meanwhile shows
// from the next query on.
runtime::HiddenSet hiddenOf(const Components& c) { return c.Hidden ? c.Hidden->Get() : runtime::HiddenSet{}; }

}  // namespace

// ---- JSON forms -------------------------------------------------------------------

CatalogBucketsQuery BucketsQueryFromJson(const Json& j) { return {JsonBool(j, "hideDeprecated")}; }

CatalogPackageQuery PackageQueryFromJson(const Json& j) {
  // The values are matched to the struct's fields by position. Swapping Page and PageSize there
  // would still compile and mix the two up here.
  return {JsonString(j, "bucket"), JsonString(j, "query"), jsonInt(j, "page"), jsonInt(j, "pageSize"),
          JsonBool(j, "hideDeprecated")};
}

CatalogResolveRequest ResolveRequestFromJson(const Json& j) { return {JsonString(j, "name"), JsonString(j, "bucket")}; }

Json ToJson(const CatalogBucketSummary& s) {
  return Json{{"name", s.Name}, {"description", s.Description}, {"packageCount", s.PackageCount}};
}

// `total` counts all matches, not just the items on this page, so the caller can work out how many
// pages there are.
Json ToJson(const CatalogPackagePage& p) {
  Json items = Json::array();
  for (const auto& pkg : p.Items) items.push_back(types::ToJson(pkg));
  return Json{{"items", std::move(items)}, {"total", p.Total}, {"page", p.Page}, {"pageSize", p.PageSize}};
}

// ---- Building ------------------------------------------------------------------------

Status RebuildSearchIndex(const Components& c) {
  // Nothing to fill or scan: the owner never wired an index or a registry.
  if (!c.Index || !c.Registry) return Fail("search index unavailable");
  // Gathered aside and handed over in one go, so the index keeps its earlier content while the
  // buckets are scanned.
  std::vector<runtime::Entry> all;
  std::map<std::string, fs::path> loaded;
  for (const auto& b : c.Registry->List()) {
    auto entries = runtime::ScanBucket(b.Root, b.Name);
    all.insert(all.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
    loaded[b.Name] = b.Root;
  }
  // Ordered by bucket, then name; entries equal in both keep the order the scan gave them.
  std::stable_sort(all.begin(), all.end(), [](const runtime::Entry& a, const runtime::Entry& b) {
    return a.Bucket != b.Bucket ? a.Bucket < b.Bucket : a.Name < b.Name;
  });
  c.Index->Replace(std::move(all), std::move(loaded));
  // Set only after Replace, so a waiter that sees the flag finds the new entries.
  if (c.IndexReady) c.IndexReady->store(true);
  return {};
}

std::jthread StartSearchIndexBuild(Components c) {
  // The task has its own copy of the components, but the pointers in it still lead to the owner's
  // objects, which must outlive the thread. The task takes no stop token, so destroying the
  // jthread waits for the build to end.
  return std::jthread([c] {
    if (auto st = RebuildSearchIndex(c); !st) log::Warn("build search index: " + st.error().Message());
    if (c.IndexReady) c.IndexReady->store(true);
  });
}

Status WaitSearchIndexReady(const Components& c, const Context& ctx) {
  // Without a flag nothing can ever report readiness; waiting would only end
  // with the context, or never.
  if (!c.IndexReady) return Fail("search index unavailable");
  // Several waiters can get here before the flag is set, so the callback must put up with being
  // called more than once.
  if (!c.IndexReady->load() && c.StartIndexBuild) c.StartIndexBuild();
  // The flag is looked at before the context, so a ready index gives success even when the context
  // has ended. Otherwise the context is checked about every 10 ms.
  while (!c.IndexReady->load()) {
    if (auto err = ctx.Err()) return Fail(*err);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

// Needs a registry, though the index may be absent. With a and b loaded and b and c registered, a
// is dropped and c is loaded; b is read again only with `reload`. Only names are compared, so a
// bucket whose folder changed under the same name also needs `reload`.
void SyncSearchIndex(const Components& c, bool reload) {
  if (!c.Index) return;
  std::map<std::string, fs::path> registered;
  for (const auto& b : c.Registry->List()) registered[b.Name] = b.Root;
  // `auto` makes this a copy, so removing buckets from the index does not disturb the loop over
  // it.
  auto loaded = c.Index->LoadedBuckets();
  for (const auto& [name, _] : loaded) {
    if (!registered.contains(name)) c.Index->RemoveBucket(name);
  }
  for (const auto& [name, root] : registered) {
    if (!loaded.contains(name)) c.Index->LoadBucket(root, name);
  }
  if (reload) {
    for (const auto& [name, root] : registered) c.Index->LoadBucket(root, name);
  }
}

void LoadSearchIndexBucket(const Components& c, std::string_view name) {
  if (!c.Index) return;
  auto b = c.Registry->Get(name);
  if (b) c.Index->LoadBucket(b->Root, b->Name);
}

// Does not ask the registry, so it also works once the bucket is no longer registered.
void RemoveSearchIndexBucket(const Components& c, std::string_view name) {
  if (c.Index) c.Index->RemoveBucket(name);
}

void ReloadBuckets(const Components& c, bool reload) {
  (void)c.Registry->ReloadFromDisk();
  // Comes after the re-read, so the index is compared with the registry's refreshed list.
  SyncSearchIndex(c, reload);
}

// ---- Queries ---------------------------------------------------------------------------

runtime::HiddenSet HiddenFromSettings(const config::Settings& settings) {
  // Taken as the settings hold them; unlike HiddenPackages::Add, nothing is normalised here.
  const auto& refs = settings.File.HiddenCatalogPackages;
  return runtime::HiddenSet(refs.begin(), refs.end());
}

HiddenPackages::HiddenPackages(const config::Settings& settings) : set_(HiddenFromSettings(settings)) {}

// Returns a copy made under the lock; a reference would let callers read the set while Add changes
// it.
runtime::HiddenSet HiddenPackages::Get() const {
  std::lock_guard lock(mu_);
  return set_;
}

void HiddenPackages::Add(std::string_view ref) {
  // Normalised before the lock is taken, so the lock covers only the insert.
  std::string norm = config::NormalizeCatalogPackageRef(ref);
  if (norm.empty()) return;
  std::lock_guard lock(mu_);
  set_.insert(std::move(norm));
}


// Without `with_deprecated` the field keeps its default, which does not mean that the package is
// current. Search results leave it so; the browser and the resolver fill it.
types::Package ToPackage(const runtime::Entry& e, bool with_deprecated) {
  types::Package p;
  p.Name = e.Name;
  p.Version = e.Version;
  p.Description = e.Description;
  p.Bucket = e.Bucket;
  p.Homepage = e.Homepage;
  if (with_deprecated) p.Deprecated = e.BrowseDeprecated();
  return p;
}

std::vector<types::Package> SearchPackages(const Components& c, std::string_view query,
                                           const std::vector<std::string>& buckets, int limit) {
  std::vector<types::Package> out;
  if (!c.Index) return out;
  // Hidden packages are given to the index search, so they do not use up the limit.
  for (const auto& e : c.Index->Search(query, buckets, hiddenOf(c))) {
    if (limit > 0 && static_cast<int>(out.size()) >= limit) break;
    out.push_back(ToPackage(*e, false));
  }
  return out;
}

Result<std::vector<types::Package>> Search(const Components& c, const Context& ctx, const types::SearchRequest& req,
                                           types::ProgressReporter* reporter) {
  // Waits before reporting, so a search cancelled during the wait sends no event.
  if (auto st = WaitSearchIndexReady(c, ctx); !st) return Fail(st.error());
  if (reporter) {
    auto ev = types::NewProgressEvent(types::kPhaseResolve, "search", types::kStatusRunning, "");
    ev.Message = "Searching for packages";
    reporter->ReportProgress(ev);
  }
  std::vector<std::string> buckets = req.Buckets;
  if (buckets.empty()) {
    for (const auto& b : c.Registry->List()) buckets.push_back(b.Name);
  }
  return SearchPackages(c, req.Query, buckets, req.Limit);
}

std::map<std::string, int> PackageCountsByBucket(const Components& c) {
  if (!c.Index) return {};
  // Deprecated packages are counted here; CatalogBuckets lets the caller choose.
  return c.Index->CountByBucket(false, hiddenOf(c));
}

int CountAvailablePackages(const Components& c, bool hide_deprecated) {
  if (!c.Index) return 0;
  return c.Index->CountAll(hide_deprecated, hiddenOf(c));
}

std::vector<CatalogBucketSummary> CatalogBuckets(const Components& c, const CatalogBucketsQuery& q) {
  auto counts = c.Index ? c.Index->CountByBucket(q.HideDeprecated, hiddenOf(c)) : std::map<std::string, int>{};
  std::vector<CatalogBucketSummary> out;
  // Goes by the registry, not by the counts, so a bucket with no matching packages is still
  // listed, with 0.
  for (const auto& b : c.Registry->List()) {
    auto it = counts.find(b.Name);
    out.push_back({b.Name, bucket::KnownBucketDescription(b.Name), it == counts.end() ? 0 : it->second});
  }
  return out;
}

// Pages count from 1. Without an index the page comes back with its number and size at 0.
CatalogPackagePage ListCatalogPackages(const Components& c, const CatalogPackageQuery& q) {
  CatalogPackagePage page;
  if (!c.Index) return page;
  page.Page = q.Page < 1 ? 1 : q.Page;
  page.PageSize = q.PageSize < 1 || q.PageSize > kMaxPageSize ? kDefaultPageSize : q.PageSize;
  auto matches = c.Index->ListEntries(q.Bucket, q.Query, q.HideDeprecated, hiddenOf(c));
  page.Total = static_cast<int>(matches.size());
  // With 65 matches and a size of 30, page 3 runs from 60 to 65 and has 5 items. Page 4 would
  // start at 90, is held to 65 and comes out empty, with the total still 65. The factors are
  // widened before they are multiplied, so a huge page number does not overflow an int.
  size_t start = std::min(matches.size(), static_cast<size_t>(page.PageSize) * static_cast<size_t>(page.Page - 1));
  size_t end = std::min(matches.size(), start + static_cast<size_t>(page.PageSize));
  for (size_t i = start; i < end; ++i) page.Items.push_back(ToPackage(*matches[i], true));
  return page;
}

// Blank and unknown names are skipped, so the result can be shorter than the request and must not
// be matched to it by position.
std::vector<types::Package> ResolveCatalogPackages(const Components& c,
                                                   const std::vector<CatalogResolveRequest>& requests) {
  std::vector<types::Package> out;
  if (!c.Index) return out;
  for (const auto& r : requests) {
    if (r.Name.empty()) continue;
    if (auto e = c.Index->ResolvePackage(r.Name, r.Bucket)) out.push_back(ToPackage(*e, true));
  }
  return out;
}

Status HideCatalogPackage(const Components& c, std::string_view ref) {
  // Saved first: when that fails, the set in memory stays as it was and the views agree with the
  // stored settings.
  if (auto st = config::AddConfigHiddenCatalogPackage(c.Root.Root(), ref); !st) return st;
  if (c.Hidden) c.Hidden->Add(ref);
  return {};
}

bool ManifestNeedsInnounp(const manifest::Manifest& m) {
  if (m.InnoSetup) return true;
  std::vector<std::string> lines = m.InstallerScriptHooks();
  auto pre = m.PreInstallHooks();
  lines.insert(lines.end(), pre.begin(), pre.end());
  // Lower-cased so that "Expand-InnoArchive" matches too. Joining with a line break keeps a match
  // from forming across the end of one line and the start of the next.
  std::string text = ToLower(Join(lines, "\n"));
  return text.find("expand-innoarchive") != std::string::npos || text.find("innounp") != std::string::npos;
}

// Reads the files on disk each time and stops at the first match. Manifests that cannot be read or
// parsed are skipped, so false means that none of the readable ones matched.
bool CatalogAnyManifest(const Components& c, const std::function<bool(const manifest::Manifest&)>& pred) {
  for (const auto& b : c.Registry->List()) {
    for (const auto& path : runtime::DiscoverBucketManifests(b.Root, b.Name)) {
      auto text = manifest::ReadManifestFile(path);
      if (!text) continue;
      auto m = manifest::Parse(*text);
      if (m && pred(*m)) return true;
    }
  }
  return false;
}

bool CatalogNeedsInnounp(const Components& c) { return CatalogAnyManifest(c, ManifestNeedsInnounp); }

}  // namespace zarn::catalog
