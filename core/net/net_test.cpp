#include "core/net/net.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <stop_token>
#include <thread>

#ifndef _WIN32
#include "core/net/curl_api.hpp"
#endif
#include "tests/support/httpserver.hpp"
#include "tests/support/httpsserver.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::net {
namespace {

using namespace std::chrono_literals;
using zarn::testing::HttpRequest;
using zarn::testing::HttpResponse;
using zarn::testing::HttpServer;
using zarn::testing::PayloadOptions;

FetchOptions quick() {
  FetchOptions o;
  o.timeout = 10s;
  return o;
}

TEST(FetchText, ReturnsBodyAndSendsUserAgent) {
  HttpServer srv;
  srv.Serve("/a.txt", "hello");
  auto body = FetchText(srv.Url("/a.txt"), quick());
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(*body, "hello");
  ASSERT_EQ(srv.Requests().size(), 1u);
  EXPECT_EQ(srv.Requests()[0].Header("User-Agent"), "zarn/0.1");
  EXPECT_EQ(srv.Requests()[0].method, "GET");
}

TEST(FetchText, StatusOutsideSuccessRangeFailsWithStatus) {
  HttpServer srv;
  srv.Serve("/gone", "nope", 404);
  srv.Serve("/boom", "err", 500);
  for (auto [path, status] : {std::pair{"/gone", 404L}, {"/boom", 500L}}) {
    std::string url = srv.Url(path);
    auto body = FetchText(url, quick());
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().Message(), "HTTP " + std::to_string(status) + " from " + url);
    EXPECT_EQ(HttpStatusOf(body.error()), status);
  }
}

TEST(FetchText, FollowsRedirects) {
  HttpServer srv;
  srv.Serve("/final", "landed");
  srv.Handle("/start", [&](const HttpRequest&, HttpResponse& res) {
    res.status = 302;
    res.headers["Location"] = srv.Url("/final");
  });
  auto body = FetchText(srv.Url("/start"), quick());
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(*body, "landed");
}

TEST(FetchText, StopsReadingAtTheCap) {
  HttpServer srv;
  srv.Serve("/big", std::string(1 << 20, 'x'));
  FetchOptions o = quick();
  o.max_bytes = 1000;
  auto body = FetchText(srv.Url("/big"), o);
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(body->size(), 1000u);
}

TEST(FetchText, TimeoutAndCancellation) {
  HttpServer srv;
  std::atomic<int> asked{0};
  srv.Handle("/slow", [&asked](const HttpRequest&, HttpResponse& res) {
    ++asked;
    // The stalling server is what is tested: both requests must give up
    // long before it answers.
    std::this_thread::sleep_for(1500ms);
    res.body = "late";
  });

  FetchOptions o;
  o.timeout = 200ms;
  auto timed = FetchText(srv.Url("/slow"), o);
  ASSERT_FALSE(timed);
  EXPECT_TRUE(timed.error().Is(ErrorKind::DeadlineExceeded)) << timed.error().Message();

  std::stop_source stop;
  // Cancelled while the request is in flight: once the server has it.
  const int before = asked;
  std::jthread canceller([&] {
    if (testing::WaitUntil([&] { return asked > before; })) stop.request_stop();
  });
  auto started = std::chrono::steady_clock::now();
  auto cancelled = FetchText(srv.Url("/slow"), quick(), Context().WithStop(stop.get_token()));
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(ErrorKind::Cancelled)) << cancelled.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1200ms);
}

TEST(FetchText, RefusesLocalFilesAndRedirectsToThem) {
  HttpServer srv;
  srv.Handle("/to-file", [](const HttpRequest&, HttpResponse& res) {
    res.status = 302;
    res.headers["Location"] = "file:///etc/hostname";
  });
  for (const std::string& url : {std::string("file:///etc/hostname"), srv.Url("/to-file")}) {
    auto body = FetchText(url, quick());
    EXPECT_FALSE(body) << url << " gave " << *body;
  }
}

// The address check follows the transfers' own scheme lists.
TEST(ValidateURL, AcceptsWhatATransferWouldFetch) {
  struct Case {
    const char* url;
    bool allow_file;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {"https://example.invalid/a.zip", false, ""},
      {"HTTP://example.invalid/a.zip#/b.7z", false, ""},
#ifdef _WIN32
      // No FTP client on Windows: refused when entered, not when fetched.
      {"ftps://user:secret@example.invalid/a", false, "unsupported URL scheme \"ftps\" in ftps://example.invalid/a"},
      {"ftp://example.invalid/a", true, "unsupported URL scheme \"ftp\""},
#else
      {"ftps://user:secret@example.invalid/a", false, ""},
#endif
      {"file:///srv/a.zip", true, ""},
      {"file:///srv/a.zip", false, "unsupported URL scheme \"file\" in file:///srv/a.zip"},
      {"gopher://example.invalid/a", true, "unsupported URL scheme \"gopher\""},
      {"sftp://u:secret@example.invalid/a", false, "unsupported URL scheme \"sftp\" in sftp://example.invalid/a"},
      {"example.invalid/a.zip", true, "invalid URL"},
      {"C:\\tools\\a.zip", true, "invalid URL"},
      {"https://", true, "invalid URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto st = ValidateURL(c.url, c.allow_file);
    if (!*c.error) {
      EXPECT_TRUE(st) << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with(c.error)) << st.error().Message();
    EXPECT_EQ(st.error().Message().find("secret"), std::string::npos);
  }
}

TEST(FetchText, UnreachableHostIsATransportError) {
  int port;
  {
    HttpServer srv;
    port = srv.Port();
  }
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  auto body = FetchText(url, quick());
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().Message().starts_with("GET " + url + ": ")) << body.error().Message();
  EXPECT_EQ(HttpStatusOf(body.error()), 0);
}

std::string body(Response& resp) {
  std::string out;
  auto n = resp.ReadAll([&](std::span<const std::byte> chunk) -> Status {
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return {};
  });
  EXPECT_TRUE(n) << n.error().Message();
  if (n) {
    EXPECT_EQ(*n, static_cast<int64_t>(out.size()));
  }
  return out;
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

TEST(Response, StatusHeadersThenBody) {
  HttpServer srv;
  std::string data = pattern(3 << 20);  // more than is held before ReadAll
  srv.ServePayload("/f", data);
  FetchOptions o;
  o.accept_compressed = false;
  auto resp = Response::Open(srv.Url("/f"), Method::Get, o);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->StatusCode(), 200);
  EXPECT_EQ(resp->StatusText(), "OK");
  EXPECT_EQ(resp->ContentLength(), static_cast<int64_t>(data.size()));
  EXPECT_EQ(resp->Header("accept-ranges"), "bytes");
  EXPECT_EQ(body(*resp), data);
  EXPECT_EQ(srv.Requests().back().Header("Accept-Encoding"), "");
}

TEST(Response, RangesAndHead) {
  HttpServer srv;
  std::string data = pattern(100000);
  srv.ServePayload("/f", data);
  struct Case {
    std::string range;
    long status;
    std::string content_range;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"0-0", 206, "bytes 0-0/100000", data.substr(0, 1)},
           {"99990-", 206, "bytes 99990-99999/100000", data.substr(99990)},
           {"100000-", 416, "bytes */100000", ""},
       }) {
    FetchOptions o;
    o.range = c.range;
    auto resp = Response::Open(srv.Url("/f"), Method::Get, o);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->StatusCode(), c.status) << c.range;
    EXPECT_EQ(resp->Header("Content-Range"), c.content_range) << c.range;
    if (c.status == 206) {
      EXPECT_EQ(body(*resp), c.want) << c.range;
    }
  }
  auto head = Response::Open(srv.Url("/f"), Method::Head, FetchOptions{});
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(head->ContentLength(), 100000);
  EXPECT_EQ(srv.Requests().back().method, "HEAD");
}

TEST(Response, ErrorStatusIsAResponseNotAnError) {
  HttpServer srv;
  srv.Serve("/gone", "nope", 404);
  auto resp = Response::Open(srv.Url("/gone"), Method::Get, FetchOptions{});
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->StatusCode(), 404);
  EXPECT_EQ(resp->StatusText(), "Not Found");
}

TEST(Response, CutBodyFailsAfterDeliveringWhatArrived) {
  HttpServer srv;
  PayloadOptions cut;
  cut.cut_after = 300000;
  srv.ServePayload("/f", pattern(1 << 20), cut);
  auto resp = Response::Open(srv.Url("/f"), Method::Get, FetchOptions{});
  ASSERT_TRUE(resp) << resp.error().Message();
  int64_t got = 0;
  auto n = resp->ReadAll([&](std::span<const std::byte> chunk) -> Status {
    got += static_cast<int64_t>(chunk.size());
    return {};
  });
  ASSERT_FALSE(n);
  EXPECT_EQ(got, 300000);
  const auto* d = n.error().As<TransferDetail>();
  ASSERT_NE(d, nullptr) << n.error().Message();
  EXPECT_TRUE(d->end_of_stream) << n.error().Message();
}

TEST(Response, SinkErrorStopsTheTransfer) {
  HttpServer srv;
  srv.ServePayload("/f", pattern(4 << 20));
  auto resp = Response::Open(srv.Url("/f"), Method::Get, FetchOptions{});
  ASSERT_TRUE(resp) << resp.error().Message();
  auto n = resp->ReadAll([](std::span<const std::byte>) -> Status { return Fail("disk full"); });
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "disk full");
}

TEST(Response, LocalFilesOnlyWhenAllowed) {
  zarn::testing::TempDir dir;
  zarn::testing::WriteFile(dir / "x.bin", "local bytes");
  std::string url = zarn::testing::FileURL(dir / "x.bin");
  EXPECT_FALSE(Response::Open(url, Method::Get, FetchOptions{}));
  FetchOptions o;
  o.allow_file = true;
  auto resp = Response::Open(url, Method::Get, o);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->StatusCode(), 200);
  EXPECT_EQ(body(*resp), "local bytes");
  auto missing = Response::Open(zarn::testing::FileURL(dir / "none.bin"), Method::Get, o);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::NotExist)) << missing.error().Message();
}

// Certificate checks are only ever relaxed for the tests' own loopback
// servers: the option is refused before anything is sent elsewhere.
TEST(Response, RelaxedCertificatesOnlyForLoopback) {
  HttpServer srv;
  srv.Serve("/a", "plain");
  FetchOptions o = quick();
  o.insecure_loopback_tls_for_tests = true;
  for (const char* url : {"https://example.invalid/a", "https://127.0.0.1.example.invalid/a", "http://localhost.example.invalid/a"}) {
    auto resp = Response::Open(url, Method::Get, o);
    ASSERT_FALSE(resp) << url;
    EXPECT_TRUE(resp.error().Is(ErrorKind::InvalidArgument)) << resp.error().Message();
    EXPECT_NE(resp.error().Message().find("loopback"), std::string::npos) << resp.error().Message();
  }
  auto local = FetchText(srv.Url("/a"), o);
  ASSERT_TRUE(local) << local.error().Message();
  EXPECT_EQ(*local, "plain");
}

// HTTPS through the system's client (libcurl, WinHTTP) against a real TLS
// server with a certificate nobody trusts: accepted only with the tests'
// relaxation, refused by the full check.
TEST(Https, SelfSignedLoopbackOnlyWithTheRelaxation) {
  zarn::testing::HttpsServer srv;
  if (!srv.Problem().empty()) GTEST_SKIP() << srv.Problem();
  std::string big(300 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  srv.Serve("/small.txt", "over tls");
  srv.Serve("/big.bin", big);

  FetchOptions relaxed = quick();
  relaxed.insecure_loopback_tls_for_tests = true;
  auto text = FetchText(srv.Url("/small.txt"), relaxed);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, "over tls");
  auto resp = Response::Open(srv.Url("/big.bin"), Method::Get, relaxed);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->StatusCode(), 200);
  EXPECT_EQ(resp->ContentLength(), static_cast<int64_t>(big.size()));
  EXPECT_TRUE(body(*resp) == big);
  auto missing = FetchText(srv.Url("/none"), relaxed);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("HTTP 404"), std::string::npos) << missing.error().Message();

  for (const auto& url : {srv.Url("/small.txt"), "https://localhost:" + srv.Url("").substr(srv.Url("").rfind(':') + 1) + "/small.txt"}) {
    auto refused = FetchText(url, quick());
    ASSERT_FALSE(refused) << url;
    EXPECT_FALSE(refused.error().Is(ErrorKind::InvalidArgument)) << refused.error().Message();
  }
}

TEST(Response, CredentialsNeverInErrors) {
  int port;
  {
    HttpServer srv;
    port = srv.Port();
  }
  std::string url = "http://alice:s3cret@127.0.0.1:" + std::to_string(port) + "/x";
  auto resp = Response::Open(url, Method::Get, FetchOptions{});
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message().find("s3cret"), std::string::npos) << resp.error().Message();
  EXPECT_EQ(resp.error().Message().find("alice"), std::string::npos) << resp.error().Message();
}

TEST(RedactURL, DropsUserInfoOnly) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : {Case{"ftp://u:p@host:21/a/b", "ftp://host:21/a/b"}, Case{"ftp://u@host/x", "ftp://host/x"},
                        Case{"https://host/a@b", "https://host/a@b"}, Case{"https://u:p@h?q=@x", "https://h?q=@x"},
                        Case{"http://a:b:c@d@host/", "http://host/"}, Case{"not a url", "not a url"}}) {
    EXPECT_EQ(RedactURL(c.in), c.out) << c.in;
  }
}

#ifndef _WIN32
// The library is reached through untyped variadic pointers, so the value
// types are checked against curl's own option numbering instead.
using detail::CurlValue;
using detail::InfoValue;
using detail::InfoWrites;
using detail::OptionTakes;
using detail::OptionValue;
static_assert(OptionTakes<long>(OptionValue(CURLOPT_TIMEOUT_MS)));
static_assert(!OptionTakes<int>(OptionValue(CURLOPT_TIMEOUT_MS)), "an int where curl reads a long");
static_assert(OptionTakes<const char*>(OptionValue(CURLOPT_URL)));
static_assert(!OptionTakes<long>(OptionValue(CURLOPT_URL)));
static_assert(OptionTakes<size_t (*)(char*, size_t, size_t, void*)>(OptionValue(CURLOPT_WRITEFUNCTION)));
static_assert(!OptionTakes<void*>(OptionValue(CURLOPT_WRITEFUNCTION)), "data where curl calls a function");
static_assert(!OptionTakes<size_t (*)(char*, size_t, size_t, void*)>(OptionValue(CURLOPT_WRITEDATA)));
static_assert(OptionValue(CURLOPT_MAX_RECV_SPEED_LARGE) == CurlValue::Offset);
static_assert(InfoWrites<curl_off_t>(InfoValue(CURLINFO_CONTENT_LENGTH_DOWNLOAD_T)));
static_assert(!InfoWrites<double>(InfoValue(CURLINFO_CONTENT_LENGTH_DOWNLOAD_T)));
static_assert(InfoWrites<const char*>(InfoValue(CURLINFO_SCHEME)));
static_assert(!InfoWrites<int>(InfoValue(CURLINFO_RESPONSE_CODE)));

TEST(CurlLoader, FailsClearlyWhenTheLibraryIsMissingOrIncomplete) {
  struct Case {
    const char* library;
    const char* names;  // what the reason must mention
  };
  // zlib is loadable everywhere zarn runs but has none of curl's symbols.
  for (const Case& c : {Case{"libzarn-no-such-library.so.0", "libzarn-no-such-library.so.0"},
                        Case{"libz.so.1", "curl_global_init"}}) {
    auto api = detail::LoadCurlApi(c.library);
    ASSERT_FALSE(api) << c.library;
    const std::string& msg = api.error().Message();
    EXPECT_TRUE(msg.starts_with("network library not available: ")) << msg;
    EXPECT_NE(msg.find(c.names), std::string::npos) << msg;
  }
}

#endif

}  // namespace
}  // namespace zarn::net
