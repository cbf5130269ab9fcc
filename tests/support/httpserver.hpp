#pragma once
// A real HTTP server on 127.0.0.1 for tests: started on a free port by the
// constructor, stopped by the destructor. Routes are set from the test; each
// path answers with a fixed body or through a handler of the test's own.

#include <cstdint>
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

// How a payload route misbehaves; may be changed while the server runs.
struct PayloadOptions {
  bool ranges = true;          // false: ignore Range and answer 200 with everything
  bool declare_length = true;  // false: no Content-Length (chunked body)
  bool validators = true;      // send an ETag and honour If-Range
  int status = 0;              // non-zero: answer every request with this status
  int64_t cut_after = -1;      // drop the connection after this many body bytes of a response
  int64_t extra_length = 0;    // declare this many bytes more than are sent, then close
  int64_t rate = 0;            // bytes per second for each response; 0 is unthrottled
  int64_t stall_after = -1;    // send this many body bytes of a response, then nothing until the server stops
};

// A file served as a web server serves a static file: HEAD, one byte range
// per request (206 with Content-Range, 416 past the end), an ETag that
// changes with the content, If-Range.
class Payload {
 public:
  explicit Payload(std::string data, PayloadOptions options = {});
  void SetData(std::string data);  // the remote file changes
  void SetOptions(PayloadOptions options);
  PayloadOptions Options() const;
  std::shared_ptr<const std::string> Data() const;
  std::string ETag() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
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
  // Serve `data` at `path` with ranges; the returned payload's switches and
  // content can be changed later.
  std::shared_ptr<Payload> ServePayload(const std::string& path, std::string data, PayloadOptions options = {});

  // A dying server: the listener closes and every response still streaming
  // is cut off. Restart listens on the same port again (routes are kept).
  void Stop();
  void Restart();

  // Requests received so far, in arrival order.
  std::vector<HttpRequest> Requests() const;
  int Hits(std::string_view path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A TCP server on 127.0.0.1 that reads a request and resets the connection
// without answering: what a client sees from a server that crashed while the
// request was in flight. Holding, it keeps every connection open and never
// answers: a server that hangs.
class DropServer {
 public:
  enum class Mode { Reset, Hold };
  explicit DropServer(Mode mode = Mode::Reset);
  ~DropServer();
  DropServer(const DropServer&) = delete;
  DropServer& operator=(const DropServer&) = delete;
  std::string Url(std::string_view path) const;
  int Connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarn::testing
