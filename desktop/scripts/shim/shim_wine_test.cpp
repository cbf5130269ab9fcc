// End-to-end tests of the Windows build of the shim runner, run under Wine.
// The whole suite shares one private Wine prefix with a persistent server,
// set up by the environment below and stopped when the suite ends. Without
// Wine or the cross-compiled programs every test is skipped.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "desktop/scripts/shim/runner_testutil.hpp"
#include "tests/support/testsupport.hpp"

namespace fs = std::filesystem;
using namespace zarn::shimtest;

namespace {

std::string FindProgram(const std::vector<std::string>& names) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  for (const auto& n : names) {
    if (n.front() == '/') {
      if (access(n.c_str(), X_OK) == 0) return n;
      continue;
    }
    size_t pos = 0;
    while (pos <= path.size()) {
      size_t colon = path.find(':', pos);
      if (colon == std::string::npos) colon = path.size();
      std::string dir = path.substr(pos, colon - pos);
      pos = colon + 1;
      if (dir.empty()) continue;
      std::string cand = dir + "/" + n;
      if (access(cand.c_str(), X_OK) == 0) return cand;
    }
  }
  return "";
}

// "C:\users\x" in the prefix -> <prefix>/drive_c/users/x.
fs::path UnixPathIn(const fs::path& prefix, std::string win) {
  for (char& c : win) {
    if (c == '\\') c = '/';
  }
  return prefix / "drive_c" / win.substr(3);
}

class WineEnvironment : public ::testing::Environment {
 public:
  static WineEnvironment* Get() { return instance_; }
  WineEnvironment() { instance_ = this; }

  void SetUp() override {
    wine_ = FindProgram({"wine", "/usr/lib/wine/wine64"});
    wineserver_ = FindProgram({"wineserver", "/usr/lib/wine/wineserver64"});
    if (wine_.empty() || wineserver_.empty()) {
      skip_ = "wine is not installed";
      return;
    }
    if (std::string(ZARN_SHIM_EXE).empty() || !fs::exists(ZARN_SHIM_EXE) || !fs::exists(ZARN_PROBE_EXE)) {
      skip_ = "the Windows build (MinGW-w64) is not available";
      return;
    }
    prefix_ = std::make_unique<zarn::testing::TempDir>();
    env_ = EnvWith({{"WINEPREFIX", prefix_->path().string()},
                    {"WINEDEBUG", "-all"},
                    {"WINEDLLOVERRIDES", "mscoree,mshtml="},
                    {"LC_ALL", "C.UTF-8"}},
                   {"DISPLAY", "WAYLAND_DISPLAY", "PROBE_ENV", "PROBE_STDIN", "PROBE_STDERR", "PROBE_EXIT",
                    "PROBE_MARK", "PROBE_DETACH", "PROBE_LATE"});
    // Quiet starts: Wine's background processes would hold captured pipes
    // open, so the server and the prefix's services start with /dev/null.
    RunQuiet({wineserver_, "-p"}, env_);
    server_started_ = true;
    // With Wine and the programs present, a prefix that will not start is a
    // failure, not a reason to skip.
    if (int rc = RunQuiet({wine_, "wineboot", "-i"}, env_); rc != 0) {
      broken_ = "wineboot -i exited with " + std::to_string(rc);
      return;
    }
    auto env = env_;
    env["PROBE_ENV"] = "USERPROFILE";
    auto ran = RunProgram({wine_, ZARN_PROBE_EXE}, env);
    auto profile = ParseProbe(ran.out).env["USERPROFILE"];
    if (ran.status != 0 || !profile || profile->size() < 3) {
      broken_ = "cannot run a program under wine (status " + std::to_string(ran.status) + "): " + ran.err;
      return;
    }
    profile_win_ = *profile;
    profile_ = UnixPathIn(prefix_->path(), profile_win_);
  }

  void TearDown() override {
    if (server_started_) RunQuiet({wineserver_, "-k"}, env_);
    prefix_.reset();
  }

  const std::string& skip() const { return skip_; }
  const std::string& broken() const { return broken_; }
  const std::string& wine() const { return wine_; }
  const EnvMap& env() const { return env_; }
  const fs::path& prefix() const { return prefix_->path(); }
  // The Wine user's profile: the shim's home directory.
  const fs::path& profile() const { return profile_; }
  const std::string& profile_win() const { return profile_win_; }

 private:
  static inline WineEnvironment* instance_ = nullptr;
  std::string skip_, broken_, wine_, wineserver_, profile_win_;
  std::unique_ptr<zarn::testing::TempDir> prefix_;
  EnvMap env_;
  fs::path profile_;
  bool server_started_ = false;
};

const auto* const kWine = ::testing::AddGlobalTestEnvironment(new WineEnvironment);

class WineShim : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!W().skip().empty()) GTEST_SKIP() << W().skip();
    ASSERT_EQ(W().broken(), "");
    // The target sits in a folder with a blank and non-ASCII text, so the
    // program path itself is quoted and converted on the way.
    fs::path dir = W().prefix() / "drive_c" / "Program Files" / "zarn prøbe";
    fs::create_directories(dir);
    if (!fs::exists(dir / "probe.exe")) fs::copy_file(ZARN_PROBE_EXE, dir / "probe.exe");
  }

  static WineEnvironment& W() { return *WineEnvironment::Get(); }
  static fs::path Shims() { return W().profile() / ".zarn" / "shims"; }
  static fs::path Meta() { return W().profile() / ".zarn" / "shims-meta"; }

  static std::string ProbeConfig(const std::string& extra = "") {
    return R"({"name":"p","command":"C:\\Program Files\\zarn prøbe\\probe.exe")" + extra + "}";
  }

  static fs::path Install(const std::string& file_name, const std::string& config_name, const std::string& json) {
    fs::create_directories(Shims());
    zarn::testing::WriteFile(Meta() / (config_name + ".json"), json);
    fs::path exe = Shims() / file_name;
    fs::copy_file(ZARN_SHIM_EXE, exe, fs::copy_options::overwrite_existing);
    return exe;
  }
  static fs::path Install(const std::string& name, const std::string& json) {
    return Install(name + ".exe", name, json);
  }

  static Ran Run(const fs::path& exe, const std::vector<std::string>& args, const EnvMap& vars = {},
                 const std::string& input = "") {
    std::vector<std::string> argv{W().wine(), exe.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    EnvMap env = W().env();
    for (const auto& [k, v] : vars) env[k] = v;
    return RunProgram(argv, env, input);
  }
};

TEST_F(WineShim, ArgumentsArriveUnchangedAfterConfiguredOnes) {
  auto exe = Install("argy", ProbeConfig(R"(,"args":["-x","two words","a\\\"b"])"));
  const std::vector<std::string> passed = {
      "plain",       "with space",   "say \"hi\"",   R"(back\slash)", R"(trailing\)", R"(trailing two\\)",
      R"(\\"mixed\\")", R"(C:\Program Files\x\)", "",  "--flag=1",     "tab\there",    "日本語 ünï",
      "%PATH% & | < > ^",
  };
  auto ran = Run(exe, passed);
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.err, "");
  std::vector<std::string> want{"-x", "two words", "a\\\"b"};
  want.insert(want.end(), passed.begin(), passed.end());
  EXPECT_EQ(ParseProbe(ran.out).args, want);
}

TEST_F(WineShim, ArgsGivenAsOneStringIsOneArgument) {
  auto exe = Install("single", ProbeConfig(R"(,"args":"--only one")"));
  auto ran = Run(exe, {"a"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ParseProbe(ran.out).args, (std::vector<std::string>{"--only one", "a"}));
}

TEST_F(WineShim, ExitStatusPassesThrough) {
  auto exe = Install("code", ProbeConfig());
  for (const char* code : {"0", "3", "255"}) {
    auto ran = Run(exe, {}, {{"PROBE_EXIT", code}});
    EXPECT_EQ(ran.status, std::stoi(code)) << code;
    EXPECT_EQ(ran.err, "") << code;
  }
}

TEST_F(WineShim, StandardStreamsPassThrough) {
  auto exe = Install("streams", ProbeConfig());
  std::string input = "first line\r\nsecond\0line\n" + std::string(70000, 'z');
  auto ran = Run(exe, {}, {{"PROBE_STDIN", "1"}, {"PROBE_STDERR", "to stderr"}}, input);
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ParseProbe(ran.out).stdin_text, input);
  EXPECT_EQ(ran.err, "to stderr\n");
}

TEST_F(WineShim, ConfiguredEnvironmentWinsIgnoringCase) {
  auto exe = Install("envy", ProbeConfig(R"(,"env":{"Zarn_T_Set":"configured","ZARN_T_NEW":"ünï"})"));
  auto ran = Run(exe, {}, {{"ZARN_T_SET", "inherited"}, {"ZARN_T_KEEP", "kept"},
                           {"PROBE_ENV", "ZARN_T_SET,ZARN_T_NEW,ZARN_T_KEEP"}});
  ASSERT_EQ(ran.status, 0) << ran.err;
  auto report = ParseProbe(ran.out);
  EXPECT_EQ(report.env["ZARN_T_SET"], "configured");
  EXPECT_EQ(report.envcount["ZARN_T_SET"], 1);
  EXPECT_EQ(report.env["ZARN_T_NEW"], "ünï");
  EXPECT_EQ(report.env["ZARN_T_KEEP"], "kept");

  // Without "env" nothing is touched.
  auto plain = Install("plainenv", ProbeConfig());
  ran = Run(plain, {}, {{"ZARN_T_SET", "inherited"}, {"PROBE_ENV", "ZARN_T_SET"}});
  EXPECT_EQ(ParseProbe(ran.out).env["ZARN_T_SET"], "inherited");
}

TEST_F(WineShim, NameComesFromTheProgramName) {
  struct Case {
    const char* file;
    const char* config;
  };
  for (const Case& c : {Case{"named.exe", "named"}, Case{"7z.EXE", "7z.EXE"}}) {
    SCOPED_TRACE(c.file);
    auto exe = Install(c.file, c.config, ProbeConfig(R"(,"args":["ok"])"));
    auto ran = Run(exe, {});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ParseProbe(ran.out).args, std::vector<std::string>{"ok"});
  }
}

TEST_F(WineShim, FailuresPrintTheMessageAndExitOne) {
  struct Case {
    const char* name;
    const char* config;  // nullptr: no configuration file
    std::string want_err;
  };
  const Case cases[] = {
      {"missing", nullptr,
       "zarn shim error: shim config not found: open " + W().profile_win() + "\\.zarn\\shims-meta\\missing.json: "},
      {"garbled", "{\"command\": ", "zarn shim error: invalid shim config: [json.exception.parse_error.101]"},
      {"notthere", R"({"command":"C:\\nowhere\\tool.exe"})", "zarn shim error: exec C:\\nowhere\\tool.exe: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path exe = c.config ? Install(c.name, c.config) : Install(std::string(c.name) + ".exe", "other", "{}");
    auto ran = Run(exe, {"arg"});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err.substr(0, c.want_err.size()), c.want_err);
    EXPECT_EQ(ran.err.back(), '\n');
  }
}

TEST_F(WineShim, BatchFileTargetsGetArgumentsThatCannotRunCommands) {
  // cmd.exe acts on "&", "|" and friends outside quotes, so an argument must
  // never end up there; "%" and '"' cannot be carried at all and are refused.
  zarn::testing::WriteFile(W().prefix() / "drive_c" / "Program Files" / "zarn prøbe" / "args.cmd",
                           "@echo off\r\necho 1=%1\r\necho 2=%2\r\necho 3=%3\r\necho 4=%4\r\nexit /b 7\r\n");
  auto exe = Install("batchy", R"({"command":"C:\\Program Files\\zarn prøbe\\args.cmd","args":["-c"]})");
  auto ran = Run(exe, {"a&echo INJECTED", "x|y>z", "C:\\dir with space\\"});
  EXPECT_EQ(ran.status, 7) << ran.err;
  EXPECT_EQ(ran.out, "1=-c\r\n2=\"a&echo INJECTED\"\r\n3=\"x|y>z\"\r\n4=\"C:\\dir with space\\\"\r\n");
  EXPECT_FALSE(fs::exists(W().prefix() / "drive_c" / "Program Files" / "zarn prøbe" / "z"));

  for (const char* arg : {"100%", "say \"hi\"", "two\nlines"}) {
    SCOPED_TRACE(arg);
    ran = Run(exe, {arg});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_NE(ran.err.find("cannot be passed safely to a batch file"), std::string::npos) << ran.err;
  }
}

TEST_F(WineShim, DetachedChildOfTheTargetOutlivesTheShim) {
  // The target starts a detached copy of itself and exits; the copy writes
  // its mark only after the shim has exited, so the shim's job must not
  // take it along.
  fs::path mark = W().prefix() / "drive_c" / "late";
  auto exe = Install("daemonizer", ProbeConfig());
  // Started quietly: Wine hands its own standard error to every process it
  // starts, so the copy would hold a captured pipe open.
  EnvMap env = W().env();
  env["PROBE_DETACH"] = "C:\\late";
  ASSERT_EQ(RunQuiet({W().wine(), exe.string()}, env), 0);
  zarn::testing::WriteFile(mark.string() + ".go", "");
  EXPECT_TRUE(zarn::testing::WaitUntil([&] { return fs::exists(mark.string() + ".done"); }, std::chrono::seconds(60)));
}

TEST_F(WineShim, TargetDiesWithTheShim) {
  // The probe keeps <mark>.started open for as long as it lives and waits for
  // <mark>.go. Killing the shim must take the probe with it: the last
  // descriptor on the file goes once Wine has ended the probe.
  fs::path mark = W().prefix() / "drive_c" / "mark";
  const fs::path started = mark.string() + ".started";
  auto exe = Install("victim", ProbeConfig());
  EnvMap env = W().env();
  env["PROBE_MARK"] = "C:\\mark";
  zarn::testing::BackgroundProcess shim({W().wine(), exe.string()}, {.full_env = env});
  ASSERT_TRUE(shim.Started());
  ASSERT_TRUE(zarn::testing::WaitUntil([&] { return zarn::testing::DescriptorsOpenOn(started) > 0; }, std::chrono::seconds(60)))
      << "the probe never started";
  // The shim alone: its process group also holds the probe's Wine process.
  shim.Signal(SIGKILL);
  EXPECT_EQ(shim.Wait(), 128 + SIGKILL);
  EXPECT_TRUE(zarn::testing::WaitUntil([&] { return zarn::testing::DescriptorsOpenOn(started) == 0; }, std::chrono::seconds(60)))
      << "the probe outlived the shim";
  // Lets a probe that did survive end now rather than in a minute.
  zarn::testing::WriteFile(mark.string() + ".go", "");
}

}  // namespace
