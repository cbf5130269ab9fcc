// Requests with mirror fallback and retries, and the probes that find a
// payload's length and whether its server answers byte ranges.

#include <fmt/format.h>

#include <charconv>
#include <thread>

#include "core/base/log.hpp"
#include "core/base/strings.hpp"
#include "core/downloader/internal.hpp"

namespace zarn::downloader {

using namespace std::chrono_literals;

namespace {

// Counts the first try as well, so one URL gets at most three retries before the next candidate is
// used.
constexpr int kAttempts = 4;
constexpr auto kProbeTimeout = 15s;
constexpr auto kConnectTimeout = 30s;
constexpr auto kFtpConnectTimeout = 60s;

// Time-outs, early ends of stream and connections torn down by the peer are
// worth another try; refusals, bad names and HTTP statuses are not.
bool retryable(const Error& err) {
  // Checked before the transfer detail, so a cancelled request is not retried even if its error
  // also carries a time-out or lost connection.
  if (err.Is(ErrorKind::Cancelled)) return false;
  const auto* d = err.As<net::TransferDetail>();
  if (!d) return false;  // the context's own deadline, or no transfer at all
  return d->timeout || d->end_of_stream || d->connection_lost;
}

// Sleeps, waking early when the context ends.
Status sleepFor(const Context& ctx, std::chrono::milliseconds d) {
  auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    if (auto err = ctx.Err()) return Fail(std::move(*err));
    // Naps last at most 20 ms so that a cancelled context is noticed soon; the second operand
    // trims the last nap to the time left.
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(20ms, until - std::chrono::steady_clock::now()));
  }
  return {};
}

// A W/ prefix marks a weak validator, which does not promise byte-for-byte equality and so cannot
// vouch for pieces fetched by range.
bool strongETag(const std::string& etag) { return !etag.empty() && !etag.starts_with("W/"); }

}  // namespace

void Downloader::Impl::logf(std::string_view line) const {
  if (dl.verbose_) log::Info("  " + std::string(line));
}

net::FetchOptions Downloader::Impl::fetchOptions(std::string_view url) const {
  net::FetchOptions o;
  o.user_agent = std::string(kUserAgent);
  o.timeout = 0ms;
  o.connect_timeout = detail::IsFTP(url) ? kFtpConnectTimeout : kConnectTimeout;
  // With a compressed transfer, lengths and offsets would count encoded bytes instead of the
  // payload's own.
  o.accept_compressed = false;
  o.stall_timeout = limits().stall_timeout;
  o.allow_file = true;
  return o;
}

// Tries the candidates in order and returns the first acceptable response with the URL that gave
// it. Transport errors may be retried on the same URL, while an unacceptable status moves straight
// on to the next one.
zarn::Result<Opened> Downloader::Impl::requestWithFallback(const Context& ctx,
                                                           const std::vector<std::string>& candidates,
                                                           net::Method method, const std::string& range,
                                                           const std::map<std::string, std::string>& headers) const {
  std::optional<Error> last;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const std::string& url = candidates[i];
    if (i > 0) {
      logf(fmt::format("Trying mirror {}/{}: {}", i + 1, candidates.size(), detail::ShortURL(net::RedactURL(url))));
    }
    net::FetchOptions o = fetchOptions(url);
    o.range = range;
    o.headers = headers;
    zarn::Result<net::Response> resp = Fail("no attempt");
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
      if (attempt > 1) {
        // The wait doubles each time: attempts 2, 3 and 4 wait 1, 2 and 4 times retry_base.
        auto delay = limits().retry_base * (1 << (attempt - 2));
        logf(fmt::format("Retry download {}/{} after {}: {}", attempt, kAttempts, detail::DurationText(delay),
                         resp.error().Message()));
        // A context that ends during the wait ends the whole request, without trying the remaining
        // mirrors.
        if (auto st = sleepFor(ctx, delay); !st) return Fail(st.error());
      }
      resp = net::Response::Open(url, method, o, ctx);
      if (resp || !retryable(resp.error())) break;
    }
    if (!resp) {
      // The mirrors share this context, so once it is done there is no point in moving on.
      if (resp.error().Is(ErrorKind::Cancelled) || ctx.Done()) return Fail(resp.error());
      last = resp.error();
      continue;
    }
    long status = resp->StatusCode();
    // A GET may come back as 200 although a range was asked for, so callers that need a partial
    // reply must check for 206 themselves.
    bool accepted = method == net::Method::Get ? (status == 200 || status == 206) : status < 400;
    if (!accepted) {
      last = Error(fmt::format("HTTP {}: {} ({})", status, resp->StatusText(), net::RedactURL(url)),
                   net::HttpStatusKind(status));
      continue;
    }
    return Opened{std::move(*resp), url};
  }
  // Only the last candidate's error is reported; the fallback text covers an empty candidate list.
  Error cause = last ? *last : Error("no URLs to try");
  return Fail(Error::Wrap("all download URLs failed, last error", std::move(cause)));
}

// Returns 0 for an unknown length, whether the request failed or the header was absent, unreadable
// or negative.
int64_t Downloader::Impl::headLength(const Context& ctx, const std::string& url) const {
  auto head = requestWithFallback(ctx, {url}, net::Method::Head);
  if (!head) return 0;
  int64_t len = head->response.ContentLength();
  if (len > 0) return len;
  int64_t parsed = 0;
  std::string header = head->response.Header("Content-Length");
  if (auto [p, ec] = std::from_chars(header.data(), header.data() + header.size(), parsed); ec == std::errc()) {
    return std::max<int64_t>(0, parsed);
  }
  return 0;
}

Downloader::Impl::RangeProbe Downloader::Impl::probeRanges(const Context& ctx, const std::string& url) const {
  RangeProbe probe;
  probe.length = headLength(ctx, url);
  // Asks for the first byte only: a 206 shows that ranges work, a 200 that the range was ignored.
  auto got = requestWithFallback(ctx, {url}, net::Method::Get, "0-0");
  if (!got) return probe;
  net::Response& resp = got->response;
  probe.supported = resp.StatusCode() == 206;
  if (probe.length <= 0) {
    // For a 206 the full size follows the slash: "bytes 0-0/5000" gives 5000.
    if (auto cr = detail::ParseContentRange(resp.Header("Content-Range")); probe.supported && cr && cr->total > 0) {
      probe.length = cr->total;
    } else if (!probe.supported && resp.ContentLength() > 0) {
      probe.length = resp.ContentLength();
    }
  }
  if (probe.supported) {
    // Validators are kept only when ranges work, and a weak ETag leaves probe.etag unset.
    if (std::string etag = resp.Header("ETag"); strongETag(etag)) probe.etag = etag;
    probe.last_modified = resp.Header("Last-Modified");
  }
  // The one byte of body is not wanted; dropping the response closes it.
  return probe;
}

int64_t Downloader::Impl::probeContentLength(const Context& ctx, const std::string& task_url) const {
  // One deadline covers all the URLs together, so a slow first mirror leaves less time for the
  // others.
  Context limited = ctx.WithTimeout(kProbeTimeout);
  for (const std::string& url : dl.ResolveDownloadURLs(task_url)) {
    if (limited.Done()) break;
    if (int64_t len = headLength(limited, url); len > 0) return len;
    auto got = requestWithFallback(limited, {url}, net::Method::Get, "0-0");
    if (!got) continue;
    if (got->response.StatusCode() == 206) {
      // A 206's own length is the one byte asked for, not the payload's.
      auto cr = detail::ParseContentRange(got->response.Header("Content-Range"));
      if (cr && cr->total > 0) return cr->total;
    } else if (got->response.ContentLength() > 0) {
      // Without a 206 the reply carries the whole payload, so its own length is the answer.
      return got->response.ContentLength();
    }
  }
  return 0;
}

}  // namespace zarn::downloader
