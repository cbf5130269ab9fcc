#pragma once
// Small HTTP(S)/FTP client on libcurl. Today it fetches short texts (hash
// files, release notes); the downloader grows from the same transfer setup,
// so user agent, time-outs, redirects and allowed protocols live in one place.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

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

}  // namespace zarn::net
