// The window module: GTK, WebKitGTK and GIO stay in this file, and nothing
// here calls into the program's libraries except through WindowHost.
#include "desktop/window.hpp"

#include <fmt/format.h>
#include <gio/gunixsocketaddress.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "desktop/boot.hpp"

namespace zarn::desktop {

namespace {

constexpr const char* kTitle = "Zarnkit Desktop";
constexpr const char* kScheme = "zarn";
constexpr const char* kStartURI = "zarn://app/index.html";
constexpr const char* kHandler = "zarn";
constexpr const char* kRaise = "raise\n";
constexpr int kWorkers = 8;
constexpr auto kRaiseWait = std::chrono::seconds(10);

// Runs bound-method calls off the GTK thread: a call may wait for the
// engine or the search index, and the window must stay responsive.
class Workers {
 public:
  explicit Workers(int n) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this](std::stop_token stop) { run(stop); });
  }
  ~Workers() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
  }
  void Post(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  void run(std::stop_token) {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

namespace fs = std::filesystem;

struct Window {
  WindowHost* host = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool page_loaded = false;
  std::string theme_logged;
  std::unique_ptr<Workers> workers;
};

std::string compact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Runs `fn` on the GTK thread.
void onMain(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

void runScript(Window* w, const std::string& script) {
  webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void emitToPage(Window* w, const std::string& name, const Json& payload) {
  if (!w->page_loaded) return;  // the page is greeted with the state when it loads
  runScript(w, fmt::format("window.__zarn && window.__zarn.emit({}, {});", compact(Json(name)), compact(payload)));
}

// Only our own page may call; anything else it was navigated to gets nothing.
bool fromOwnPage(Window* w) {
  const char* uri = webkit_web_view_get_uri(w->view);
  return uri && std::string_view(uri).starts_with("zarn://app/");
}

void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (!fromOwnPage(w)) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  Json msg = Json::parse(text, nullptr, false);
  g_free(text);
  if (!msg.is_object() || !msg["id"].is_number_integer() || !msg["method"].is_string()) return;
  int64_t id = msg["id"].get<int64_t>();
  std::string method = msg["method"].get<std::string>();
  w->host->Trace(fmt::format("call {}", method));
  Json args = msg.contains("args") ? msg["args"] : Json::array();
  w->workers->Post([w, id, method = std::move(method), args = std::move(args)] {
    auto r = w->host->Call(method, args);
    w->host->Trace(fmt::format("answer {}", method));
    std::string script =
        r ? fmt::format("window.__zarn.resolve({}, true, {});", id, compact(*r))
          : fmt::format("window.__zarn.resolve({}, false, {});", id, compact(Json(r.error().Message())));
    onMain([w, script] { runScript(w, script); });
  });
}

// The interface's files live in the program for its whole run, so the
// stream reads them in place.
void serveAsset(WebKitURISchemeRequest* request, gpointer data) {
  auto* w = static_cast<Window*>(data);
  std::string_view path = webkit_uri_scheme_request_get_path(request);
  std::string_view uri = "";
  if (const char* u = webkit_uri_scheme_request_get_uri(request)) uri = u;
  const Asset* file = uri.starts_with("zarn://app/") ? w->host->File(path) : nullptr;
  w->host->Trace(fmt::format("file {}", path));
  if (file && SplitAtBoot(file->Data)) {
    // The page waits for its start-up record, made off the GTK thread.
    std::string type(file->Type.substr(0, file->Type.find(';')));
    g_object_ref(request);
    w->workers->Post([w, request, page_path = std::string(path), type] {
      auto page = std::make_shared<std::string>(w->host->BootedPage(page_path));
      w->host->Trace("page boot record made");
      onMain([request, page, type] {
        void* bytes = g_memdup2(page->data(), page->size());
        GInputStream* stream = g_memory_input_stream_new_from_data(bytes, static_cast<gssize>(page->size()), g_free);
        webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(page->size()), type.c_str());
        g_object_unref(stream);
        g_object_unref(request);
      });
    });
    return;
  }
  if (file) {
    GInputStream* stream =
        g_memory_input_stream_new_from_data(file->Data.data(), static_cast<gssize>(file->Data.size()), nullptr);
    // WebKit wants the bare type; the charset rides in the type for HTTP.
    std::string type(file->Type.substr(0, file->Type.find(';')));
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(file->Data.size()), type.c_str());
    g_object_unref(stream);
    return;
  }
  GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such file: %s", std::string(path).c_str());
  webkit_uri_scheme_request_finish_error(request, err);
  g_error_free(err);
}

// The page stays on its own files: web addresses open in the user's
// browser, everything else goes nowhere.
gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri.starts_with("zarn://app/")) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  if (uri.starts_with("https://") || uri.starts_with("http://")) {
    auto* w = static_cast<Window*>(data);
    (void)w->host->Call("OpenURL", Json::array({uri}));
  }
  return TRUE;
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) w->host->Trace("page committed");
  if (event != WEBKIT_LOAD_FINISHED) return;
  w->page_loaded = true;
  // What the page missed while it loaded.
  for (const auto& [name, payload] : w->host->StateEvents()) emitToPage(w, name, payload);
  w->host->Log("window: interface loaded");
}

// ---- One window per root -------------------------------------------------------------

GSocketAddress* socketAddress(const fs::path& p) { return g_unix_socket_address_new(p.c_str()); }

// Asks the running window to come forward; it may still be starting, so
// the socket is tried for a while.
bool raiseFirst(const fs::path& socket) {
  auto deadline = std::chrono::steady_clock::now() + kRaiseWait;
  while (std::chrono::steady_clock::now() < deadline) {
    GSocketClient* client = g_socket_client_new();
    GSocketAddress* addr = socketAddress(socket);
    GSocketConnection* conn = g_socket_client_connect(client, G_SOCKET_CONNECTABLE(addr), nullptr, nullptr);
    g_object_unref(addr);
    g_object_unref(client);
    if (conn) {
      GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(conn));
      gboolean ok = g_output_stream_write_all(out, kRaise, std::strlen(kRaise), nullptr, nullptr, nullptr);
      g_object_unref(conn);
      if (ok) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

gboolean onRaiseRequest(GSocketService*, GSocketConnection*, GObject*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  gtk_window_deiconify(GTK_WINDOW(w->window));
  gtk_window_present(GTK_WINDOW(w->window));
  w->host->Log("window: raised by another start");
  return FALSE;
}

// ---- Theme --------------------------------------------------------------------------

void setDarkTheme(Window* w, bool dark) {
  g_object_set(gtk_widget_get_settings(w->window), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

// Logged as the toolkit has it after a change, once per new state.
void logTheme(Window* w) {
  gboolean dark = FALSE;
  g_object_get(gtk_widget_get_settings(w->window), "gtk-application-prefer-dark-theme", &dark, nullptr);
  GdkRGBA bg{};
  webkit_web_view_get_background_color(w->view, &bg);
  auto byte = [](double v) { return static_cast<int>(v * 255.0 + 0.5); };
  std::string line = fmt::format("window: theme {}, background #{:02x}{:02x}{:02x}", dark ? "dark" : "light",
                                 byte(bg.red), byte(bg.green), byte(bg.blue));
  if (line == w->theme_logged) return;
  w->theme_logged = line;
  w->host->Log(line);
}

class Chrome : public bridge::WindowChrome {
 public:
  explicit Chrome(Window* w) : w_(w) {}
  void SetBackground(bridge::Rgb c) override {
    onMain([w = w_, c] {
      GdkRGBA bg{c.R / 255.0, c.G / 255.0, c.B / 255.0, 1.0};
      webkit_web_view_set_background_color(w->view, &bg);
      logTheme(w);
    });
  }
  void SetDarkTheme(bool dark) override {
    onMain([w = w_, dark] {
      setDarkTheme(w, dark);
      logTheme(w);
    });
  }

 private:
  Window* w_;
};

// ---- Window methods -------------------------------------------------------------------

void registerWindowMethods(Window* w) {
  WindowHost& t = *w->host;
  t.AddMethod("WindowMinimise", [w](const Json&) -> Result<Json> {
    onMain([w] { gtk_window_iconify(GTK_WINDOW(w->window)); });
    return nullptr;
  });
  t.AddMethod("WindowToggleMaximise", [w](const Json&) -> Result<Json> {
    onMain([w] {
      if (gtk_window_is_maximized(GTK_WINDOW(w->window))) {
        gtk_window_unmaximize(GTK_WINDOW(w->window));
      } else {
        gtk_window_maximize(GTK_WINDOW(w->window));
      }
    });
    return nullptr;
  });
  // The window has no frame: the page's title bar asks for the move when
  // pressed, and the window manager follows the pointer from there.
  t.AddMethod("WindowStartDrag", [w](const Json&) -> Result<Json> {
    onMain([w] {
      GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w->window));
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (!pointer) return;
      gint x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(GTK_WINDOW(w->window), 1, x, y, GDK_CURRENT_TIME);
    });
    return nullptr;
  });
  t.AddMethod("WindowClose", [w](const Json&) -> Result<Json> {
    onMain([w] { gtk_window_close(GTK_WINDOW(w->window)); });
    return nullptr;
  });
}

int runWindow(WindowHost* host, const char* socket_path) {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "Error: cannot open the display\n");
    return 1;
  }
  host->Trace("gtk started");
  std::string socket(socket_path ? socket_path : "");

  Window w;
  w.host = host;
  w.workers = std::make_unique<Workers>(kWorkers);
  registerWindowMethods(&w);

  WebKitWebContext* context = webkit_web_context_new();
  // One page of its own files, nothing fetched from the web: no cache of
  // pages and resources to set up.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  host->Trace("web context made");
  webkit_web_context_register_uri_scheme(context, kScheme, serveAsset, &w, nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::zarn", G_CALLBACK(onScriptMessage), &w);
  webkit_user_content_manager_register_script_message_handler(content, kHandler);
  w.view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  // Lists and forms need no GPU: drawn in software the page shows in about
  // half the time (no GL set up in the web process, no compositor between
  // frames), the same on machines whose GL driver is slow or broken.
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(w.view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_object_unref(content);
  g_object_unref(context);
  GdkRGBA bg{26 / 255.0, 26 / 255.0, 46 / 255.0, 1.0};
  webkit_web_view_set_background_color(w.view, &bg);
  g_signal_connect(w.view, "decide-policy", G_CALLBACK(decidePolicy), &w);
  g_signal_connect(w.view, "load-changed", G_CALLBACK(onLoadChanged), &w);
  // The web process starts with the first load: as early as can be, so its
  // start overlaps the window's own set-up.
  webkit_web_view_load_uri(w.view, kStartURI);
  host->Trace("page asked for");

  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w.window), kTitle);
  gtk_window_set_default_size(GTK_WINDOW(w.window), 1200, 800);
  GdkGeometry min{};
  min.min_width = 900;
  min.min_height = 600;
  gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &min, GDK_HINT_MIN_SIZE);
  gtk_window_set_decorated(GTK_WINDOW(w.window), FALSE);  // the interface draws its own title bar
  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
  setDarkTheme(&w, true);  // the dark theme's until the page says otherwise
  Chrome chrome(&w);
  host->SetChrome(&chrome);
  g_signal_connect(w.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  int listener = host->Subscribe([&w](const std::string& name, const Json& payload) {
    onMain([&w, name, payload] { emitToPage(&w, name, payload); });
  });

  GSocketService* service = nullptr;
  if (!socket.empty()) {
    // The program holds the root's window lock, so a socket file left there
    // is a dead window's.
    std::error_code ec;
    fs::remove(socket, ec);
    service = g_socket_service_new();
    GSocketAddress* addr = socketAddress(socket);
    GError* err = nullptr;
    if (g_socket_listener_add_address(G_SOCKET_LISTENER(service), addr, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT,
                                      nullptr, nullptr, &err)) {
      g_signal_connect(service, "incoming", G_CALLBACK(onRaiseRequest), &w);
      g_socket_service_start(service);
    } else {
      host->Log(fmt::format("single instance socket: {}", err ? err->message : "unknown error"), true);
      g_clear_error(&err);
    }
    g_object_unref(addr);
  }

  gtk_widget_show_all(w.window);
  host->Trace("window shown");
  host->Startup();
  gtk_main();

  host->Unsubscribe(listener);
  if (service) {
    g_socket_service_stop(service);
    g_socket_listener_close(G_SOCKET_LISTENER(service));
    g_object_unref(service);
    std::error_code ec;
    fs::remove(socket, ec);
  }
  w.workers.reset();
  host->SetChrome(nullptr);
  host->Shutdown();
  return 0;
}

}  // namespace
}  // namespace zarn::desktop

extern "C" __attribute__((visibility("default"))) int zarn_desktop_run_window(zarn::desktop::WindowHost* host,
                                                                              const char* socket) {
  return zarn::desktop::runWindow(host, socket);
}

extern "C" __attribute__((visibility("default"))) bool zarn_desktop_raise_window(const char* socket) {
  return zarn::desktop::raiseFirst(socket);
}
