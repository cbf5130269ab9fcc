#pragma once
// A real HTTP server on 127.0.0.1 for tests: started on a free port by the
// constructor, stopped by the destructor. Routes are set from the test; each
// path answers with a fixed body or through a handler of the test's own.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::testing {

struct HttpRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // path and query as sent
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;

  std::string Header(std::string_view name) const;  // case-insensitive; "" when absent
};

struct HttpResponse {
  int status = 200;
  std::string body;
  std::string content_type = "text/plain";
  std::map<std::string, std::string> headers;
};

class HttpServer {
 public:
  using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;

  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int Port() const;
  // "http://127.0.0.1:<port>" + path (path should start with '/').
  std::string Url(std::string_view path) const;

  // Answer requests for `path` (any method) with a fixed response.
  void Serve(const std::string& path, std::string body, int status = 200,
             std::string content_type = "text/plain");
  // Answer requests for `path` through `handler`; replaces any earlier route.
  void Handle(const std::string& path, Handler handler);
  // Called for paths without a route; the default answers 404.
  void SetFallback(Handler handler);

  // Requests received so far, in arrival order.
  std::vector<HttpRequest> Requests() const;
  int Hits(std::string_view path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarn::testing
