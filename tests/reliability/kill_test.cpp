// zarn install, update and uninstall killed with SIGKILL at random moments.
// After every kill the root must be sound (invariants.hpp) and one ordinary
// zarn run must finish the job with no manual step. ZARN_KILLS sets the
// kills per operation (a few in CI, 50 in scripts/kill-harness.sh).
#include <gtest/gtest.h>

#include "tests/reliability/reliability_fixture.hpp"

namespace zarn::reliability {
namespace {

struct KillRun {
  std::string name;
  std::vector<std::string> killed;  // the zarn arguments that get killed
  // Puts the root in the state the killed command starts from; `i` is the
  // round, so rounds can vary (a purged cache downloads again).
  std::function<void(int i)> arrange;
  // The user's next step after a kill, with its checks.
  std::function<void(const std::string& when)> recover;
};

struct Kill : ReliabilityCli {
  void run(const KillRun& k) {
    const long kills = EnvNumber("ZARN_KILLS", 8);
    std::mt19937_64 rng(RunSeed("kill " + k.name));

    // Unkilled runs bound the moment of each kill. Runs differ (the first
    // is cold, a purged cache downloads again), so rounds alternate between
    // the shortest of three, which puts nearly every kill inside the run,
    // and the longest, which reaches the late steps of the slow ones.
    std::chrono::microseconds shortest = std::chrono::microseconds::max(), longest{0};
    for (int i = 1; i <= 3; ++i) {
      k.arrange(i);
      ASSERT_FALSE(HasFailure());
      auto base = timed(k.killed);
      ASSERT_EQ(base.r.exit_code, 0) << base.r.error_output;
      ASSERT_TRUE(violations().empty()) << joined(violations());
      auto took = std::chrono::duration_cast<std::chrono::microseconds>(base.took);
      shortest = std::min(shortest, took);
      longest = std::max(longest, took);
    }

    int mid_run = 0;
    for (long i = 0; i < kills; ++i) {
      k.arrange(static_cast<int>(i));
      ASSERT_FALSE(HasFailure()) << "arranging round " << i;
      const auto span = i % 2 ? longest : shortest;
      std::chrono::microseconds delay(std::uniform_int_distribution<int64_t>(0, span.count())(rng));
      if (killAfter(k.killed, delay)) ++mid_run;
      std::string when = fmt::format("{} killed after {} us (round {})", k.name, delay.count(), i);
      auto after_kill = violations();
      ASSERT_TRUE(after_kill.empty()) << when << joined(after_kill);
      k.recover(when);
      ASSERT_FALSE(HasFailure()) << when;
      auto after_recover = violations();
      ASSERT_TRUE(after_recover.empty()) << when << ", then recovered:" << joined(after_recover);
    }
    std::cout << fmt::format("kill {}: {} kills ({} mid-run), unkilled runs {}-{} ms", k.name, kills, mid_run,
                             shortest.count() / 1000, longest.count() / 1000)
              << std::endl;
  }

  static std::string listing(const fs::path& dir) {
    std::string out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      out += "  " + it->path().string() + "\n";
    }
    return out;
  }

  bool installed(const std::string& name) { return fs::exists(root / "apps" / name); }

  void uninstallAll(int i) {
    std::vector<std::string> args = {"uninstall"};
    if (i % 2) args.push_back("--purge");  // every other round downloads again
    for (const char* name : {"pkg", "dep"}) {
      if (installed(name)) args.push_back(name);
    }
    if (args.size() == 1 || (args.size() == 2 && args[1] == "--purge")) return;
    auto r = zarn(args);
    ASSERT_EQ(r.exit_code, 0) << r.error_output;
  }
};

TEST_F(Kill, InstallKilledAnywhereIsFinishedByTheNextInstall) {
  publishPackages("1.0");
  run({.name = "install",
       .killed = {"install", "main/pkg"},
       .arrange = [&](int i) { uninstallAll(i); },
       .recover =
           [&](const std::string& when) {
             auto r = zarn({"install", "main/pkg"});
             ASSERT_EQ(r.exit_code, 0) << when << r.error_output;
             expectWorks("1.0", when);
           }});
}

TEST_F(Kill, UpdateKilledAnywhereIsFinishedByTheNextInstall) {
  publishPackages("1.0");
  ASSERT_EQ(zarn({"install", "main/pkg"}).exit_code, 0);
  publishPackages("2.0");
  run({.name = "update",
       .killed = {"update", "pkg"},
       .arrange =
           [&](int) {
             // Back to 1.0 active with 2.0 not installed.
             if (fs::exists(root / "apps/pkg/2.0")) {
               auto r = zarn({"uninstall", "pkg@2.0"});
               ASSERT_EQ(r.exit_code, 0) << r.error_output;
             }
             expectWorks("1.0", "before update");
           },
       .recover =
           [&](const std::string& when) {
             auto r = zarn({"install", "main/pkg"});
             ASSERT_EQ(r.exit_code, 0) << when << r.error_output;
             expectWorks("2.0", when);
           }});
}

TEST_F(Kill, UninstallKilledAnywhereIsFinishedByTheNextUninstall) {
  publishPackages("1.0");
  run({.name = "uninstall",
       .killed = {"uninstall", "pkg"},
       .arrange =
           [&](int) {
             if (!installed("pkg") || !fs::exists(root / "shims-meta/pkg.json")) {
               auto r = zarn({"install", "main/pkg"});
               ASSERT_EQ(r.exit_code, 0) << r.error_output;
             }
             expectWorks("1.0", "before uninstall");
           },
       .recover =
           [&](const std::string& when) {
             auto r = zarn({"uninstall", "pkg"});
             // The kill may have come after the work was done.
             if (r.exit_code != 0) {
               EXPECT_NE(r.error_output.find("is not installed"), std::string::npos) << when << r.error_output;
             }
             // An empty package folder may stay behind (the kill came while
             // it was being removed); no version may.
             EXPECT_TRUE(!installed("pkg") || fs::is_empty(root / "apps/pkg"))
                 << when << "\n"
                 << r.output << r.error_output << listing(root / "apps/pkg");
             EXPECT_FALSE(fs::exists(root / "shims-meta/pkg.json")) << when;
             EXPECT_EQ(shim("dep").output, "dep1.0\n") << when;
           }});
}

}  // namespace
}  // namespace zarn::reliability
