/*
 * Serves HTTP on a loopback port for tests, with ordinary routes and with payloads that can be
 * throttled, cut, stalled or given a wrong length. Every request passes through one pre-routing
 * hook, which logs it, then picks a payload, a route or the fallback, in that order. Payload
 * bodies are sent piece by piece from a shared, immutable string, so a test can swap the data
 * while a download runs. The listener runs on its own thread; the request log and the registered
 * paths survive a stop and restart.
 */
#include "tests/support/httpserver.hpp"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <tuple>

namespace zarn::testing {
namespace {

// Lowers ASCII letters only, whatever the locale. Header names go through it both when stored and
// when looked up, which makes the lookup case-insensitive.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

HttpRequest convert(const httplib::Request& req) {
  HttpRequest out;
  out.method = req.method;
  out.path = req.path;
  out.target = req.target;
  out.body = req.body;
  // When a header is repeated, the last value stored replaces the earlier ones.
  for (const auto& [name, value] : req.headers) out.headers[lower(name)] = value;
  return out;
}

void apply(const HttpResponse& from, httplib::Response& to) {
  to.status = from.status;
  for (const auto& [name, value] : from.headers) to.set_header(name, value);
  to.set_content(from.body, from.content_type);
}

// Enough threads that idle keep-alive connections and parallel range
// requests never wait for each other.
constexpr size_t kServerThreads = 48;
// The most bytes one provider call sends. Throttled bodies use the smaller piece, so the waits
// between pieces are shorter and the flow is more even.
constexpr size_t kPiece = 64 * 1024;
constexpr size_t kThrottledPiece = 16 * 1024;

// "bytes=a-b", "bytes=a-" or "bytes=-n" against a body of `size` bytes:
// the first and last offset, or nothing when the header is unusable.
// `unsatisfiable` is set for a start at or past the end.
std::optional<std::pair<int64_t, int64_t>> parseRange(const std::string& header, int64_t size, bool& unsatisfiable) {
  unsatisfiable = false;
  // A list of several ranges counts as unusable, and the caller then answers with the whole body.
  if (!header.starts_with("bytes=") || header.find(',') != std::string::npos) return std::nullopt;
  std::string spec = header.substr(6);
  auto dash = spec.find('-');
  if (dash == std::string::npos) return std::nullopt;
  std::string a = spec.substr(0, dash), b = spec.substr(dash + 1);
  if (a.empty()) {
    if (b.empty()) return std::nullopt;
    int64_t n = std::strtoll(b.c_str(), nullptr, 10);
    if (n <= 0) return std::nullopt;
    // For 100 bytes, "bytes=-30" gives 70 to 99, and "bytes=-500" is clamped to 0 to 99.
    return std::pair{std::max<int64_t>(0, size - n), size - 1};
  }
  int64_t start = std::strtoll(a.c_str(), nullptr, 10);
  if (start >= size) {
    unsatisfiable = true;
    return std::nullopt;
  }
  int64_t end = b.empty() ? size - 1 : std::strtoll(b.c_str(), nullptr, 10);
  if (end < start) return std::nullopt;
  // An end past the body is clamped: "bytes=90-200" of 100 bytes gives 90 to 99.
  return std::pair{start, std::min(end, size - 1)};
}

}  // namespace

// Everything here is guarded by `mu`. The string itself is never modified, only replaced, so a
// response holding the old pointer can finish with the old bytes.
struct Payload::State {
  mutable std::mutex mu;
  std::shared_ptr<const std::string> data;
  PayloadOptions options;
  int version = 1;
};

Payload::Payload(std::string data, PayloadOptions options) : state_(std::make_shared<State>()) {
  state_->data = std::make_shared<const std::string>(std::move(data));
  state_->options = options;
}

void Payload::SetData(std::string data) {
  std::lock_guard lock(state_->mu);
  state_->data = std::make_shared<const std::string>(std::move(data));
  // Changes the ETag even when the new data has the same size as the old.
  ++state_->version;
}

void Payload::SetOptions(PayloadOptions options) {
  std::lock_guard lock(state_->mu);
  state_->options = options;
}

PayloadOptions Payload::Options() const {
  std::lock_guard lock(state_->mu);
  return state_->options;
}

std::shared_ptr<const std::string> Payload::Data() const {
  std::lock_guard lock(state_->mu);
  return state_->data;
}

std::string Payload::ETag() const {
  std::lock_guard lock(state_->mu);
  // For example "v2-1000", quotes included, after one SetData with 1000 bytes.
  return "\"v" + std::to_string(state_->version) + "-" + std::to_string(state_->data->size()) + "\"";
}

std::string HttpRequest::Header(std::string_view name) const {
  auto it = headers.find(lower(name));
  return it == headers.end() ? std::string() : it->second;
}

struct HttpServer::Impl {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
  std::atomic<bool> stopped{false};

  // Guards the maps, the fallback and the log, which the server's worker threads share with the
  // test thread.
  mutable std::mutex mu;
  std::map<std::string, Handler> routes;
  std::map<std::string, std::shared_ptr<Payload>> payloads;
  Handler fallback;
  std::vector<HttpRequest> log;

  void Listen(int want_port) {
    server = std::make_unique<httplib::Server>();
    server->new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    server->set_keep_alive_timeout(1);
    server->set_pre_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) { return Dispatch(req, res); });
    if (want_port == 0) {
      port = server->bind_to_any_port("127.0.0.1");
    } else {
      bool bound = false;
      // Up to 100 tries 20 ms apart, about two seconds, for a wanted port that is not free yet.
      for (int i = 0; i < 100 && !bound; ++i) {
        bound = server->bind_to_port("127.0.0.1", want_port);
        if (!bound) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      port = bound ? want_port : -1;
    }
    if (port <= 0) throw std::runtime_error("test http server: cannot bind 127.0.0.1");
    stopped = false;
    httplib::Server* srv = server.get();
    thread = std::thread([srv] { srv->listen_after_bind(); });
    // stop() is a no-op until the accept loop runs, so wait for it here.
    while (!srv->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  void Shutdown() {
    // Set before stop(), because providers that are stalling or throttled watch this flag. Without
    // it their worker threads would not return and the join below would wait for them.
    stopped = true;
    if (server) server->stop();
    if (thread.joinable()) thread.join();
  }

  void ServePayload(const httplib::Request& req, httplib::Response& res, const Payload& payload) {
    // Taken once per request, so a SetData or SetOptions during the transfer affects later
    // requests only.
    auto data = payload.Data();
    PayloadOptions opts = payload.Options();
    std::string etag = payload.ETag();
    // Any status but 0 replaces the payload altogether, ranges included.
    if (opts.status != 0) {
      res.status = opts.status;
      res.set_content("payload switched to fail", "text/plain");
      return;
    }
    auto size = static_cast<int64_t>(data->size());
    int64_t first = 0, last = size - 1;
    res.status = 200;
    if (opts.ranges) res.set_header("Accept-Ranges", "bytes");
    if (opts.validators) res.set_header("ETag", etag);
    std::string range = req.get_header_value("Range");
    std::string if_range = req.get_header_value("If-Range");
    // An If-Range that does not equal the current ETag turns the request into a full 200. A client
    // resuming after SetData therefore gets the new body from the start, not a tail that doesn't
    // fit its first half.
    bool range_applies = opts.ranges && !range.empty() && (if_range.empty() || (opts.validators && if_range == etag));
    if (range_applies) {
      bool unsatisfiable = false;
      if (auto r = parseRange(range, size, unsatisfiable)) {
        std::tie(first, last) = *r;
        res.status = 206;
        res.set_header("Content-Range",
                       "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
      } else if (unsatisfiable) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        res.set_content("", "application/octet-stream");
        return;
      }
    }
    int64_t length = size == 0 ? 0 : last - first + 1;
    auto started = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    // Sends the next piece from body offset `at`; false drops the connection.
    auto send = [this, data, first, length, opts, started](size_t at, httplib::DataSink& sink) -> bool {
      auto pos = static_cast<int64_t>(at);
      if (stopped) return false;
      // `pos` counts from the start of this response, not of the body. With cut_after 50, a
      // request for bytes 100 to 199 gets 100 to 149 and is then dropped.
      if (opts.cut_after >= 0 && pos >= opts.cut_after) return false;
      if (opts.stall_after >= 0 && pos >= opts.stall_after) {
        while (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return false;
      }
      if (pos >= length) return false;  // declared more than there is
      int64_t n = std::min<int64_t>(opts.rate > 0 ? kThrottledPiece : kPiece, length - pos);
      // Shortens the last piece so the limit is hit exactly: cut_after 100000 sends 65536 bytes,
      // then 34464.
      if (opts.cut_after >= 0) n = std::min(n, opts.cut_after - pos);
      if (opts.stall_after >= 0) n = std::min(n, opts.stall_after - pos);
      if (opts.rate > 0) {
        // Measured from the start of the response, not from the previous piece, so small delays
        // don't add up. At a rate of 16384 bytes per second the first 16384-byte piece is due
        // after one second.
        auto due = *started + std::chrono::microseconds((pos + n) * 1000000 / opts.rate);
        std::this_thread::sleep_until(due);
        if (stopped) return false;
      }
      return sink.write(data->data() + first + pos, static_cast<size_t>(n));
    };
    if (opts.declare_length) {
      // A positive extra_length announces more than will be sent; once the real bytes are out,
      // `send` returns false and the client sees the body end early.
      res.set_content_provider(static_cast<size_t>(length + opts.extra_length), "application/octet-stream",
                               [send](size_t offset, size_t, httplib::DataSink& sink) { return send(offset, sink); });
    } else {
      res.set_chunked_content_provider("application/octet-stream",
                                       [send, length](size_t offset, httplib::DataSink& sink) {
                                         // done() writes the closing chunk, which tells the client
                                         // the body is complete. A cut body never gets here, so
                                         // the client can tell the two apart.
                                         if (static_cast<int64_t>(offset) >= length) {
                                           sink.done();
                                           return true;
                                         }
                                         return send(offset, sink);
                                       });
    }
  }

  httplib::Server::HandlerResponse Dispatch(const httplib::Request& raw, httplib::Response& res) {
    // Ranges are answered by the routes themselves, never by the library
    // (which would turn any body into a 206). The request is a local of the
    // server loop, so the cast is sound.
    const_cast<httplib::Request&>(raw).ranges.clear();
    HttpRequest req = convert(raw);
    Handler handler;
    std::shared_ptr<Payload> payload;
    {
      // Held only for the log and the lookup. The handler runs after the lock is released, so it
      // may call Hits or Handle on this server without a deadlock, and a slow one doesn't block
      // other requests.
      std::lock_guard lock(mu);
      log.push_back(req);
      if (auto p = payloads.find(req.path); p != payloads.end()) {
        payload = p->second;
      } else {
        auto it = routes.find(req.path);
        handler = it != routes.end() ? it->second : fallback;
      }
    }
    if (payload) {
      ServePayload(raw, res, *payload);
      return httplib::Server::HandlerResponse::Handled;
    }
    HttpResponse out;
    if (handler) {
      handler(req, out);
    } else {
      out.status = 404;
      out.body = "not found";
    }
    apply(out, res);
    // Handled ends the library's processing here, so its own routing never runs.
    return httplib::Server::HandlerResponse::Handled;
  }
};

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) { impl_->Listen(0); }

HttpServer::~HttpServer() { impl_->Shutdown(); }

void HttpServer::Stop() { impl_->Shutdown(); }

void HttpServer::Restart() {
  impl_->Shutdown();
  // Binds the same port again, so URLs handed out earlier stay valid.
  impl_->Listen(impl_->port);
}

std::shared_ptr<Payload> HttpServer::ServePayload(const std::string& path, std::string data, PayloadOptions options) {
  auto payload = std::make_shared<Payload>(std::move(data), options);
  std::lock_guard lock(impl_->mu);
  // Replaces an earlier payload on this path and hides any route there. The caller shares the
  // returned object with the server and can change it between or during requests.
  impl_->payloads[path] = payload;
  return payload;
}

int HttpServer::Port() const { return impl_->port; }

std::string HttpServer::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

void HttpServer::Serve(const std::string& path, std::string body, int status, std::string content_type) {
  HttpResponse fixed;
  fixed.status = status;
  fixed.body = std::move(body);
  fixed.content_type = std::move(content_type);
  Handle(path, [fixed](const HttpRequest&, HttpResponse& res) { res = fixed; });
}

void HttpServer::Handle(const std::string& path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  // Dispatch looks at payloads first, so one left on this path would keep the new handler from
  // being reached.
  impl_->payloads.erase(path);
  impl_->routes[path] = std::move(handler);
}

void HttpServer::SetFallback(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = std::move(handler);
}

std::vector<HttpRequest> HttpServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

int HttpServer::Hits(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  int n = 0;
  // Compares the path without its query string, and counts requests answered with 404 too.
  for (const auto& r : impl_->log) n += r.path == path ? 1 : 0;
  return n;
}

}  // namespace zarn::testing
