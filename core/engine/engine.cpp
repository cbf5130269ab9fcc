/*
 * Puts one facade in front of the runtime engine: most calls go straight to a free function or
 * service, with the catalog, overrides, tools, maintenance or cache index taken from e_, and its
 * result is returned unchanged. InstallPackage does more, wrapping the install pipeline with a
 * lookup of the earlier version, timing, counters and an activity entry. The Record calls near the
 * end shape check and bucket events into entries for the same cache index that the activity
 * queries read. Rules about packages, manifests and tools therefore belong in the services, not
 * here.
 */
#include "core/engine/engine.hpp"

#include <fmt/format.h>

#include "core/base/json.hpp"
#include "core/cache/activity.hpp"
#include "core/base/strings.hpp"
#include "core/device/device.hpp"
#include "core/engine/internal/install/pipeline.hpp"

namespace zarn::engine {

// The runtime engine is built first and its error passed on as it is; only a working one is moved
// into the facade, which the caller then owns.
Result<std::unique_ptr<Engine>> NewEngine(const EngineConfig& config) {
  auto e = runtime::NewEngine(config);
  if (!e) return Fail(e.error());
  return std::make_unique<Engine>(std::move(*e));
}

// Takes the worker count and verbosity from the settings under root at the time of the call, so
// later changes to them do not reach a config already returned. Parallel is switched on whatever
// the settings say.
EngineConfig ConfigForRoot(const fs::path& root) {
  EngineConfig c;
  c.RootDir = root;
  auto s = config::LoadSettingsOrDefault(root);
  c.Workers = s.DownloadWorkers;
  c.Verbose = s.Verbose;
  c.Parallel = true;
  return c;
}

// ---- install ----

Status Engine::InstallPackage(const Context& ctx, std::string_view ref, const types::InstallRequest& req,
                              std::shared_ptr<progress::ProgressReporter> reporter, install::Outcome* outcome) {
  // Stands in when the caller passes no outcome, so the code below can read out without a null
  // check.
  install::Outcome local;
  install::Outcome* out = outcome ? outcome : &local;
  // The same base name serves the lookup of the installed version and the activity entry, so both
  // refer to one package however the ref was written.
  std::string name = install::RefBaseName(ref);
  // Must be read before the pipeline runs: a finished install may replace this record, and the old
  // version would then be lost for the upgrade check and the "from" detail.
  auto before = e_->Cache().GetInstalled(name);
  // A steady clock, so a change of the system time during a long install can't distort the
  // recorded duration.
  auto start = std::chrono::steady_clock::now();
  auto st = install::PackageFull(*e_, ctx, ref, req, std::move(reporter), out);
  // A failure is recorded with the time it took. A success counts only if something was really
  // installed, so asking again for a package already in place does not raise the install count.
  if (!st) {
    e_->RecordFailedOp(std::chrono::steady_clock::now() - start);
  } else if (!out->AlreadyInstalled) {
    e_->RecordSuccessfulInstall();
  }
  // Nothing changed, so no activity entry is written. A failure goes on to the log even if the
  // flag is set.
  if (st && out->AlreadyInstalled) return st;
  // Any change of version counts as an upgrade, a step back to an older one included. With 1.2
  // installed and 1.3 as the outcome, the entry is an upgrade with "from" 1.2; with no earlier
  // record, or the same version again, it is an install.
  bool upgrade = before && before->Version != out->Version;
  Json details = Json::object();
  if (upgrade) details["from"] = before->Version;
  if (!st) details["error"] = st.error().Message();
  // Written only for a successful install that was not verified, so the absence of the key means
  // either a verified install or a failed one.
  if (st && out->Unverified) details["unverified"] = true;
  (void)e_->Cache().RecordActivity(upgrade ? cache::kOpUpgrade : cache::kOpInstall, name, out->Version,
                                   st ? cache::kStatusSuccess : cache::kStatusFailed, details);
  // The result of writing the activity entry was dropped, so a log that can't be written never
  // turns a finished install into a failure for the caller.
  return st;
}

// ---- catalog ----

Result<std::string> Engine::ResolveInstallRef(const Context& ctx, std::string_view ref) {
  return catalog::ResolveInstallRef(e_->Catalog(), ctx, ref);
}

// The reporter is taken out of ctx and handed over as its own argument; InstallPackage, by
// contrast, gets a separate reporter from its caller.
Result<std::vector<types::Package>> Engine::Search(const Context& ctx, const types::SearchRequest& req) {
  return catalog::Search(e_->Catalog(), ctx, req, ctx.Reporter());
}

Status Engine::WaitSearchIndexReady(const Context& ctx) { return catalog::WaitSearchIndexReady(e_->Catalog(), ctx); }

std::map<std::string, int> Engine::PackageCountsByBucket() { return catalog::PackageCountsByBucket(e_->Catalog()); }

int Engine::CountAvailablePackages(bool hide_deprecated) {
  return catalog::CountAvailablePackages(e_->Catalog(), hide_deprecated);
}

std::vector<catalog::CatalogBucketSummary> Engine::CatalogBuckets(const catalog::CatalogBucketsQuery& q) {
  return catalog::CatalogBuckets(e_->Catalog(), q);
}

catalog::CatalogPackagePage Engine::ListCatalogPackages(const catalog::CatalogPackageQuery& q) {
  return catalog::ListCatalogPackages(e_->Catalog(), q);
}

std::vector<types::Package> Engine::ResolveCatalogPackages(
    const std::vector<catalog::CatalogResolveRequest>& requests) {
  return catalog::ResolveCatalogPackages(e_->Catalog(), requests);
}

Status Engine::HideCatalogPackage(std::string_view ref) { return catalog::HideCatalogPackage(e_->Catalog(), ref); }
void Engine::LoadSearchIndexBucket(std::string_view name) { catalog::LoadSearchIndexBucket(e_->Catalog(), name); }
void Engine::RemoveSearchIndexBucket(std::string_view name) { catalog::RemoveSearchIndexBucket(e_->Catalog(), name); }
void Engine::ReloadBuckets(bool reload) { catalog::ReloadBuckets(e_->Catalog(), reload); }
bool Engine::CatalogNeedsInnounp() { return catalog::CatalogNeedsInnounp(e_->Catalog()); }

// ---- manifest overrides and inspection ----

Result<overrides::PackageManifest> Engine::EffectiveManifest(const Context& ctx, std::string_view ref) {
  return overrides::ResolvePackageManifest(e_->Overrides(), ctx, ref);
}
Result<overrides::InstallManifestInfo> Engine::InspectPackageManifest(const Context& ctx, std::string_view ref) {
  return overrides::InspectPackageManifest(e_->Overrides(), ctx, ref);
}
Result<overrides::InstallManifestInfo> Engine::InspectInstalledManifest(std::string_view name,
                                                                        std::string_view version) {
  return overrides::InspectInstalledManifest(e_->Overrides(), name, version);
}
// Both lists are passed on as given; nothing here checks that urls and hashes match in number.
Status Engine::SetManifestDownloadOverrideForRef(const Context& ctx, std::string_view ref,
                                                 const std::vector<std::string>& urls,
                                                 const std::vector<std::string>& hashes) {
  return overrides::SetManifestDownloadOverrideForRef(e_->Overrides(), ctx, ref, urls, hashes);
}
Status Engine::SetManifestDownloadOverride(std::string_view ref, const std::vector<std::string>& urls,
                                           const std::vector<std::string>& hashes) {
  return overrides::SetManifestDownloadOverride(e_->Overrides(), ref, urls, hashes);
}
Status Engine::ClearManifestDownloadOverride(std::string_view ref) {
  return overrides::ClearManifestDownloadOverride(e_->Overrides(), ref);
}
Result<std::vector<std::string>> Engine::PruneStaleManifestDownloadOverrides() {
  return overrides::PruneStaleManifestDownloadOverrides(e_->Overrides());
}
Status Engine::SetManifestJSONOverrideForRef(const Context& ctx, std::string_view ref, std::string_view json) {
  return overrides::SetManifestJSONOverrideForRef(e_->Overrides(), ctx, ref, json);
}
// Here the caller names the manifest file itself, while the ForRef variant passes a Context and
// the ref instead.
Status Engine::SetManifestJSONOverride(std::string_view ref, const fs::path& manifest_path, std::string_view json) {
  return overrides::SetManifestJSONOverride(e_->Overrides(), ref, manifest_path, json);
}
Status Engine::ClearManifestJSONOverride(std::string_view ref) {
  return overrides::ClearManifestJSONOverride(e_->Overrides(), ref);
}

// ---- helper tools ----

Result<fs::path> Engine::ResolveGitPath() { return tools::ResolveGitPath(e_->Tools()); }
// The Resolve calls for tools take no Context and so have none to report through; the Ensure calls
// further down take one and pass it on.
Result<fs::path> Engine::ResolveSevenZipPath() { return tools::ResolveSevenZipPath(e_->Tools()); }
Result<fs::path> Engine::ResolveDarkPath() { return tools::ResolveDarkPath(e_->Tools()); }
Result<fs::path> Engine::ResolveInnounpPath() { return tools::ResolveInnounpPath(e_->Tools()); }
Result<fs::path> Engine::ResolveBootstrappedGitPath() { return tools::ResolveBootstrappedGitPath(e_->Tools()); }
Result<fs::path> Engine::ResolveBootstrappedSevenZipPath() {
  return tools::ResolveBootstrappedSevenZipPath(e_->Tools());
}
Result<fs::path> Engine::ResolveBootstrappedDarkPath() { return tools::ResolveBootstrappedDarkPath(e_->Tools()); }
Result<fs::path> Engine::ResolveBootstrappedInnounpPath() {
  return tools::ResolveBootstrappedInnounpPath(e_->Tools());
}
Result<fs::path> Engine::EnsureGitBootstrap(const Context& ctx) { return tools::EnsureGitBootstrap(e_->Tools(), ctx); }
Result<fs::path> Engine::EnsureSevenZipBootstrap(const Context& ctx) {
  return tools::EnsureSevenZipBootstrap(e_->Tools(), ctx);
}
Result<fs::path> Engine::EnsureDarkBootstrap(const Context& ctx) { return tools::EnsureDarkBootstrap(e_->Tools(), ctx); }
Result<fs::path> Engine::EnsureInnounpBootstrap(const Context& ctx) {
  return tools::EnsureInnounpBootstrap(e_->Tools(), ctx);
}
// Hands ManifestMayNeedDark to the tools service as the test to run on manifests, whereas
// CatalogNeedsInnounp asks the catalog service directly.
bool Engine::CatalogNeedsDark() { return tools::catalogHasMatchingManifest(e_->Tools(), tools::ManifestMayNeedDark); }

// ---- cache maintenance ----

std::vector<gc::CachePackageInfo> Engine::ListCachePackages() { return e_->Maintenance().ListCachePackages(); }
gc::CacheSummary Engine::CacheSummary() { return e_->Maintenance().Summary(); }

// The service takes the name before the context, the reverse of this facade's order.
Result<gc::CacheSpaceResult> Engine::PurgeCachePackage(const Context& ctx, std::string_view name) {
  return e_->Maintenance().PurgeCachePackage(name, ctx);
}

Result<gc::CacheSpaceResult> Engine::RunCacheGC(const Context& ctx, bool dry_run) {
  return e_->Maintenance().RunCacheGC(ctx, dry_run);
}

gc::ClearIndexResult Engine::ClearCacheIndex(const std::vector<std::string>& names) {
  return e_->Maintenance().ClearCacheIndex(names);
}

Result<gc::CacheSummary> Engine::ClearAllCacheIndex() { return e_->Maintenance().ClearAllCacheIndex(); }
Result<int64_t> Engine::RebuildCacheIndex(const Context& ctx) { return e_->Maintenance().RebuildCacheIndex(ctx); }

// ---- device identity ----

Result<device::Info> Engine::DeviceInfo() { return device::Ensure(Layout().Root()); }
// The device calls receive the root directory rather than the cache index or the settings, so the
// root alone selects which identity is changed.
Result<device::Info> Engine::SetDeviceDisplayName(std::string_view name) {
  return device::SetDisplayName(Layout().Root(), name);
}
Result<device::Info> Engine::TouchDeviceClient(std::string_view client, std::string_view app_version) {
  return device::TouchClient(Layout().Root(), client, app_version);
}

// ---- activity log ----

Result<std::vector<cache::LogRecord>> Engine::GetActivityLog(std::string_view package_name, int64_t limit) {
  return e_->Cache().GetActivityLog(package_name, limit);
}
Result<std::vector<cache::LogRecord>> Engine::QueryInstallHistory(std::string_view package_name, int64_t limit) {
  return e_->Cache().QueryInstallHistory(package_name, limit);
}
// since is passed on as text without being parsed here, so its format is a matter between the
// caller and the cache index.
Result<std::vector<cache::LogRecord>> Engine::QueryActivityLog(std::string_view since, int64_t limit,
                                                               int64_t offset) {
  return e_->Cache().QueryActivityLog(since, limit, offset);
}
// Takes the same since as QueryActivityLog but no limit or offset, so the count is not tied to one
// page of results.
Result<int64_t> Engine::CountActivityLog(std::string_view since) { return e_->Cache().CountActivityLog(since); }
Status Engine::ClearActivityLog() { return e_->Cache().ClearActivityLog(); }
Result<int64_t> Engine::ClearActivityLogSince(std::string_view since) {
  return e_->Cache().ClearActivityLogSince(since);
}
Status Engine::DeleteActivityLogByID(int64_t id) { return e_->Cache().DeleteActivityLogByID(id); }

namespace {

// Status texts for the recorders below; InstallPackage uses the cache's own status constants
// instead.
constexpr std::string_view kSuccess = "success";
constexpr std::string_view kFailed = "failed";

// "first (+n)" for several names, the name for one, empty for none.
std::string firstAndCount(const std::vector<std::string>& names) {
  if (names.empty()) return {};
  if (names.size() == 1) return names.front();
  // Sizes 0 and 1 have already returned, so the count is at least 1. The names "main", "extras"
  // and "java" give "main (+2)"; the order of the input decides which one is shown.
  return fmt::format("{} (+{})", names.front(), names.size() - 1);
}

}  // namespace

// There is no error parameter, so an entry made here always has the success status; the package
// name and version stay empty because the check concerns no single package.
Status Engine::RecordCheckUpdatesActivity(int64_t updates, std::string_view summary) {
  return e_->Cache().RecordActivity(cache::kOpCheckUpdates, "", "", kSuccess,
                                    Json{{"updatesCount", updates}, {"summary", summary}});
}

// The two lists have different roles: checked becomes the entry's label, names goes into the
// details. With three buckets a, b and c checked and only b in names, the label is "a (+2)",
// "withUpdates" is 1 and "names" holds b.
Status Engine::RecordBucketCheckActivity(const std::vector<std::string>& checked,
                                         const std::vector<std::string>& names, std::string_view error) {
  Json details{{"withUpdates", names.size()}, {"names", names}};
  if (!error.empty()) details["error"] = error;
  return e_->Cache().RecordActivity(cache::kOpBucketCheck, firstAndCount(checked), "",
                                    error.empty() ? kSuccess : kFailed, details);
}

namespace {

// Shared by the add, remove and update entries. The error text alone decides the outcome: empty
// means success and no "error" detail, anything else marks the entry failed and is stored with it.
Status recordBucket(cache::Index& idx, std::string_view op, std::string_view name, std::string_view error) {
  Json details = Json::object();
  if (!error.empty()) details["error"] = error;
  return idx.RecordActivity(op, name, "", error.empty() ? kSuccess : kFailed, details);
}

}  // namespace

Status Engine::RecordBucketAddActivity(std::string_view name, std::string_view error) {
  return recordBucket(e_->Cache(), cache::kOpBucketAdd, name, error);
}

Status Engine::RecordBucketRemoveActivity(std::string_view name, std::string_view error) {
  return recordBucket(e_->Cache(), cache::kOpBucketRemove, name, error);
}

// Turns a comma-separated selection into one label. " main, ,extras" becomes "main (+1)", while an
// empty selection and a lone "*" both become "*".
Status Engine::RecordBucketUpdateActivity(std::string_view selection, std::string_view error) {
  std::vector<std::string> names;
  for (const auto& part : Split(selection, ',')) {
    std::string t = Trim(part);
    // Blank parts are dropped, since they would otherwise raise the count in the label or stand as
    // its first name.
    if (!t.empty()) names.push_back(std::move(t));
  }
  // Only a star on its own is treated as the whole selection; in "*,main" it counts as an ordinary
  // name and the label is "* (+1)".
  std::string label = (names.empty() || (names.size() == 1 && names[0] == "*")) ? "*" : firstAndCount(names);
  return recordBucket(e_->Cache(), cache::kOpBucketUpdate, label, error);
}

}  // namespace zarn::engine
