// zarnkit-desktop --serve as a browser or a script meets it: the real
// program on a temporary HOME, spoken to over real HTTP on loopback.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include "core/base/json.hpp"
#include "core/platform/platform.hpp"
#include "desktop/testprogram.hpp"
#include "tests/support/gitrepo.hpp"
#include "tests/support/process.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::desktop {
namespace {

namespace fs = std::filesystem;
using zarn::testing::TempDir;
using zarn::testing::WriteFile;

// The program serving in the background until the test ends.
class Served : public RunningProgram {
 public:
  explicit Served(const fs::path& home) : RunningProgram({ZARNKIT_DESKTOP_BIN, "--serve"}, {{"HOME", home.string()}}) {}
};

struct Reply {
  int status = 0;
  std::string head;
  std::string body;
};

// One connection to 127.0.0.1:port, written and read byte for byte, so a
// test says exactly which Host, Origin and Authorization a request carries.
class Conn {
 public:
  explicit Conn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Conn() { ::close(fd_); }
  bool Connected() const { return connected_; }
  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Reads until `until` is in what was read, the peer closes or the limit passes.
  std::string Read(std::string_view until = {}, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (until.empty() || got_.find(until) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got_.append(buf, static_cast<size_t>(n));
    }
    return got_;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string got_;
};

Reply parseReply(const std::string& raw) {
  Reply r;
  auto end = raw.find("\r\n\r\n");
  r.head = raw.substr(0, end);
  if (end != std::string::npos) r.body = raw.substr(end + 4);
  if (raw.starts_with("HTTP/1.1 ")) r.status = std::atoi(raw.c_str() + 9);
  return r;
}

// A chunked body put back together.
std::string dechunk(std::string_view body) {
  std::string out;
  while (!body.empty()) {
    size_t line = body.find("\r\n");
    if (line == std::string_view::npos) break;
    size_t n = std::stoul(std::string(body.substr(0, line)), nullptr, 16);
    if (n == 0) break;
    out += body.substr(line + 2, n);
    body.remove_prefix(std::min(body.size(), line + 2 + n + 2));
  }
  return out;
}

struct Request {
  std::string method = "POST";
  std::string target;
  std::map<std::string, std::string> headers;  // Host is added unless given
  std::string body;
};

Reply send(int port, Request req) {
  if (!req.headers.contains("Host")) req.headers["Host"] = "127.0.0.1:" + std::to_string(port);
  std::string text = req.method + " " + req.target + " HTTP/1.1\r\n";
  for (const auto& [k, v] : req.headers) text += k + ": " + v + "\r\n";
  text += "Connection: close\r\nContent-Length: " + std::to_string(req.body.size()) + "\r\n\r\n" + req.body;
  Conn c(port);
  EXPECT_TRUE(c.Connected());
  c.Send(text);
  return parseReply(c.Read());
}

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(home_ / ".zarn/buckets/main/bucket/foo.json", zarn::testing::ManifestJSON("1.2", "Foo tool"));
    WriteFile(home_ / ".zarn/buckets/main/bucket/bar.json",
              zarn::testing::ManifestJSON("2.0", "Bar <img src=x onerror=alert(1)>"));
    served_ = std::make_unique<Served>(home_.path());
    std::smatch m;
    line_ = served_->FirstLine();
    ASSERT_FALSE(line_.empty()) << "no address printed; stderr: " << served_->Errors();
    static const std::regex address(R"(^http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{48})$)");
    ASSERT_TRUE(std::regex_match(line_, m, address)) << line_;
    port_ = std::stoi(m[1]);
    token_ = m[2];
  }

  Reply call(const std::string& method, const std::string& body = "[]",
             std::map<std::string, std::string> headers = {}) {
    if (!headers.contains("Authorization")) headers["Authorization"] = "Bearer " + token_;
    return send(port_, {"POST", "/call/" + method, headers, body});
  }
  Json result(const std::string& method, const std::string& body = "[]") {
    Reply r = call(method, body);
    EXPECT_EQ(r.status, 200) << method << ": " << r.body;
    auto j = ParseJson(r.body);
    return j ? (*j)["result"] : Json();
  }

  TempDir home_;
  std::unique_ptr<Served> served_;
  std::string line_, token_;
  int port_ = 0;
};

TEST_F(ServeTest, CallsAnswerWithResultsOrErrors) {
  EXPECT_EQ(result("GetAboutInfo"), (Json{{"version", "0.1.24"}, {"dataDir", (home_ / ".zarn").string()}}));
  ASSERT_TRUE(zarn::testing::WaitUntil([&] { return result("IsSearchIndexReady") == true; }));
  Json found = result("Search", R"(["bar"])");
  ASSERT_EQ(found["total"], 1);
  EXPECT_EQ(found["packages"][0]["description"], "Bar <img src=x onerror=alert(1)>");

  struct Case {
    const char* method;
    const char* body;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {"NoSuchMethod", "[]", 404, "unknown method \"NoSuchMethod\""},
      {"Search", "[1]", 400, "Search: argument 1 must be a string"},
      {"Search", "[", 400, "request body must be a JSON argument list"},
      {"Search", R"({"q": 1})", 400, "arguments of Search must be a JSON array"},
      {"GetPackageManifestInspect", R"(["no-such-package"])", 500, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.body);
    Reply r = call(c.method, c.body);
    EXPECT_EQ(r.status, c.status);
    auto j = ParseJson(r.body);
    ASSERT_TRUE(j) << r.body;
    ASSERT_TRUE(j->contains("error")) << r.body;
    if (c.error) {
      EXPECT_EQ((*j)["error"], c.error);
    }
  }
}

// Only a request with this start's token, naming this server and coming
// from no page or from its own, reaches a method.
TEST_F(ServeTest, RefusesStrangers) {
  const std::string own = "127.0.0.1:" + std::to_string(port_);
  struct Case {
    const char* name;
    std::map<std::string, std::string> headers;
    int status;
  };
  const Case cases[] = {
      {"no token", {{"Authorization", ""}}, 401},
      {"wrong token", {{"Authorization", "Bearer " + std::string(48, '0')}}, 401},
      {"token without Bearer", {{"Authorization", token_}}, 401},
      {"token prefix", {{"Authorization", "Bearer " + token_.substr(0, 40)}}, 401},
      {"foreign origin", {{"Origin", "http://evil.example"}}, 403},
      {"origin on another port", {{"Origin", "http://127.0.0.1:1"}}, 403},
      {"null origin", {{"Origin", "null"}}, 403},
      {"foreign host", {{"Host", "evil.example"}}, 403},
      {"foreign host on our port", {{"Host", "evil.example:" + std::to_string(port_)}}, 403},
      {"own origin", {{"Origin", "http://" + own}}, 200},
      {"localhost", {{"Host", "localhost:" + std::to_string(port_)}}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call("GetAboutInfo", "[]", c.headers).status, c.status);
  }
  // The token belongs in the header; an address is no place for it on a call.
  EXPECT_EQ(send(port_, {"POST", "/call/GetAboutInfo?token=" + token_, {}, "[]"}).status, 401);
  // The page holds no data, but a rebound name still gets nothing.
  Reply page = send(port_, {"GET", "/?token=" + token_, {}, ""});
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Zarnkit Desktop"), std::string::npos);
  EXPECT_EQ(send(port_, {"GET", "/", {{"Host", "evil.example"}}, ""}).status, 403);
}

// The page opened with this start's address comes with the start-up record
// (see boot.hpp); a page asked for without the token carries none.
TEST_F(ServeTest, PageCarriesTheStartUpRecordOnlyWithTheToken) {
  // A description of the user's own: text that must stay text in the page.
  const std::string description = "</script><script>alert(1)</script> \xE2\x80\xA8 & <!--";
  WriteFile(home_ / ".zarn/config.json", Json{{"bucket_descriptions", {{"main", description}}}}.dump());
  ASSERT_TRUE(zarn::testing::WaitUntil([&] { return result("IsSearchIndexReady") == true; }));

  auto bootOf = [](const std::string& page) -> std::optional<std::string> {
    const std::string open = R"(<script type="application/json" id="boot">)";
    auto at = page.find(open);
    if (at == std::string::npos) return std::nullopt;
    at += open.size();
    return page.substr(at, page.find("</script>", at) - at);
  };
  // Asked for as a browser asks: the head must not wait in a compressor
  // for the record, and the type says how the bytes are encoded, so the
  // browser parses the head (and fetches the script) as it arrives.
  Reply with = send(port_, {"GET", "/?token=" + token_, {{"Accept-Encoding", "gzip, deflate, br"}}, ""});
  ASSERT_EQ(with.status, 200);
  EXPECT_EQ(with.head.find("Content-Encoding"), std::string::npos) << with.head;
  EXPECT_NE(with.head.find("Content-Type: text/html; charset=utf-8"), std::string::npos) << with.head;
  std::string page = with.head.find("Transfer-Encoding: chunked") != std::string::npos ? dechunk(with.body) : with.body;
  auto text = bootOf(page);
  ASSERT_TRUE(text) << page;
  EXPECT_EQ(text->find('<'), std::string::npos) << *text;
  auto record = ParseJson(*text);
  ASSERT_TRUE(record) << *text;
  EXPECT_EQ((*record)["engine"], "ready");
  EXPECT_EQ((*record)["indexReady"], true);
  bool listed = false;
  for (const auto& a : (*record)["answers"]) {
    if (a["method"] != "GetCatalogBuckets") continue;
    for (const auto& b : a["result"]) {
      if (b["name"] == "main") listed = b["description"] == description;
    }
  }
  EXPECT_TRUE(listed) << text->substr(0, 2000);
  // What follows the record is the page's own rest.
  EXPECT_TRUE(page.ends_with("</html>\n") || page.ends_with("</html>")) << page.substr(page.size() - 200);

  Reply without = send(port_, {"GET", "/", {}, ""});
  ASSERT_EQ(without.status, 200);
  EXPECT_EQ(bootOf(without.body), "");
  Reply wrong = send(port_, {"GET", "/?token=" + std::string(48, '0'), {}, ""});
  EXPECT_EQ(bootOf(wrong.body), "");
}

TEST_F(ServeTest, EventStreamCarriesTheStartUpEvents) {
  Reply refused = send(port_, {"GET", "/events", {}, ""});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(send(port_, {"GET", "/events?token=" + token_, {{"Origin", "http://evil.example"}}, ""}).status, 403);

  Conn c(port_);
  ASSERT_TRUE(c.Connected());
  c.Send("GET /events?token=" + token_ + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n");
  std::string got = c.Read("event: search-index-ready\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
  EXPECT_NE(got.find("text/event-stream"), std::string::npos) << got;
  EXPECT_NE(got.find("event: engine-ready\ndata: null\n\n"), std::string::npos) << got;
  EXPECT_NE(got.find("event: search-index-ready\ndata: null\n\n"), std::string::npos) << got;
}

// Each stream holds a server thread: past a limit streams are refused, and
// calls still get through.
TEST_F(ServeTest, StreamsAreLimitedSoCallsStillRun) {
  std::vector<std::unique_ptr<Conn>> streams;
  const std::string request =
      "GET /events?token=" + token_ + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
  for (int i = 0; i < 16; ++i) {
    streams.push_back(std::make_unique<Conn>(port_));
    streams.back()->Send(request);
    ASSERT_TRUE(streams.back()->Read("event: engine-ready\n").starts_with("HTTP/1.1 200")) << i;
  }
  Reply refused = send(port_, {"GET", "/events?token=" + token_, {}, ""});
  EXPECT_EQ(refused.status, 503);
  EXPECT_NE(refused.body.find("too many event streams"), std::string::npos);
  EXPECT_EQ(call("GetAboutInfo").status, 200);
}

TEST_F(ServeTest, EachStartHasItsOwnToken) {
  TempDir other_home;
  Served other(other_home.path());
  std::string line = other.FirstLine();
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.find(token_), std::string::npos);
  // And this server does not take the other's.
  std::string other_token = line.substr(line.find("token=") + 6);
  EXPECT_EQ(call("GetAboutInfo", "[]", {{"Authorization", "Bearer " + other_token}}).status, 401);
}

// A stop signal that comes as the address is printed, before the server's
// loop has started, still ends the program (it once served on, deaf to it).
TEST(ServeStop, ASignalRightAfterTheAddressEndsTheProgram) {
  const char* script = R"(
import os, signal, subprocess, sys, tempfile
hung = 0
for _ in range(20):
    with tempfile.TemporaryDirectory() as home:
        p = subprocess.Popen([sys.argv[1], "--serve"], env=dict(os.environ, HOME=home),
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        p.stdout.readline()
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            hung += 1
            p.kill()
            p.wait()
print(hung)
)";
  auto r = zarn::testing::Run({"python3", "-c", script, ZARNKIT_DESKTOP_BIN});
  ASSERT_EQ(r.exit_code, 0) << r.error_output;
  EXPECT_EQ(r.output, "0\n") << "starts that went on serving after SIGTERM, of 20";
}

TEST(ServeUsage, BadCommandLinesExitWithUsage) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"--serve", "--port"}, "--port needs a number"},
      {{"--serve", "--port", "http"}, "invalid port \"http\""},
      {{"--serve", "--port=70000"}, "invalid port \"70000\""},
      {{"--serve", "--verbose"}, "unknown argument \"--verbose\""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {ZARNKIT_DESKTOP_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    TempDir home;
    auto r = zarn::testing::Run(argv, {.env = {{"HOME", home.path().string()}}});
    SCOPED_TRACE(r.error_output);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.output, "");
    EXPECT_NE(r.error_output.find(c.message), std::string::npos);
    EXPECT_NE(r.error_output.find("usage: zarnkit-desktop [--serve [--port N]]"), std::string::npos);
  }
}

}  // namespace
}  // namespace zarn::desktop
