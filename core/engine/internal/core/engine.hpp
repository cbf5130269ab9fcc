#pragma once
// The engine of one root: the store, cache index, downloader, extractor,
// helper-tool bootstrapper, bucket registry, shim manager and search index,
// built once and shared by every operation. Operations (install pipeline,
// catalog, overrides, tool resolution) take it as their first argument; the
// facade in core/engine/engine.hpp is what programs hold.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "core/apperr/error.hpp"
#include "core/base/context.hpp"
#include "core/bootstrap/bootstrap.hpp"
#include "core/bucket/bucket.hpp"
#include "core/cache/index.hpp"
#include "core/config/config.hpp"
#include "core/downloader/downloader.hpp"
#include "core/engine/internal/catalog/catalog.hpp"
#include "core/engine/internal/overrides/overrides.hpp"
#include "core/engine/internal/tools/tools.hpp"
#include "core/engine/internal/runtime/searchindex.hpp"
#include "core/engine/types/types.hpp"
#include "core/extractor/extractor.hpp"
#include "core/gc/maintenance.hpp"
#include "core/layout/layout.hpp"
#include "core/shim/shim.hpp"
#include "core/store/store.hpp"

namespace zarn::runtime {

namespace fs = std::filesystem;

struct EngineConfig {
  fs::path RootDir;   // absolute path of the root
  bool Verbose = false;  // diagnostic lines of downloads
  int Workers = config::kDefaultDownloadWorkers;  // download/extract workers asked for
  bool Parallel = true;  // allow ranged downloads over several connections
  std::chrono::nanoseconds Timeout{0};  // reserved; nothing reads it
  // One-shot programs (the command line) start the search-index build only
  // when an operation first needs the catalog, not at construction.
  bool DeferSearchIndex = false;
};

struct EngineStats {
  int64_t TotalPackages = 0;
  int64_t SuccessfulOps = 0;
  int64_t FailedOps = 0;
  int64_t TotalBytes = 0;
  int64_t TotalDuration = 0;  // nanoseconds, summed over failed operations
  int64_t AverageDuration = 0;
};

class Engine {
 public:
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The configuration it was built with; SetWorkers writes back into it.
  EngineConfig Config() const;
  const layout::RootLayout& Layout() const { return layout_; }
  // The settings as read when the engine was built (ReloadGitHubProxies
  // refreshes the proxies).
  config::Settings Settings() const;

  store::Store& Store() { return *store_; }
  cache::Index& Cache() { return *cache_; }
  downloader::Downloader& Downloader() { return *downloader_; }
  extractor::Extractor& Extractor() { return *extractor_; }
  bootstrap::Bootstrap& Bootstrap() { return *bootstrap_; }
  bucket::Registry& BucketRegistry() { return *registry_; }
  shim::Manager& ShimMgr() { return *shims_; }
  runtime::Index& SearchIdx() { return search_; }
  bool SearchIdxReady() const { return search_ready_.load(); }
  std::mutex& LaunchIndexMu() { return launch_index_mu_; }
  // What the catalog operations work on; a deferred index build starts when
  // one of them first waits for the index.
  catalog::Components Catalog();
  gc::CacheMaintenance Maintenance();
  overrides::OverrideEnv Overrides();
  tools::ToolEnv Tools();

  // Closes the cache index database; called once, at shutdown.
  Status Close();

  EngineStats GetStats() const;
  void RecordSuccessfulInstall();
  void RecordSuccessfulOp();
  void RecordFailedOp(std::chrono::nanoseconds duration);

  // Packages under apps with an active or default version folder.
  int InstalledPackageCount() const;
  // The recorded sizes of those packages.
  int64_t TotalInstalledSize();
  // Re-reads the mirror prefixes from config.json for the downloader and the
  // bootstrapper.
  void ReloadGitHubProxies();
  // Normalised to 2, 4, 6 or 8, for downloads and extraction alike.
  void SetWorkers(int n);

  // Starts the search-index build unless it has started already.
  void StartSearchIndexBuild();
  // Blocks until the first search-index build has ended (tests, shutdown);
  // a deferred build that never started is started first.
  void WaitSearchIndexBuilt();

 private:
  friend Result<std::unique_ptr<Engine>> NewEngine(const EngineConfig& config);
  Engine(EngineConfig config, layout::RootLayout layout) : config_(std::move(config)), layout_(std::move(layout)) {}
  catalog::Components catalogParts();

  mutable std::mutex config_mu_;
  EngineConfig config_;
  config::Settings settings_;
  layout::RootLayout layout_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<cache::Index> cache_;
  std::unique_ptr<downloader::Downloader> downloader_;
  std::unique_ptr<extractor::Extractor> extractor_;
  std::unique_ptr<bootstrap::Bootstrap> bootstrap_;
  std::unique_ptr<bucket::Registry> registry_;
  std::unique_ptr<shim::Manager> shims_;
  runtime::Index search_;
  std::atomic<bool> search_ready_{false};
  std::unique_ptr<catalog::HiddenPackages> hidden_;
  std::atomic<int64_t> total_packages_{0};
  std::atomic<int64_t> successful_ops_{0};
  std::atomic<int64_t> failed_ops_{0};
  std::atomic<int64_t> total_duration_{0};
  std::mutex launch_index_mu_;
  std::once_flag index_build_once_;
  std::jthread index_build_;  // last member: joined first on destruction
};

// Builds the engine in a fixed order; a failed step returns its error
// wrapped with that step's text, and no engine. The search index is built on
// a task of its own: it is not ready when this returns.
Result<std::unique_ptr<Engine>> NewEngine(const EngineConfig& config);

// The context an operation runs under: `ctx`, also ended by the request's own
// context when it carries one. No thread watches either: the result carries
// both stop tokens and the earlier deadline.
Context OperationContext(const Context& ctx, const types::Request* request);

}  // namespace zarn::runtime
