// zarn doctor through the real binary: each check on its own line, the
// summary, the exit status and the JSON report.
#include <gtest/gtest.h>

#include "cli/clitest.hpp"
#include "tests/support/httpserver.hpp"

namespace zarn::cli {
namespace {

// Runs `zarn doctor` and `zarn path` with a chosen PATH and a loopback server in GitHub's place.
// SetUp writes config.json before each test, so the binary finds that server and a main bucket
// address that leads nowhere. A test then steers the outcome with two things: whether the shim
// folder is on PATH, and which status the server gives for "/".
struct DoctorCli : ZarnCliTest {
  zarn::testing::HttpServer github;

  void SetUp() override {
    github.Serve("/", "hello");
    // GitHub is the loopback server; the main bucket's repository does not
    // exist, so the check goes past Git to the HTTP probe.
    zarn::testing::WriteFile(root / "config.json",
                             DumpJson(Json{{"github_hosts", {{"web", github.Url("/")}}},
                                           {"known_bucket_urls", {{"main", (home / "nowhere").string()}}}}));
  }
  std::string shims() const { return (root / "shims").string(); }
};

TEST_F(DoctorCli, AllChecksPassWithTheShimFolderOnPath) {
  auto r = zarnWith({"doctor"}, {{"PATH", shims() + ":/usr/bin:/bin"}});
  EXPECT_EQ(r.exit_code, 0) << r.output << r.error_output;
  for (const char* line : {"ok    zarn_root: ", "ok    git: ", "ok    seven_zip: ", "ok    dark: ", "ok    innounp: ",
                           "ok    shim_dir: Shim directory is on PATH",
                           "ok    github: Direct connection to GitHub is available (HTTP 200)"}) {
    EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
  }
  // The newlines on both sides pin the summary to a line of its own.
  EXPECT_NE(r.output.find("\n7 of 7 checks passed\n"), std::string::npos) << r.output;
}

TEST_F(DoctorCli, AFailedCheckSaysHowToMendItAndFailsTheRun) {
  // Serving "/" again replaces the answer from SetUp, so the probe now gets a 503.
  github.Serve("/", "busy", 503);
  auto r = zarnWith({"doctor"}, {{"PATH", "/usr/bin:/bin"}});
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_NE(r.output.find("FAIL  shim_dir: Shim directory is not on PATH (" + shims() + ")"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("add to your shell profile: export PATH=\"" + shims() + ":$PATH\""), std::string::npos);
  EXPECT_NE(r.output.find("FAIL  github: "), std::string::npos);
  EXPECT_NE(r.output.find("hint: "), std::string::npos);
  // The shim folder and GitHub fail, which leaves 7 - 2 = 5.
  EXPECT_NE(r.output.find("5 of 7 checks passed"), std::string::npos) << r.output;
}

// The doctor's hint names `zarn path`: it shows the folder and the line to add.
TEST_F(DoctorCli, PathShowsTheShimFolderAndHowToAddIt) {
  // Unlike doctor, `path` exits with 0 when the folder is off PATH: it reports the state and does
  // not judge it.
  auto off = zarnWith({"path"}, {{"PATH", "/usr/bin:/bin"}});
  EXPECT_EQ(off.exit_code, 0) << off.error_output;
  EXPECT_EQ(off.output, shims() + "\nthe shim folder is not on PATH; add to your shell profile: export PATH=\"" + shims() +
                            ":$PATH\"\n");
  auto on = zarnWith({"path", "--json"}, {{"PATH", shims() + ":/usr/bin"}});
  EXPECT_EQ(on.exit_code, 0) << on.error_output;
  auto j = ParseJson(on.output);
  ASSERT_TRUE(j) << on.output;
  EXPECT_EQ(*j, (Json{{"shimDir", shims()}, {"onPath", true}}));
}

TEST_F(DoctorCli, JsonGivesTheReportInCheckOrder) {
  auto r = zarnWith({"doctor", "--json"}, {{"PATH", "/usr/bin:/bin"}});
  // The server still answers 200 here, so the shim folder is the one failed check, and it alone
  // makes the status 1 and "ok" false.
  EXPECT_EQ(r.exit_code, 1);
  auto j = ParseJson(r.output);
  ASSERT_TRUE(j) << r.output;
  EXPECT_EQ((*j)["ok"], false);
  std::vector<std::string> ids;
  for (const auto& c : (*j)["checks"]) ids.push_back(c["id"]);
  // The index lookups below rely on this order: 5 is shim_dir and 6 is github.
  EXPECT_EQ(ids, (std::vector<std::string>{"zarn_root", "git", "seven_zip", "dark", "innounp", "shim_dir", "github"}));
  const Json& shim = (*j)["checks"][5];
  EXPECT_EQ(shim["detailKey"], "doctor.shim.not_in_path");
  EXPECT_EQ(shim["hintKey"], "doctor.hint.shim_path");
  EXPECT_EQ((*j)["checks"][6]["detail"], "HTTP 200");
}

}  // namespace
}  // namespace zarn::cli
