#pragma once
// The application object behind the interface: it builds the engine on a
// background task at start, answers the bound methods through the bridge
// table, and reports the engine's readiness as events. The window and the
// loopback server each own one App.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/apperr/error.hpp"
#include "core/base/json.hpp"
#include "desktop/bridge/bridge.hpp"
#include "desktop/bridge/windowchrome.hpp"

namespace zarn::desktop {

namespace fs = std::filesystem;

inline constexpr std::string_view kAppVersion = "0.1.24";
inline constexpr std::string_view kClientName = "desktop";
inline constexpr std::string_view kDocsURL = "https://github.com/zarn-pm/zarn";
inline constexpr std::string_view kRootUnavailable = "zarn root directory unavailable";

// Events of the start-up.
inline constexpr std::string_view kEventEngineReady = "engine-ready";
inline constexpr std::string_view kEventEngineError = "engine-error";
inline constexpr std::string_view kEventSearchIndexReady = "search-index-ready";

struct AppOptions {
  // The user's home directory, or why it is unknown.
  Result<fs::path> Home = Fail("home directory unknown");
  // Where the bundled shim runner is looked for (the program's own folder).
  fs::path ProgramDir;
  // Opens a folder or an address for the user without waiting; xdg-open
  // when unset.
  std::function<Status(const std::string& target)> Open;
  // The open window's colours, or null while there is no window (always,
  // for the loopback server).
  std::function<bridge::WindowChrome*()> Window;
};

// The folder of the running program (its links resolved where possible).
fs::path ProgramDir(const char* argv0);

class App {
 public:
  App(AppOptions options, bridge::Events& events);
  // Stops the background tasks this App started and waits for them.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Starts building the engine on a background task and returns at once.
  void Startup();
  // Closes the engine's cache index when there is one.
  void Shutdown();
  // Every bound method this App answers.
  void Register(bridge::Table& table);

  // The engine guard every engine-bound method calls first.
  Result<std::shared_ptr<engine::Engine>> RequireEngine() const { return engine_.Require(); }
  // The root, or "zarn root directory unavailable".
  Result<fs::path> Root() const;
  // Opens an http or https address in the user's browser; other schemes
  // are refused, since the address comes from page content.
  Status OpenURL(const std::string& url) const;
  // Drops the cached slow statistics (after any change to bucket state).
  void DropSlowStats();
  // The start-up events emitted so far (readiness, or the start error), for
  // an event listener that joins late.
  std::vector<std::pair<std::string, Json>> StateEvents() const;
  // Waits until the start-up has settled (the search index loaded, or the
  // engine failed) or `limit` has passed.
  void WaitStartup(std::chrono::milliseconds limit);

 private:
  void buildEngine(std::stop_token stop);
  void watchSearchIndex(std::stop_token stop);
  Status seedShimStub(const fs::path& root) const;
  void engineFailed(Error err);
  void settle();
  Status open(const std::string& target) const;

  void registerHost(bridge::Table& t);
  void registerCatalog(bridge::Table& t);
  void registerInstalled(bridge::Table& t);

  Result<Json> getStats(const Json& query);
  Result<Json> listInstalled(bool check_updates);
  Result<int> pendingBucketUpdates();

  AppOptions opts_;
  bridge::Events& events_;
  bridge::EngineSlot engine_;
  bool started_ = false;

  // Cached slow statistics: when they were computed and the number of
  // buckets with pending updates.
  struct SlowStats {
    std::chrono::steady_clock::time_point At;
    int BucketUpdates = 0;
  };
  std::mutex slow_stats_mu_;
  std::optional<SlowStats> slow_stats_;

  // The results of the last bucket update check: when it ran and how many
  // buckets had updates. Filled by the bucket tasks; empty means never.
  struct BucketUpdates {
    std::chrono::steady_clock::time_point At;
    int Pending = 0;
  };
  std::mutex bucket_updates_mu_;
  std::optional<BucketUpdates> bucket_updates_;

  std::mutex settle_mu_;
  std::condition_variable settle_cv_;
  bool settled_ = false;

  std::mutex threads_mu_;
  std::jthread builder_;
  std::jthread watcher_;
};

}  // namespace zarn::desktop
