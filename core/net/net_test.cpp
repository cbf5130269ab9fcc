#include "core/net/net.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>

#include "tests/support/httpserver.hpp"

namespace zarn::net {
namespace {

using namespace std::chrono_literals;
using zarn::testing::HttpRequest;
using zarn::testing::HttpResponse;
using zarn::testing::HttpServer;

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
  srv.Handle("/slow", [](const HttpRequest&, HttpResponse& res) {
    std::this_thread::sleep_for(1500ms);
    res.body = "late";
  });

  FetchOptions o;
  o.timeout = 200ms;
  auto timed = FetchText(srv.Url("/slow"), o);
  ASSERT_FALSE(timed);
  EXPECT_TRUE(timed.error().Is(ErrorKind::DeadlineExceeded)) << timed.error().Message();

  std::stop_source stop;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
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

}  // namespace
}  // namespace zarn::net
