#include "core/net/curl_easy.hpp"

#include <algorithm>

#include "core/net/urlparts.hpp"

namespace zarn::net::detail {

// Local files and exotic schemes are never reachable through a URL that came
// from a manifest, neither directly nor by a redirect; redirects stay on the
// web.
constexpr const char* kProtocols = "http,https,ftp,ftps";
constexpr const char* kProtocolsWithFile = "http,https,ftp,ftps,file";
constexpr const char* kRedirectProtocols = "http,https";
namespace {
constexpr long kMaxRedirects = 10;
constexpr long kKeepAliveSeconds = 30;
constexpr long kIdleConnectionSeconds = 90;
// Large receive buffers mean fewer, larger writes on fast links.
constexpr long kReceiveBuffer = 256 * 1024;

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

CurlEasy::CurlEasy() {
  auto api = Curl();
  if (!api) {
    unavailable_ = std::move(api.error());
    return;
  }
  api_ = *api;
  handle_ = api_->easy_init();
  if (!handle_) unavailable_ = Error("cannot create transfer handle");
}

CurlEasy::~CurlEasy() {
  if (headers_) api_->slist_free_all(headers_);
  if (handle_) api_->easy_cleanup(handle_);
}

Status CurlEasy::Configure(const std::string& url, const FetchOptions& options, const Context& ctx) {
  if (!handle_) return Fail(Error::Wrap("GET " + RedactURL(url), *unavailable_));
  ctx_ = &ctx;
  display_url_ = RedactURL(url);
  if (options.insecure_loopback_tls_for_tests) {
    auto parts = SplitURL(url);
    if (!parts || !IsLoopbackHost(parts->host)) {
      return Fail("GET " + display_url_ + ": certificate checks may be relaxed for loopback servers only",
                  ErrorKind::InvalidArgument);
    }
    Set(CURLOPT_SSL_VERIFYPEER, 0L);
    Set(CURLOPT_SSL_VERIFYHOST, 0L);
  }
  Set(CURLOPT_URL, url.c_str());
  Set(CURLOPT_ERRORBUFFER, errbuf_);
  Set(CURLOPT_NOSIGNAL, 1L);
  Set(CURLOPT_USERAGENT, options.user_agent.c_str());
  Set(CURLOPT_PROTOCOLS_STR, options.allow_file ? kProtocolsWithFile : kProtocols);
  Set(CURLOPT_REDIR_PROTOCOLS_STR, kRedirectProtocols);
  Set(CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  Set(CURLOPT_MAXREDIRS, kMaxRedirects);
  if (options.accept_compressed) Set(CURLOPT_ACCEPT_ENCODING, "");
  Set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  Set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  Set(CURLOPT_TCP_KEEPALIVE, 1L);
  Set(CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  Set(CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  Set(CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
  Set(CURLOPT_BUFFERSIZE, kReceiveBuffer);
  // A proxy's "200 Connection established" is not the server's answer.
  Set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (options.stall_timeout.count() > 0) {
    Set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    Set(CURLOPT_LOW_SPEED_TIME, std::max<long>(1, static_cast<long>(options.stall_timeout.count() / 1000)));
  }
  if (!options.range.empty()) Set(CURLOPT_RANGE, options.range.c_str());

  long timeout = static_cast<long>(options.timeout.count());
  if (long ctx_left = remainingMs(ctx); ctx_left > 0 && (timeout == 0 || ctx_left < timeout)) timeout = ctx_left;
  Set(CURLOPT_TIMEOUT_MS, timeout);

  for (const auto& [name, value] : options.headers) {
    headers_ = api_->slist_append(headers_, (name + ": " + value).c_str());
  }
  if (headers_) Set(CURLOPT_HTTPHEADER, headers_);

  Set(CURLOPT_NOPROGRESS, 0L);
  Set(CURLOPT_XFERINFOFUNCTION, &onProgress);
  Set(CURLOPT_XFERINFODATA, static_cast<void*>(this));
  return {};
}

Status CurlEasy::Perform() {
  errbuf_[0] = '\0';
  CURLcode rc = api_->easy_perform(handle_);
  if (rc == CURLE_OK) return {};
  return Fail(TransferError(rc, "GET"));
}

Error CurlEasy::TransferError(CURLcode rc, std::string_view verb) const {
  if (ctx_) {
    if (auto err = ctx_->Err()) return std::move(*err);
  }
  std::string reason = errbuf_[0] ? errbuf_ : api_->easy_strerror(rc);
  auto detail = std::make_shared<TransferDetail>();
  detail->timeout = rc == CURLE_OPERATION_TIMEDOUT;
  detail->end_of_stream = rc == CURLE_GOT_NOTHING || rc == CURLE_PARTIAL_FILE;
  detail->connection_lost = rc == CURLE_RECV_ERROR || rc == CURLE_SEND_ERROR;
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_FTP_WEIRD_SERVER_REPLY:
    case CURLE_SSL_CONNECT_ERROR:
      detail->stage = TransferDetail::Stage::Connect;
      break;
    case CURLE_LOGIN_DENIED:
    case CURLE_REMOTE_ACCESS_DENIED:
      detail->stage = TransferDetail::Stage::Login;
      break;
    default:
      break;
  }
  ErrorKind kind = detail->timeout ? ErrorKind::DeadlineExceeded : ErrorKind::Generic;
  if (rc == CURLE_REMOTE_FILE_NOT_FOUND || rc == CURLE_FILE_COULDNT_READ_FILE) kind = ErrorKind::NotExist;
  return Error(std::string(verb) + " " + display_url_ + ": " + reason, kind).WithDetail(std::move(detail));
}

long CurlEasy::ResponseCode() const {
  long code = 0;
  GetInfo<long>(*api_, handle_, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

bool CurlEasy::IsHttp() const {
  const char* scheme = nullptr;
  GetInfo<const char*>(*api_, handle_, CURLINFO_SCHEME, &scheme);
  if (!scheme) return false;
  std::string s(scheme);
  for (char& c : s) c = static_cast<char>(c | 0x20);
  return s == "http" || s == "https";
}

}  // namespace zarn::net::detail

namespace zarn::net {

// Checked against the same protocol lists the transfers are limited to, so
// an address accepted here is never one a transfer refuses for its scheme.
Status ValidateURL(std::string_view url, bool allow_file) {
  std::string shown = RedactURL(url);
  auto api = detail::Curl();
  if (!api) return FailWrap("check URL " + shown, api.error());
  const detail::CurlApi& c = **api;
  std::unique_ptr<CURLU, decltype(c.url_cleanup)> h(c.url(), c.url_cleanup);
  if (!h) return Fail("check URL " + shown + ": out of memory");
  std::string text(url);
  if (CURLUcode rc = c.url_set(h.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
    return Fail("invalid URL \"" + shown + "\": " + c.url_strerror(rc), ErrorKind::InvalidArgument);
  }
  auto part = [&](CURLUPart which) {
    char* value = nullptr;
    std::string out;
    if (c.url_get(h.get(), which, &value, 0) == CURLUE_OK && value) out = value;
    c.free(value);
    return out;
  };
  std::string scheme = part(CURLUPART_SCHEME);
  for (char& c : scheme) c = static_cast<char>(c | 0x20);
  std::string_view allowed = allow_file ? detail::kProtocolsWithFile : detail::kProtocols;
  bool known = false;
  for (size_t b = 0; b <= allowed.size() && !known;) {
    size_t e = allowed.find(',', b);
    if (e == std::string_view::npos) e = allowed.size();
    known = allowed.substr(b, e - b) == scheme;
    b = e + 1;
  }
  if (!known) {
    return Fail("unsupported URL scheme \"" + scheme + "\" in " + shown, ErrorKind::InvalidArgument);
  }
  if (scheme != "file" && part(CURLUPART_HOST).empty()) {
    return Fail("URL without a host: " + shown, ErrorKind::InvalidArgument);
  }
  return {};
}

}  // namespace zarn::net
