/*
 * Builds the services one root runs on and lends them to the operations. NewEngine creates the
 * parts in dependency order and returns the engine once the last step has worked. Catalog,
 * Overrides and Tools then bundle raw pointers into the engine, so those bundles must not outlive
 * it. config_mu_ guards the settings and the configuration, the counters are atomics, and a once
 * flag keeps the search-index build to a single start, whether it comes from construction, a
 * catalog hook or an explicit wait.
 */
#include "core/engine/internal/core/engine.hpp"

#include <system_error>

#include "core/apps/apps.hpp"
#include "core/device/device.hpp"
#include "core/platform/platform.hpp"

namespace zarn::runtime {

Engine::~Engine() {
  // The index build reads the registry and the index: end it before they go.
  if (index_build_.joinable()) index_build_.join();
}

EngineConfig Engine::Config() const {
  std::lock_guard lock(config_mu_);
  return config_;
}

config::Settings Engine::Settings() const {
  std::lock_guard lock(config_mu_);
  return settings_;
}

catalog::Components Engine::Catalog() {
  catalog::Components c = catalogParts();
  // The hook captures this engine, so the bundle must not be used after the engine is gone. With a
  // deferred build, it lets a catalog operation start the index.
  c.StartIndexBuild = [this] { StartSearchIndexBuild(); };
  return c;
}

void Engine::StartSearchIndexBuild() {
  // Concurrent callers wait here until the first one has stored the thread. The build gets the
  // parts without the start hook, so it is given no way back into this once flag.
  std::call_once(index_build_once_, [this] { index_build_ = catalog::StartSearchIndexBuild(catalogParts()); });
}

catalog::Components Engine::catalogParts() {
  catalog::Components c;
  c.Root = layout_;
  c.Registry = registry_.get();
  c.Index = &search_;
  c.IndexReady = &search_ready_;
  c.Hidden = hidden_.get();
  return c;
}

gc::CacheMaintenance Engine::Maintenance() { return gc::CacheMaintenance(layout_, *cache_, *store_, downloader_.get()); }

overrides::OverrideEnv Engine::Overrides() { return overrides::OverrideEnv{&layout_, Catalog()}; }

tools::ToolEnv Engine::Tools() {
  return tools::ToolEnv{&layout_, extractor_.get(), bootstrap_.get(), registry_.get()};
}

Status Engine::Close() { return cache_->Close(); }

EngineStats Engine::GetStats() const {
  // The counters are read one after another, not as one snapshot: an operation that ends in
  // between may show in one and not in another.
  EngineStats s;
  s.TotalPackages = total_packages_.load();
  s.SuccessfulOps = successful_ops_.load();
  s.FailedOps = failed_ops_.load();
  s.TotalDuration = total_duration_.load();
  return s;
}

void Engine::RecordSuccessfulInstall() {
  // An install raises both counters, while RecordSuccessfulOp raises just the second: three
  // installs and two other successes give 3 and 5.
  total_packages_.fetch_add(1);
  successful_ops_.fetch_add(1);
}

void Engine::RecordSuccessfulOp() { successful_ops_.fetch_add(1); }

void Engine::RecordFailedOp(std::chrono::nanoseconds duration) {
  failed_ops_.fetch_add(1);
  total_duration_.fetch_add(duration.count());
}

namespace {

// The package folders under apps that have an active or default version.
std::vector<std::string> activePackages(const layout::RootLayout& layout) {
  std::vector<std::string> names;
  std::error_code ec;
  // A missing or unreadable apps folder sets ec and yields an empty list, not an exception; an
  // error midway ends the walk with the names found so far.
  fs::directory_iterator it(layout.Apps(), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // A separate error code keeps one unreadable entry from ending the whole walk.
    std::error_code dec;
    if (!it->is_directory(dec)) continue;
    if (apps::ActiveInstallDir(it->path())) names.push_back(it->path().filename().string());
  }
  return names;
}

}  // namespace

int Engine::InstalledPackageCount() const { return static_cast<int>(activePackages(layout_).size()); }

int64_t Engine::TotalInstalledSize() {
  auto packages = cache_->ListPackages();
  int64_t total = 0;
  for (const auto& name : activePackages(layout_)) {
    auto it = packages.find(name);
    // A package without a cache entry adds nothing: with a and b active and only a recorded, at
    // 100, the total is 100.
    if (it != packages.end()) total += it->second.Size;
  }
  return total;
}

void Engine::ReloadGitHubProxies() {
  auto proxies = config::LoadSettingsOrDefault(layout_.Root()).GitHubProxies;
  {
    std::lock_guard lock(config_mu_);
    settings_.GitHubProxies = proxies;
  }
  // Passed as a copyable value because the next call moves the list away; swapping the two would
  // hand the downloader a moved-from list.
  downloader_->SetGitHubProxies(proxies);
  bootstrap_->SetGitHubProxies(std::move(proxies));
}

void Engine::SetWorkers(int n) {
  int workers = config::NormalizeDownloadWorkers(n);
  {
    std::lock_guard lock(config_mu_);
    config_.Workers = workers;
  }
  downloader_->SetWorkers(workers);
  extractor_->SetWorkers(workers);
}

void Engine::WaitSearchIndexBuilt() {
  StartSearchIndexBuild();
  if (index_build_.joinable()) index_build_.join();
}

Result<std::unique_ptr<Engine>> NewEngine(const EngineConfig& config) {
  layout::RootLayout layout(config.RootDir);
  // The constructor is private and std::make_unique is no friend of the class, hence the plain
  // new.
  std::unique_ptr<Engine> e(new Engine(config, layout));
  // A settings file that does not read leaves the defaults: the engine must
  // still start so the user can mend it.
  e->settings_ = config::LoadSettingsOrDefault(layout.Root());

  if (auto dev = device::Ensure(layout.Root()); !dev) {
    return FailWrap("failed to initialize device identity", dev.error());
  }

  auto st = store::NewStore(layout.Store());
  if (!st) return FailWrap("failed to initialize cache store", st.error());
  if (auto p = st->Prereqs(); !p) return FailWrap("failed to initialize cache store layout", p.error());
  // Held by pointer so its address stays put: the downloader and the extractor below are built on
  // this object.
  e->store_ = std::make_unique<store::Store>(std::move(*st));

  auto idx = cache::NewIndex(layout);
  if (!idx) return FailWrap("failed to initialize cache index", idx.error());
  e->cache_ = std::move(*idx);
  // The database is closed on every later failure: nothing else would.
  auto fail = [&e](std::string_view what, const Error& err) -> Result<std::unique_ptr<Engine>> {
    (void)e->cache_->Close();
    return FailWrap(what, err);
  };
  if (auto s = e->cache_->SyncInstalledFromPackages(); !s) return fail("sync installed_packages", s.error());
  if (auto p = e->cache_->PruneUninstalledPackages(); !p) return fail("prune cache index", p.error());

  downloader::Options dopt = downloader::OptionsFrom(e->settings_);
  dopt.workers = config::NormalizeDownloadWorkers(config.Workers);
  dopt.parallel = config.Parallel;
  dopt.verbose = config.Verbose;
  e->downloader_ = std::make_unique<downloader::Downloader>(*e->store_, std::move(dopt));

  e->bootstrap_ =
      std::make_unique<bootstrap::Bootstrap>(bootstrap::NewBootstrap(layout.Root(), bootstrap::OptionsFrom(e->settings_)));
  e->extractor_ = std::make_unique<extractor::Extractor>(*e->store_);
  e->extractor_->SetWorkers(config.Workers > 0 ? config.Workers : 1);
  e->extractor_->SetExpansionLimit(e->settings_.ZipMaxExpansionRatio);

  auto reg = bucket::NewRegistry(layout);
  if (!reg) return fail("failed to initialize bucket registry", reg.error());
  e->registry_ = std::move(*reg);
  // A machine without git gets the root's private copy, downloaded and
  // verified by the bootstrapper.
  e->registry_->SetGitBootstrapper([boot = e->bootstrap_.get()](const Context& ctx) -> Result<std::string> {
    // The captured raw pointer stays valid while the registry lives: bootstrap_ is declared before
    // registry_ and so destroyed after it.
    auto git = boot->EnsureGit(ctx);
    if (!git) return Fail(git.error());
    return git->string();
  });
  e->registry_->SetKnownBucketURLs(e->settings_.File.KnownBucketURLs);
  if (auto r = e->registry_->ReloadFromDisk(); !r) return fail("failed to reload buckets", r.error());

  auto shims = shim::NewManager(layout);
  if (!shims) return fail("failed to initialize shim manager", shims.error());
  e->shims_ = std::make_unique<shim::Manager>(std::move(*shims));

  // Must be set before the build starts, since catalogParts passes this pointer on to it.
  e->hidden_ = std::make_unique<catalog::HiddenPackages>(e->settings_);
  if (!config.DeferSearchIndex) e->StartSearchIndexBuild();
  return e;
}

Context OperationContext(const Context& ctx, const types::Request* request) {
  if (!request || !request->Context) return ctx;
  const Context& own = *request->Context;
  Context out = ctx;
  // The request's stop tokens are added to those of ctx, so a stop on either side ends the
  // operation.
  for (const auto& token : own.StopTokens()) out = out.WithStop(token);
  if (auto d = own.Deadline()) out = out.WithDeadline(*d);
  return out;
}

}  // namespace zarn::runtime
