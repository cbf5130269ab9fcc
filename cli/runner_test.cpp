// How every command ends: one line on stderr, a JSON error object under
// --json, and an exit status that tells the kind of failure.
#include <algorithm>

#include "cli/clitest.hpp"
#include "core/base/strings.hpp"

namespace zarn::cli {
namespace {

using Runner = ZarnCliTest;

TEST_F(Runner, ExitStatusFollowsTheKindOfFailure) {
  testing::WriteFile(home / "a.txt", "x");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string kind;
  };
  const Case cases[] = {
      {{"frobnicate"}, 2, "usage"},                                            // unknown command
      {{"download"}, 2, "usage"},                                              // missing argument
      {{"tool", "ensure", "nope"}, 2, "usage"},                                // refused value
      {{"extract", (home / "a.txt").string(), "out", "--extract-dir", "../.."}, 2, "usage"},
      {{"extract", (home / "missing.zip").string(), "out"}, 3, "not_found"},  // no such file
      {{"cache", "purge", "ghost"}, 3, "not_found"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = zarn(args);
    std::string what = Join(c.args, " ");
    EXPECT_EQ(r.exit_code, c.status) << what << ": " << r.error_output;
    // One line on stderr, starting with the program's name.
    EXPECT_TRUE(r.error_output.starts_with("zarn: ")) << what << ": " << r.error_output;
    EXPECT_EQ(std::count(r.error_output.begin(), r.error_output.end(), '\n'), 1) << what << ": " << r.error_output;
    // The last line of stdout is the error object.
    std::string out = r.output;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    auto j = ParseJson(out.substr(out.find_last_of('\n') == std::string::npos ? 0 : out.find_last_of('\n') + 1));
    ASSERT_TRUE(j) << what << ": " << r.output;
    EXPECT_EQ((*j)["error"]["kind"], c.kind) << what;
    EXPECT_FALSE((*j)["error"]["message"].get<std::string>().empty()) << what;
  }
}

// Bytes that are not UTF-8 in arguments never abort the program.
TEST_F(Runner, ArgumentsThatAreNotUtf8EndInOneLine) {
  auto r = zarn({"shim", "add", "tool", "/bin/true", "--env", "X\xff=1"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_LT(r.exit_code, 128) << "no abort: " << r.error_output;
  EXPECT_TRUE(r.error_output.starts_with("zarn: ")) << r.error_output;

  auto json = zarn({"--json", "search", "\xff\xfe"});
  EXPECT_LT(json.exit_code, 128) << json.error_output;
}

}  // namespace
}  // namespace zarn::cli
