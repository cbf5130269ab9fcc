#pragma once
// The catalog: everything the registered buckets offer, read through the
// search index. Search, the paged browser, bucket counts, hidden packages,
// resolving names to catalog packages, and the install path's bucket checks
// (cloning a well-known bucket on demand) and name resolution.
//
// The operations take the engine's components rather than the engine
// itself, so they can be used by whatever owns a registry and an index.

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/apperr/error.hpp"
#include "core/base/context.hpp"
#include "core/base/json.hpp"
#include "core/bucket/bucket.hpp"
#include "core/config/config.hpp"
#include "core/engine/internal/runtime/searchindex.hpp"
#include "core/engine/types/types.hpp"
#include "core/layout/layout.hpp"

namespace zarn::catalog {

namespace fs = std::filesystem;

// The packages the views leave out. The owner fills it from its settings
// snapshot; hiding a package adds to it, so the views change at once without
// the settings being read again. Safe to share between threads.
class HiddenPackages {
 public:
  HiddenPackages() = default;
  explicit HiddenPackages(const config::Settings& settings);

  runtime::HiddenSet Get() const;
  // Normalised as the settings store it; a blank reference adds nothing.
  void Add(std::string_view ref);

 private:
  mutable std::mutex mu_;
  runtime::HiddenSet set_;
};

// What the catalog works on; all owned elsewhere and outliving the calls.
struct Components {
  layout::RootLayout Root{fs::path()};
  bucket::Registry* Registry = nullptr;
  runtime::Index* Index = nullptr;
  std::atomic<bool>* IndexReady = nullptr;  // set once the first full build ends
  HiddenPackages* Hidden = nullptr;         // none: nothing is hidden
  // Starts a build that was put off until something waits for the index.
  std::function<void()> StartIndexBuild;
};

struct CatalogBucketsQuery {
  bool HideDeprecated = false;
};
struct CatalogBucketSummary {
  std::string Name;
  std::string Description;
  int PackageCount = 0;
};
struct CatalogPackageQuery {
  std::string Bucket;
  std::string Query;
  int Page = 0;
  int PageSize = 0;
  bool HideDeprecated = false;
};
struct CatalogPackagePage {
  std::vector<types::Package> Items;
  int Total = 0;
  int Page = 0;
  int PageSize = 0;
};
struct CatalogResolveRequest {
  std::string Name;
  std::string Bucket;
};

// JSON forms for the desktop interface ("hideDeprecated", "packageCount", ...).
CatalogBucketsQuery BucketsQueryFromJson(const Json& j);
CatalogPackageQuery PackageQueryFromJson(const Json& j);
CatalogResolveRequest ResolveRequestFromJson(const Json& j);
Json ToJson(const CatalogBucketSummary& s);
Json ToJson(const CatalogPackagePage& p);

// ---- Building and keeping the index in step ------------------------------------

// Scans every registered bucket, swaps in the whole list (bucket, then name)
// and sets the ready flag. Fails without an index or a registry.
Status RebuildSearchIndex(const Components& c);
// RebuildSearchIndex on a task of its own; the owner keeps the thread. A
// failure is logged and the flag is set all the same: the index holds what
// could be read, and waiters must not wait for a build that will not come.
std::jthread StartSearchIndexBuild(Components c);
// Returns once the index is ready, or the context's error when it ends first;
// fails at once when there is no ready flag to wait for.
Status WaitSearchIndexReady(const Components& c, const Context& ctx);
// Drops buckets no longer registered, loads registered ones not loaded, and
// with `reload` loads every registered bucket again.
void SyncSearchIndex(const Components& c, bool reload);
// Loads (or reloads) a registered bucket; other names do nothing.
void LoadSearchIndexBucket(const Components& c, std::string_view name);
void RemoveSearchIndexBucket(const Components& c, std::string_view name);
// Re-reads the registry from disk (its failure ignored), then syncs.
void ReloadBuckets(const Components& c, bool reload);

// ---- Queries ---------------------------------------------------------------------

// The hidden set the settings give.
runtime::HiddenSet HiddenFromSettings(const config::Settings& settings);

types::Package ToPackage(const runtime::Entry& e, bool with_deprecated);
// Search over the given buckets (all when empty), hidden packages left out;
// at most `limit` results when it is above 0.
std::vector<types::Package> SearchPackages(const Components& c, std::string_view query,
                                           const std::vector<std::string>& buckets, int limit);
// Waits for the index, reports the search-started event, searches the
// request's buckets or every registered bucket.
Result<std::vector<types::Package>> Search(const Components& c, const Context& ctx, const types::SearchRequest& req,
                                           types::ProgressReporter* reporter);

std::map<std::string, int> PackageCountsByBucket(const Components& c);
int CountAvailablePackages(const Components& c, bool hide_deprecated);
std::vector<CatalogBucketSummary> CatalogBuckets(const Components& c, const CatalogBucketsQuery& q);
CatalogPackagePage ListCatalogPackages(const Components& c, const CatalogPackageQuery& q);
std::vector<types::Package> ResolveCatalogPackages(const Components& c,
                                                   const std::vector<CatalogResolveRequest>& requests);
Status HideCatalogPackage(const Components& c, std::string_view ref);

// Parses every manifest of every registered bucket (no index) and says
// whether any satisfies `pred`.
bool CatalogAnyManifest(const Components& c, const std::function<bool(const manifest::Manifest&)>& pred);
// Any manifest that needs innounp: `innosetup`, or installer or pre-install
// lines that mention it.
bool CatalogNeedsInnounp(const Components& c);
bool ManifestNeedsInnounp(const manifest::Manifest& m);

// ---- The install path ----------------------------------------------------------------

// Makes the reference's bucket available: present and known to the registry
// and index, or (for one of the well-known names) cloned on demand.
Status EnsureBucketForInstall(const Components& c, const Context& ctx, std::string_view ref,
                              const std::vector<std::string>& allowed);
// The reference to install: as given when its bucket has the manifest,
// else an unqualified name resolved through the index. While main is not
// added, a bare name an added bucket holds resolves there (main is cloned
// only when none does). `prefer` is the bucket to look in first, as a
// dependency's own bucket is for the names it depends on.
Result<std::string> ResolveInstallRef(const Components& c, const Context& ctx, std::string_view ref,
                                      std::string_view prefer = {});
// A not-found error with "Did you mean" hints when the index knows the name
// in other buckets.
Error WrapManifestNotFound(const Components& c, std::string_view ref, const Error& err);

}  // namespace zarn::catalog
