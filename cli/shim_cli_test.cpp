// Runs the real zarn binary against a temporary HOME: shims made by
// `zarn shim add` run through the real runner program, and the fallback
// script reaches the program through `zarn shim-run`.

#include <gtest/gtest.h>

#include "core/base/json.hpp"
#include "core/platform/platform.hpp"
#include "core/shim/shim.hpp"
#include "tests/support/process.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::cli {
namespace {

namespace fs = std::filesystem;
using zarn::testing::ReadFile;
using zarn::testing::TempDir;
using zarn::testing::WriteFile;

// Each test gets its own HOME, with the root at .zarn below it and a recording script as the
// program its shims start.
struct ShimCli : ::testing::Test {
  void SetUp() override {
    // The target records its arguments, one variable and its standard input,
    // writes a line to standard error and exits with ZARN_T_EXIT.
    WriteFile(target, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done\necho\n"
                      "echo \"V=$ZARN_T_V\"\ncat\necho 'to stderr' >&2\nexit ${ZARN_T_EXIT:-0}\n");
    // The script is started directly as a program, so it needs the execute bit.
    fs::permissions(target, fs::perms(0755));
  }

  platform::ProcessResult run(std::vector<std::string> argv, std::map<std::string, std::string> env = {},
                              std::string input = "") {
    // Set after the caller's entries, so HOME is the temporary one even when env already names
    // another.
    env["HOME"] = home.path().string();
    return zarn::testing::Run(std::move(argv), {.env = std::move(env), .input = std::move(input)});
  }
  platform::ProcessResult zarn(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                               std::string input = "") {
    // The binary goes in front, so callers pass only what follows the program name.
    args.insert(args.begin(), ZARN_BIN);
    return run(std::move(args), std::move(env), std::move(input));
  }

  // Must stay declared before root and target: members are initialized in declaration order, and
  // both paths are built from this one.
  TempDir home;
  fs::path root = home / ".zarn";
  fs::path target = home / "tools" / "rec";
};

TEST_F(ShimCli, AddListRunAndRemove) {
  // What follows "--" is stored as the shim's fixed arguments, so "-x" is not read as an option of
  // add.
  auto add = zarn({"shim", "add", "rec", target.string(), "--env", "ZARN_T_V=configured", "--", "-x", "two words"});
  ASSERT_EQ(add.exit_code, 0) << add.error_output;
  EXPECT_EQ(add.output, "Created shim rec -> " + target.string() + "\n");

  // The executable is the runner program found beside the build of zarn.
  EXPECT_EQ(ReadFile(layout::RootLayout(root).Shims() / "rec"), ReadFile(ZARN_SHIM_BIN));
  // Stored arguments come before the caller's, and "--json" belongs to the target. The configured
  // ZARN_T_V wins over the inherited one, while ZARN_T_EXIT, which the shim does not configure,
  // passes through and gives exit code 3.
  auto shimmed = run({(layout::RootLayout(root).Shims() / "rec").string(), "a b", "--json"},
                     {{"ZARN_T_V", "inherited"}, {"ZARN_T_EXIT", "3"}}, "input\n");
  EXPECT_EQ(shimmed.exit_code, 3);
  EXPECT_EQ(shimmed.output, "[-x][two words][a b][--json]\nV=configured\ninput\n");
  EXPECT_EQ(shimmed.error_output, "to stderr\n");

  auto list = zarn({"shim", "list"});
  // The command column is as wide as the target path: for a path of 30 characters, the 7 letters
  // of COMMAND are followed by 23 blanks and then the two between columns. The argument with a
  // blank is quoted here, while the JSON below keeps the arguments as separate strings.
  EXPECT_EQ(list.output, "NAME  COMMAND" + std::string(target.string().size() - 7, ' ') + "  ARGS\nrec   " +
                             target.string() + "  -x \"two words\"\n");
  auto json = ParseJson(zarn({"--json", "shim", "list"}).output);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, Json::parse(R"([{"name":"rec","command":")" + target.string() +
                               R"(","args":["-x","two words"],"env":{"ZARN_T_V":"configured"},"path":")" +
                               target.string() + R"("}])"));

  auto rm = zarn({"shim", "rm", "rec"});
  EXPECT_EQ(rm.exit_code, 0) << rm.error_output;
  EXPECT_FALSE(fs::exists(layout::RootLayout(root).Shims() / "rec"));
  EXPECT_EQ(zarn({"shim", "list"}).output, "No shims.\n");
}

TEST_F(ShimCli, ShimRunPassesEverythingAfterTheName) {
  // The shim is created in this process through the manager, with one fixed argument and no
  // variables, so the runs below print an empty V.
  auto m = shim::NewManager(layout::RootLayout(root), shim::StubSearch{});
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->Create("rec", target.string(), shim::CreateOpts{{"-x"}, {}}));
  // The target's status must come back unchanged, up to 255, the largest a POSIX exit status can
  // hold. The empty last argument must survive too and shows as "[]".
  for (auto [code, want] : {std::pair{"0", 0}, {"3", 3}, {"255", 255}}) {
    auto r = zarn({"shim-run", "rec", "--json", "-v", "--", "a b", ""}, {{"ZARN_T_EXIT", code}}, "in");
    EXPECT_EQ(r.exit_code, want);
    EXPECT_EQ(r.output, "[-x][--json][-v][--][a b][]\nV=\nin");
    EXPECT_EQ(r.error_output, "to stderr\n");
  }

  // The fallback script written when no runner program exists hands the call
  // to this zarn.
  fs::path script = layout::RootLayout(root).Shims() / "viascript";
  // The file is called viascript but its text names rec; the "-x" in the output shows that the
  // name in the text picks the shim.
  WriteFile(script, shim::ShellFallbackText(ZARN_BIN, "rec"));
  fs::permissions(script, fs::perms(0755));
  auto r = run({script.string(), "via", "script"}, {{"ZARN_T_EXIT", "4"}}, "piped");
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(r.output, "[-x][via][script]\nV=\npiped");
}

TEST_F(ShimCli, FailuresExitWithTheirKindAndAMessage) {
  struct Case {
    std::vector<std::string> args;
    std::string err_prefix;
    int status;  // 2 refused input, 3 not found
  };
  // Malformed names and options give 2; a missing shim or program gives 3. A bare program name and
  // a full path that do not exist fail with different messages.
  const Case cases[] = {
      {{"shim-run", "missing"}, "zarn: shim config not found: open ", 3},
      {{"shim-run"}, "zarn: shim-run needs a shim name", 2},
      {{"shim", "add", "../escape", "/bin/sh"}, "zarn: unsafe path: shim name \"../escape\"", 2},
      {{"shim", "add", "x", "zarn-no-such-program-anywhere"}, "zarn: program \"zarn-no-such-program-anywhere\" not found", 3},
      {{"shim", "add", "x", "/nonexistent/tool"}, "zarn: no such program: /nonexistent/tool", 3},
      {{"shim", "add", "x", "/bin/sh", "--env", "NOVALUE"}, "zarn: --env wants NAME=VALUE", 2},
      {{"shim", "rm", "a/b"}, "zarn: unsafe path: shim name \"a/b\"", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto r = zarn(c.args);
    EXPECT_EQ(r.exit_code, c.status);
    EXPECT_TRUE(r.error_output.starts_with(c.err_prefix)) << r.error_output;
  }
  EXPECT_FALSE(fs::exists(home / "escape.json"));
}

TEST_F(ShimCli, RefusedAddLeavesTheRootUntouched) {
  // Checked before the root is opened: no shims folders, no cached runner.
  struct Case {
    std::vector<std::string> args;
    std::string err_prefix;
  };
  // The "--" lets "-rf" get past option parsing to the name check. A variable's name is the part
  // before the first '=', so "A\nB=forged" is refused as the name "A\nB", and the message shows
  // the control character escaped.
  const Case cases[] = {
      {{"shim", "add", "--", "-rf", "/bin/rm"}, "zarn: invalid shim name \"-rf\": it starts with '-'"},
      {{"shim", "add", "x", "/bin/sh", "--env", "A\nB=forged"}, "zarn: invalid environment variable name \"A\\nB\""},
      {{"shim", "add", "x", "/bin/sh", "--env", "A\r=v"}, "zarn: invalid environment variable name \"A\\r\""},
      {{"shim", "add", "../escape", "/bin/sh"}, "zarn: unsafe path: shim name \"../escape\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err_prefix);
    auto r = zarn(c.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_TRUE(r.error_output.starts_with(c.err_prefix)) << r.error_output;
    // Checked after every case, since they share one HOME and the trace then names the case that
    // created the root.
    EXPECT_FALSE(fs::exists(root));
  }
}

}  // namespace
}  // namespace zarn::cli
