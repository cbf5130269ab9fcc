#include <string>

#include "core/net/curl_easy.hpp"
#include "core/net/net.hpp"

namespace zarn::net {
namespace {

struct Sink {
  std::string body;
  int64_t cap = 0;
  bool capped = false;
};

size_t onWrite(char* data, size_t size, size_t count, void* userdata) {
  auto* sink = static_cast<Sink*>(userdata);
  size_t n = size * count;
  if (sink->cap > 0) {
    auto room = static_cast<size_t>(sink->cap) - sink->body.size();
    if (n > room) {
      sink->body.append(data, room);
      sink->capped = true;
      return 0;  // ends the transfer: nothing past the cap is read
    }
  }
  sink->body.append(data, n);
  return n;
}

}  // namespace

Result<std::string> FetchText(const std::string& url, const FetchOptions& options, const Context& ctx) {
  if (auto done = ctx.Err()) return Fail(std::move(*done));
  detail::CurlEasy easy;
  if (auto st = easy.Configure(url, options, ctx); !st) return Fail(st.error());
  Sink sink;
  sink.cap = options.max_bytes;
  easy.Set(CURLOPT_WRITEFUNCTION, &onWrite);
  easy.Set(CURLOPT_WRITEDATA, static_cast<void*>(&sink));

  auto st = easy.Perform();
  if (!st && !sink.capped) return Fail(st.error());
  if (easy.IsHttp()) {
    long status = easy.ResponseCode();
    if (status < 200 || status > 299) {
      auto detail = std::make_shared<HttpStatusDetail>();
      detail->status = status;
      detail->url = easy.DisplayURL();
      return Fail(Error("HTTP " + std::to_string(status) + " from " + easy.DisplayURL(), HttpStatusKind(status))
                      .WithDetail(std::move(detail)));
    }
  }
  return std::move(sink.body);
}

}  // namespace zarn::net
