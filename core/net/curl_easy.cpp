#include "core/net/curl_easy.hpp"

#include <algorithm>
#include <mutex>

namespace zarn::net::detail {
namespace {

// Local files and exotic schemes are never reachable through a URL that came
// from a manifest, neither directly nor by a redirect.
constexpr const char* kProtocols = "http,https,ftp,ftps";
constexpr long kMaxRedirects = 10;

int onProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* self = static_cast<CurlEasy*>(userdata);
  return self->context() && self->context()->Done() ? 1 : 0;
}

long remainingMs(const Context& ctx) {
  auto deadline = ctx.Deadline();
  if (!deadline) return 0;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now()).count();
  return std::max<long>(1, static_cast<long>(left));
}

}  // namespace

void EnsureCurlGlobal() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlEasy::CurlEasy() {
  EnsureCurlGlobal();
  handle_ = curl_easy_init();
}

CurlEasy::~CurlEasy() {
  if (headers_) curl_slist_free_all(headers_);
  if (handle_) curl_easy_cleanup(handle_);
}

Status CurlEasy::Configure(const std::string& url, const FetchOptions& options, const Context& ctx) {
  if (!handle_) return Fail("GET " + url + ": cannot create transfer handle");
  ctx_ = &ctx;
  Set(CURLOPT_URL, url.c_str());
  Set(CURLOPT_ERRORBUFFER, errbuf_);
  Set(CURLOPT_NOSIGNAL, 1L);
  Set(CURLOPT_USERAGENT, options.user_agent.c_str());
  Set(CURLOPT_PROTOCOLS_STR, kProtocols);
  Set(CURLOPT_REDIR_PROTOCOLS_STR, kProtocols);
  Set(CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  Set(CURLOPT_MAXREDIRS, kMaxRedirects);
  Set(CURLOPT_ACCEPT_ENCODING, "");
  Set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));

  long timeout = static_cast<long>(options.timeout.count());
  if (long ctx_left = remainingMs(ctx); ctx_left > 0 && (timeout == 0 || ctx_left < timeout)) timeout = ctx_left;
  Set(CURLOPT_TIMEOUT_MS, timeout);

  for (const auto& [name, value] : options.headers) {
    headers_ = curl_slist_append(headers_, (name + ": " + value).c_str());
  }
  if (headers_) Set(CURLOPT_HTTPHEADER, headers_);

  Set(CURLOPT_NOPROGRESS, 0L);
  Set(CURLOPT_XFERINFOFUNCTION, &onProgress);
  Set(CURLOPT_XFERINFODATA, static_cast<void*>(this));
  return {};
}

Status CurlEasy::Perform(const std::string& url) {
  errbuf_[0] = '\0';
  CURLcode rc = curl_easy_perform(handle_);
  if (rc == CURLE_OK) return {};
  if (ctx_) {
    if (auto err = ctx_->Err()) return Fail(std::move(*err));
  }
  std::string reason = errbuf_[0] ? errbuf_ : curl_easy_strerror(rc);
  ErrorKind kind = rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::DeadlineExceeded : ErrorKind::Generic;
  return Fail("GET " + url + ": " + reason, kind);
}

long CurlEasy::ResponseCode() const {
  long code = 0;
  curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

bool CurlEasy::IsHttp() const {
  const char* scheme = nullptr;
  curl_easy_getinfo(handle_, CURLINFO_SCHEME, &scheme);
  if (!scheme) return false;
  std::string s(scheme);
  for (char& c : s) c = static_cast<char>(c | 0x20);
  return s == "http" || s == "https";
}

}  // namespace zarn::net::detail
