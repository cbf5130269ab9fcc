// The program's side of the window: one window per root, the window module
// loaded beside the program, and the App it talks to.

#include <dlfcn.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <system_error>

#include "core/base/log.hpp"
#include "core/layout/layout.hpp"
#include "core/platform/platform.hpp"
#include "desktop/app.hpp"
#include "desktop/boot.hpp"
#include "desktop/trace.hpp"
#include "desktop/window.hpp"

namespace zarn::desktop {

namespace {

void tracePageMarks(const Json& marks) {
  std::vector<std::pair<double, std::string>> at;
  for (const auto& [name, value] : marks.items()) {
    if (!value.is_number()) continue;
    auto wall = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::duration<double, std::milli>(value.get<double>())));
    at.emplace_back(trace::SinceStart(wall), name);
  }
  std::sort(at.begin(), at.end());
  for (const auto& [ms, name] : at) trace::Mark(fmt::format("page {} at +{:.1f} ms", name, ms));
}

// With ZARN_DESKTOP_TRACE=empty-page the window shows a page with no
// interface that reports its second frame like the interface reports its
// first data: the floor the web view's own start sets.
bool emptyPage() {
  const char* v = std::getenv("ZARN_DESKTOP_TRACE");
  return v && std::string_view(v) == "empty-page";
}
constexpr Asset kEmptyPage{
    "/index.html", "text/html; charset=utf-8",
    "<!doctype html><html><body style=\"background:#1a1a2e;color:#f8fafc\">Zarnkit Desktop"
    "<script>requestAnimationFrame(() => requestAnimationFrame(() => "
    "webkit.messageHandlers.zarn.postMessage(JSON.stringify({id: 1, method: \"WindowFirstData\", "
    "args: [{navigation: performance.timeOrigin, data: performance.timeOrigin + performance.now()}]}))))"
    "</script></body></html>"};

class Host : public WindowHost {
 public:
  Host(AppOptions o, std::chrono::steady_clock::time_point started)
      : started_(started), app_(withWindow(std::move(o)), events_) {
    app_.Register(table_);
    // The page has painted its first data: the figure start-up work is
    // judged by, from the program's start.
    // The page may pass its own marks (name to wall-clock milliseconds),
    // traced in the program's time.
    table_.Add("WindowFirstData", [this](const Json& args) -> Result<Json> {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
      log::Info(fmt::format("window: first data shown after {} ms", ms.count()));
      if (trace::Enabled() && !args.empty() && args[0].is_object()) tracePageMarks(args[0]);
      return nullptr;
    });
  }

  Result<Json> Call(const std::string& method, const Json& args) override { return table_.Call(method, args); }
  void AddMethod(const std::string& name, Method method) override { table_.Add(name, std::move(method)); }
  int Subscribe(Listener listener) override { return events_.Subscribe(std::move(listener)); }
  void Unsubscribe(int id) override { events_.Unsubscribe(id); }
  std::vector<std::pair<std::string, Json>> StateEvents() override { return app_.StateEvents(); }
  void Startup() override { app_.Startup(); }
  void Shutdown() override { app_.Shutdown(); }
  void Log(std::string_view line, bool warning) override { warning ? log::Warn(line) : log::Info(line); }
  void Trace(std::string_view what) override { trace::Mark(what); }
  const Asset* File(std::string_view path) override {
    if (emptyPage() && (path == "/" || path == "/index.html")) return &kEmptyPage;
    return FindAsset(path);
  }
  std::string BootedPage(std::string_view path) override {
    const Asset* file = File(path);
    if (!file) return {};
    return PageWithBoot(file->Data, BootRecord(app_, table_));
  }
  void SetChrome(bridge::WindowChrome* chrome) override { chrome_ = chrome; }

 private:
  AppOptions withWindow(AppOptions o) {
    o.Window = [this] { return chrome_.load(); };
    return o;
  }

  std::chrono::steady_clock::time_point started_;
  std::atomic<bridge::WindowChrome*> chrome_ = nullptr;
  bridge::Events events_;
  bridge::Table table_;
  App app_;
};

// The module stays loaded for the rest of the process.
Result<void*> loadModule(const fs::path& dir) {
  fs::path path = dir / kWindowModule;
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return Fail(fmt::format("load {}: {}", path.string(), dlerror()));
  return handle;
}

template <class Fn>
Result<Fn*> symbol(void* module, const char* name) {
  void* sym = dlsym(module, name);
  if (!sym) return Fail(fmt::format("window module lacks {}", name));
  return reinterpret_cast<Fn*>(sym);
}

int unavailable(const Error& err) {
  std::fprintf(stderr, "Error: the window is unavailable: %s\n", err.Message().c_str());
  return 1;
}

}  // namespace

int RunWindow(const char* argv0, std::chrono::steady_clock::time_point started) {
  fs::path program_dir = ProgramDir(argv0);
  auto home = platform::HomeDir();
  std::optional<platform::FileLock> lock;
  fs::path socket;
  if (home) {
    fs::path run = layout::RootLayout::ForHome(*home).Root() / "run";
    std::error_code ec;
    fs::create_directories(run, ec);
    fs::permissions(run, fs::perms::owner_all, ec);
    socket = run / "desktop.sock";
    auto held = platform::FileLock::TryAcquire(run / "desktop.lock", platform::FileLock::Mode::Exclusive);
    if (held && !*held) {
      // Another window holds this root: bring it forward and end quietly.
      auto module = loadModule(program_dir);
      if (!module) return unavailable(module.error());
      auto raise = symbol<RaiseWindowFn>(*module, kRaiseWindowSymbol);
      if (!raise) return unavailable(raise.error());
      (*raise)(socket.c_str());
      return 0;
    }
    // Without the lock file the window still opens, unprotected.
    if (held) {
      lock = std::move(**held);
    } else {
      socket.clear();
    }
  }

  // The engine is built while the window libraries load and the web view
  // starts: on two cores the two overlap, and the page finds the engine
  // ready sooner. The window's own start-up call then finds it started.
  AppOptions o;
  o.Home = home;
  o.ProgramDir = program_dir;
  Host host(std::move(o), started);
  host.Startup();

  auto module = loadModule(program_dir);
  if (!module) return unavailable(module.error());
  trace::Mark("window module loaded");
  auto run = symbol<RunWindowFn>(*module, kRunWindowSymbol);
  if (!run) return unavailable(run.error());
  return (*run)(&host, socket.c_str());
}

}  // namespace zarn::desktop
