#pragma once
// A real HTTPS server on 127.0.0.1 for tests: Python's HTTP server behind
// TLS with a self-signed certificate for 127.0.0.1 that OpenSSL makes when
// the server starts (tlsserver.py), serving the files a test puts in it.
// Started by the constructor, stopped by the destructor. A Windows test
// program under Wine starts the same Linux program (Wine runs Linux
// programs too), so the system's own TLS client is tested against it.

#include <memory>
#include <string>
#include <string_view>

namespace zarn::testing {

class HttpsServer {
 public:
  HttpsServer();
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Why no server can run here (a reason to skip with): Windows outside
  // Wine, no python3 or openssl. Empty when it runs; a server that should
  // run and does not start fails the test instead.
  const std::string& Problem() const;

  // Serve `body` at `path` (starting with '/').
  void Serve(std::string_view path, std::string_view body);
  // "https://127.0.0.1:<port>" + path.
  std::string Url(std::string_view path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarn::testing
