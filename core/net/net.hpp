#pragma once
// Small HTTP(S)/FTP client: libcurl on POSIX, WinHTTP on Windows (which
// speaks no FTP: there ftp:// and ftps:// addresses are refused as
// unsupported). It fetches short texts (hash files, release notes) and
// streams downloads, so user agent, time-outs, redirects and allowed
// protocols live in one place.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/apperr/error.hpp"
#include "core/base/context.hpp"

namespace zarn::net {

inline constexpr std::string_view kUserAgent = "zarn/0.1";

struct FetchOptions {
  std::string user_agent = std::string(kUserAgent);
  // Whole-transfer limit; 0 means none (the context may still have a deadline).
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // Bytes of the body kept; the transfer stops once the cap is reached and
  // the text read so far is returned. 0 means no cap.
  int64_t max_bytes = 0;
  bool follow_redirects = true;
  std::map<std::string, std::string> headers;
  // Byte range to ask for, as in "0-0" or "1024-"; empty asks for everything.
  std::string range;
  // Text fetches accept compressed bodies and get them decoded; downloads
  // keep bodies byte for byte and send no Accept-Encoding at all.
  bool accept_compressed = true;
  // Abort a transfer that moves less than one byte in this long (a server
  // that never answers, a body that stalls); 0 means never.
  std::chrono::milliseconds stall_timeout{0};
  // Also accept file:// URLs. Only explicit download calls set this; a
  // redirect never leads to a local file either way.
  bool allow_file = false;
  // Tests only: accept any certificate from a server on the loopback
  // interface (the tests' own servers have no trusted certificate). A
  // transfer to any other host with this set is refused before it starts;
  // every other transfer checks certificates in full.
  bool insecure_loopback_tls_for_tests = false;
};

// Attached to the error of a request answered with a status outside 200-299.
struct HttpStatusDetail : ErrorDetail {
  long status = 0;
  std::string url;
};

// GET `url` and return its body. A status outside 200-299 fails with
// "HTTP <status> from <url>" (detail: HttpStatusDetail); transport failures
// fail with "GET <url>: <reason>"; cancellation and deadlines of `ctx` fail
// with the context's error.
Result<std::string> FetchText(const std::string& url, const FetchOptions& options,
                              const Context& ctx = Context::Background());

// The HTTP status carried by an error from FetchText, or 0.
long HttpStatusOf(const Error& err);

// The kind of an error for an HTTP status that refused a request: a 404
// is HttpNotFound, callers choose another URL or hint on it.
inline ErrorKind HttpStatusKind(long status) {
  return status == 404 ? ErrorKind::HttpNotFound : ErrorKind::Generic;
}

// Attached to transport failures (no usable response): what went wrong in
// words a retry policy can use.
struct TransferDetail : ErrorDetail {
  enum class Stage { Connect, Login, Transfer };
  Stage stage = Stage::Transfer;  // where it failed: reaching the server, logging in, or after
  bool timeout = false;           // connect, stall or overall time limit
  bool end_of_stream = false;     // the peer closed early or sent nothing
  bool connection_lost = false;   // reset, broken pipe or aborted while sending or receiving
};

enum class Method { Get, Head };

// One request whose body is read as a stream. Open sends it, follows
// redirects and returns once the final response's status and headers are in
// (for FTP and local files: once the first bytes arrive). The body is then
// pushed to a sink with ReadAll, or dropped by destroying the response,
// which closes the connection.
class Response {
 public:
  using Sink = std::function<Status(std::span<const std::byte>)>;

  static Result<Response> Open(const std::string& url, Method method, const FetchOptions& options,
                               const Context& ctx = Context::Background());
  ~Response();
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;

  // The HTTP status; 200 for an FTP or file transfer that started.
  long StatusCode() const;
  // The reason phrase, or the standard text for the status when the server
  // sent none.
  std::string StatusText() const;
  // The declared body length (of this response, so of the range for a 206);
  // -1 when none was declared.
  int64_t ContentLength() const;
  // A header of the final response, case-insensitive; "" when absent.
  std::string Header(std::string_view name) const;

  // Streams the rest of the body to `sink`, in order, straight from the
  // transfer's buffers, and returns the number of body bytes delivered. A
  // sink error stops the transfer and is returned as it is. Call once.
  Result<int64_t> ReadAll(const Sink& sink);

 private:
  struct Impl;
  explicit Response(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether a transfer would accept `url` at all: it must parse as a URL, name
// a scheme this client speaks (http, https, ftp, ftps; file only with
// `allow_file`) and, except for file, a host. Lets callers refuse an address
// when it is entered rather than when its download fails.
Status ValidateURL(std::string_view url, bool allow_file = false);

// The URL without user name and password ("ftp://u:p@host/x" gives
// "ftp://host/x"): the form that may be stored, logged or shown.
std::string RedactURL(std::string_view url);
// The standard reason phrase of an HTTP status ("Not Found"); "" if unknown.
std::string_view StatusTextFor(long status);

}  // namespace zarn::net
