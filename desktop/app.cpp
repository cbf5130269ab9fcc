/*
 * Builds the engine on a background thread and answers the interface's calls through a bridge
 * table. Startup launches buildEngine, which seeds the shim stub, creates the engine, puts it in
 * engine_ and starts watchSearchIndex on a second thread; a failure goes through engineFailed
 * instead. Progress reaches the interface as events, and StateEvents rebuilds them for a listener
 * that joins late. engine_ is filled before the matching event goes out, so a listener that calls
 * back finds the state it was told of. threads_mu_ guards the handover of the watcher thread,
 * settle_mu_ the flag WaitStartup sleeps on.
 */
#include "desktop/app.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "core/base/log.hpp"
#include "core/base/strings.hpp"
#include "core/config/config.hpp"
#include "core/device/device.hpp"
#include "core/engine/engine.hpp"
#include "core/layout/layout.hpp"
#include "core/platform/platform.hpp"
#include "desktop/bridge/chrome.hpp"
#include "desktop/trace.hpp"

namespace zarn::desktop {

namespace {

Status xdgOpen(const std::string& target) {
  platform::ProcessSpec spec;
  spec.argv = {"xdg-open", target};
  spec.capture_output = false;
  return platform::StartDetached(spec);
}

}  // namespace

// An opener passed in by the caller is kept, which lets the tests record targets instead of
// launching a program. Without the default, open() would call an empty std::function and throw.
App::App(AppOptions options, bridge::Events& events) : opts_(std::move(options)), events_(events) {
  if (!opts_.Open) opts_.Open = xdgOpen;
}

App::~App() {
  // The builder is joined first because its last step assigns watcher_; after the join nothing can
  // start another watcher. buildEngine looks at the stop token only once the engine is built, so
  // this join can last as long as the build.
  builder_.request_stop();
  if (builder_.joinable()) builder_.join();
  // Declared outside the locked block so that the join in its destructor runs after threads_mu_ is
  // released.
  std::jthread watcher;
  {
    std::lock_guard lock(threads_mu_);
    watcher = std::move(watcher_);
  }
  // jthread's destructor asks the watcher to stop and joins it.
}

Result<fs::path> App::Root() const {
  // The reason held in Home is replaced by one fixed text here; buildEngine is the place that
  // reports the reason itself.
  if (!opts_.Home) return Fail(std::string(kRootUnavailable));
  return layout::RootLayout::ForHome(*opts_.Home).Root();
}

Status App::open(const std::string& target) const { return opts_.Open(target); }

Status App::OpenURL(const std::string& url) const {
  // The lower-cased copy serves the scheme test alone. The opener gets the address as written,
  // since the path part may be case-sensitive.
  std::string lower = ToLower(url);
  if (!lower.starts_with("https://") && !lower.starts_with("http://")) {
    return Fail(fmt::format("refusing to open \"{}\": only http and https addresses open", url),
                ErrorKind::InvalidArgument);
  }
  return open(url);
}

fs::path ProgramDir(const char* argv0) {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) self = fs::absolute(argv0, ec);
  return self.parent_path();
}

void App::Startup() {
  std::lock_guard lock(threads_mu_);
  if (started_) return;
  started_ = true;
  builder_ = std::jthread([this](std::stop_token stop) { buildEngine(stop); });
}

void App::Shutdown() {
  if (auto e = engine_.Get()) {
    if (auto st = e->Close(); !st) log::Warn(fmt::format("close cache index: {}", st.error().Message()));
  }
}

std::vector<std::pair<std::string, Json>> App::StateEvents() const {
  std::vector<std::pair<std::string, Json>> out;
  // Works from the engine's present state, not from a record of sent events. While the engine is
  // still being built, Require fails with kEngineNotInitialized; that gives an empty list, because
  // nothing has failed yet.
  auto e = engine_.Require();
  if (e) {
    out.emplace_back(kEventEngineReady, nullptr);
    if ((*e)->SearchIndexReady()) out.emplace_back(kEventSearchIndexReady, nullptr);
  } else if (e.error().Message() != bridge::kEngineNotInitialized) {
    out.emplace_back(kEventEngineError, e.error().Message());
  }
  return out;
}

void App::WaitStartup(std::chrono::milliseconds limit) {
  std::unique_lock lock(settle_mu_);
  settle_cv_.wait_for(lock, limit, [this] { return settled_; });
}

void App::settle() {
  {
    // Setting the flag under the mutex keeps a waiter that has just tested it from missing the
    // notification and sleeping on until its limit.
    std::lock_guard lock(settle_mu_);
    settled_ = true;
  }
  settle_cv_.notify_all();
}

void App::engineFailed(Error err) {
  // The text is copied before err is moved away. The slot is filled before waiters wake and the
  // event goes out, so whoever reacts gets this error from the engine guard, not "not
  // initialized".
  std::string text = err.Message();
  engine_.SetFailed(std::move(err));
  log::Err(fmt::format("Engine unavailable: {}", text));
  settle();
  events_.Emit(kEventEngineError, text);
}

Status App::seedShimStub(const fs::path& root) const {
  if (root.empty()) return Fail("empty zarn root");
  fs::path target = layout::RootLayout(root).ShimStub();
  std::error_code ec;
  // A stub already in the root is never replaced here: installs made with
  // it keep working, and upgrades of the stub are an install's business.
  if (fs::exists(target, ec)) return {};
  fs::path bundled = opts_.ProgramDir / layout::RootLayout::ShimStubFileName();
  // An empty ProgramDir is ruled out by itself: joined with the file name it gives a relative
  // path, which would look for the stub in the current directory.
  if (opts_.ProgramDir.empty() || !fs::is_regular_file(bundled, ec)) {
    return Fail(fmt::format("bundled {} not found beside {}", layout::RootLayout::ShimStubFileName(),
                            opts_.ProgramDir.string()));
  }
  fs::create_directories(root, ec);
  if (ec) return Fail(Error::FromErrno("create zarn root", ec.value()));
  auto data = platform::ReadFile(bundled);
  if (!data) return FailWrap("read bundled shim", data.error());
  // The atomic write matters because the exists() test above accepts whatever is there: a
  // half-written stub would be kept by later starts.
  if (auto st = platform::AtomicWriteFile(target, *data, fs::perms(0755)); !st) {
    return FailWrap(fmt::format("write {}", target.string()), st.error());
  }
  return {};
}

void App::buildEngine(std::stop_token stop) {
  if (!opts_.Home) return engineFailed(Error::Wrap("get home directory", opts_.Home.error()));
  fs::path root = layout::RootLayout::ForHome(*opts_.Home).Root();
  log::Info(fmt::format("Zarn root directory: {}", root.string()));

  if (auto st = seedShimStub(root); !st) {
    log::Warn(fmt::format("shim seed: {} (install shims may be degraded until {} is bundled)", st.error().Message(),
                          layout::RootLayout::ShimStubFileName()));
  } else {
    log::Info(fmt::format("Zarn shim runner ready at {}", layout::RootLayout(root).ShimStub().string()));
  }

  engine::EngineConfig cfg = engine::ConfigForRoot(root);
  log::SetVerbose(cfg.Verbose);
  cfg.Workers = bridge::ConfiguredWorkers(root);
  cfg.Parallel = true;
  // The window browses at once: the index is built from the start, not on
  // the first catalog call as a one-shot command line does.
  cfg.DeferSearchIndex = false;
  auto built = engine::NewEngine(cfg);
  if (!built) return engineFailed(Error::Wrap("initialize engine", built.error()));
  std::shared_ptr<engine::Engine> eng = std::move(*built);
  // Calls through the table can reach the engine from here on. The device touch comes before the
  // ready event, so a listener that asks for the device finds this client already recorded, unless
  // the touch failed.
  engine_.Set(eng);

  if (auto t = eng->TouchDeviceClient(kClientName, kAppVersion); !t) {
    log::Warn(fmt::format("device touch: {}", t.error().Message()));
  }
  log::Info("Zarn engine initialized successfully");
  trace::Mark("engine ready");
  events_.Emit(kEventEngineReady);
  // Avoids starting a watcher that would be stopped at once. A stop that arrives just after this
  // test is still handled, since the destructor joins this thread before it takes the watcher.
  if (stop.stop_requested()) return;

  std::lock_guard lock(threads_mu_);
  watcher_ = std::jthread([this](std::stop_token s) { watchSearchIndex(s); });
}

void App::watchSearchIndex(std::stop_token stop) {
  // The engine's own wait looks at the flag more often than a watcher of
  // its own would: the interface's first data waits on this event.
  auto eng = engine_.Get();
  // eng is set here because buildEngine fills the slot before it starts this thread. When the wait
  // gives up, as on a stop request, nothing is settled and no event is sent.
  if (!eng->WaitSearchIndexReady(Context().WithStop(stop))) return;
  log::Info("Search index ready");
  trace::Mark("search index ready");
  settle();
  events_.Emit(kEventSearchIndexReady);
}

void App::Register(bridge::Table& t) {
  registerHost(t);
  registerCatalog(t);
  registerInstalled(t);
}

// ---- The host's own methods ---------------------------------------------------

namespace {

Json deviceDTO(const fs::path& root, const device::Info& info) {
  Json j = device::ToJson(info);
  Json out = Json::object();
  out["schemaVersion"] = j["schemaVersion"];
  out["deviceId"] = j["deviceId"];
  out["createdAt"] = j["createdAt"];
  out["displayName"] = info.DisplayName;
  out["displayLabel"] = device::DisplayLabel(info);
  out["platform"] = j["platform"];
  if (j.contains("clients")) out["clients"] = j["clients"];
  out["path"] = layout::RootLayout(root).Device().string();
  return out;
}

}  // namespace

void App::registerHost(bridge::Table& t) {
  t.Bind<>("IsEngineReady", [this]() -> Result<Json> { return engine_.Get() != nullptr; });
  t.Bind<>("IsSearchIndexReady", [this]() -> Result<Json> {
    auto e = engine_.Get();
    return e && e->SearchIndexReady();
  });
  t.Bind<>("GetAboutInfo", [this]() -> Result<Json> {
    auto root = Root();
    return Json{{"version", kAppVersion}, {"dataDir", root ? root->string() : ""}};
  });
  t.Bind<>("OpenZarnDataDir", [this]() -> Result<Json> {
    auto root = Root();
    // An unknown root is no error for this method: the call succeeds and opens nothing.
    if (!root) return nullptr;
    std::error_code ec;
    fs::create_directories(*root, ec);
    if (ec) return Fail(Error::FromErrno("create zarn root", ec.value()));
    if (auto st = open(root->string()); !st) return Fail(st.error());
    return nullptr;
  });
  t.Bind<>("OpenDocs", [this]() -> Result<Json> {
    if (auto st = open(std::string(kDocsURL)); !st) return Fail(st.error());
    return nullptr;
  });
  t.Bind<std::string>("OpenURL", [this](std::string url) -> Result<Json> {
    if (auto st = OpenURL(url); !st) return Fail(st.error());
    return nullptr;
  });
  t.Bind<>("GetDeviceInfo", [this]() -> Result<Json> {
    auto root = Root();
    if (!root) return Fail(root.error());
    auto info = device::Ensure(*root);
    if (!info) return Fail(info.error());
    return deviceDTO(*root, *info);
  });
  t.Bind<std::string>("SetDeviceDisplayName", [this](std::string name) -> Result<Json> {
    auto root = Root();
    if (!root) return Fail(root.error());
    if (auto st = device::SetDisplayName(*root, name); !st) return Fail(st.error());
    // The record is read back after both writes, so the answer shows the new name and the touched
    // client. If this step fails, the name stays stored although the call reports an error.
    if (auto st = device::TouchClient(*root, kClientName, kAppVersion); !st) return Fail(st.error());
    auto info = device::Get(*root);
    if (!info) return Fail(info.error());
    return deviceDTO(*root, *info);
  });
  t.Bind<>("GetGitHubProxy", [this]() -> Result<Json> {
    auto root = Root();
    if (!root) return Fail(root.error());
    auto value = config::ReadConfigGitHubProxy(*root);
    if (!value) return Fail(value.error());
    Json j{{"value", *value}};
    SetIfNotEmpty(j, "envOverride", config::EnvGitHubProxy());
    j["configPath"] = config::ConfigPath(*root).string();
    return j;
  });
  t.Bind<std::string>("SetGitHubProxy", [this](std::string value) -> Result<Json> {
    auto root = Root();
    if (!root) return Fail(root.error());
    if (auto st = config::WriteConfigGitHubProxy(*root, Trim(value)); !st) return Fail(st.error());
    if (auto e = engine_.Get()) e->ReloadGitHubProxies();
    return nullptr;
  });
  t.Bind<>("GetDownloadWorkers", [this]() -> Result<Json> {
    auto root = Root();
    if (!root) return Fail(root.error());
    return Json{{"workers", bridge::ConfiguredWorkers(*root)},
                {"configPath", config::ConfigPath(*root).string()},
                {"minWorkers", bridge::kMinWorkers},
                {"maxWorkers", bridge::kMaxWorkers},
                {"step", bridge::kWorkersStep}};
  });
  t.Bind<int64_t>("SetDownloadWorkers", [this](int64_t count) -> Result<Json> {
    auto root = Root();
    if (!root) return Fail(root.error());
    // The count is narrowed to a small range before the cast, since a large 64-bit number could
    // otherwise wrap into a plausible one: 4294967300 would become 4 as a 32-bit int, but arrives
    // at ClampWorkers as 1000.
    int n = bridge::ClampWorkers(static_cast<int>(std::clamp<int64_t>(count, -1, 1000)));
    if (auto st = config::WriteConfigDownloadWorkers(*root, n); !st) return Fail(st.error());
    if (auto e = engine_.Get()) e->SetWorkers(n);
    return nullptr;
  });
  bridge::BindWindowChrome(t, [this]() -> bridge::WindowChrome* { return opts_.Window ? opts_.Window() : nullptr; });
}

}  // namespace zarn::desktop
