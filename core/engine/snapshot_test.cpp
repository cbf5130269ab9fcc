// The engine's snapshot entries over a bucket on disk and a loopback server:
// capture, the plan, applying it, and what an apply refuses before it
// changes anything.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <stop_token>

#include "core/base/strings.hpp"
#include "core/config/config.hpp"
#include "core/crypto/crypto.hpp"
#include "core/engine/engine.hpp"
#include "tests/support/gitrepo.hpp"
#include "tests/support/httpserver.hpp"
#include "tests/support/process.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::engine {
namespace {

namespace fs = std::filesystem;
using snapshot::PackageEntry;
using zarn::testing::TempDir;
using zarn::testing::WriteFile;

struct EngineSnapshot : ::testing::Test {
  TempDir tmp;
  testing::HttpServer srv;
  layout::RootLayout l{tmp / ".zarn"};
  std::unique_ptr<Engine> e;

  // A one-file package at `version`; other versions derive from autoupdate,
  // their hashes from a file beside each payload.
  void pkg(const std::string& name, const std::string& version, bool served = true) {
    if (served) serve(name, version);
    std::string at = "/" + name + "-";
    Json m = {{"version", version},
              {"url", srv.Url(at + version + ".sh") + "#/" + name + ".sh"},
              {"hash", crypto::Sha256Hex(body(name, version))},
              {"bin", name + ".sh"},
              {"autoupdate",
               {{"url", srv.Url(at + "$version.sh") + "#/" + name + ".sh"},
                {"hash", {{"url", srv.Url(at + "$version.sh.sha256")}}}}}};
    WriteFile(l.Buckets() / "main" / "bucket" / (name + ".json"), m.dump());
  }
  static std::string body(const std::string& name, const std::string& version) {
    return "#!/bin/sh\necho " + name + version + "\n";
  }
  void serve(const std::string& name, const std::string& version) {
    std::string path = "/" + name + "-" + version + ".sh";
    srv.ServePayload(path, body(name, version));
    srv.ServePayload(path + ".sha256", crypto::Sha256Hex(body(name, version)));
  }

  void open() {
    EngineConfig cfg;
    cfg.RootDir = l.Root();
    auto made = NewEngine(cfg);
    ASSERT_TRUE(made) << made.error().Message();
    e = std::move(*made);
  }

  snapshot::Snapshot target(std::vector<PackageEntry> packages, std::vector<snapshot::BucketEntry> buckets = {},
                            snapshot::ConfigState config = {}) {
    snapshot::Snapshot s;
    s.ID = "t";
    s.Device.DeviceID = "elsewhere";
    s.Core = {std::move(packages), std::move(buckets), std::move(config)};
    return s;
  }

  std::pair<snapshot::Plan, Status> apply(const snapshot::Snapshot& s, snapshot::ApplyOptions o = {}) {
    return e->ApplyCoreSnapshot(Context::Background(), s, o, nullptr);
  }
  std::string current(const std::string& name) {
    std::error_code ec;
    return fs::read_symlink(l.Apps() / name / "current", ec).filename().string();
  }
};

// Installs at their versions, the older one made current again, locks and
// settings; then the same snapshot plans nothing.
TEST_F(EngineSnapshot, AppliesTheDifferenceAndThenHasNothingLeft) {
  pkg("tool", "2.0");
  serve("tool", "1.0");
  pkg("lib", "1.0");
  open();
  auto s = target({{"lib", "main", "1.0", true, true}, {"tool", "main", "1.0", true, false}, {"tool", "main", "2.0"}},
                  {{"main", ""}}, {"https://mirror.example/gh/", 6, "auto"});
  std::vector<std::string> steps;
  snapshot::ApplyOptions o;
  o.ConfirmGitHubProxy = true;
  o.Observer = [&](std::string_view action, std::string_view subject, const Status& st) {
    steps.push_back(fmt::format("{} {}{}", action, subject, st ? "" : " failed"));
  };
  auto [plan, st] = apply(s, o);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(steps, (std::vector<std::string>{"config githubProxy", "config downloadWorkers", "config bucketSyncMode",
                                             "install lib@1.0", "lock lib", "install tool@1.0", "install tool@2.0",
                                             "activate tool@1.0"}));
  EXPECT_EQ(current("tool"), "1.0");
  EXPECT_TRUE(fs::exists(l.Apps() / "tool" / "2.0"));
  EXPECT_TRUE(e->IsPackageVersionLocked("lib"));
  auto cfg = config::ReadConfig(l.Root());
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->GitHubProxy, "https://mirror.example/gh/");
  EXPECT_EQ(cfg->DownloadWorkers, 6);
  EXPECT_EQ(cfg->BucketSyncMode, "auto");

  auto again = e->DiffCoreSnapshot(s, {});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Empty()) << snapshot::ToJson(*again).dump();
  // What an export of this root says matches what was applied.
  auto out = e->ExportCoreSnapshot({});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Core.Packages, s.Core.Packages);
  EXPECT_EQ(out->Source, "manual");
  EXPECT_EQ(out->ID.size(), 32u);
}

// One package that cannot be fetched does not keep the others out; the
// error names only it.
TEST_F(EngineSnapshot, PackageFailuresAreCollected) {
  pkg("broken", "1.0", false);
  pkg("good", "1.0");
  open();
  auto [plan, st] = apply(target({{"broken", "main", "1.0", true, true}, {"good", "main", "1.0", true, true}}));
  ASSERT_FALSE(st);
  EXPECT_TRUE(StartsWith(st.error().Message(), "install broken@1.0: ")) << st.error().Message();
  EXPECT_EQ(st.error().Message().find("good"), std::string::npos) << st.error().Message();
  EXPECT_EQ(plan.PackagesToInstall.size(), 2u);
  EXPECT_EQ(current("good"), "1.0");
  EXPECT_TRUE(e->IsPackageVersionLocked("good"));
  EXPECT_FALSE(fs::exists(l.Apps() / "broken" / "1.0"));
}

// Cancelled after a package failed: the result says both, and keeps the
// cancellation's kind.
TEST_F(EngineSnapshot, CancellationKeepsTheFailuresBeforeIt) {
  pkg("broken", "1.0", false);
  pkg("good", "1.0");
  open();
  std::stop_source stop;
  snapshot::ApplyOptions o;
  o.Observer = [&](std::string_view action, std::string_view, const Status& st) {
    if (action == "install" && !st) stop.request_stop();
  };
  auto [plan, st] = e->ApplyCoreSnapshot(Context::Background().WithStop(stop.get_token()),
                                         target({{"broken", "main", "1.0", true}, {"good", "main", "1.0", true}}), o,
                                         nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorKind::Cancelled)) << st.error().Message();
  EXPECT_TRUE(StartsWith(st.error().Message(), "install broken@1.0: ")) << st.error().Message();
  EXPECT_FALSE(fs::exists(l.Apps() / "good"));
}

// Refusals that come before the first change: the root is as it was.
TEST_F(EngineSnapshot, RefusesBeforeChangingAnything) {
  pkg("good", "1.0");
  open();
  const std::vector<PackageEntry> good = {{"good", "main", "1.0", true}};
  struct Case {
    const char* what;
    snapshot::Snapshot s;
    snapshot::ApplyOptions o;
    const char* error;
  };
  snapshot::ApplyOptions reconcile;
  reconcile.Mode = "Reconcile";
  std::vector<Case> cases = {
      {"unconfirmed mirror",
       target(good, {}, {"https://evil.example/"}),
       {},
       "the snapshot changes github_proxy to \"https://evil.example/\""},
      {"reconcile mode", target(good), reconcile,
       "apply mode \"reconcile\" is not enabled yet; use \"install-missing\""},
      {"bucket without URL",
       target(good, {{"nosuchbucket", ""}}),
       {},
       "bucket \"nosuchbucket\" has no URL and is not a known bucket"},
      {"git option as URL", target(good, {{"x", "--upload-pack=touch /tmp/p"}}), {}, "invalid repository URL"},
      {"name climbs", target({{"..", "main", "1.0"}}), {}, "unsafe path"},
  };
  for (auto& c : cases) {
    auto [plan, st] = apply(c.s, c.o);
    ASSERT_FALSE(st) << c.what;
    EXPECT_NE(st.error().Message().find(c.error), std::string::npos) << c.what << ": " << st.error().Message();
    EXPECT_FALSE(fs::exists(l.Apps() / "good")) << c.what;
    EXPECT_FALSE(fs::exists(config::ConfigPath(l.Root()))) << c.what;
    EXPECT_FALSE(fs::exists(l.Buckets() / "x")) << c.what;
  }
  // A dry run plans and changes nothing.
  auto [plan, st] = apply(target(good, {}, {"", 2}), {.DryRun = true});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(plan.PackagesToInstall.size(), 1u);
  EXPECT_EQ(plan.ConfigChanges.size(), 1u);
  EXPECT_FALSE(fs::exists(l.Apps() / "good"));
  EXPECT_FALSE(fs::exists(config::ConfigPath(l.Root())));
}

// The live state: every version, the bucket each came from, no login in a
// bucket address, settings as stored (not the environment's).
TEST_F(EngineSnapshot, CapturesTheLiveState) {
  testing::IsolateGit();
  pkg("tool", "1.0");
  // A bucket cloned with a login in its address.
  fs::path cred = l.Buckets() / "cred";
  WriteFile(cred / "bucket" / "x.json", "{}");
  for (auto args : {std::vector<std::string>{"init", "-q"},
                    std::vector<std::string>{"remote", "add", "origin", "https://user:tok@git.example/b.git"}}) {
    args.insert(args.begin(), {"git", "-C", cred.string()});
    ASSERT_EQ(testing::Run(args).exit_code, 0);
  }
  open();
  types::InstallRequest req;
  req.Name = "tool";
  ASSERT_EQ(e->Install(Context::Background(), req, nullptr).Status, "success");
  ASSERT_TRUE(config::WriteConfigGitHubProxy(l.Root(), " https://u:p@m.example/ , https://n.example/"));
  ASSERT_TRUE(config::WriteConfigDownloadWorkers(l.Root(), 3));
  Result<snapshot::CoreState> state;
  {
    testing::ScopedEnv env("GITHUB_PROXY", "https://env.example/");
    state = e->CaptureCoreState();
  }
  ASSERT_TRUE(state) << state.error().Message();
  EXPECT_EQ(state->Packages, (std::vector<PackageEntry>{{"tool", "main", "1.0", true, false}}));
  EXPECT_EQ(state->Buckets, (std::vector<snapshot::BucketEntry>{{"cred", "https://git.example/b.git"}, {"main", ""}}));
  EXPECT_EQ(state->Config.GitHubProxy, "https://m.example/,https://n.example/");
  EXPECT_EQ(state->Config.DownloadWorkers, 3);
  EXPECT_EQ(state->Config.BucketSyncMode, "");
}

}  // namespace
}  // namespace zarn::engine
