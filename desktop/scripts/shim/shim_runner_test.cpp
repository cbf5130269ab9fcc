// End-to-end tests of the native shim runner: real copies of the runner in a
// temporary ~/.zarn/shims, the probe program as the target.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop/scripts/shim/runner_testutil.hpp"
#include "tests/support/testsupport.hpp"

namespace fs = std::filesystem;
using zarn::shimtest::EnvWith;
using zarn::shimtest::ParseProbe;
using zarn::shimtest::RunProgram;

namespace {

// Starts real copies of the shim as child processes and checks what the target, or the caller,
// gets to see. A test first installs a copy together with its JSON under a temporary home, then
// runs it with HOME pointing there, because the shim finds its configuration through HOME and its
// own name. Successful runs end in the probe program, whose report on standard output is parsed
// and compared; failing runs are judged by exit status and standard error. Tests share no state,
// as each gets its own fixture object and folder tree.
class ShimRunner : public ::testing::Test {
 protected:
  fs::path Home() const { return tmp_ / "home"; }
  fs::path Shims() const { return Home() / ".zarn" / "shims"; }
  fs::path Meta() const { return Home() / ".zarn" / "shims-meta"; }

  // A copy of the runner under `file_name` plus its configuration.
  fs::path Install(const std::string& file_name, const std::string& config_name, const std::string& json) {
    fs::create_directories(Shims());
    zarn::testing::WriteFile(Meta() / (config_name + ".json"), json);
    fs::path exe = Shims() / file_name;
    // Overwriting allows a second install under the same name within one test; copy_file would
    // otherwise fail on the existing file.
    fs::copy_file(ZARN_SHIM_BIN, exe, fs::copy_options::overwrite_existing);
    return exe;
  }
  // Fits only names the shim leaves whole: for "tool.exe" this would write tool.exe.json, while
  // the shim strips the suffix and reads tool.json.
  fs::path Install(const std::string& name, const std::string& json) { return Install(name, name, json); }

  // The extra text is pasted in just before the closing brace, so it must be empty or start with a
  // comma, as in ,"args":"x". The probe path goes in unescaped and must hold no quote or
  // backslash.
  static std::string ProbeConfig(const std::string& extra = "") {
    return R"({"name":"p","command":")" + std::string(ZARN_PROBE_BIN) + "\"" + extra + "}";
  }

  zarn::shimtest::Ran Run(const fs::path& exe, const std::vector<std::string>& args,
                          const zarn::shimtest::EnvMap& env = {}, const std::string& input = "") {
    std::vector<std::string> argv{exe.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto vars = env;
    // emplace keeps an existing key, so a HOME passed in by the test wins over this default.
    vars.emplace("HOME", Home().string());
    // EnvWith removes names before it applies the given ones. PROBE_ variables left over in the
    // developer's own environment are dropped, while those the test asks for still reach the
    // probe.
    return RunProgram(argv, EnvWith(vars, {"PROBE_ENV", "PROBE_STDIN", "PROBE_STDERR", "PROBE_EXIT", "PROBE_DETACH", "PROBE_LATE"}), input);
  }

  zarn::testing::TempDir tmp_;
};

TEST_F(ShimRunner, ArgumentsArriveUnchangedAfterConfiguredOnes) {
  auto exe = Install("argy", ProbeConfig(R"(,"args":["-x","two words"])"));
  // Any shell or quoting step in between would alter some of these: the empty one would vanish,
  // $HOME would expand, the trailing backslash would swallow a quote. The report carries arguments
  // in hex, so the line break in one of them cannot split it.
  const std::vector<std::string> passed = {
      "plain",     "with space",  "say \"hi\"", R"(back\slash)", R"(trailing\)", R"(\\"mixed\\")",
      "",          "--flag=1",    "tab\there",  "日本語 ünï", "new\nline", "$HOME `x` *",
  };
  auto ran = Run(exe, passed);
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.err, "");
  std::vector<std::string> want{"-x", "two words"};
  want.insert(want.end(), passed.begin(), passed.end());
  EXPECT_EQ(ParseProbe(ran.out).args, want);
}

TEST_F(ShimRunner, ArgsGivenAsOneStringIsOneArgument) {
  // The space inside the string must not split it: ParseConfig stores it as a single list element.
  auto exe = Install("single", ProbeConfig(R"(,"args":"--only one")"));
  auto ran = Run(exe, {"a", "b"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ParseProbe(ran.out).args, (std::vector<std::string>{"--only one", "a", "b"}));
}

TEST_F(ShimRunner, ReplacesItselfWithTheTarget) {
  // No waiting process stays behind: the target runs under the shim's pid,
  // so its parent is the test that started the shim.
  auto exe = Install("same", ProbeConfig());
  auto ran = Run(exe, {});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ParseProbe(ran.out).ppid, static_cast<long>(::getpid()));
}

TEST_F(ShimRunner, BackgroundProcessOfTheTargetOutlivesTheShim) {
  // The target starts a detached copy of itself and exits; the copy writes
  // its mark only once the shim is gone, so the shim must not take it along.
  auto exe = Install("daemonizer", ProbeConfig());
  fs::path mark = tmp_ / "late";
  auto ran = Run(exe, {}, {{"PROBE_DETACH", mark.string()}});
  ASSERT_EQ(ran.status, 0) << ran.err;
  zarn::testing::WriteFile(mark.string() + ".go", "");
  // Run has returned by now, so the target is gone; the detached copy works in its own time, hence
  // polling instead of a single check.
  EXPECT_TRUE(zarn::testing::WaitUntil([&] { return fs::exists(mark.string() + ".done"); }));
}

TEST_F(ShimRunner, ExitStatusPassesThrough) {
  auto exe = Install("code", ProbeConfig());
  // 255 is the highest status a POSIX process can report. 1 is left out because the shim uses it
  // for its own failures; the empty standard error confirms that the status is the target's.
  for (const char* code : {"0", "3", "255"}) {
    auto ran = Run(exe, {}, {{"PROBE_EXIT", code}});
    EXPECT_EQ(ran.status, std::stoi(code)) << code;
    EXPECT_EQ(ran.err, "") << code;
  }
}

TEST_F(ShimRunner, StandardStreamsPassThrough) {
  auto exe = Install("streams", ProbeConfig());
  std::string input = "first line\nsecond\0line\n";
  input += std::string(100000, 'z');  // more than one pipe buffer
  auto ran = Run(exe, {}, {{"PROBE_STDIN", "1"}, {"PROBE_STDERR", "to stderr"}}, input);
  ASSERT_EQ(ran.status, 0) << ran.err;
  // stdin_text is optional, so a report without a stdin line fails here too and does not pass for
  // empty input.
  EXPECT_EQ(ParseProbe(ran.out).stdin_text, input);
  EXPECT_EQ(ran.err, "to stderr\n");
}

TEST_F(ShimRunner, ConfiguredEnvironmentWinsAndTheRestIsInherited) {
  auto exe = Install("envy", ProbeConfig(R"(,"env":{"ZARN_T_SET":"configured","ZARN_T_NEW":""})"));
  auto ran = Run(exe, {}, {{"ZARN_T_SET", "inherited"}, {"ZARN_T_KEEP", "kept"}, {"zarn_t_set", "other case"},
                           {"PROBE_ENV", "ZARN_T_SET,ZARN_T_NEW,ZARN_T_KEEP,zarn_t_set"}});
  ASSERT_EQ(ran.status, 0) << ran.err;
  auto report = ParseProbe(ran.out);
  EXPECT_EQ(report.env["ZARN_T_SET"], "configured");
  // A count of one shows that the inherited entry was really removed, not just hidden behind the
  // configured one.
  EXPECT_EQ(report.envcount["ZARN_T_SET"], 1);
  // Set but empty differs from unset: ParseProbe gives an empty string for the first and nullopt
  // for the second, which would fail here.
  EXPECT_EQ(report.env["ZARN_T_NEW"], "");
  EXPECT_EQ(report.env["ZARN_T_KEEP"], "kept");
  // Names are case-sensitive here, so a differently cased variable is a different one.
  EXPECT_EQ(report.env["zarn_t_set"], "other case");
}

TEST_F(ShimRunner, WithoutEnvTheEnvironmentIsInheritedUnchanged) {
  // With no "env" in the configuration, Exec hands over environ itself and builds no merged list.
  auto exe = Install("plainenv", ProbeConfig());
  auto ran = Run(exe, {}, {{"ZARN_T_SET", "inherited"}, {"PROBE_ENV", "ZARN_T_SET"}});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ParseProbe(ran.out).env["ZARN_T_SET"], "inherited");
}

TEST_F(ShimRunner, NameComesFromTheInvocationName) {
  struct Case {
    const char* file;    // the shim copy's file name
    const char* config;  // the configuration it must read
  };
  // One lower-case ".exe" is stripped, so "x.exe.exe" reads x.exe.json. No case writes the file a
  // wrong rule would look for (tool.exe.json, 7z.json, x.json), so a wrong name ends in status 1.
  for (const Case& c : {Case{"tool", "tool"}, Case{"tool.exe", "tool"}, Case{"7z.EXE", "7z.EXE"},
                        Case{"x.exe.exe", "x.exe"}}) {
    SCOPED_TRACE(c.file);
    auto exe = Install(c.file, c.config, ProbeConfig());
    auto ran = Run(exe, {"ok"});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ParseProbe(ran.out).args, std::vector<std::string>{"ok"});
  }
  // Started by bare name through PATH, argument zero holds no folder.
  // (env runs it by PATH search, with argument zero as typed.)
  Install("viapath", ProbeConfig());
  // PATH holds the shims folder alone, so viapath can only be the copy just installed; env is
  // therefore started by its full path.
  auto vars = EnvWith({{"HOME", Home().string()}, {"PATH", Shims().string()}});
  auto ran = RunProgram({"/usr/bin/env", "viapath", "x"}, vars);
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ParseProbe(ran.out).args, std::vector<std::string>{"x"});
}

TEST_F(ShimRunner, BareCommandIsFoundOnPathButNeverInTheCurrentFolderOrAsItself) {
  fs::path bin = tmp_ / "bin";
  fs::path cwd = tmp_ / "cwd";
  fs::create_directories(bin);
  fs::create_directories(cwd);
  // A planted program in the current folder must not be picked up through an
  // empty or relative PATH entry.
  zarn::testing::WriteFile(cwd / "selfy", "#!/bin/sh\necho planted\n");
  // Without the execute bit the lookup would pass over this file anyway, and the test would prove
  // nothing about the folder rule.
  fs::permissions(cwd / "selfy", fs::perms(0755));
  fs::copy_file(ZARN_PROBE_BIN, bin / "selfy");
  // The shim is itself called selfy and comes first on PATH.
  auto exe = Install("selfy", R"({"command":"selfy","args":["found"]})");
  // The entries are "", ".", the shims folder and bin. The first two are skipped for not starting
  // with "/", the third holds the running shim itself (same device and inode), so bin/selfy is
  // chosen.
  std::string path = ":.:" + Shims().string() + ":" + bin.string();
  auto ran = RunProgram({exe.string()}, EnvWith({{"HOME", Home().string()}, {"PATH", path}}), "", cwd.string());
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ParseProbe(ran.out).args, std::vector<std::string>{"found"});

  ran = RunProgram({exe.string()}, EnvWith({{"HOME", Home().string()}, {"PATH", ":."}}), "", cwd.string());
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "zarn shim error: exec selfy: executable file not found in $PATH\n");
}

TEST_F(ShimRunner, FailuresPrintTheMessageAndExitOne) {
  struct Case {
    const char* name;
    const char* config;  // nullptr: no configuration file
    std::string want_err;
  };
  const std::string meta = Meta().string();
  // /bin/true would exit 0, so a bad entry that got accepted shows up as a wrong status. In
  // "breakenv" the JSON escape yields a real line break in the name, which the message must print
  // as a backslash and an n.
  const Case cases[] = {
      {"missing", nullptr,
       "zarn shim error: shim config not found: open " + meta + "/missing.json: No such file or directory\n"},
      {"garbled", "{\"command\": ", "zarn shim error: invalid shim config: [json.exception.parse_error.101]"},
      {"notobject", "[1]", "zarn shim error: invalid shim config: not a JSON object\n"},
      {"nocommand", R"({"name":"x"})", "zarn shim error: invalid shim config: \"command\" is missing\n"},
      {"badargs", R"({"command":"/bin/true","args":[1]})",
       "zarn shim error: invalid shim config: an \"args\" element is not a string\n"},
      {"badenv", R"({"command":"/bin/true","env":{"A":1}})",
       "zarn shim error: invalid shim config: an \"env\" value is not a string\n"},
      {"nulenv", R"({"command":"/bin/true","env":{"A":"x\u0000y"}})",
       "zarn shim error: invalid shim config: an \"env\" value holds a NUL character\n"},
      {"breakenv", R"({"command":"/bin/true","env":{"A\nB":"x"}})",
       "zarn shim error: invalid shim config: bad \"env\" name \"A\\nB\"\n"},
      {"eqenv", R"({"command":"/bin/true","env":{"A=B":"x"}})",
       "zarn shim error: invalid shim config: bad \"env\" name \"A=B\"\n"},
      {"notthere", R"({"command":"/nonexistent/tool"})",
       "zarn shim error: exec /nonexistent/tool: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For the null case the configuration is written as other.json, so the copy exists and only
    // its own file is absent.
    fs::path exe = c.config ? Install(c.name, c.config) : Install(c.name, "other", "{}");
    auto ran = Run(exe, {"arg"});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "");
    // Compared as a prefix because the JSON library words the rest of the "garbled" message.
    EXPECT_EQ(ran.err.substr(0, c.want_err.size()), c.want_err);
    EXPECT_EQ(ran.err.back(), '\n');
  }
}

TEST_F(ShimRunner, FailsWithoutHome) {
  auto exe = Install("homeless", ProbeConfig());
  // Calls RunProgram directly, since Run would put HOME back. The configuration is in place, so
  // the missing variable is the only cause of failure.
  auto ran = RunProgram({exe.string()}, EnvWith({}, {"HOME"}));
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "zarn shim error: $HOME is not defined\n");
}

}  // namespace
