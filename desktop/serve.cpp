// cpp-httplib stays in this file.
#include "desktop/serve.hpp"

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/crypto.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "desktop/boot.hpp"
#include "desktop/trace.hpp"

namespace zarn::desktop {

namespace {

constexpr size_t kMaxBody = 8 << 20;  // a manifest override is the largest call
constexpr auto kKeepAlive = std::chrono::seconds(15);
constexpr size_t kThreads = 32;     // each open event stream holds one
constexpr size_t kMaxStreams = 16;  // the rest are left for calls

bool sameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Answers go out as they are. The library compresses text and JSON for any
// client that accepts it, at brotli's slowest setting: a good part of a
// second for the interface's script on these cores, spent on a peer on the
// same machine. A body given by length is never compressed.
void sendBytes(httplib::Response& res, std::string_view data, const std::string& type,
               std::shared_ptr<const std::string> owner = nullptr) {
  if (data.empty()) return res.set_content("", 0, type);
  res.set_content_provider(data.size(), type, [data, owner](size_t offset, size_t length, httplib::DataSink& sink) {
    return sink.write(data.data() + offset, length);
  });
}

void sendJson(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  auto text = std::make_shared<const std::string>(DumpJsonCompact(body));
  sendBytes(res, *text, "application/json", text);
}

void sendError(httplib::Response& res, int status, std::string_view text) {
  sendJson(res, status, Json{{"error", text}});
}

// One open event stream: frames queued by the emitter, written by the
// connection's thread.
struct Stream {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> frames;
  bool closed = false;
};

std::string frame(const std::string& name, const Json& payload) {
  return fmt::format("event: {}\ndata: {}\n\n", name, DumpJsonCompact(payload));
}

}  // namespace

struct Server::Impl {
  const bridge::Table& table;
  bridge::Events& events;
  ServeOptions opts;
  httplib::Server http;
  int port = 0;

  std::mutex streams_mu;
  std::set<std::shared_ptr<Stream>> streams;
  bool stopping = false;
  bool listening = false;  // Run is inside the library's loop, or about to be

  Impl(const bridge::Table& t, bridge::Events& e, ServeOptions o) : table(t), events(e), opts(std::move(o)) {}

  bool hostAllowed(const std::string& host) const {
    return host == fmt::format("127.0.0.1:{}", port) || host == fmt::format("localhost:{}", port);
  }
  bool originAllowed(const std::string& origin) const {
    return origin == fmt::format("http://127.0.0.1:{}", port) || origin == fmt::format("http://localhost:{}", port);
  }
  bool authorized(const httplib::Request& req, bool query_token) const {
    const std::string auth = req.get_header_value("Authorization");
    constexpr std::string_view kBearer = "Bearer ";
    if (auth.starts_with(kBearer) && sameSecret(std::string_view(auth).substr(kBearer.size()), opts.Token)) {
      return true;
    }
    // A browser's EventSource cannot set headers; the stream alone may carry
    // the token in its address.
    return query_token && req.has_param("token") && sameSecret(req.get_param_value("token"), opts.Token);
  }

  // Every request: a name other than this server's (DNS rebinding) or a
  // page of another origin is refused before any route runs.
  httplib::Server::HandlerResponse screen(const httplib::Request& req, httplib::Response& res) {
    // The library compresses a streamed answer for any client that accepts
    // it, and its compressor holds every byte back until the end: the page's
    // head would wait for its boot record. Compressing for a peer on the
    // same machine only costs time, so what the client accepts is forgotten
    // (the request is the server's own, handed out as const).
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    if (!hostAllowed(req.get_header_value("Host"))) {
      sendError(res, 403, "forbidden host");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.has_header("Origin") && !originAllowed(req.get_header_value("Origin"))) {
      sendError(res, 403, "forbidden origin");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }

  void call(const httplib::Request& req, httplib::Response& res) {
    if (!authorized(req, false)) return sendError(res, 401, "missing or wrong token");
    std::string method = req.matches[1];
    trace::Mark(fmt::format("call {}", method));
    Json args = Json::array();
    if (!req.body.empty()) {
      auto parsed = ParseJson(req.body);
      if (!parsed) return sendError(res, 400, "request body must be a JSON argument list");
      args = std::move(*parsed);
    }
    auto result = table.Call(method, args);
    trace::Mark(fmt::format("answer {}", method));
    if (result) return sendJson(res, 200, Json{{"result", std::move(*result)}});
    int status = !table.Has(method) ? 404 : result.error().Is(ErrorKind::InvalidArgument) ? 400 : 500;
    sendError(res, status, result.error().Message());
  }

  void stream(const httplib::Request& req, httplib::Response& res) {
    if (!authorized(req, true)) return sendError(res, 401, "missing or wrong token");
    auto s = std::make_shared<Stream>();
    {
      std::lock_guard lock(streams_mu);
      if (stopping) return sendError(res, 503, "shutting down");
      if (streams.size() >= kMaxStreams) return sendError(res, 503, "too many event streams");
      streams.insert(s);
    }
    auto queue = [s](std::string f) {
      std::lock_guard lock(s->mu);
      s->frames.push_back(std::move(f));
      s->cv.notify_one();
    };
    // Subscribed before the greeting is taken, so nothing falls between.
    int id = events.Subscribe([queue](const std::string& name, const Json& payload) { queue(frame(name, payload)); });
    if (opts.Greeting) {
      std::deque<std::string> first;
      for (const auto& ev : opts.Greeting()) first.push_back(frame(ev.Name, ev.Payload));
      std::lock_guard lock(s->mu);
      s->frames.insert(s->frames.begin(), first.begin(), first.end());
    }
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [s](size_t, httplib::DataSink& sink) {
          std::deque<std::string> out;
          {
            std::unique_lock lock(s->mu);
            s->cv.wait_for(lock, kKeepAlive, [&] { return s->closed || !s->frames.empty(); });
            if (s->closed) {
              sink.done();
              return true;
            }
            out.swap(s->frames);
          }
          if (out.empty()) out.push_back(": keep-alive\n\n");  // finds connections that went away
          for (const auto& f : out) {
            if (!sink.write(f.data(), f.size())) return false;
          }
          return true;
        },
        [this, s, id](bool) {
          events.Unsubscribe(id);
          std::lock_guard lock(streams_mu);
          streams.erase(s);
        });
  }
};

Server::Server(const bridge::Table& table, bridge::Events& events, ServeOptions options)
    : impl_(std::make_unique<Impl>(table, events, std::move(options))) {
  auto& http = impl_->http;
  http.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  http.set_payload_max_length(kMaxBody);
  // A page's head and its boot record go out as two small writes; neither
  // may wait for the other's acknowledgement.
  http.set_tcp_nodelay(true);
  http.set_pre_routing_handler(
      [this](const httplib::Request& req, httplib::Response& res) { return impl_->screen(req, res); });
  http.Post(R"(/call/([A-Za-z0-9_]+))",
            [this](const httplib::Request& req, httplib::Response& res) { impl_->call(req, res); });
  http.Get("/events", [this](const httplib::Request& req, httplib::Response& res) { impl_->stream(req, res); });
  http.Get(R"(/[A-Za-z0-9_.-]*)", [this](const httplib::Request& req, httplib::Response& res) {
    const Asset* file = impl_->opts.Files ? impl_->opts.Files(req.path) : nullptr;
    trace::Mark(fmt::format("file {}", req.path));
    if (!file) return sendError(res, 404, "not found");
    res.set_header("Content-Security-Policy",
                   fmt::format("default-src 'self'; script-src 'self'{}; style-src 'self' 'unsafe-inline'; "
                               "img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'",
                               impl_->opts.StrictScripts ? "" : " 'unsafe-inline'"));
    auto parts = SplitAtBoot(file->Data);
    // The page itself is no secret; what the program knows is, so only the
    // address with this start's token gets the record.
    if (!parts || !impl_->opts.Boot || !impl_->authorized(req, true)) {
      return sendBytes(res, file->Data, std::string(file->Type));
    }
    // Two chunks: the head at once, then the record and the rest.
    auto sent_head = std::make_shared<bool>(false);
    res.set_chunked_content_provider(std::string(file->Type),
                                     [this, parts, sent_head](size_t, httplib::DataSink& sink) {
                                       if (!*sent_head) {
                                         *sent_head = true;
                                         return sink.write(parts->first.data(), parts->first.size());
                                       }
                                       std::string rest = ScriptSafeJson(impl_->opts.Boot());
                                       trace::Mark("page boot record sent");
                                       rest += parts->second;
                                       if (!sink.write(rest.data(), rest.size())) return false;
                                       sink.done();
                                       return true;
                                     });
  });
}

Server::~Server() { Stop(); }

Result<int> Server::Bind() {
  int port = impl_->opts.Port;
  if (port == 0) {
    port = impl_->http.bind_to_any_port("127.0.0.1");
    if (port < 0) return Fail("bind 127.0.0.1: no free port");
  } else if (!impl_->http.bind_to_port("127.0.0.1", port)) {
    return Fail(fmt::format("bind 127.0.0.1:{}: address in use or not allowed", port));
  }
  impl_->port = port;
  return port;
}

Status Server::Run() {
  {
    std::lock_guard lock(impl_->streams_mu);
    if (impl_->stopping) return {};
    impl_->listening = true;
  }
  bool ok = impl_->http.listen_after_bind();
  std::lock_guard lock(impl_->streams_mu);
  impl_->listening = false;
  if (!ok && !impl_->stopping) return Fail("serve: the listening socket failed");
  return {};
}

void Server::Stop() {
  bool listening = false;
  {
    std::lock_guard lock(impl_->streams_mu);
    impl_->stopping = true;
    listening = impl_->listening;
    for (const auto& s : impl_->streams) {
      std::lock_guard slock(s->mu);
      s->closed = true;
      s->cv.notify_one();
    }
  }
  // The library's stop does nothing before its loop runs: a stop that comes
  // just as Run starts (a signal right after the address is printed) waits
  // for the loop, or Run would serve on and never return.
  while (listening && !impl_->http.is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard lock(impl_->streams_mu);
    listening = impl_->listening;
  }
  impl_->http.stop();
}

std::string Server::Address() const {
  return fmt::format("http://127.0.0.1:{}/?token={}", impl_->port, impl_->opts.Token);
}

}  // namespace zarn::desktop
