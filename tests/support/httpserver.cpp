#include "tests/support/httpserver.hpp"

#include <httplib.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace zarn::testing {
namespace {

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
  for (const auto& [name, value] : req.headers) out.headers[lower(name)] = value;
  return out;
}

void apply(const HttpResponse& from, httplib::Response& to) {
  to.status = from.status;
  for (const auto& [name, value] : from.headers) to.set_header(name, value);
  to.set_content(from.body, from.content_type);
}

}  // namespace

std::string HttpRequest::Header(std::string_view name) const {
  auto it = headers.find(lower(name));
  return it == headers.end() ? std::string() : it->second;
}

struct HttpServer::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mu;
  std::map<std::string, Handler> routes;
  Handler fallback;
  std::vector<HttpRequest> log;

  httplib::Server::HandlerResponse Dispatch(const httplib::Request& raw, httplib::Response& res) {
    HttpRequest req = convert(raw);
    Handler handler;
    {
      std::lock_guard lock(mu);
      log.push_back(req);
      auto it = routes.find(req.path);
      handler = it != routes.end() ? it->second : fallback;
    }
    HttpResponse out;
    if (handler) {
      handler(req, out);
    } else {
      out.status = 404;
      out.body = "not found";
    }
    apply(out, res);
    return httplib::Server::HandlerResponse::Handled;
  }
};

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  impl->server.set_pre_routing_handler(
      [impl](const httplib::Request& req, httplib::Response& res) { return impl->Dispatch(req, res); });
  impl->port = impl->server.bind_to_any_port("127.0.0.1");
  if (impl->port <= 0) throw std::runtime_error("test http server: cannot bind 127.0.0.1");
  impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
  // stop() is a no-op until the accept loop runs, so wait for it here.
  while (!impl->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpServer::~HttpServer() {
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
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
  for (const auto& r : impl_->log) n += r.path == path ? 1 : 0;
  return n;
}

}  // namespace zarn::testing
