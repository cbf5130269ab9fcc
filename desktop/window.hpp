#pragma once
// The desktop window: GTK 3 with a WebKitGTK view showing the interface from
// memory, bound-method calls through a script message handler, and one
// window per root (a second start raises the first and ends).
//
// The window lives in a module of its own (zarnkit-desktop-window.so) that
// the program loads only to open or raise a window, so `--serve` never
// loads GTK and WebKit. The module sees the program only through WindowHost
// and uses no code of the program's libraries: header-only JSON and
// formatting, and the toolkit.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/apperr/error.hpp"
#include "core/base/json.hpp"
#include "desktop/assets.hpp"
#include "desktop/bridge/windowchrome.hpp"

namespace zarn::desktop {

class WindowHost {
 public:
  using Listener = std::function<void(const std::string& name, const Json& payload)>;
  using Method = std::function<Result<Json>(const Json& args)>;

  virtual ~WindowHost() = default;
  // A bound method, called off the GTK thread.
  virtual Result<Json> Call(const std::string& method, const Json& args) = 0;
  // Adds a method of the window itself (minimise, close, ...).
  virtual void AddMethod(const std::string& name, Method method) = 0;
  virtual int Subscribe(Listener listener) = 0;
  virtual void Unsubscribe(int id) = 0;
  // The start-up events emitted so far, for a page that loads late.
  virtual std::vector<std::pair<std::string, Json>> StateEvents() = 0;
  // Starts building the engine once the window shows; closes it at the end.
  virtual void Startup() = 0;
  virtual void Shutdown() = 0;
  virtual void Log(std::string_view line, bool warning = false) = 0;
  // A start-up trace mark (nothing unless tracing is on).
  virtual void Trace(std::string_view what) = 0;
  // The interface file at a path ("/index.html", "/app.js"); null when none.
  virtual const Asset* File(std::string_view path) = 0;
  // The page at `path` with its boot element filled in (see boot.hpp); it
  // may wait for the start-up, so it is called off the GTK thread.
  virtual std::string BootedPage(std::string_view path) = 0;
  // The open window's colours for the theme methods; null once it closes.
  virtual void SetChrome(bridge::WindowChrome* chrome) = 0;
};

// The module's entry points (looked up by name).
// Runs the window until it is closed; `socket` (may be empty) is where a
// second start asks it to come forward. Returns the exit status.
using RunWindowFn = int(WindowHost* host, const char* socket);
inline constexpr const char* kRunWindowSymbol = "zarn_desktop_run_window";
// Asks the window listening on `socket` to come forward; true when asked.
using RaiseWindowFn = bool(const char* socket);
inline constexpr const char* kRaiseWindowSymbol = "zarn_desktop_raise_window";
inline constexpr const char* kWindowModule = "zarnkit-desktop-window.so";

// The program's side: single instance, loading the module, the App behind
// the host. Returns the exit status.
int RunWindow(const char* argv0, std::chrono::steady_clock::time_point started);

}  // namespace zarn::desktop
