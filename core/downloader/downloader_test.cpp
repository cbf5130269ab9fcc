// The downloader against real servers on 127.0.0.1: the test HTTP server
// (ranges, ETags and failure switches), a server that resets connections,
// and pyftpdlib. Limits are shrunk so every path runs with small payloads;
// one test keeps the product's sizes to pin the 64 MiB boundary.

#include "core/downloader/downloader.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <random>
#include <set>
#include <stop_token>
#include <thread>

#include "core/base/log.hpp"
#include "core/config/config.hpp"
#include "core/downloader/hash.hpp"
#include "core/downloader/internal.hpp"
#include "core/progress/event.hpp"
#ifndef _WIN32
#include "tests/support/ftpserver.hpp"
#endif
#include "tests/support/httpserver.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::downloader {
namespace {

using namespace std::chrono_literals;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::HttpServer;
using testing::PayloadOptions;

constexpr int64_t KiB = 1024;

std::string randomBytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::mt19937_64 rng(seed);
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::string hexOf(HashAlgo algo, std::string_view data) {
  Digest d(algo);
  d.Update(std::as_bytes(std::span(data.data(), data.size())));
  return d.HexDigest();
}
std::string sha256(std::string_view data) { return hexOf(HashAlgo::Sha256, data); }

// Collects the log lines written while it lives.
class LogCapture {
 public:
  LogCapture() {
    log::SetSink([this](log::Level, std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { log::SetSink(nullptr); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Has(std::string_view text) {
    for (const auto& l : Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// GitHub's hosts on a loopback server.
config::GitHubHosts githubAt(const HttpServer& srv) {
  return {srv.Url("/gh/"), srv.Url("/raw/"), srv.Url("/assets/"), srv.Url("/codeload/")};
}

class DownloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::NewStore(tmp_ / "store");
    ASSERT_TRUE(s);
    store_ = *s;
    ASSERT_TRUE(store_->Prereqs());
  }

  // Small sizes: direct streams up to 256 KiB, 32 KiB chunk units.
  static Options small(int workers = 4, bool parallel = true) {
    Options o;
    o.workers = workers;
    o.parallel = parallel;
    o.verbose = true;
    o.limits.direct_stream_max = 256 * KiB;
    o.limits.chunk_unit = 32 * KiB;
    o.limits.min_parallel_resume = 128 * KiB;
    o.limits.retry_base = 20ms;
    return o;
  }
  std::unique_ptr<Downloader> make(Options o = small()) { return std::make_unique<Downloader>(*store_, std::move(o)); }

  // Compares as a flag: a failure must not print a payload.
  bool stored(const std::string& key, const std::string& want) { return object(key) == want; }
  std::string object(const std::string& key) {
    auto p = store_->ObjectPath(key);
    return p ? testing::ReadFile(*p) : std::string();
  }
  std::vector<std::string> objects() {
    std::vector<std::string> keys;
    auto scan = store_->ScanObjects();
    if (scan) {
      for (const auto& o : scan->Objects) keys.push_back(o.Key);
    }
    return keys;
  }
  std::vector<std::string> partialFiles() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(store_->Path() / ".partial", ec))
      names.push_back(e.path().filename().string());
    return names;
  }
  fs::path partFor(const std::string& url) { return store_->Path() / ".partial" / (detail::PartialID(url) + ".part"); }
  fs::path metaFor(const std::string& url) {
    return store_->Path() / ".partial" / (detail::PartialID(url) + ".meta.json");
  }
  // Range headers of the GET requests for a path, in arrival order ("" for none).
  std::vector<std::string> gets(const HttpServer& srv, std::string_view path) {
    std::vector<std::string> out;
    for (const auto& r : srv.Requests()) {
      if (r.path == path && r.method == "GET") out.push_back(r.Header("Range"));
    }
    return out;
  }

  testing::TempDir tmp_;
  std::optional<store::Store> store_;
  HttpServer srv_;
};

Task taskFor(std::string url, std::string algo = {}, std::string value = {}, std::string name = "payload.bin") {
  return Task{std::move(url), std::move(name), {}, std::move(algo), std::move(value)};
}

// ---- Store look-ups --------------------------------------------------------------

TEST_F(DownloaderTest, StoredObjectsNeedNoRequestUnlessForced) {
  std::string data = randomBytes(1000, 1);
  srv_.ServePayload("/f.bin", data);
  auto dl = make();
  auto first = dl->DownloadWithCache(Context(), taskFor(srv_.Url("/f.bin")), sha256(data));
  ASSERT_FALSE(first.Error) << first.Error->Message();
  EXPECT_FALSE(first.FromStore);
  EXPECT_EQ(first.Task.HashAlgo, "sha256");

  // The expected value in upper case finds the same object.
  std::string upper = sha256(data);
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  auto again = dl->DownloadWithCache(Context(), taskFor(srv_.Url("/f.bin")), upper);
  ASSERT_FALSE(again.Error);
  EXPECT_TRUE(again.FromStore);
  EXPECT_EQ(again.Hash, sha256(data));
  EXPECT_EQ(again.Size, 1000);
  EXPECT_EQ(srv_.Hits("/f.bin"), 1);

  auto forced = dl->DownloadWithCache(Context(), taskFor(srv_.Url("/f.bin")), sha256(data), true);
  ASSERT_FALSE(forced.Error);
  EXPECT_FALSE(forced.FromStore);
  EXPECT_EQ(srv_.Hits("/f.bin"), 2);
}

TEST_F(DownloaderTest, NonSha256HashesGoThroughAnAlias) {
  std::string data = randomBytes(5000, 2);
  srv_.ServePayload("/f.bin", data);
  auto dl = make();
  Task t = taskFor(srv_.Url("/f.bin"), "MD5", hexOf(HashAlgo::Md5, data));
  auto first = dl->DownloadWithCache(Context(), t);
  ASSERT_FALSE(first.Error) << first.Error->Message();
  EXPECT_EQ(first.Hash, sha256(data));
  fs::path alias = store_->Path() / ".manifest-hash" / ("md5_" + hexOf(HashAlgo::Md5, data) + ".json");
  EXPECT_EQ(testing::ReadFile(alias), "{\n  \"cas_hash\": \"" + sha256(data) + "\"\n}\n");

  auto cached = dl->DownloadWithCache(Context(), t);
  EXPECT_TRUE(cached.FromStore);
  EXPECT_EQ(srv_.Hits("/f.bin"), 1);

  ASSERT_TRUE(store_->Delete(first.Hash));
  auto refetched = dl->DownloadWithCache(Context(), t);
  ASSERT_FALSE(refetched.Error);
  EXPECT_FALSE(refetched.FromStore);
  EXPECT_EQ(srv_.Hits("/f.bin"), 2);
}

// ---- Verification -----------------------------------------------------------------

// A wrong payload never reaches the store, whichever path it took and
// whichever algorithm caught it, and its partial file is gone too.
TEST_F(DownloaderTest, MismatchStoresNothingOnEveryPath) {
  std::string small_data = randomBytes(10 * KiB, 3), big = randomBytes(600 * KiB, 4);
  srv_.ServePayload("/direct.bin", small_data);
  srv_.ServePayload("/parallel.bin", big);
  PayloadOptions chunked;
  chunked.declare_length = false;
  srv_.ServePayload("/single.bin", small_data, chunked);
  struct Case {
    std::string path;
    HashAlgo algo;
    std::string algo_name;
  };
  for (const Case& c : std::vector<Case>{{"/direct.bin", HashAlgo::Sha256, "sha256"},
                                         {"/direct.bin", HashAlgo::Sha1, "sha1"},
                                         {"/single.bin", HashAlgo::Md5, "md5"},
                                         {"/parallel.bin", HashAlgo::Sha512, "sha512"}}) {
    std::string wrong = hexOf(c.algo, "something else");
    std::string served = c.path == "/parallel.bin" ? big : small_data;
    auto res = make()->DownloadWithCache(Context(), taskFor(srv_.Url(c.path), c.algo_name, wrong));
    ASSERT_TRUE(res.Error) << c.path;
    EXPECT_EQ(res.Error->Message(), "integrity check failed: hash mismatch (expected " + c.algo_name + ":" + wrong +
                                        ", got " + hexOf(c.algo, served) + ")");
    EXPECT_TRUE(res.Hash.empty());
    EXPECT_TRUE(objects().empty()) << c.path;
    EXPECT_TRUE(partialFiles().empty()) << c.path << ": " << (partialFiles().empty() ? "" : partialFiles()[0]);
  }
}

TEST_F(DownloaderTest, UnsupportedAlgorithmFailsBeforeAnyRequest) {
  srv_.ServePayload("/f.bin", "x");
  auto res = make()->DownloadWithCache(Context(), taskFor(srv_.Url("/f.bin"), "crc32", "deadbeef"));
  ASSERT_TRUE(res.Error);
  EXPECT_EQ(res.Error->Message(), "unsupported hash algorithm: crc32");
  EXPECT_EQ(srv_.Hits("/f.bin"), 0);
}

TEST(VerifyArchiveObject, Rules) {
  testing::TempDir tmp;
  auto st = store::NewStore(tmp / "store");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->Prereqs());
  auto key = st->Write(store::BytesReader("archive bytes"));
  ASSERT_TRUE(key);
  std::string md5 = hexOf(HashAlgo::Md5, "archive bytes");
  struct Case {
    std::string key, algo, value, error;
  };
  for (const Case& c : std::vector<Case>{
           {*key, "md5", "", ""},
           {"", "md5", md5, "integrity check failed: no content hash to verify against md5:" + md5},
           {*key, "sha256", *key, ""},
           {*key, "", *key, ""},
           {*key, "md5", md5, ""},
           {*key, "MD5", md5, ""},
           {*key, "md5", std::string(32, '0'),
            "integrity check failed: hash mismatch (expected md5:" + std::string(32, '0') + ", got " + md5 + ")"},
       }) {
    auto got = VerifyArchiveObject(*st, c.key, Task{}, c.algo, c.value);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.algo << " " << got.error().Message();
    } else {
      ASSERT_FALSE(got) << c.algo;
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

// ---- Direct streams and the size boundary ---------------------------------------

TEST_F(DownloaderTest, DirectStreamReportsProgressAndLeavesNoFiles) {
  std::string data = randomBytes(200 * KiB, 5);
  srv_.ServePayload("/f.bin", data);
  std::vector<progress::ProgressEvent> seen;
  auto rep =
      std::make_shared<progress::CallbackReporter>([&](const progress::ProgressEvent& ev) { seen.push_back(ev); });
  auto res = make()->DownloadWithCache(Context().WithReporter(rep), taskFor(srv_.Url("/f.bin")));
  ASSERT_FALSE(res.Error) << res.Error->Message();
  EXPECT_EQ(res.Hash, sha256(data));
  EXPECT_EQ(res.Size, static_cast<int64_t>(data.size()));
  EXPECT_TRUE(stored(res.Hash, data));
  EXPECT_EQ(gets(srv_, "/f.bin"), std::vector<std::string>{""});
  EXPECT_TRUE(partialFiles().empty());
  ASSERT_GE(seen.size(), 2u);
  for (const auto& ev : seen) {
    EXPECT_EQ(ev.Kind, progress::EventKind::Bytes);
    EXPECT_EQ(ev.Item, "payload.bin");
  }
  EXPECT_EQ(seen.front().Status, progress::kStatusRunning);
  // The transfer closes with one event carrying its final status.
  EXPECT_EQ(seen.back().Status, progress::kStatusSuccess);
  EXPECT_EQ(seen.back().Bytes, static_cast<int64_t>(data.size()));
  EXPECT_EQ(seen.back().TotalBytes, static_cast<int64_t>(data.size()));
}

// The product's own sizes: exactly 64 MiB with a declared length streams
// straight in; one byte more goes through the partial file, in parallel.
TEST_F(DownloaderTest, SixtyFourMiBBoundary) {
  const size_t limit = static_cast<size_t>(kDirectStreamLimit);
  std::string data = randomBytes(limit + 1, 6);
  srv_.ServePayload("/exact.bin", data.substr(0, limit));
  srv_.ServePayload("/over.bin", data);
  Options o;
  o.workers = 4;
  auto dl = make(o);
  auto exact = dl->DownloadWithCache(Context(), taskFor(srv_.Url("/exact.bin")));
  ASSERT_FALSE(exact.Error) << exact.Error->Message();
  EXPECT_EQ(gets(srv_, "/exact.bin"), std::vector<std::string>{""});

  auto over = dl->DownloadWithCache(Context(), taskFor(srv_.Url("/over.bin")));
  ASSERT_FALSE(over.Error) << over.Error->Message();
  EXPECT_EQ(over.Hash, sha256(data));
  auto ranges = gets(srv_, "/over.bin");
  // The dropped direct attempt, the range probe, then the chunks.
  ASSERT_GE(ranges.size(), 4u);
  EXPECT_EQ(ranges[0], "");
  EXPECT_EQ(ranges[1], "bytes=0-0");
  EXPECT_EQ(ranges.size() - 2, 4u);
  EXPECT_TRUE(partialFiles().empty());
}

// ---- Mirrors and retries ----------------------------------------------------------

TEST_F(DownloaderTest, MirrorFallbackForGitHubURLs) {
  std::string data = randomBytes(3000, 7);
  std::string github_url = srv_.Url("/gh/owner/repo/releases/download/v1/tool.bin");
  srv_.SetFallback([&](const HttpRequest& req, HttpResponse& res) {
    if (req.path.starts_with("/m2/")) {
      res.body = data;
    } else {
      res.status = 404;
    }
  });
  Options o = small();
  o.github_hosts = githubAt(srv_);
  o.github_proxies = {srv_.Url("/m1/"), srv_.Url("/m2")};
  auto dl = make(o);
  EXPECT_EQ(dl->ResolveDownloadURLs(github_url),
            (std::vector<std::string>{srv_.Url("/m1/") + github_url, srv_.Url("/m2/") + github_url}));
  EXPECT_EQ(dl->ResolveDownloadURLs(srv_.Url("/other/x")), std::vector<std::string>{srv_.Url("/other/x")});

  LogCapture logs;
  auto res = dl->DownloadWithCache(Context(), taskFor(github_url), sha256(data));
  ASSERT_FALSE(res.Error) << res.Error->Message();
  std::string second = srv_.Url("/m2/") + github_url;
  EXPECT_TRUE(logs.Has("  Trying mirror 2/2: " + second.substr(0, 57) + "...")) << logs.Lines().size();
  for (const auto& r : srv_.Requests()) EXPECT_FALSE(r.path.starts_with("/gh/")) << "direct URL was fetched";
}

TEST_F(DownloaderTest, AllCandidatesFailing) {
  // A missing file is told apart by its kind, whatever the text around it.
  struct Case {
    int status;
    std::string text;
    bool not_found;
  } cases[] = {{404, "Not Found", true}, {403, "Forbidden", false}};
  for (const auto& c : cases) {
    std::string path = "/gone-" + std::to_string(c.status) + ".bin";
    srv_.Serve(path, "nope", c.status);
    auto res = make()->DownloadWithCache(Context(), taskFor(srv_.Url(path)));
    ASSERT_TRUE(res.Error);
    EXPECT_EQ(res.Error->Message(), "download failed: all download URLs failed, last error: HTTP " +
                                        std::to_string(c.status) + ": " + c.text + " (" + srv_.Url(path) + ")");
    EXPECT_EQ(res.Error->Is(ErrorKind::HttpNotFound), c.not_found) << c.status;
  }
}

TEST_F(DownloaderTest, ResetsAreRetriedWithDoublingWaitsThenTheNextMirror) {
  testing::DropServer dropper;
  std::string data = randomBytes(4000, 8);
  srv_.SetFallback([&](const HttpRequest&, HttpResponse& res) { res.body = data; });
  std::string github_url = srv_.Url("/gh/o/r/x.bin");
  Options o = small();
  o.github_hosts = githubAt(srv_);
  o.github_proxies = {dropper.Url("/p"), srv_.Url("/ok")};
  LogCapture logs;
  auto started = std::chrono::steady_clock::now();
  auto res = make(o)->DownloadWithCache(Context(), taskFor(github_url), sha256(data));
  ASSERT_FALSE(res.Error) << res.Error->Message();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 140ms);  // 20 + 40 + 80
  EXPECT_EQ(dropper.Connections(), 4);
  std::vector<std::string> retries;
  for (const auto& l : logs.Lines()) {
    if (l.starts_with("  Retry download ")) retries.push_back(l.substr(0, l.find(':')));
  }
  EXPECT_EQ(retries, (std::vector<std::string>{"  Retry download 2/4 after 20ms", "  Retry download 3/4 after 40ms",
                                               "  Retry download 4/4 after 80ms"}));
  EXPECT_TRUE(logs.Has("Trying mirror 2/2"));
}

TEST_F(DownloaderTest, RefusedConnectionsAreNotRetried) {
  int port;
  {
    HttpServer gone;
    port = gone.Port();
  }
  LogCapture logs;
  auto res = make()->DownloadWithCache(Context(), taskFor("http://127.0.0.1:" + std::to_string(port) + "/x"));
  ASSERT_TRUE(res.Error);
  EXPECT_FALSE(logs.Has("Retry download"));
}

// ---- Parallel transfers -------------------------------------------------------------

TEST_F(DownloaderTest, ParallelRangesFollowTheWorkerCount) {
  // 100 chunk units: four workers fetch four ranges of 25 units, eight fetch
  // eight of 12.5.
  const int64_t unit = 32 * KiB;
  std::string data = randomBytes(static_cast<size_t>(100 * unit), 9);
  for (int workers : {4, 8}) {
    HttpServer srv;
    srv.ServePayload("/big.bin", data);
    auto res = std::make_unique<Downloader>(*store_, small(workers))
                   ->DownloadWithCache(Context(), taskFor(srv.Url("/big.bin")), {}, true);
    ASSERT_FALSE(res.Error) << res.Error->Message();
    EXPECT_TRUE(stored(res.Hash, data));
    std::set<std::string> chunks;
    for (const auto& r : gets(srv, "/big.bin")) {
      if (!r.empty() && r != "bytes=0-0") chunks.insert(r);
    }
    std::set<std::string> want;
    int64_t each = 100 * unit / workers;
    for (int i = 0; i < workers; ++i) {
      want.insert("bytes=" + std::to_string(i * each) + "-" + std::to_string((i + 1) * each - 1));
    }
    EXPECT_EQ(chunks, want) << workers << " workers";
  }
}

TEST_F(DownloaderTest, ServerIgnoringRangesGetsOneConnection) {
  std::string data = randomBytes(700 * KiB, 10);
  PayloadOptions no_ranges;
  no_ranges.ranges = false;
  srv_.ServePayload("/f.bin", data, no_ranges);
  auto res = make()->DownloadWithCache(Context(), taskFor(srv_.Url("/f.bin")), sha256(data));
  ASSERT_FALSE(res.Error) << res.Error->Message();
  auto ranges = gets(srv_, "/f.bin");
  // Direct attempt (too large), the probe answered 200, then one full GET.
  EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=0-0", ""}));
}

TEST_F(DownloaderTest, FailedChunkFallsBackToOneConnection) {
  std::string data = randomBytes(700 * KiB, 11);
  auto payload = std::make_shared<std::string>(data);
  srv_.Handle("/f.bin", [payload](const HttpRequest& req, HttpResponse& res) {
    std::string range = req.Header("Range");
    if (range.empty() || req.method == "HEAD") {
      res.body = *payload;
    } else if (range == "bytes=0-0") {
      res.status = 206;
      res.headers["Content-Range"] = "bytes 0-0/" + std::to_string(payload->size());
      res.body = payload->substr(0, 1);
    } else {
      res.status = 500;
    }
  });
  LogCapture logs;
  auto res = make()->DownloadWithCache(Context(), taskFor(srv_.Url("/f.bin")), sha256(data));
  ASSERT_FALSE(res.Error) << res.Error->Message();
  EXPECT_TRUE(logs.Has("  Parallel download failed, using single connection: chunk "));
  EXPECT_TRUE(logs.Has(": HTTP 500"));
  EXPECT_TRUE(stored(res.Hash, data));
}

// ---- Resume ------------------------------------------------------------------------

// The server dies in the middle of the body; while it is down the download
// fails and keeps its bytes; after the restart it resumes where it stopped.
TEST_F(DownloaderTest, ResumesAfterTheServerDiedMidBody) {
  if (testing::UnderWine())
    GTEST_SKIP() << "Wine's WinHTTP ends a chunked body that was cut short as if it were complete";
  std::string data = randomBytes(900 * KiB, 12);
  PayloadOptions o;
  o.declare_length = false;  // unsized, so it goes through the partial file
  o.cut_after = 300 * KiB;
  auto payload = srv_.ServePayload("/f.bin", data, o);
  std::string url = srv_.Url("/f.bin");
  auto dl = make(small(4, false));

  auto cut = dl->DownloadWithCache(Context(), taskFor(url), sha256(data));
  ASSERT_TRUE(cut.Error);
  EXPECT_TRUE(cut.Error->Message().starts_with("write partial file: ")) << cut.Error->Message();
  EXPECT_EQ(detail::FileSize(partFor(url)), 300 * KiB);

  srv_.Stop();
  auto down = dl->DownloadWithCache(Context(), taskFor(url), sha256(data));
  ASSERT_TRUE(down.Error);
  EXPECT_EQ(detail::FileSize(partFor(url)), 300 * KiB);

  srv_.Restart();
  o.cut_after = -1;
  payload->SetOptions(o);
  auto done = dl->DownloadWithCache(Context(), taskFor(url), sha256(data));
  ASSERT_FALSE(done.Error) << done.Error->Message();
  EXPECT_TRUE(stored(done.Hash, data));
  auto last = srv_.Requests().back();
  EXPECT_EQ(last.Header("Range"), "bytes=" + std::to_string(300 * KiB) + "-");
  EXPECT_EQ(last.Header("If-Range"), payload->ETag());
  EXPECT_TRUE(partialFiles().empty());
}

// Interrupted while four ranges arrive: the next run asks each range only
// for what it still lacks, instead of a byte past the end and then all of it
// again on one connection.
TEST_F(DownloaderTest, InterruptedParallelDownloadResumesEachRange) {
  const int64_t total = 1024 * KiB;
  std::string data = randomBytes(static_cast<size_t>(total), 31);
  PayloadOptions slow;
  slow.rate = 512 * KiB;  // each 256 KiB range takes half a second
  auto payload = srv_.ServePayload("/big.bin", data, slow);
  std::string url = srv_.Url("/big.bin");
  std::stop_source stop;
  auto rep = std::make_shared<progress::CallbackReporter>([&](const progress::ProgressEvent& ev) {
    if (ev.Kind == progress::EventKind::Bytes && ev.Bytes >= 300 * KiB) stop.request_stop();
  });
  auto cut = make()->DownloadWithCache(Context().WithStop(stop.get_token()).WithReporter(rep), taskFor(url),
                                       sha256(data));
  ASSERT_TRUE(cut.Error);
  ASSERT_TRUE(cut.Error->Is(ErrorKind::Cancelled)) << cut.Error->Message();
  auto sc = detail::ReadSidecar(metaFor(url));
  ASSERT_TRUE(sc && sc->ranged && sc->chunks.size() == 4u);
  int64_t had = 0;
  for (const auto& c : sc->chunks) had += c.done;
  ASSERT_GT(had, 0);
  // Where the transport hands over large blocks (WinHTTP under Wine) the
  // stop can arrive after the last byte: nothing is left to resume.
  if (had == total) GTEST_SKIP() << "every range was complete before the stop reached it";

  payload->SetOptions({});
  const size_t before = srv_.Requests().size();
  auto done = make()->DownloadWithCache(Context(), taskFor(url), sha256(data));
  ASSERT_FALSE(done.Error) << done.Error->Message();
  EXPECT_TRUE(stored(done.Hash, data));
  EXPECT_TRUE(partialFiles().empty());

  // The second run's requests: the probe, then each range from where it
  // stopped; together exactly the bytes the first run did not get.
  auto requests = srv_.Requests();
  std::set<std::string> asked;
  int64_t asked_bytes = 0;
  for (size_t i = before; i < requests.size(); ++i) {
    const auto& r = requests[i];
    if (r.path != "/big.bin" || r.method != "GET") continue;
    std::string range = r.Header("Range");
    ASSERT_TRUE(range.starts_with("bytes=")) << "a request for the whole file";
    if (range == "bytes=0-0") continue;
    auto cr = detail::ParseContentRange("bytes " + range.substr(6) + "/" + std::to_string(total));
    ASSERT_TRUE(cr) << range;
    asked.insert(range);
    asked_bytes += cr->end - cr->start + 1;
  }
  std::set<std::string> want;
  for (const auto& c : sc->chunks) {
    if (c.start + c.done <= c.end) want.insert(fmt::format("bytes={}-{}", c.start + c.done, c.end));
  }
  EXPECT_EQ(asked, want);
  EXPECT_EQ(asked_bytes, total - had);
}

// A ranged partial whose record cannot be used starts over with all its
// ranges; its full-length file is never taken for finished bytes.
TEST_F(DownloaderTest, UnusableRangedPartialStartsOver) {
  const int64_t total = 1024 * KiB;
  std::string data = randomBytes(static_cast<size_t>(total), 32);
  std::string zeros(static_cast<size_t>(total), '\0');
  struct Case {
    std::string what;
    std::vector<detail::ChunkState> chunks;
    std::string etag;  // empty: the payload's own
  } cases[] = {
      {"ranges with a gap", {{0, 511 * KiB, 100}, {600 * KiB, total - 1, 0}}, ""},
      {"a done count past its range", {{0, 511 * KiB, 600 * KiB}, {512 * KiB, total - 1, 0}}, ""},
      {"the remote file changed", {{0, 511 * KiB, 100 * KiB}, {512 * KiB, total - 1, 100 * KiB}}, "\"other\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpServer srv;
    auto payload = srv.ServePayload("/f.bin", data);
    std::string url = srv.Url("/f.bin");
    fs::create_directories(store_->Path() / ".partial");
    testing::WriteFile(partFor(url), zeros);
    detail::Sidecar sc{url, url, total, c.etag.empty() ? payload->ETag() : c.etag, {}, true, c.chunks};
    ASSERT_TRUE(detail::SaveSidecar(metaFor(url), sc));
    auto res = make()->DownloadWithCache(Context(), taskFor(url), sha256(data));
    ASSERT_FALSE(res.Error) << res.Error->Message();
    EXPECT_TRUE(stored(res.Hash, data));
  }
}

TEST_F(DownloaderTest, ResumeChoosesSingleOrParallelByWhatIsLeft) {
  // 1 MiB in 32 KiB units with parallel resume from 128 KiB left: a partial
  // at 640 KiB (384 left) resumes in parallel, one at 960 KiB with one.
  std::string data = randomBytes(1024 * KiB, 13);
  struct Case {
    int64_t have;
    bool parallel;
  };
  for (const Case& c : {Case{640 * KiB, true}, Case{960 * KiB, false}}) {
    HttpServer srv;
    auto payload = srv.ServePayload("/f.bin", data);
    std::string url = srv.Url("/f.bin");
    fs::create_directories(store_->Path() / ".partial");
    testing::WriteFile(partFor(url), data.substr(0, static_cast<size_t>(c.have)));
    ASSERT_TRUE(detail::SaveSidecar(metaFor(url), {url, url, static_cast<int64_t>(data.size()), payload->ETag(), {}}));
    LogCapture logs;
    auto res = make()->DownloadWithCache(Context(), taskFor(url), sha256(data), true);
    ASSERT_FALSE(res.Error) << res.Error->Message();
    EXPECT_TRUE(stored(res.Hash, data));
    auto ranges = gets(srv, "/f.bin");
    std::string from = "bytes=" + std::to_string(c.have) + "-";
    if (c.parallel) {
      EXPECT_TRUE(logs.Has("parallel resume download payload.bin")) << c.have;
      EXPECT_TRUE(std::any_of(ranges.begin(), ranges.end(), [&](const std::string& r) { return r.starts_with(from); }));
      EXPECT_EQ(std::count(ranges.begin(), ranges.end(), from), 0);
    } else {
      EXPECT_EQ(ranges, std::vector<std::string>{from}) << c.have;
    }
  }
}

// A file that changed on the server is never spliced onto old bytes: the
// ETag sent back as If-Range gets the whole new file, a different length
// restarts, and without either the hash catches it and the partial goes.
TEST_F(DownloaderTest, ChangedRemoteFileIsDetected) {
  if (testing::UnderWine())
    GTEST_SKIP() << "Wine's WinHTTP ends a chunked body that was cut short as if it were complete";
  std::string v1 = randomBytes(500 * KiB, 14), v2 = randomBytes(500 * KiB, 15), v3 = randomBytes(520 * KiB, 16),
              v4 = randomBytes(500 * KiB, 26);
  struct Case {
    const char* name;
    bool validators;
    std::string next;
    bool declared;  // whether the first response declared its length
    bool with_hash;
    bool first_try_fails;
  };
  for (const Case& c : std::vector<Case>{{"etag", true, v2, false, false, false},
                                         {"length", false, v3, true, false, false},
                                         {"hash", false, v4, false, true, true}}) {
    HttpServer srv;
    PayloadOptions o;
    o.validators = c.validators;
    o.declare_length = c.declared;
    o.cut_after = 200 * KiB;
    auto payload = srv.ServePayload("/f.bin", v1, o);
    std::string url = srv.Url("/f.bin");
    auto dl = make(small(4, false));
    ASSERT_TRUE(dl->DownloadWithCache(Context(), taskFor(url)).Error) << c.name;
    ASSERT_EQ(detail::FileSize(partFor(url)), 200 * KiB) << c.name;

    payload->SetData(c.next);
    o.cut_after = -1;
    payload->SetOptions(o);
    std::string want = c.with_hash ? sha256(c.next) : std::string();
    auto res = dl->DownloadWithCache(Context(), taskFor(url), want);
    if (c.first_try_fails) {
      ASSERT_TRUE(res.Error) << c.name;
      EXPECT_TRUE(res.Error->Message().starts_with("integrity check failed")) << res.Error->Message();
      EXPECT_TRUE(partialFiles().empty()) << c.name;  // deleted, so the next try starts clean
      res = dl->DownloadWithCache(Context(), taskFor(url), want);
    }
    ASSERT_FALSE(res.Error) << c.name << ": " << res.Error->Message();
    EXPECT_EQ(res.Hash, sha256(c.next)) << c.name;
    EXPECT_TRUE(stored(res.Hash, c.next)) << c.name;
  }
}

TEST_F(DownloaderTest, PartialFileStates) {
  std::string data = randomBytes(300 * KiB, 17);
  struct Case {
    const char* name;
    int64_t have;         // bytes of the right content in the partial file
    std::string sidecar;  // "ok", "other", "none", "nosource", "vanished"
    bool github;          // a GitHub URL with mirrors configured
    std::vector<std::string> want_ranges;
    const char* log;
  };
  const std::string full = std::to_string(data.size());
  for (const Case& c : std::vector<Case>{
           // Sidecar total reached: complete, no request at all.
           {"complete", static_cast<int64_t>(data.size()), "ok", false, {}, nullptr},
           // Full length but no sidecar (an interrupted parallel run): 416, then from zero.
           {"preallocated", static_cast<int64_t>(data.size()), "none", false, {"bytes=" + full + "-", ""}, nullptr},
           // A sidecar for another URL: the old files go, a fresh download.
           {"stale", 100 * KiB, "other", false, {""}, nullptr},
           // No recorded source: resumed from the task URL...
           {"nosource", 100 * KiB, "nosource", false, {"bytes=102400-"}, nullptr},
           // ...unless mirrors could have supplied the bytes.
           {"unattributable",
            100 * KiB,
            "nosource",
            true,
            {"", ""},
            "  Discarding partial without source_url (100.0 KiB)"},
           // Bytes from a mirror that is no longer configured are never
           // completed from another server: fresh, whether mirrors are left...
           {"vanished",
            100 * KiB,
            "vanished",
            false,
            {""},
            "  Discarding partial from a source no longer offered (100.0 KiB)"},
           // ...or another mirror took its place.
           {"replaced",
            100 * KiB,
            "vanished",
            true,
            {"", ""},
            "  Discarding partial from a source no longer offered (100.0 KiB)"},
       }) {
    HttpServer srv;
    auto payload = srv.ServePayload("/gh/o/r/f.bin", data);
    srv.SetFallback([&](const HttpRequest& req, HttpResponse& res) {
      if (req.path.starts_with("/m/")) {
        res.body = data;
      } else {
        res.status = 404;
      }
    });
    std::string url = srv.Url("/gh/o/r/f.bin");
    fs::create_directories(store_->Path() / ".partial");
    std::string content = data.substr(0, static_cast<size_t>(c.have));
    if (c.name == std::string("preallocated")) content = data.substr(0, 1000) + std::string(data.size() - 1000, '\0');
    // The vanished mirror served other bytes; completing them would store a splice.
    if (c.sidecar == "vanished") content = randomBytes(static_cast<size_t>(c.have), 27);
    testing::WriteFile(partFor(url), content);
    fs::remove(metaFor(url));
    std::string sc = c.sidecar;
    detail::Sidecar sidecar{url, url, static_cast<int64_t>(data.size()), {}, {}};
    if (sc == "other") sidecar = {url + "?v=2", url, 0, {}, {}};
    if (sc == "nosource") sidecar = {url, {}, 0, {}, {}};
    if (sc == "vanished") sidecar = {url, srv.Url("/gone/") + url, static_cast<int64_t>(data.size()), {}, {}};
    if (sc != "none") {
      ASSERT_TRUE(detail::SaveSidecar(metaFor(url), sidecar));
    }
    Options o = small(4, false);
    if (c.github) {
      o.github_hosts = githubAt(srv);
      o.github_proxies = {srv.Url("/m/")};
    }
    LogCapture logs;
    auto res = make(o)->DownloadWithCache(Context(), taskFor(url), sha256(data), true);
    ASSERT_FALSE(res.Error) << c.name << ": " << res.Error->Message();
    EXPECT_TRUE(stored(res.Hash, data)) << c.name;
    if (!c.github) {
      EXPECT_EQ(gets(srv, "/gh/o/r/f.bin"), c.want_ranges) << c.name;
    }
    if (c.log) {
      EXPECT_TRUE(logs.Has(c.log)) << c.name;
    }
    EXPECT_TRUE(partialFiles().empty()) << c.name;
  }
}

TEST_F(DownloaderTest, ResumeAnsweredWith200RewritesFromZero) {
  std::string data = randomBytes(400 * KiB, 18);
  PayloadOptions o;
  o.ranges = false;
  srv_.ServePayload("/f.bin", data, o);
  std::string url = srv_.Url("/f.bin");
  fs::create_directories(store_->Path() / ".partial");
  testing::WriteFile(partFor(url), std::string(150 * KiB, 'z'));  // wrong bytes: must not survive
  ASSERT_TRUE(detail::SaveSidecar(metaFor(url), {url, url, 0, {}, {}}));
  auto res = make(small(4, false))->DownloadWithCache(Context(), taskFor(url), sha256(data));
  ASSERT_FALSE(res.Error) << res.Error->Message();
  EXPECT_EQ(gets(srv_, "/f.bin"), std::vector<std::string>{"bytes=153600-"});
  EXPECT_TRUE(stored(res.Hash, data));
}

TEST_F(DownloaderTest, WrongLengthFailsAndKeepsNothingWrong) {
  std::string data = randomBytes(100 * KiB, 19);
  PayloadOptions o;
  o.extra_length = 5000;  // declares more than it sends
  srv_.ServePayload("/short.bin", data, o);
  auto res = make()->DownloadWithCache(Context(), taskFor(srv_.Url("/short.bin")));
  ASSERT_TRUE(res.Error);
  EXPECT_TRUE(objects().empty());
  EXPECT_TRUE(partialFiles().empty()) << "a direct stream leaves no spool behind";
}

// ---- Concurrency and cancellation -----------------------------------------------------

// Two packages may share one URL: their downloads take turns on the partial
// file instead of writing it at once.
TEST_F(DownloaderTest, SameURLAtOnceNeverSharesThePartialFile) {
  std::string data = randomBytes(600 * KiB, 20);
  PayloadOptions o;
  o.declare_length = false;
  o.rate = 3 * 1024 * 1024;  // slow enough that the two would overlap
  srv_.ServePayload("/shared.bin", data, o);
  srv_.ServePayload("/again.bin", data, o);
  // One downloader, and two over the same store (two installs in one
  // process): either way the partial file has one writer at a time.
  for (bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "one downloader" : "two downloaders");
    std::string url = srv_.Url(shared ? "/shared.bin" : "/again.bin");
    auto first = make(small(4, false));
    auto second = shared ? nullptr : make(small(4, false));
    Downloader& other = shared ? *first : *second;
    Result a, b;
    {
      std::jthread t1([&] { a = first->DownloadWithCache(Context(), taskFor(url)); });
      std::jthread t2([&] { b = other.DownloadWithCache(Context(), taskFor(url)); });
    }
    ASSERT_FALSE(a.Error) << a.Error->Message();
    ASSERT_FALSE(b.Error) << b.Error->Message();
    EXPECT_EQ(a.Hash, sha256(data));
    EXPECT_EQ(b.Hash, sha256(data));
    EXPECT_EQ(objects(), std::vector<std::string>{sha256(data)});
  }
}

// A cleanup removes the partial file while the last chunk is still on its
// way. That chunk must not make a new file holding itself alone (the other
// chunks went to the removed one): the download fails and stores nothing.
TEST_F(DownloaderTest, PartialRemovedDuringParallelDownloadFailsIt) {
  ZARN_SKIP_ON_WINDOWS(
      "a partial file deleted while its writer holds it open fails the writer as missing, not as removed: not yet told "
      "apart on Windows");
  std::string data = randomBytes(700 * KiB, 28);
  const auto size = static_cast<int64_t>(data.size());
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, release = false;
  srv_.Handle("/f.bin", [&](const HttpRequest& req, HttpResponse& res) {
    std::string range = req.Header("Range");
    long long first = 0, last = size - 1;
    if (!range.empty() && req.method == "GET") {
      ASSERT_EQ(std::sscanf(range.c_str(), "bytes=%lld-%lld", &first, &last), 2) << range;
      res.status = 206;
      res.headers["Content-Range"] = fmt::format("bytes {}-{}/{}", first, last, size);
    }
    if (first > 0 && last == size - 1) {  // the last chunk waits for the cleanup
      std::unique_lock lock(mu);
      held = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    res.body = data.substr(static_cast<size_t>(first), static_cast<size_t>(last - first + 1));
  });
  auto dl = make();
  Result res;
  {
    std::jthread download([&] { res = dl->DownloadWithCache(Context(), taskFor(srv_.Url("/f.bin"))); });
    auto letGo = [&] {
      std::lock_guard lock(mu);
      release = true;
      cv.notify_all();
    };
    {
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, 30s, [&] { return held; })) {
        lock.unlock();
        letGo();
        FAIL() << "the last chunk was never asked for";
      }
    }
    auto cleared = dl->ClearAllPartials();
    letGo();
    ASSERT_TRUE(cleared) << cleared.error().Message();
    EXPECT_GE(cleared->Files, 1);
  }
  ASSERT_TRUE(res.Error) << "stored " << res.Hash;
  EXPECT_TRUE(detail::IsPartialRemoved(*res.Error)) << res.Error->Message();
  EXPECT_TRUE(objects().empty());
  EXPECT_TRUE(partialFiles().empty()) << (partialFiles().empty() ? "" : partialFiles()[0]);
}

TEST_F(DownloaderTest, DownloadAllKeepsOrderAndTheWorkerBound) {
  std::atomic<int> active{0}, peak{0};
  std::vector<std::string> bodies;
  for (int i = 0; i < 6; ++i) bodies.push_back(randomBytes(2000 + i, 30 + i));
  srv_.SetFallback([&](const HttpRequest& req, HttpResponse& res) {
    int now = ++active;
    for (int p = peak; now > p && !peak.compare_exchange_weak(p, now);) {
    }
    // The first request waits for a second one to be running beside it, so
    // both workers are seen at work however the threads are scheduled.
    EXPECT_TRUE(testing::WaitUntil([&] { return peak >= 2; })) << "only one download at a time";
    // A stalling server is what is tested here: with each answer held back,
    // a worker beyond the bound would show as a third request at once.
    std::this_thread::sleep_for(60ms);
    res.body = bodies[static_cast<size_t>(req.path[1] - '0')];
    --active;
  });
  std::vector<Task> tasks;
  for (int i = 0; i < 6; ++i) tasks.push_back(taskFor(srv_.Url("/" + std::to_string(i))));
  tasks.push_back(taskFor(srv_.Url("/9"), "crc32", "ab"));  // one failure does not fail the rest
  auto results = make(small(2))->DownloadAll(Context(), tasks);
  ASSERT_EQ(results.size(), tasks.size());
  for (int i = 0; i < 6; ++i) {
    ASSERT_FALSE(results[i].Error) << i;
    EXPECT_EQ(results[i].Hash, sha256(bodies[i])) << i;
    EXPECT_EQ(results[i].Task.URL, tasks[i].URL);
  }
  EXPECT_TRUE(results[6].Error);
  EXPECT_LE(peak.load(), 2);
  EXPECT_EQ(peak.load(), 2);

  // Tasks never started after cancellation still say why they have nothing.
  std::stop_source stop;
  stop.request_stop();
  auto cancelled = make(small(2))->DownloadAll(Context().WithStop(stop.get_token()), tasks);
  ASSERT_EQ(cancelled.size(), tasks.size());
  for (size_t i = 0; i < tasks.size(); ++i) {
    ASSERT_TRUE(cancelled[i].Error) << i;
    EXPECT_TRUE(cancelled[i].Error->Is(ErrorKind::Cancelled)) << cancelled[i].Error->Message();
    EXPECT_EQ(cancelled[i].Task.URL, tasks[i].URL);
  }
}

TEST_F(DownloaderTest, CancellationStopsTheTransferAndKeepsTheBytes) {
  std::string data = randomBytes(2 * 1024 * KiB, 21);
  PayloadOptions o;
  o.declare_length = false;
  o.rate = 1024 * 1024;
  srv_.ServePayload("/slow.bin", data, o);
  std::stop_source stop;
  std::string url = srv_.Url("/slow.bin");
  // Cancelled in the middle of the transfer: once bytes have reached the
  // partial file (the throttled server takes two seconds for all of them).
  std::jthread canceller([&] {
    if (testing::WaitUntil([&] { return detail::FileSize(partFor(url)) > 0; })) stop.request_stop();
  });
  auto started = std::chrono::steady_clock::now();
  auto res = make(small(4, false))->DownloadWithCache(Context().WithStop(stop.get_token()), taskFor(url));
  ASSERT_TRUE(res.Error);
  EXPECT_TRUE(res.Error->Is(ErrorKind::Cancelled)) << res.Error->Message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
  EXPECT_GT(detail::FileSize(partFor(url)), 0);
}

// ---- Other schemes and credentials -----------------------------------------------------

TEST_F(DownloaderTest, LocalFileURLs) {
  std::string data = randomBytes(400 * KiB, 22);  // above the direct limit: read in place anyway
  testing::WriteFile(tmp_ / "local.bin", data);
  auto res = make()->DownloadWithCache(Context(), taskFor(testing::FileURL(tmp_ / "local.bin")), sha256(data));
  ASSERT_FALSE(res.Error) << res.Error->Message();
  EXPECT_TRUE(stored(res.Hash, data));
}

TEST_F(DownloaderTest, CredentialsNeverReachSidecarsLogsOrErrors) {
  if (testing::UnderWine())
    GTEST_SKIP() << "Wine's WinHTTP ends a chunked body that was cut short as if it were complete";
  std::string data = randomBytes(500 * KiB, 23);
  PayloadOptions o;
  o.declare_length = false;
  o.cut_after = 100 * KiB;
  srv_.ServePayload("/f.bin", data, o);
  std::string url = "http://alice:s3cret@127.0.0.1:" + std::to_string(srv_.Port()) + "/f.bin";
  LogCapture logs;
  auto res = make()->DownloadWithCache(Context(), taskFor(url));
  ASSERT_TRUE(res.Error);
  EXPECT_EQ(res.Error->Message().find("s3cret"), std::string::npos) << res.Error->Message();
  std::string meta = testing::ReadFile(metaFor(url));
  EXPECT_NE(meta.find("127.0.0.1"), std::string::npos);
  EXPECT_EQ(meta.find("s3cret"), std::string::npos) << meta;
  EXPECT_EQ(meta.find("alice"), std::string::npos) << meta;
  for (const auto& l : logs.Lines()) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
  for (const auto& f : partialFiles()) EXPECT_EQ(f.find("s3cret"), std::string::npos);
}

// Proxies come from the environment, as libcurl reads them. The URL's host
// is a .localhost name on a closed port, so without the proxy nothing would
// answer (and nothing leaves the machine either way).
TEST_F(DownloaderTest, ProxyFromTheEnvironment) {
  ZARN_SKIP_ON_WINDOWS("WinHTTP takes its proxy from the system's settings, not from http_proxy");
  std::string data = randomBytes(5000, 27);
  srv_.SetFallback([&](const HttpRequest& req, HttpResponse& res) {
    if (req.target.ends_with("/via-proxy.bin")) {
      res.body = data;
    } else {
      res.status = 404;
    }
  });
  zarn::testing::SetEnv("http_proxy", srv_.Url("").c_str());
  auto res =
      make()->DownloadWithCache(Context(), taskFor("http://zarn-proxy-test.localhost:1/via-proxy.bin"), sha256(data));
  zarn::testing::SetEnv("http_proxy", std::nullopt);
  ASSERT_FALSE(res.Error) << res.Error->Message();
  EXPECT_TRUE(stored(res.Hash, data));
  ASSERT_FALSE(srv_.Requests().empty());
  EXPECT_EQ(srv_.Requests().front().target, "http://zarn-proxy-test.localhost:1/via-proxy.bin");
}

#ifdef _WIN32
// No FTP client on Windows (WinHTTP has none): an ftp:// download fails at
// once with a reason that says so, and nothing is left behind.
TEST_F(DownloaderTest, FtpIsRefusedOnWindows) {
  auto res = make()->DownloadWithCache(Context(), taskFor("ftp://127.0.0.1:1/pub/tool.zip"));
  ASSERT_TRUE(res.Error);
  EXPECT_NE(res.Error->Message().find("FTP downloads are not available on Windows"), std::string::npos)
      << res.Error->Message();
  EXPECT_TRUE(partialFiles().empty());
}
#else
class FtpTest : public DownloaderTest {
 protected:
  void SetUp() override {
    DownloaderTest::SetUp();
    fs::create_directories(tmp_ / "ftp" / "pub");
    data_ = randomBytes(700 * KiB, 24);
    testing::WriteFile(tmp_ / "ftp" / "pub" / "tool.zip", data_);
    ftp_ = std::make_unique<testing::FtpServer>(tmp_ / "ftp", "bob", "pa55word");
  }
  std::string data_;
  std::unique_ptr<testing::FtpServer> ftp_;
};

TEST_F(FtpTest, AnonymousAndWithCredentials) {
  LogCapture logs;
  for (std::string_view userinfo : {std::string_view(), std::string_view("bob:pa55word")}) {
    std::string url = ftp_->Url("/pub/tool.zip", userinfo);
    auto res =
        make()->DownloadWithCache(Context(), taskFor(url, "sha1", hexOf(HashAlgo::Sha1, data_), "tool.zip"), {}, true);
    ASSERT_FALSE(res.Error) << userinfo << ": " << res.Error->Message();
    EXPECT_TRUE(stored(res.Hash, data_));
    EXPECT_TRUE(partialFiles().empty());
  }
  for (const auto& l : logs.Lines()) EXPECT_EQ(l.find("pa55word"), std::string::npos) << l;
}

TEST_F(FtpTest, Errors) {
  struct Case {
    std::string url;
    std::string prefix;
  };
  for (const Case& c : std::vector<Case>{
           {ftp_->Url(""), "ftp URL has no file path"},
           {ftp_->Url("/"), "ftp URL has no file path"},
           {ftp_->Url("/pub/tool.zip", "bob:wrong-pass"), "ftp login: "},
           {ftp_->Url("/pub/missing.zip"), "ftp retr: "},
           {"ftp://127.0.0.1:1/pub/tool.zip", "ftp connect: "},
       }) {
    auto res = make()->DownloadWithCache(Context(), taskFor(c.url));
    ASSERT_TRUE(res.Error) << c.url;
    EXPECT_TRUE(res.Error->Message().starts_with(c.prefix)) << c.url << ": " << res.Error->Message();
    EXPECT_EQ(res.Error->Message().find("wrong-pass"), std::string::npos) << res.Error->Message();
  }
}
#endif

// ---- Partial folder, zip indexes, linking ---------------------------------------------------

TEST_F(DownloaderTest, ClearAllPartials) {
  auto dl = make();
  auto none = dl->ClearAllPartials();
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Files, 0);
  EXPECT_EQ(none->Bytes, 0);

  fs::path dir = store_->Path() / ".partial";
  fs::create_directories(dir / "sub");
  testing::WriteFile(dir / "a.part", std::string(100, 'a'));
  testing::WriteFile(dir / "a.meta.json", "{}");
  testing::WriteFile(dir / "zip-blob-1.tmp", std::string(10, 'z'));
  auto cleared = dl->ClearAllPartials();
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->Files, 3);
  EXPECT_EQ(cleared->Bytes, 112);
  EXPECT_TRUE(fs::is_directory(dir / "sub"));
}

TEST_F(DownloaderTest, ZipIndexesAreAttachedWhenEveryMemberIsPresent) {
  std::string zip = randomBytes(3000, 25);
  srv_.ServePayload("/app.zip", zip);
  auto dl = make();
  auto m1 = store_->Write(store::BytesReader("member one"));
  auto m2 = store_->Write(store::BytesReader("member two"));
  ASSERT_TRUE(m1 && m2);
  ASSERT_TRUE(dl->SaveZipMemberIndex(sha256(zip), {{"bin/a.exe", *m1}, {"b.txt", *m2}}, 4242));
  Task t = taskFor(srv_.Url("/app.zip"), {}, {}, "app.zip");
  auto fresh = dl->DownloadWithCache(Context(), t);
  ASSERT_FALSE(fresh.Error) << fresh.Error->Message();
  EXPECT_TRUE(fresh.ZipMembersIndexed);
  EXPECT_EQ(fresh.Files.at("bin/a.exe"), *m1);
  EXPECT_EQ(fresh.ZipTotalBytes, 4242);

  ASSERT_TRUE(store_->Delete(*m2));
  auto cached = dl->DownloadWithCache(Context(), t, sha256(zip));
  EXPECT_TRUE(cached.FromStore);
  EXPECT_FALSE(cached.ZipMembersIndexed);
  EXPECT_TRUE(cached.Files.empty());
  EXPECT_FALSE(fs::exists(store_->Path() / ".zip-index" / (sha256(zip) + ".json")));
}

TEST_F(DownloaderTest, InstallFromCacheStoreLinksUnderTheTargetOnly) {
  auto key = store_->Write(store::BytesReader("payload"));
  ASSERT_TRUE(key);
  auto dl = make();
  fs::path target = tmp_ / "apps" / "x" / "1.0";
  ASSERT_TRUE(dl->InstallFromCacheStore(Context(), *key, target, {"tool.exe", "sub/tool.dat"}));
  EXPECT_EQ(testing::ReadFile(target / "sub" / "tool.dat"), "payload");
  auto escaped = dl->InstallFromCacheStore(Context(), *key, target, {"../../evil.exe"});
  ASSERT_FALSE(escaped);
  EXPECT_TRUE(escaped.error().Message().starts_with("link ../../evil.exe: ")) << escaped.error().Message();
  EXPECT_FALSE(fs::exists(tmp_ / "apps" / "evil.exe"));
}

}  // namespace
}  // namespace zarn::downloader
