// The browsing methods: search, the catalog page by page, installed
// packages, dashboard statistics, manifest inspection and the per-package
// manifest overrides. Each asks for the engine first and turns the engine's
// records into the ones the interface reads.

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/base/strings.hpp"
#include "core/base/timefmt.hpp"
#include "core/bucket/bucket.hpp"
#include "core/config/config.hpp"
#include "core/engine/engine.hpp"
#include "desktop/app.hpp"

namespace zarn::desktop {

namespace {

// getStats reuses its stored bucket update count while it is younger than this; at exactly ten
// minutes it is taken again.
constexpr auto kSlowStatsTTL = std::chrono::minutes(10);

// Logs "[post-op] LABEL: Nms" when it goes out of scope, or at Done().
class Timing {
 public:
  explicit Timing(std::string label) : label_(std::move(label)), start_(std::chrono::steady_clock::now()) {}
  // An early return is logged too, under the label held at that point.
  ~Timing() { Done(); }
  // The label is read only when the line is logged, so it can carry results known after the timed
  // work, such as a package count.
  void SetLabel(std::string label) { label_ = std::move(label); }
  void Done() {
    // The destructor calls Done() again after an early stop; the flag keeps that from logging a
    // second line.
    if (done_) return;
    done_ = true;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
    log::Info(fmt::format("[post-op] {}: {}ms", label_, ms.count()));
  }

 private:
  std::string label_;
  std::chrono::steady_clock::time_point start_;
  bool done_ = false;
};

// A listed package's own description and homepage, else its manifest's.
std::string descriptionOf(const types::Package& p) {
  // Without a manifest the empty description is returned as it is, so the line below dereferences
  // the manifest only when there is one.
  if (!p.Description.empty() || !p.Manifest) return p.Description;
  return p.Manifest->Description;
}
std::string homepageOf(const types::Package& p) {
  if (!p.Homepage.empty() || !p.Manifest) return p.Homepage;
  return p.Manifest->Homepage;
}

// Used for search results, where the license key is present but blank. Catalog listings use the
// record below, which carries the deprecated flag instead.
Json packageInfo(const types::Package& p) {
  return Json{{"name", p.Name},     {"version", p.Version},      {"description", descriptionOf(p)},
              {"bucket", p.Bucket}, {"homepage", homepageOf(p)}, {"license", ""}};
}

Json catalogPackageInfo(const types::Package& p) {
  return Json{{"name", p.Name},     {"version", p.Version},      {"description", descriptionOf(p)},
              {"bucket", p.Bucket}, {"homepage", homepageOf(p)}, {"deprecated", p.Deprecated}};
}

// The inspection record as the interface reads it: the three address and
// hash lists are null when empty.
Json manifestInfo(const overrides::InstallManifestInfo& info) {
  Json j = overrides::ToJson(info);
  for (const char* key : {"downloadUrls", "bucketDownloadUrls", "hashes"}) {
    if (j[key].empty()) j[key] = nullptr;
  }
  return j;
}

// For engine calls that yield no value: success reaches the interface as JSON null, and a failure
// keeps the engine's error unchanged.
Result<Json> done(const Status& st) {
  if (!st) return Fail(st.error());
  return nullptr;
}

}  // namespace

void App::DropSlowStats() {
  // getStats holds the same lock from its age check to its store, so a drop lands before or after
  // that whole step and never in the middle.
  std::lock_guard lock(slow_stats_mu_);
  slow_stats_.reset();
}

// The bound lambdas keep `this`, so the App has to outlive every call made through the table. Each
// one asks for the engine when it is called, not when it is bound, so registering needs no running
// engine.
void App::registerCatalog(bridge::Table& t) {
  t.Bind<std::string>("Search", [this](std::string query) -> Result<Json> {
    auto e = RequireEngine();
    if (!e) return Fail(e.error());
    auto found = (*e)->Search(Context(), types::SearchRequest{.Query = query});
    if (!found) return Fail(found.error());
    Json packages = Json::array();
    for (const auto& p : *found) packages.push_back(packageInfo(p));
    // Counted before the array is moved into the reply.
    size_t total = packages.size();
    return Json{{"packages", std::move(packages)}, {"total", total}};
  });

  t.Bind<Json>("GetCatalogBuckets", [this](Json query) -> Result<Json> {
    auto e = RequireEngine();
    if (!e) return Fail(e.error());
    auto buckets = (*e)->CatalogBuckets(catalog::BucketsQueryFromJson(query));
    // The user's own descriptions win over the built-in ones.
    auto custom = config::ReadConfigBucketDescriptions((*e)->Layout().Root());
    Json out = Json::array();
    for (auto& b : buckets) {
      if (custom) {
        // A blank description in the configuration does not count as one: the bucket keeps its
        // built-in text. Otherwise the trimmed text replaces it.
        if (auto it = custom->find(b.Name); it != custom->end() && !Trim(it->second).empty()) {
          b.Description = Trim(it->second);
        }
      }
      out.push_back(catalog::ToJson(b));
    }
    return out;
  });

  t.Bind<Json>("ListCatalogPackages", [this](Json query) -> Result<Json> {
    auto e = RequireEngine();
    if (!e) return Fail(e.error());
    auto page = (*e)->ListCatalogPackages(catalog::PackageQueryFromJson(query));
    Json items = Json::array();
    for (const auto& p : page.Items) items.push_back(catalogPackageInfo(p));
    // Page number and size come from the engine's answer, not from the query, so the interface
    // sees the values that were really used.
    return Json{{"items", std::move(items)}, {"total", page.Total}, {"page", page.Page}, {"pageSize", page.PageSize}};
  });

  t.Bind<Json>("ResolveCatalogPackages", [this](Json requests) -> Result<Json> {
    auto e = RequireEngine();
    if (!e) return Fail(e.error());
    // Null passes as an empty list and yields an empty request list below; an object, string or
    // number is refused.
    if (!requests.is_array() && !requests.is_null()) {
      return Fail("ResolveCatalogPackages: argument 1 must be a list", ErrorKind::InvalidArgument);
    }
    std::vector<catalog::CatalogResolveRequest> reqs;
    if (requests.is_array()) {
      for (const auto& r : requests) reqs.push_back(catalog::ResolveRequestFromJson(r));
    }
    Json out = Json::array();
    for (const auto& p : (*e)->ResolveCatalogPackages(reqs)) out.push_back(catalogPackageInfo(p));
    return out;
  });

  t.Bind<std::string>("HideCatalogPackage", [this](std::string name) -> Result<Json> {
    auto e = RequireEngine();
    if (!e) return Fail(e.error());
    return done((*e)->HideCatalogPackage(name));
  });

  t.Bind<Json>("GetStats", [this](Json query) { return getStats(query); });

  t.Bind<std::string>("GetPackageManifestInspect", [this](std::string ref) -> Result<Json> {
    auto e = RequireEngine();
    if (!e) return Fail(e.error());
    auto info = (*e)->InspectPackageManifest(Context(), ref);
    if (!info) return Fail(info.error());
    return manifestInfo(*info);
  });
  t.Bind<std::string, std::string>("GetInstalledManifestInspect",
                                   [this](std::string name, std::string version) -> Result<Json> {
                                     auto e = RequireEngine();
                                     if (!e) return Fail(e.error());
                                     auto info = (*e)->InspectInstalledManifest(name, version);
                                     if (!info) return Fail(info.error());
                                     return manifestInfo(*info);
                                   });

  // Shared by the two binders below. They capture it by copy because this local is gone once
  // registerCatalog returns, long before a method is called.
  auto setDownload = [this](const std::string& ref, const std::string& url, const std::string& hash) -> Result<Json> {
    auto e = RequireEngine();
    if (!e) return Fail(e.error());
    std::vector<std::string> urls, hashes;
    // A blank address or hash becomes an empty list, not a list with one empty string. With "  "
    // for the hash, the engine gets the address and no hashes.
    if (!Trim(url).empty()) urls.push_back(Trim(url));
    if (!Trim(hash).empty()) hashes.push_back(Trim(hash));
    return done((*e)->SetManifestDownloadOverrideForRef(Context(), ref, urls, hashes));
  };
  t.Bind<std::string, std::string>("SetManifestDownloadOverride", [setDownload](std::string ref, std::string url) {
    return setDownload(ref, url, "");
  });
  t.Bind<std::string, std::string, std::string>(
      "SetManifestDownloadOverrideWithHash",
      [setDownload](std::string ref, std::string url, std::string hash) { return setDownload(ref, url, hash); });
  t.Bind<std::string>("ClearManifestDownloadOverride", [this](std::string ref) -> Result<Json> {
    auto e = RequireEngine();
    if (!e) return Fail(e.error());
    return done((*e)->ClearManifestDownloadOverride(ref));
  });
  t.Bind<std::string, std::string>("SetManifestJSONOverride",
                                   [this](std::string ref, std::string json) -> Result<Json> {
                                     auto e = RequireEngine();
                                     if (!e) return Fail(e.error());
                                     return done((*e)->SetManifestJSONOverrideForRef(Context(), ref, json));
                                   });
  t.Bind<std::string>("ClearManifestJSONOverride", [this](std::string ref) -> Result<Json> {
    auto e = RequireEngine();
    if (!e) return Fail(e.error());
    return done((*e)->ClearManifestJSONOverride(ref));
  });
}

// ---- Installed packages ------------------------------------------------------------

void App::registerInstalled(bridge::Table& t) {
  t.Bind<>("ListInstalled", [this]() {
    // Lives until the lambda returns, so its line covers the whole listing and comes after the
    // lines of the single steps.
    Timing total("ListInstalled total");
    return listInstalled(true);
  });
  // The same records without the update check: updateAvailable is false throughout and
  // latestVersion is left out.
  t.Bind<>("ListInstalledQuick", [this]() {
    Timing total("ListInstalledQuick total");
    return listInstalled(false);
  });
}

// Lists the installed packages in the engine's order, optionally joined by name with the known
// updates. Only a missing engine or a failed listing is an error; both are logged here as well as
// returned.
Result<Json> App::listInstalled(bool check_updates) {
  auto e = RequireEngine();
  if (!e) {
    log::Err(fmt::format("ListInstalled: {}", e.error().Message()));
    return Fail(e.error());
  }
  auto& eng = **e;
  Timing listing("listInstalledFromEngine engine.List");
  auto pkgs = eng.ListInstalled();
  if (!pkgs) {
    log::Err(fmt::format("ListInstalled: engine.List error: {}", pkgs.error().Message()));
    return Fail(pkgs.error());
  }
  listing.SetLabel(
      fmt::format("listInstalledFromEngine engine.List ({} pkgs, checkUpdates={})", pkgs->size(), check_updates));
  listing.Done();

  // Stays empty when the check is not wanted or fails, and then no package below counts as having
  // an update.
  std::map<std::string, std::string> latest;
  if (check_updates) {
    Timing updates("listInstalledFromEngine CheckPackageUpdates");
    // No update knowledge is no reason to hide the list.
    if (auto u = eng.CheckPackageUpdates()) {
      // Should a name come twice, the later entry wins.
      for (const auto& pu : *u) latest[pu.Name] = pu.LatestVersion;
    }
  }

  Timing build("listInstalledFromEngine build DTOs");
  Json out = Json::array();
  for (const auto& p : *pkgs) {
    log::Info(fmt::format("ListInstalled: package {}@{}", p.Name, p.Version));
    bool locked = eng.IsPackageVersionLocked(p.Name);
    Json j{{"name", p.Name}, {"version", p.Version}};
    auto it = latest.find(p.Name);
    // An update needs a known latest version, no lock, and a latest version that compares higher.
    // Installed 1.2.0 with latest 1.3.0 gives true; lock the package and it turns false, and
    // latestVersion is then left out too.
    bool update = it != latest.end() && !locked && engine::VersionCompare(it->second, p.Version) > 0;
    if (update) j["latestVersion"] = it->second;
    SetIfNotEmpty(j, "detectedVersion", p.DetectedVersion);
    j["updateAvailable"] = update;
    j["externallyUpdated"] = p.ExternallyUpdated;
    // A package without a recorded time gets the moment of this call, so its value changes from
    // one listing to the next.
    j["installedAt"] = p.InstalledAt.empty() ? FormatUTC(std::chrono::system_clock::now()) : p.InstalledAt;
    j["bucket"] = p.Bucket;
    j["description"] = p.Description;
    j["homepage"] = p.Homepage;
    j["installSize"] = p.InstalledSize;
    j["versionLocked"] = locked;
    out.push_back(std::move(j));
  }
  return out;
}

// ---- Statistics ----------------------------------------------------------------------

Result<int> App::pendingBucketUpdates() {
  std::lock_guard lock(bucket_updates_mu_);
  // Reads the stored result and starts no check of its own; zero means either that nothing is
  // stored or that nothing was pending.
  return bucket_updates_ ? bucket_updates_->Pending : 0;
}

// Gathers the dashboard counters in separately timed steps. A failed update check or activity
// count fails the whole call, while a bucket registry that cannot be loaded just leaves its count
// at zero. Only the bucket update count is cached; the other numbers are asked for each time.
Result<Json> App::getStats(const Json& query) {
  auto e = RequireEngine();
  if (!e) return Fail(e.error());
  auto& eng = **e;
  bool force = JsonBool(query, "forceRefresh");
  bool hide_deprecated = JsonBool(query, "hideDeprecated");
  Timing total("Total stats elapsed");

  Timing fast("Fast stats elapsed");
  int installed = eng.InstalledPackageCount();
  int64_t size = eng.TotalInstalledSize();
  int buckets = 0;
  {
    // Built anew from disk for this one count and gone at the end of the block, before the step's
    // time is logged.
    bucket::Registry reg(eng.Layout());
    if (reg.ReloadFromDisk()) buckets = static_cast<int>(reg.List().size());
  }
  fast.Done();

  Timing upd("Check package updates elapsed");
  auto updates = eng.CheckPackageUpdates();
  if (!updates) return Fail(updates.error());
  upd.Done();

  Timing count("Count activity log rows elapsed");
  auto activity = eng.CountActivityLog("");
  if (!activity) return Fail(activity.error());
  count.Done();

  Timing slow("Slow stats elapsed");
  int bucket_updates = 0;
  bool cached = false;
  {
    // Held over check, count and store, so that of two callers finding the value expired, the
    // second reuses what the first has stored.
    std::lock_guard lock(slow_stats_mu_);
    auto now = std::chrono::steady_clock::now();
    if (!force && slow_stats_ && now - slow_stats_->At < kSlowStatsTTL) {
      bucket_updates = slow_stats_->BucketUpdates;
      cached = true;
    } else {
      // This takes bucket_updates_mu_ while slow_stats_mu_ is held. Code that takes both must keep
      // that order, or two threads can block each other.
      auto pending = pendingBucketUpdates();
      bucket_updates = pending ? *pending : 0;
      // A forced refresh stores its result as well, so it starts a new ten minutes for later
      // callers.
      slow_stats_ = SlowStats{now, bucket_updates};
    }
  }
  slow.SetLabel(fmt::format("Slow stats elapsed (cached={})", cached));
  slow.Done();

  // Left out of the cache because the number depends on hideDeprecated, which may differ from one
  // call to the next.
  int available = eng.CountAvailablePackages(hide_deprecated);
  return Json{{"bucketCount", buckets},
              {"bucketUpdatesCount", bucket_updates},
              {"installedCount", installed},
              {"updatesCount", updates->size()},
              {"availablePackagesCount", available},
              {"totalSize", size},
              {"activityLogCount", *activity},
              {"slowStatsCached", cached}};
}

}  // namespace zarn::desktop
