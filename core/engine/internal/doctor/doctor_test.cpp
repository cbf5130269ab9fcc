/*
 * Tests the doctor's checks one by one and then the runner as a whole, with local HTTP servers,
 * temporary folders and a small git repository in place of real hosts. Opts builds options whose
 * git step fails, so the GitHub tests reach the HTTP probes unless they set a main bucket of their
 * own. SilentServer and RefusingWeb play a host that hangs and one that refuses connections. The
 * runner tests use the hanging server to control which check ends last, and a stopped context to
 * show what an unrun check leaves behind.
 */
#include "core/engine/internal/doctor/doctor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/cache/index.hpp"
#include "core/engine/internal/tools/tools.hpp"
#include "core/layout/layout.hpp"
#include "core/message/message.hpp"
#include "tests/support/gitrepo.hpp"
#include "tests/support/httpserver.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::doctor {
namespace {

using testing::HttpRequest;
using testing::HttpResponse;
using testing::HttpServer;
using testing::TempDir;

// A server that takes requests and answers none until released (or until a
// generous cap, so a failed test cannot hang forever).
class SilentServer {
 public:
  SilentServer() {
    // The handler holds its request open until released_ is set, so the client sees no answer and
    // runs into its own timeout.
    server_.SetFallback([this](const HttpRequest&, HttpResponse& res) {
      testing::WaitUntil([this] { return released_.load(); }, std::chrono::seconds(30));
      res.status = 200;
    });
  }
  // Frees a handler that still waits, so tearing down server_ need not sit out the 30 seconds.
  ~SilentServer() { Release(); }
  void Release() { released_ = true; }
  std::string Web() const { return server_.Url("/"); }

 private:
  // Declared before server_ and so destroyed after it: the handlers read this flag while the
  // server lives.
  std::atomic<bool> released_{false};
  HttpServer server_;
};

// The URL of a port nothing listens on any more.
std::string RefusingWeb() {
  // Starting a real server first yields a usable port, and stopping it makes connections to that
  // port fail.
  HttpServer s;
  std::string url = s.Url("/");
  s.Stop();
  return url;
}

class DoctorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::IsolateGit(); }

  // Options whose git step fails at once: the main bucket points at a
  // repository that does not exist.
  Options Opts(const std::string& web, std::vector<std::string> proxies = {}) {
    Options o;
    o.Root = dir_ / "root";
    o.Hosts.Web = web;
    o.Proxies = std::move(proxies);
    o.MainBucketURL = (dir_ / "no-such-repo").string();
    // Kept short because a silent host costs this limit twice, once for HEAD and once for GET:
    // about 0.8 seconds a check.
    o.ProbeTimeout = std::chrono::milliseconds(400);
    return o;
  }
  TempDir dir_;
};

TEST_F(DoctorTest, RootCheckWritesAndRemovesItsProbe) {
  // Neither fresh nor root exists yet, so this also covers the creation of missing parents.
  DoctorCheck ok = CheckRoot(dir_ / "fresh" / "root");
  EXPECT_TRUE(ok.OK);
  EXPECT_EQ(ok.DetailText, (dir_ / "fresh" / "root").string());
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "fresh" / "root"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "fresh" / "root" / ".doctor-write-test"));

  // A root that cannot be made (a file stands where a folder must go); this
  // fails for every user, root included, unlike a read-only folder.
  testing::WriteFile(dir_ / "blocker", "x");
  DoctorCheck bad = CheckRoot(dir_ / "blocker" / "root");
  EXPECT_FALSE(bad.OK);
  EXPECT_EQ(bad.DetailKey, "doctor.zarn_root.not_writable");
  EXPECT_TRUE(bad.DetailText.starts_with((dir_ / "blocker" / "root").string() + ": ")) << bad.DetailText;
  // The 2 is the length of the colon and the space; a longer text means that the error's own
  // message follows.
  EXPECT_GT(bad.DetailText.size(), (dir_ / "blocker" / "root").string().size() + 2);
  EXPECT_EQ(bad.HintKey, "doctor.hint.zarn_root_access");
  EXPECT_EQ(bad.Hint, message::FormatEN("doctor.hint.zarn_root_access"));

  DoctorCheck unknown = CheckRoot("");
  EXPECT_FALSE(unknown.OK);
  EXPECT_EQ(unknown.DetailKey, "doctor.zarn_root.unknown");
  EXPECT_EQ(unknown.HintKey, "doctor.hint.zarn_root_access");
}

TEST(DoctorToolCheck, ProbeResultsMapToChecks) {
  using tools::ToolAvailability;
  struct Case {
    std::string id;
    ToolAvailability probe;
    DoctorCheck want;
  };
  // The wanted checks list id, OK, DetailKey and DetailText in that order. Comparing whole structs
  // also proves that the fields left out, the hints among them, stay empty.
  const Case cases[] = {
      // Git on PATH is named by key, not by path.
      {"git", {.OK = true, .Path = "/usr/bin/git", .InSystemPath = true}, {"git", true, "doctor.git.in_path"}},
      {"git", {.OK = true, .Path = "/r/bin/git", .FromBootstrap = true}, {"git", true, "", "/r/bin/git"}},
      // Only git has an in-PATH key; the others show their path.
      {"seven_zip",
       {.OK = true, .Path = "/usr/bin/7zz", .InSystemPath = true},
       {"seven_zip", true, "", "/usr/bin/7zz"}},
      // Missing tools are fetched on first need: a pass, not a failure.
      {"seven_zip", {}, {"seven_zip", true, "doctor.seven_zip.will_bootstrap"}},
      {"git", {}, {"git", true, "doctor.git.will_bootstrap"}},
      {"dark", {}, {"dark", true, "doctor.dark.will_bootstrap"}},
      {"innounp", {}, {"innounp", true, "doctor.innounp.will_bootstrap"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToolCheck(c.id, c.probe), c.want) << c.id << " " << c.probe.Path;
  }
}

TEST_F(DoctorTest, ShimDirCheckReadsTheSearchPath) {
  Options o = Opts(RefusingWeb());
  const std::string bin = (o.Root / "shims").string();
  o.SearchPath = "/usr/bin:" + bin + ":/bin";
  DoctorCheck on = CheckShimDir(o);
  EXPECT_TRUE(on.OK);
  EXPECT_EQ(on.DetailKey, "doctor.shim.in_path");
  EXPECT_EQ(on.DetailText, bin);

  // A subfolder of the shim folder must not count: a plain substring search would find bin in this
  // PATH and pass.
  o.SearchPath = "/usr/bin:" + bin + "/sub:/bin";
  DoctorCheck off = CheckShimDir(o);
  EXPECT_FALSE(off.OK);
  EXPECT_EQ(off.DetailKey, "doctor.shim.not_in_path");
  EXPECT_EQ(off.DetailText, bin);
  EXPECT_EQ(off.HintKey, "doctor.hint.shim_path");
  EXPECT_FALSE(off.Hint.empty());
}

TEST_F(DoctorTest, GitHubDirectProbeCountsAnyAnswerBelow500) {
  HttpServer ok, missing, unavailable;
  ok.Serve("/", "hi");
  missing.Serve("/", "no", 404);
  unavailable.Serve("/", "busy", 503);
  SilentServer silent;
  struct Case {
    std::string name;
    std::string web;
    bool ok;
    std::string detail;
  };
  // The loop passes no mirrors to Opts, so a failed direct probe ends in direct_failed and not in
  // all_failed. 404 lies inside the accepted range of 200 to 499, 503 outside it.
  const Case cases[] = {
      {"answers", ok.Url("/"), true, "HTTP 200"},
      {"not found still answered", missing.Url("/"), true, "HTTP 404"},
      {"unavailable", unavailable.Url("/"), false, ""},
      {"refuses", RefusingWeb(), false, ""},
      {"never answers", silent.Web(), false, ""},
  };
  for (const auto& c : cases) {
    DoctorCheck got = CheckGitHub(Opts(c.web), Context::Background());
    EXPECT_EQ(got.OK, c.ok) << c.name;
    EXPECT_EQ(got.DetailText, c.detail) << c.name;
    if (c.ok) {
      EXPECT_EQ(got.DetailKey, "doctor.github.direct_ok") << c.name;
    } else {
      EXPECT_EQ(got.DetailKey, "doctor.github.direct_failed") << c.name;
      EXPECT_EQ(got.HintKey, "doctor.hint.github_proxy") << c.name;
      EXPECT_EQ(got.Hint, message::FormatEN("doctor.hint.github_proxy")) << c.name;
    }
  }
  // HEAD first, then GET after a refused HEAD; the body is never needed.
  auto reqs = unavailable.Requests();
  // Just one case used this server, so the two requests are the HEAD and the GET of a single
  // probe.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "HEAD");
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[0].Header("User-Agent"), "Zarnkit-Doctor/1.0");
  EXPECT_EQ(reqs[0].path, "/");
}

TEST_F(DoctorTest, GitHubFallsBackToTheFirstMirrorThatAnswers) {
  HttpServer mirror;
  mirror.SetFallback([](const HttpRequest&, HttpResponse& res) { res.status = 200; });
  const std::string web = RefusingWeb();
  const std::string dead = RefusingWeb();
  // The final slash tests the trimming: the request must hold one slash before the base address,
  // and the label must end in /gh.
  const std::string second = mirror.Url("/gh/");
  DoctorCheck got = CheckGitHub(Opts(web, {dead, second}), Context::Background());
  EXPECT_TRUE(got.OK);
  EXPECT_EQ(got.DetailKey, "doctor.github.mirror_ok");
  EXPECT_EQ(got.DetailText, "HTTP 200: " + mirror.Url("/gh"));
  // The mirror got the GitHub base address after its prefix.
  ASSERT_FALSE(mirror.Requests().empty());
  // web ends in a slash that BaseAddress cuts off, so the expected target drops that last
  // character too.
  EXPECT_EQ(mirror.Requests()[0].target, "/gh/" + web.substr(0, web.size() - 1));

  // With a mirror configured, total failure gets the all_failed key and the mirror hint, unlike a
  // run without mirrors.
  DoctorCheck none = CheckGitHub(Opts(web, {dead}), Context::Background());
  EXPECT_FALSE(none.OK);
  EXPECT_EQ(none.DetailKey, "doctor.github.all_failed");
  EXPECT_EQ(none.HintKey, "doctor.hint.github_mirror");
}

TEST_F(DoctorTest, GitHubThroughGitMakesNoHttpRequest) {
  if (!tools::ProbeGit("").OK) GTEST_SKIP() << "git is not on PATH";
  testing::GitRemote remote(dir_.path(), "main");
  remote.Commit({{"bucket/a.json", "{}"}});
  HttpServer web;
  web.Serve("/", "hi");
  Options o = Opts(web.Url("/"));
  // Given without .git, since CheckGitHub adds that suffix itself.
  o.MainBucketURL = (dir_ / "main").string();
  DoctorCheck got = CheckGitHub(o, Context::Background());
  EXPECT_TRUE(got.OK);
  EXPECT_EQ(got.DetailKey, "doctor.github.git_ok");
  // The server would have answered a probe, so an empty request list shows that the git step ended
  // the check.
  EXPECT_TRUE(web.Requests().empty());
}

TEST(DoctorLabels, MirrorLabelsAndBaseAddress) {
  EXPECT_EQ(BaseAddress("https://github.com/"), "https://github.com");
  EXPECT_EQ(BaseAddress("http://127.0.0.1:81/x/y"), "http://127.0.0.1:81");
  const std::string base = "https://github.com";
  EXPECT_EQ(MirrorLabel("https://m.example/gh/https://github.com", base), "https://m.example/gh");
  // 80 and 81 are the two sides of the limit; the cut label is 77 letters and three dots, 80 in
  // all. Neither string ends with the base, so the prefix rule does not apply.
  const std::string long80(80, 'a');
  EXPECT_EQ(MirrorLabel(long80, base), long80);
  const std::string long81(81, 'a');
  EXPECT_EQ(MirrorLabel(long81, base), std::string(77, 'a') + "...");
}

TEST_F(DoctorTest, ChecksReportAsTheyFinishInTheirFixedSlots) {
  SilentServer silent;
  Options o = Opts(silent.Web());
  // Long enough that the GitHub probe ends through the release in the callback and not by running
  // out of time.
  o.ProbeTimeout = std::chrono::seconds(20);
  o.SearchPath = "/usr/bin";
  std::vector<std::string> started;
  std::mutex mu;
  std::vector<std::string> finished;
  DoctorReport r = RunDoctorProgress(
      o, Context::Background(), [&](std::string_view id) { started.emplace_back(id); },
      [&](const DoctorCheck& c) {
        // on_check comes from several threads, so finished needs the lock. started does not, as
        // on_start runs on this thread before the tasks exist.
        std::lock_guard lock(mu);
        finished.push_back(c.ID);
        // The six local checks ended while GitHub still waits on its answer:
        // only now does the server reply.
        if (finished.size() == 6) silent.Release();
      });
  EXPECT_EQ(started, std::vector<std::string>(kCheckIDs.begin(), kCheckIDs.end()));
  ASSERT_EQ(finished.size(), 7u);
  EXPECT_EQ(finished.back(), "github");
  ASSERT_EQ(r.Checks.size(), 7u);
  // finished holds the order of completion, while the report keeps the order of kCheckIDs whatever
  // ended first.
  for (size_t i = 0; i < kCheckIDs.size(); ++i) EXPECT_EQ(r.Checks[i].ID, kCheckIDs[i]);
  // Slot 6 is GitHub: git fails on the missing repository, then the released server answers with
  // 200.
  EXPECT_TRUE(r.Checks[6].OK);
  // The shim folder is not on that PATH.
  EXPECT_FALSE(r.Checks[5].OK);
  EXPECT_FALSE(r.OK);
}

TEST_F(DoctorTest, CancelledRunLeavesEverySlotEmpty) {
  std::stop_source stop;
  // Stopped before the run begins, so each task returns at its first line.
  stop.request_stop();
  int calls = 0;
  DoctorReport r = RunDoctorProgress(Opts(RefusingWeb()), Context::Background().WithStop(stop.get_token()), nullptr,
                                     [&](const DoctorCheck&) { ++calls; });
  // Stays true because only a finished check can lower it; OK alone does not show that the checks
  // ran.
  EXPECT_TRUE(r.OK);
  ASSERT_EQ(r.Checks.size(), 7u);
  for (const auto& c : r.Checks) EXPECT_EQ(c, DoctorCheck{});
  EXPECT_EQ(calls, 0);
  // CheckRoot would have created this folder, so its absence proves that the check did not run.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "root"));
}

TEST_F(DoctorTest, ActivityRecordCountsPassesAndNamesFailures) {
  layout::RootLayout root(dir_ / "root");
  auto idx = cache::NewIndex(root);
  ASSERT_TRUE(idx) << idx.error().Message();
  // The third, empty entry stands for a slot that never ran: it belongs to the total of 3 but to
  // neither passed nor failedChecks.
  DoctorReport failing{.Checks = {{.ID = "zarn_root", .OK = true}, {.ID = "shim_dir"}, {}}, .OK = false};
  ASSERT_TRUE(RecordDoctorActivity(**idx, failing));
  DoctorReport passing{.Checks = {{.ID = "zarn_root", .OK = true}}, .OK = true};
  ASSERT_TRUE(RecordDoctorActivity(**idx, passing));
  auto log = (*idx)->GetActivityLog("", 0);
  ASSERT_TRUE(log);
  ASSERT_EQ(log->size(), 2u);
  // The log lists the newest record first, so the passing run, written second, is at index 0.
  const auto& newest = (*log)[0];
  const auto& oldest = (*log)[1];
  EXPECT_EQ(oldest.Operation, "doctor");
  EXPECT_EQ(oldest.Status, "failed");
  EXPECT_EQ(oldest.Details, Json::parse(R"({"passed":1,"total":3,"ok":false,"failedChecks":["shim_dir"]})"));
  EXPECT_EQ(newest.Status, "success");
  EXPECT_FALSE(newest.Details.contains("failedChecks"));
}

TEST(DoctorOptions, SettingsChooseTheHostsMirrorsAndMainRepository) {
  TempDir dir;
  testing::ScopedEnv no_env_proxy("GITHUB_PROXY", std::nullopt);
  testing::WriteFile(dir / "config.json", R"({"github_proxy": "http://m1/, http://m2",
      "github_hosts": {"web": "http://127.0.0.1:9/"},
      "known_bucket_urls": {"main": "/srv/main"}})");
  auto settings = config::LoadSettings(dir.path());
  ASSERT_TRUE(settings) << settings.error().Message();
  Options o = OptionsFor(dir.path(), *settings);
  EXPECT_EQ(o.Root, dir.path());
  EXPECT_EQ(o.Hosts.Web, "http://127.0.0.1:9/");
  // The setting is split at the comma and the space is dropped, while the first prefix keeps its
  // slash; CheckGitHub trims that when it probes.
  EXPECT_EQ(o.Proxies, (std::vector<std::string>{"http://m1/", "http://m2"}));
  EXPECT_EQ(o.MainBucketURL, "/srv/main");
  // OptionsFor does not set the timeout, so this is the default from Options.
  EXPECT_EQ(o.ProbeTimeout, std::chrono::seconds(8));
}

TEST(DoctorJson, EmptyFieldsAreLeftOut) {
  DoctorReport r{.Checks = {{.ID = "git", .OK = true, .DetailKey = "doctor.git.in_path"}}, .OK = true};
  // An empty detail or hint written out would add a key and break this equality.
  EXPECT_EQ(ToJson(r),
            Json::parse(R"({"checks":[{"id":"git","ok":true,"detailKey":"doctor.git.in_path"}],"ok":true})"));
}

}  // namespace
}  // namespace zarn::doctor
