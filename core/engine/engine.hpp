#pragma once
// The engine facade: the one object the command line and the desktop program
// hold for a root. Its methods are thin entries into the operations of the
// catalog, cache maintenance, device identity, activity log, tool resolution
// and manifest overrides, with the engine's components filled in.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/device/device.hpp"
#include "core/engine/installed.hpp"
#include "core/engine/internal/doctor/doctor.hpp"
#include "core/engine/internal/launch/launch.hpp"
#include "core/engine/internal/snapshot/snapshot.hpp"
#include "core/engine/internal/core/engine.hpp"

namespace zarn::install {
struct Outcome;
}
namespace zarn::overrides {
struct InstallManifestInfo;
}

namespace zarn::engine {

namespace fs = std::filesystem;

// The facade's own type, so that calls with it pick the facade's NewEngine.
struct EngineConfig : runtime::EngineConfig {};
using runtime::EngineStats;

// A package whose bucket offers a newer version than the installed one.
struct PackageUpdate {
  std::string Name;
  std::string InstalledVersion;
  std::string LatestVersion;
  std::string Bucket;
};

// An installed package whose bucket manifest could not be read: whether it
// is current is not known, and Reason says why.
struct UncheckedPackage {
  std::string Name;
  std::string InstalledVersion;
  std::string Bucket;
  std::string Reason;
};

struct UpdateCheck {
  std::vector<PackageUpdate> Updates;
  std::vector<UncheckedPackage> Unchecked;
};

// The order of two version texts (-1, 0, 1): numbers compare as numbers
// (1.10 after 1.9), other characters byte-wise, a leading "v" and case are
// ignored.
int VersionCompare(std::string_view a, std::string_view b);
// Both set, different, and `latest` orders after `installed`.
bool UpdateAvailable(std::string_view installed, std::string_view latest);

// One package an install would add.
struct InstallPlanItem {
  std::string Ref;
  std::string Label;  // suggestions only
  bool Installed = false;
};

// What installing a reference would do; nothing is changed to find out.
struct InstallPlan {
  std::string Package;                   // the resolved reference
  std::vector<InstallPlanItem> Depends;  // in install order, post-dependencies last
  std::vector<InstallPlanItem> Suggestions;
  std::shared_ptr<overrides::InstallManifestInfo> Manifest;
  // The version an install would switch to from disk, without a download.
  std::string LocalActivateVersion;
};
Json ToJson(const InstallPlanItem& item);
Json ToJson(const InstallPlan& plan);

// Told about each package an Install runs the pipeline for (dependencies
// first, then the package itself, then post-dependencies).
using InstallObserver =
    std::function<void(std::string_view ref, bool dependency, const install::Outcome& outcome, const Status& status)>;

class Engine {
 public:
  explicit Engine(std::unique_ptr<runtime::Engine> e) : e_(std::move(e)) {}

  // The internal engine, for the operations that take it.
  runtime::Engine& Runtime() { return *e_; }
  const layout::RootLayout& Layout() const { return e_->Layout(); }
  runtime::EngineConfig Config() const { return e_->Config(); }

  // ---- lifetime, counters, settings ----
  Status Close() { return e_->Close(); }
  EngineStats Stats() const { return e_->GetStats(); }
  void RecordSuccessfulInstall() { e_->RecordSuccessfulInstall(); }
  void RecordSuccessfulOp() { e_->RecordSuccessfulOp(); }
  void RecordFailedOp(std::chrono::nanoseconds d) { e_->RecordFailedOp(d); }
  int InstalledPackageCount() const { return e_->InstalledPackageCount(); }
  int64_t TotalInstalledSize() { return e_->TotalInstalledSize(); }
  void ReloadGitHubProxies() { e_->ReloadGitHubProxies(); }
  void SetWorkers(int n) { e_->SetWorkers(n); }
  Context OperationContext(const Context& ctx, const types::Request* request) const {
    return runtime::OperationContext(ctx, request);
  }

  // ---- install ----
  // Installs one reference as it stands (dependencies are the caller's) and
  // records it in the activity log. `outcome`, when given, says what was done.
  Status InstallPackage(const Context& ctx, std::string_view ref, const types::InstallRequest& req,
                        std::shared_ptr<progress::ProgressReporter> reporter, install::Outcome* outcome = nullptr);

  // Installs a reference with its missing dependencies (pre-dependencies
  // first, post-dependencies after; request option "skip_depends" = "true"
  // skips both), records the activity and returns the result. A failure
  // gives a result with Status "failed" and its Error set.
  types::Result Install(const Context& ctx, const types::InstallRequest& req,
                        std::shared_ptr<progress::ProgressReporter> reporter, const InstallObserver& observer = {});
  // Uninstalls the version the request names (else the active one).
  types::Result Uninstall(const Context& ctx, const types::UninstallRequest& req,
                          std::shared_ptr<progress::ProgressReporter> reporter);
  // What Install would do for `ref`, changing nothing.
  Result<InstallPlan> PlanInstall(const Context& ctx, std::string_view ref);
  // Re-points a package at NAME[@VERSION]: `current`, shims, shortcuts.
  Status ResetPackage(std::string_view ref, std::shared_ptr<progress::ProgressReporter> reporter);

  // ---- catalog ----
  Result<std::string> ResolveInstallRef(const Context& ctx, std::string_view ref);
  Result<std::vector<types::Package>> Search(const Context& ctx, const types::SearchRequest& req);
  bool SearchIndexReady() const { return e_->SearchIdxReady(); }
  // Blocks until the search index is ready or the context ends.
  Status WaitSearchIndexReady(const Context& ctx);
  std::map<std::string, int> PackageCountsByBucket();
  int CountAvailablePackages(bool hide_deprecated);
  std::vector<catalog::CatalogBucketSummary> CatalogBuckets(const catalog::CatalogBucketsQuery& q);
  catalog::CatalogPackagePage ListCatalogPackages(const catalog::CatalogPackageQuery& q);
  std::vector<types::Package> ResolveCatalogPackages(const std::vector<catalog::CatalogResolveRequest>& requests);
  Status HideCatalogPackage(std::string_view ref);
  void LoadSearchIndexBucket(std::string_view name);
  void RemoveSearchIndexBucket(std::string_view name);
  void ReloadBuckets(bool reload);
  bool CatalogNeedsInnounp();

  // ---- installed packages ----
  // One record per package folder under apps with a usable version, sorted
  // by name: version, time and size as the cache index records them, bucket,
  // description and homepage from the version's install.json. Only an
  // unreadable apps folder fails ("read apps dir: ...").
  Result<std::vector<types::Package>> ListInstalled();
  // The listing with each copy probed for its real version (detectedVersion,
  // externallyUpdated); reports the listing-started event first.
  Result<std::vector<types::Package>> List(const Context& ctx, const types::ListRequest& request,
                                           std::shared_ptr<progress::ProgressReporter> reporter);
  Result<std::vector<types::Package>> ListInstalledPackages(const Context& ctx, const ListOptions& options,
                                                            std::shared_ptr<progress::ProgressReporter> reporter);
  // What the shims alone say is installed.
  Result<std::vector<types::Package>> ListLegacy(const Context& ctx, const ListOptions& options,
                                                 std::shared_ptr<progress::ProgressReporter> reporter);
  // The populated versions of the named packages (all when empty).
  Result<std::vector<InstalledPackageVersions>> ListInstalledAllVersions(const std::vector<std::string>& names);
  // Fails with PackageNotInstalled when no version can be made current.
  Result<InstalledPackageDetail> GetInstalledPackageDetail(std::string_view name);
  Result<std::string> PackageHomepage(const Context& ctx, std::string_view ref);
  Result<PackageStats> GetPackageStats();
  // The listed packages whose bucket manifest is newer, sorted by name;
  // version-locked packages are left out. At most eight checks at once.
  Result<std::vector<PackageUpdate>> CheckPackageUpdates();
  // The same check with the packages it could not check, sorted by name.
  Result<UpdateCheck> CheckInstalledUpdates();
  int CountPackageUpdates();
  // Versions newest first, the active one marked.
  Result<PackageVersionsInfo> GetPackageVersions(std::string_view name);
  // The cache index records the package with its version lock set.
  bool IsPackageVersionLocked(std::string_view name);
  // Stores the lock and records version_lock / version_unlock.
  Status SetPackageVersionLock(std::string_view name, bool locked);
  // Makes `version` (kept side by side) the active one through the reset
  // operation and records version_switch (from, to, and the error when it
  // failed). "version is required" when empty.
  Status SwitchPackageVersion(std::string_view name, std::string_view version,
                              std::shared_ptr<progress::ProgressReporter> reporter = nullptr);
  // Package folders whose active version cannot run, sorted by name.
  Result<std::vector<BrokenInstall>> ListBrokenInstalls();

  // ---- manifest overrides and inspection ----
  // The bucket manifest of `ref` and the effective one, overrides applied.
  Result<overrides::PackageManifest> EffectiveManifest(const Context& ctx, std::string_view ref);
  Result<overrides::InstallManifestInfo> InspectPackageManifest(const Context& ctx, std::string_view ref);
  Result<overrides::InstallManifestInfo> InspectInstalledManifest(std::string_view name, std::string_view version);
  Status SetManifestDownloadOverrideForRef(const Context& ctx, std::string_view ref,
                                           const std::vector<std::string>& urls,
                                           const std::vector<std::string>& hashes);
  Status SetManifestDownloadOverride(std::string_view ref, const std::vector<std::string>& urls,
                                     const std::vector<std::string>& hashes);
  Status ClearManifestDownloadOverride(std::string_view ref);
  Result<std::vector<std::string>> PruneStaleManifestDownloadOverrides();
  Status SetManifestJSONOverrideForRef(const Context& ctx, std::string_view ref, std::string_view json);
  Status SetManifestJSONOverride(std::string_view ref, const fs::path& manifest_path, std::string_view json);
  Status ClearManifestJSONOverride(std::string_view ref);

  // ---- helper tools ----
  Result<fs::path> ResolveGitPath();
  Result<fs::path> ResolveSevenZipPath();
  Result<fs::path> ResolveDarkPath();
  Result<fs::path> ResolveInnounpPath();
  Result<fs::path> ResolveBootstrappedGitPath();
  Result<fs::path> ResolveBootstrappedSevenZipPath();
  Result<fs::path> ResolveBootstrappedDarkPath();
  Result<fs::path> ResolveBootstrappedInnounpPath();
  Result<fs::path> EnsureGitBootstrap(const Context& ctx);
  Result<fs::path> EnsureSevenZipBootstrap(const Context& ctx);
  Result<fs::path> EnsureDarkBootstrap(const Context& ctx);
  Result<fs::path> EnsureInnounpBootstrap(const Context& ctx);
  // Any catalog manifest whose scripts may need WiX dark.
  bool CatalogNeedsDark();

  // ---- cache maintenance ----
  std::vector<gc::CachePackageInfo> ListCachePackages();
  gc::CacheSummary CacheSummary();
  Result<gc::CacheSpaceResult> PurgeCachePackage(const Context& ctx, std::string_view name);
  Result<gc::CacheSpaceResult> RunCacheGC(const Context& ctx, bool dry_run);
  gc::ClearIndexResult ClearCacheIndex(const std::vector<std::string>& names);
  Result<gc::CacheSummary> ClearAllCacheIndex();
  Result<int64_t> RebuildCacheIndex(const Context& ctx);

  // ---- device identity ----
  Result<device::Info> DeviceInfo();
  Result<device::Info> SetDeviceDisplayName(std::string_view name);
  Result<device::Info> TouchDeviceClient(std::string_view client, std::string_view app_version);

  // ---- activity log ----
  Result<std::vector<cache::LogRecord>> GetActivityLog(std::string_view package_name, int64_t limit);
  Result<std::vector<cache::LogRecord>> QueryInstallHistory(std::string_view package_name, int64_t limit);
  Result<std::vector<cache::LogRecord>> QueryActivityLog(std::string_view since, int64_t limit, int64_t offset);
  Result<int64_t> CountActivityLog(std::string_view since);
  Status ClearActivityLog();
  Result<int64_t> ClearActivityLogSince(std::string_view since);
  Status DeleteActivityLogByID(int64_t id);
  Status RecordCheckUpdatesActivity(int64_t updates, std::string_view summary);
  // `names`: the buckets with updates among the `checked` ones.
  Status RecordBucketCheckActivity(const std::vector<std::string>& checked, const std::vector<std::string>& names,
                                   std::string_view error);
  Status RecordBucketAddActivity(std::string_view name, std::string_view error);
  Status RecordBucketRemoveActivity(std::string_view name, std::string_view error);
  // `selection`: empty or "*" for all buckets, one name, or a comma-separated list.
  Status RecordBucketUpdateActivity(std::string_view selection, std::string_view error);

  // ---- environment doctor ----
  // The seven checks of this root with its settings; see doctor::RunDoctorProgress.
  doctor::DoctorReport RunDoctor(const Context& ctx);
  doctor::DoctorReport RunDoctorProgress(const Context& ctx, const doctor::OnStart& on_start,
                                         const doctor::OnCheck& on_check);
  Status RecordDoctorActivity(const doctor::DoctorReport& report);

  // ---- launch targets ----
  // Over launch-index.json, guarded by the engine's LaunchIndexMu.
  Result<std::vector<launch::LaunchCandidate>> ListLaunchCandidates(std::string_view name);
  Result<std::vector<launch::LaunchTarget>> ListLaunchTargets(std::string_view name);
  Status OpenLaunchTarget(std::string_view name, const fs::path& path);
  Status SetLaunchPreference(std::string_view name, std::string_view rel_path, std::string_view kind);
  Status SetLaunchPreferences(std::string_view name, const std::map<std::string, std::string>& kinds);
  Status AddLaunchEntry(std::string_view name, std::string_view rel_path, std::string_view kind);
  Status RemoveLaunchEntry(std::string_view name, std::string_view rel_path);
  Result<fs::path> PackageIconPath(std::string_view name);
  Result<fs::path> PackageInstallDir(std::string_view name);

  // ---- environment snapshots ----
  // This root as a snapshot describes it: every installed version (bucket
  // from its install.json, current and lock marked), the buckets without
  // credentials in their URLs, and config.json's three settings.
  Result<snapshot::CoreState> CaptureCoreState();
  // The live state with the device identity and the exporter's metadata.
  Result<snapshot::Snapshot> ExportCoreSnapshot(const snapshot::Meta& meta);
  // Validates the snapshot and returns the plan from the live state to it.
  Result<snapshot::Plan> DiffCoreSnapshot(const snapshot::Snapshot& s, const snapshot::ApplyOptions& options);
  // Adds the missing buckets, changes the settings, installs the missing
  // packages, activates the recorded current versions and sets their locks.
  // Bucket and settings failures stop at once; package failures are
  // collected and joined. The plan comes back with the error either way.
  std::pair<snapshot::Plan, Status> ApplyCoreSnapshot(const Context& ctx, const snapshot::Snapshot& s,
                                                      const snapshot::ApplyOptions& options,
                                                      std::shared_ptr<progress::ProgressReporter> reporter);

 private:
  types::Result install(const Context& ctx, const types::InstallRequest& req,
                        std::shared_ptr<progress::ProgressReporter> reporter, const InstallObserver& observer,
                        bool dependency);

  std::unique_ptr<runtime::Engine> e_;
};

// Builds the engine of `config.RootDir` (see runtime::NewEngine for the
// steps and their errors).
Result<std::unique_ptr<Engine>> NewEngine(const EngineConfig& config);

// The configuration a program uses for a root: workers and verbosity from
// its settings, parallel downloads on.
EngineConfig ConfigForRoot(const fs::path& root);

}  // namespace zarn::engine
