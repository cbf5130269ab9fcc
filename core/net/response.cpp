// Streaming responses on a curl multi handle driving one easy handle: the
// caller gets the status and headers first and then decides whether to read
// the body, which is pushed to its sink straight from curl's buffers.

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "core/base/strings.hpp"
#include "core/net/curl_easy.hpp"
#include "core/net/net.hpp"
#include "core/net/urlparts.hpp"

namespace zarn::net {
namespace {

using namespace std::chrono_literals;

// Body bytes that arrive before the caller reads are held here; past this
// the transfer is paused until ReadAll.
constexpr size_t kPendingLimit = 1 << 20;
// The longest single wait in drive, so a cancelled context is noticed within about this time even
// when no socket stirs.
constexpr auto kPollInterval = 200ms;

bool isHttpURL(std::string_view url) {
  std::string head = ToLower(url.substr(0, 8));
  return head.starts_with("http://") || head.starts_with("https://");
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// curl's callbacks hold a raw pointer to this object, so it lives on the heap behind impl_: moving
// a Response moves the pointer and leaves the address curl knows unchanged.
struct Response::Impl {
  // The response outlives the caller's context argument; curl's callbacks
  // read this copy.
  Context ctx;
  detail::CurlEasy easy;
  CURLM* multi = nullptr;
  std::string verb;
  bool http = false;
  bool follow = true;

  // The header block being received; replaced by each new status line, so
  // what is left at the end belongs to the final response.
  long status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  // Set by the blank line that ends a final header block, or by the first body bytes. Open stops
  // driving on it.
  bool headers_done = false;

  std::string pending;
  bool paused = false;
  // Set while ReadAll drives the transfer and null otherwise; onBody picks between the sink and
  // `pending` by it.
  const Sink* sink = nullptr;
  std::optional<Error> sink_error;
  int64_t delivered = 0;

  bool done = false;
  CURLcode result = CURLE_OK;

  // curl wants the easy handle detached before the multi handle goes. This body runs before the
  // members are destroyed, so `easy` is still alive here; `multi` is null when Open failed early.
  ~Impl() {
    if (multi) {
      easy.api().multi_remove_handle(multi, easy.get());
      easy.api().multi_cleanup(multi);
    }
  }

  void onHeaderLine(std::string_view line) {
    if (!http) return;
    if (line.starts_with("HTTP/")) {
      headers.clear();
      reason.clear();
      status = 0;
      // "HTTP/1.1 206 Partial Content"
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        std::string_view rest = line.substr(sp + 1);
        auto sp2 = rest.find(' ');
        std::string code(rest.substr(0, sp2));
        // With no reason phrase, as in "HTTP/2 200", sp2 is npos and `code` takes the rest with
        // its line end; strtol stops at the first non-digit and still gives 200.
        status = std::strtol(code.c_str(), nullptr, 10);
        if (sp2 != std::string_view::npos) reason = std::string(detail::TrimHeaderText(rest.substr(sp2 + 1)));
      }
      return;
    }
    std::string_view t = detail::TrimHeaderText(line);
    if (t.empty()) {
      // A 1xx block, or a redirect curl is going to follow, is not the answer, so Open keeps
      // waiting for the next one. A 302 without Location, or with following turned off, is final.
      bool interim = status / 100 == 1 || (follow && isRedirect(status) && !Find("location").empty());
      if (!interim) headers_done = true;
      return;
    }
    auto colon = t.find(':');
    if (colon == std::string_view::npos) return;
    headers.emplace_back(ToLower(detail::TrimHeaderText(t.substr(0, colon))),
                         std::string(detail::TrimHeaderText(t.substr(colon + 1))));
  }

  size_t onBody(char* data, size_t n) {
    // Schemes other than HTTP have their header lines ignored, so the first body bytes are what
    // release Open for them.
    headers_done = true;
    if (sink) {
      if (auto st = (*sink)(std::span<const std::byte>(reinterpret_cast<const std::byte*>(data), n)); !st) {
        sink_error = st.error();
        return 0;  // fails the transfer with a write error
      }
      delivered += static_cast<int64_t>(n);
      return n;
    }
    // Tested before appending, so the buffer can pass the limit by one chunk: 16,384 bytes
    // arriving at 1,048,575 held are taken whole, and the next chunk pauses the transfer.
    if (pending.size() >= kPendingLimit) {
      paused = true;
      return CURL_WRITEFUNC_PAUSE;  // curl keeps these bytes and offers them again
    }
    pending.append(data, n);
    return n;
  }

  static size_t headerCallback(char* data, size_t size, size_t count, void* userdata) {
    size_t n = size * count;
    static_cast<Impl*>(userdata)->onHeaderLine(std::string_view(data, n));
    return n;
  }

  static size_t bodyCallback(char* data, size_t size, size_t count, void* userdata) {
    return static_cast<Impl*>(userdata)->onBody(data, size * count);
  }

  // Stored names are lower case, so `name` must be too. The first match wins, and an absent header
  // looks the same as an empty one.
  std::string Find(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return v;
    }
    return {};
  }

  // Runs the transfer until `stop` holds or it ends.
  template <class Stop>
  Status drive(Stop stop) {
    while (!done && !stop()) {
      int running = 0;
      const detail::CurlApi& curl = easy.api();
      if (CURLMcode mc = curl.multi_perform(multi, &running); mc != CURLM_OK) {
        return Fail(verb + " " + easy.DisplayURL() + ": " + curl.multi_strerror(mc));
      }
      int left = 0;
      // A failed transfer also ends as `done`; its code goes to `result`, not into the returned
      // Status, so callers have to look at both.
      while (CURLMsg* msg = curl.multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          done = true;
          result = msg->data.result;
        }
      }
      // Tested again before the context and the wait, so a transfer that just finished is neither
      // reported as cancelled nor held up by a poll.
      if (done || stop()) break;
      if (auto err = ctx.Err()) return Fail(std::move(*err));
      curl.multi_poll(multi, nullptr, 0, static_cast<int>(kPollInterval.count()), nullptr);
    }
    return {};
  }
};

Response::Response(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Response::~Response() = default;
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;

Result<Response> Response::Open(const std::string& url, Method method, const FetchOptions& options,
                                const Context& ctx) {
  if (auto err = ctx.Err()) return Fail(std::move(*err));
  auto impl = std::make_unique<Impl>();
  impl->ctx = ctx;
  impl->verb = method == Method::Head ? "HEAD" : "GET";
  impl->http = isHttpURL(url);
  impl->follow = options.follow_redirects;
  auto& easy = impl->easy;
  if (auto st = easy.Configure(url, options, impl->ctx); !st) return Fail(st.error());
  if (method == Method::Head) easy.Set(CURLOPT_NOBODY, 1L);
  easy.Set(CURLOPT_HEADERFUNCTION, &Impl::headerCallback);
  easy.Set(CURLOPT_HEADERDATA, static_cast<void*>(impl.get()));
  easy.Set(CURLOPT_WRITEFUNCTION, &Impl::bodyCallback);
  easy.Set(CURLOPT_WRITEDATA, static_cast<void*>(impl.get()));

  impl->multi = easy.api().multi_init();
  if (!impl->multi) return Fail(impl->verb + " " + easy.DisplayURL() + ": cannot create transfer handle");
  easy.api().multi_add_handle(impl->multi, easy.get());

  Impl* raw = impl.get();
  if (auto st = raw->drive([raw] { return raw->headers_done; }); !st) return Fail(st.error());
  // A failure after the headers surfaces in ReadAll, after the bytes that
  // did arrive.
  if (!raw->headers_done && raw->done && raw->result != CURLE_OK) {
    return Fail(easy.TransferError(raw->result, raw->verb));
  }
  // Transfers without an HTTP status line report 200, so callers can test one success value for
  // all schemes.
  if (!raw->http || raw->status == 0) raw->status = 200;
  return Response(std::move(impl));
}

long Response::StatusCode() const { return impl_->status; }

std::string Response::StatusText() const {
  if (!impl_->reason.empty()) return impl_->reason;
  return std::string(StatusTextFor(impl_->status));
}

int64_t Response::ContentLength() const {
  curl_off_t len = -1;
  const auto& easy = impl_->easy;
  if (detail::GetInfo<curl_off_t>(easy.api(), easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) != CURLE_OK) {
    return -1;
  }
  return len < 0 ? -1 : static_cast<int64_t>(len);
}

std::string Response::Header(std::string_view name) const { return impl_->Find(ToLower(name)); }

Result<int64_t> Response::ReadAll(const Sink& sink) {
  Impl& s = *impl_;
  if (!s.pending.empty()) {
    // Held bytes go out before the sink is installed, which keeps the body in order: 1000 held and
    // 5000 streamed later arrive in that order and count as 6000.
    std::string held = std::exchange(s.pending, {});
    if (auto st = sink(std::span<const std::byte>(reinterpret_cast<const std::byte*>(held.data()), held.size())); !st) {
      return Fail(st.error());
    }
    s.delivered += static_cast<int64_t>(held.size());
  }
  // Must precede the unpausing below, because easy_pause may hand the kept bytes to onBody before
  // it returns; without a sink they would land in `pending` again.
  s.sink = &sink;
  if (s.paused) {
    s.paused = false;
    s.easy.api().easy_pause(s.easy.get(), CURLPAUSE_CONT);
  }
  auto st = s.drive([] { return false; });
  s.sink = nullptr;
  // Comes first because a refusing sink also leaves a write error in `result`, which would hide
  // the sink's own reason.
  if (s.sink_error) return Fail(*s.sink_error);
  if (!st) return Fail(st.error());
  if (s.result != CURLE_OK) return Fail(s.easy.TransferError(s.result, s.verb));
  return s.delivered;
}

}  // namespace zarn::net
