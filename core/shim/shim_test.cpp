/*
 * Checks shims against real files in temporary folders: a small JSON configuration per command,
 * plus an executable on PATH that is either a copy of the runner or a fallback script. The
 * ShimManager fixture aims the runner search at folders under its own temporary directory, and
 * Make() builds a manager from that search, so a test places a stub or edits search_ before
 * calling it. ShimRun builds on this with a stub already in place and starts a recorder program,
 * whose output file shows what reached the target. Expected paths come from the layout, not from
 * the manager under test.
 */
#include "core/shim/shim.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "core/base/strings.hpp"
#include "core/platform/platform.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::shim {
namespace {

using zarn::testing::ReadFile;
using zarn::testing::TempDir;
using zarn::testing::WriteFile;

#ifndef _WIN32
// The mask keeps the set-id and sticky bits next to the nine rwx bits, so a stray special bit also
// breaks an equality check. fs::status follows symbolic links, so the mode is that of the link's
// target.
fs::perms Mode(const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; }
#endif

// Permission bits mean something on POSIX only (Windows decides by ACLs).
void ExpectMode(const fs::path& p, fs::perms want) {
#ifdef _WIN32
  (void)p;
  (void)want;
#else
  EXPECT_EQ(Mode(p), want) << p;
#endif
}

// The file name of a shim or of the runner on this system.
std::string Exe(std::string_view name) { return std::string(name) + std::string(platform::kExeSuffix); }

void WriteExe(const fs::path& p, std::string_view content) {
  WriteFile(p, content);
  // Set after writing, because the mode of a newly created file is cut down by the umask, while an
  // explicit permissions call is not.
  fs::permissions(p, fs::perms(0755));
}

// A root with nothing around it: no runner next to the program, in the
// current folder or in PROGRAMDATA.
class ShimManager : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ / "bin");
    fs::create_directories(tmp_ / "cwd");
    search_.self_exe = tmp_ / "bin" / "zarn";
    search_.cwd = tmp_ / "cwd";
    // The folder is named but not created, so by default this candidate leads nowhere. Tests that
    // need it create it themselves.
    search_.program_data = (tmp_ / "programdata").string();
  }
  fs::path Root() const { return tmp_ / "root"; }
  layout::RootLayout Layout() const { return layout::RootLayout(Root()); }
  Manager Make() {
    auto m = NewManager(Layout(), search_);
    EXPECT_TRUE(m) << m.error().Message();
    return *m;
  }
  TempDir tmp_;
  // Read when Make() or NewManager runs. A change made afterwards needs a new manager to be sure
  // of taking effect.
  StubSearch search_;
};

TEST_F(ShimManager, NewManagerCreatesBothFolders) {
  auto m = Make();
  EXPECT_EQ(m.BinDir(), Layout().Shims());
  EXPECT_EQ(m.MetaDir(), Layout().ShimsMeta());
  EXPECT_TRUE(fs::is_directory(m.BinDir()));
  EXPECT_TRUE(fs::is_directory(m.MetaDir()));
  // With no runner to be found, creating the manager still succeeds and leaves no cached stub.
  // Create then falls back to a script.
  EXPECT_FALSE(fs::exists(Layout().ShimStub()));
}

// A regular file standing where a folder belongs makes directory creation fail even for root,
// which a permission-based setup would not.
TEST_F(ShimManager, NewManagerFailsWhenAFolderCannotBeMade) {
  WriteFile(Layout().Shims(), "a file in the way");
  auto m = NewManager(Layout(), search_);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Message().starts_with("failed to create shims directory: ")) << m.error().Message();

  // The first obstacle has to go, or the second call would stop at the shims folder again and not
  // reach the metadata folder.
  fs::remove(Layout().Shims());
  WriteFile(Layout().ShimsMeta(), "a file in the way");
  m = NewManager(Layout(), search_);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Message().starts_with("failed to create shims-meta directory: ")) << m.error().Message();
}

// The text is compared byte for byte, so key order, two-space indentation and the lack of a final
// newline are all part of the format. The first shim has neither arguments nor environment, and
// both keys are missing from its file instead of showing as empty.
TEST_F(ShimManager, ConfigurationIsWrittenInKeyOrderWithEmptyPartsLeftOut) {
  auto m = Make();
  ASSERT_TRUE(m.Create("git", "/opt/git/bin/git"));
  EXPECT_EQ(ReadFile(Layout().ShimsMeta() / "git.json"),
            "{\n  \"name\": \"git\",\n  \"command\": \"/opt/git/bin/git\",\n  \"path\": \"/opt/git/bin/git\"\n}");
  ExpectMode(Layout().ShimsMeta() / "git.json", fs::perms(0644));

  // The environment is given as B, A but expected as A, B, since std::map iterates in key order.
  // Arguments keep the order they were given in.
  ASSERT_TRUE(m.Create("py", "/p/python", CreateOpts{{"-X", "utf8"}, {{"B", "2"}, {"A", "1"}}}));
  EXPECT_EQ(ReadFile(Layout().ShimsMeta() / "py.json"),
            "{\n  \"name\": \"py\",\n  \"command\": \"/p/python\",\n  \"args\": [\n    \"-X\",\n    \"utf8\"\n  ],\n"
            "  \"env\": {\n    \"A\": \"1\",\n    \"B\": \"2\"\n  },\n  \"path\": \"/p/python\"\n}");
}

// A plain string for "args" counts as one argument and is not split at spaces: "--one arg" gives a
// single element. Null means the same as an absent key, and unknown keys are ignored.
TEST(ShimConfig, DecodeAcceptsTheShapesWritersUse) {
  struct Case {
    const char* json;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  };
  const Case cases[] = {
      {R"({"command":"c"})", {}, {}},
      {R"({"command":"c","args":["-a","b c"]})", {"-a", "b c"}, {}},
      {R"({"command":"c","args":"--one arg"})", {"--one arg"}, {}},
      {R"({"command":"c","args":null,"env":null})", {}, {}},
      {R"({"command":"c","env":{"K":"v","E":""}})", {}, {{"K", "v"}, {"E", ""}}},
      {R"({"command":"c","extra":1})", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto cfg = DecodeConfig(c.json);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(cfg->command, "c");
    EXPECT_EQ(cfg->args, c.args);
    EXPECT_EQ(cfg->env, c.env);
  }
}

// Numbers are not turned into strings, neither as a command nor inside "args" or "env", and the
// document itself has to be an object. Truncated and empty texts fail too.
TEST(ShimConfig, DecodeRejectsWrongTypes) {
  for (const char* json :
       {R"({"command":"c","args":[1]})", R"({"command":"c","args":{}})", R"({"command":"c","env":{"K":1}})",
        R"({"command":"c","env":[]})", R"({"command":5})", "[]", "{", ""}) {
    EXPECT_FALSE(DecodeConfig(json)) << json;
  }
}

TEST_F(ShimManager, ConfigThatIsNotUtf8IsRefusedNotMangled) {
  auto m = Make();
  // The bytes FF and FE cannot occur in valid UTF-8, so the path has no exact JSON form. The error
  // has to come before the file is written, hence the check that no bad.json exists.
  auto st = m.Create("bad", "/opt/\xff\xfe/tool");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("marshal config: ")) << st.error().Message();
  EXPECT_FALSE(fs::exists(Layout().ShimsMeta() / "bad.json"));
}

TEST(ShimStub, CandidatesFollowTheLookupOrder) {
  ZARN_SKIP_ON_WINDOWS("expects POSIX shim names and modes (no .exe suffix, 0755) and ':' path lists");
  StubSearch s;
  s.self_exe = "/p/a/b/c/d/e/f/g/h/i/zarn";
  s.cwd = "/work/dir/";
  s.program_data = "/pd";
  // The root's cached stub comes first, then the one right beside the program. The walk upwards,
  // the current folder and the shared data folder follow in that order.
  std::vector<fs::path> want = {"/root/shim", "/p/a/b/c/d/e/f/g/h/i/shim"};
  // Eight folders upwards from the program's own, shim/<stub> before <stub>.
  fs::path dir = "/p/a/b/c/d/e/f/g/h/i";
  // The program's folder is ten levels deep, so the limit of eight is what ends this walk, not the
  // file-system root.
  for (int i = 0; i < 8; ++i) {
    want.push_back(dir / "shim" / "shim");
    // At i = 0 this path would be the stub beside the program, which is already second in the
    // list, so it is added from the parent folder on.
    if (i > 0) want.push_back(dir / "shim");
    dir = dir.parent_path();
  }
  want.insert(want.end(), {"/work/dir/shim/shim", "/work/dir/shim", "/pd/zarn/shim"});
  EXPECT_EQ(StubCandidates(layout::RootLayout("/root"), s), want);

  // Near the file-system root the walk stops after "/"; repeats are dropped.
  s.self_exe = "/x/zarn";
  s.cwd = "/x";
  s.program_data.reset();
  // Root, program folder and current folder are all /x here. /x/shim comes up three times and
  // /x/shim/shim twice, yet each is kept once, at its first position. Walking up adds only
  // /shim/shim and /shim.
  EXPECT_EQ(StubCandidates(layout::RootLayout("/x"), s),
            (std::vector<fs::path>{"/x/shim", "/x/shim/shim", "/shim/shim", "/shim"}));
}

TEST_F(ShimManager, StubFoundInTheCurrentFolderIsCachedInTheRoot) {
  WriteExe(tmp_ / "cwd" / "shim" / StubFileName(), "runner v1");
  // Building the manager is what copies the stub into the root. The checks below run before any
  // shim has been created.
  auto m = Make();
  EXPECT_EQ(ReadFile(Layout().ShimStub()), "runner v1");
  ExpectMode(Layout().ShimStub(), fs::perms(0755));

  // Later shims come from the cached copy, which is looked at first.
  WriteExe(Layout().ShimStub(), "runner v2");
  ASSERT_TRUE(m.Create("7z", "/opt/7z/7zz"));
  EXPECT_EQ(ReadFile(Layout().Shims() / Exe("7z")), "runner v2");
  ExpectMode(Layout().Shims() / Exe("7z"), fs::perms(0755));
}

TEST_F(ShimManager, StubBesideOrAboveTheProgramIsFound) {
  const std::string stub = StubFileName();
  for (const std::string& where : {"bin/" + stub, "bin/shim/" + stub, "shim/" + stub, stub}) {
    SCOPED_TRACE(where);
    // A new folder for each location keeps a stub from an earlier round from being found first.
    // The file's content is its own location, which helps when a check fails.
    TempDir t;
    fs::create_directories(t / "bin");
    WriteExe(t / where, where);
    StubSearch s;
    s.self_exe = t / "bin" / "zarn";
    auto found = FindStub(layout::RootLayout(t / "root"), s);
    ASSERT_TRUE(found);
    // Normalized because the location is joined as a string with forward slashes, which may not be
    // the separator the found path uses.
    EXPECT_EQ(*found, (t / where).lexically_normal());
  }
}

// Places other users can write to must not supply the program that every
// shim becomes.
TEST_F(ShimManager, PlantedStubsAreIgnored) {
#ifdef _WIN32
  GTEST_SKIP() << "plants stubs through POSIX modes and owners (Windows decides by ACLs)";
#else
  struct Case {
    const char* name;
    std::function<void(const fs::path& tmp, StubSearch&)> plant;
  };
  // Giving a file to another user needs root, so the two ownership cases run only then and are
  // skipped in the loop below otherwise.
  const bool root = ::geteuid() == 0;
  const Case cases[] = {
      {"current folder writable by all",
       [](const fs::path& t, StubSearch&) {
         WriteExe(t / "cwd" / "shim", "planted");
         fs::permissions(t / "cwd", fs::perms(0777));
       }},
      {"stub writable by all",
       [](const fs::path& t, StubSearch&) {
         WriteExe(t / "cwd" / "shim" / "shim", "planted");
         fs::permissions(t / "cwd" / "shim" / "shim", fs::perms(0777));
       }},
      {"shared data folder writable by all",
       [](const fs::path& t, StubSearch& s) {
         WriteExe(t / "programdata" / "zarn" / "shim", "planted");
         fs::permissions(t / "programdata" / "zarn", fs::perms(0777));
         s.program_data = (t / "programdata").string();
       }},
      {"folder above the program writable by all and not sticky",
       [](const fs::path& t, StubSearch& s) {
         fs::create_directories(t / "up" / "bin");
         WriteExe(t / "up" / "shim" / "shim", "planted");
         // Permissions are opened only after the stub is in place. The stub and its own folder
         // stay as created, so the loose mode lies one level higher, on a folder that leads to
         // them.
         fs::permissions(t / "up", fs::perms(0777));
         s.self_exe = t / "up" / "bin" / "zarn";
       }},
      {"stub owned by another user",
       [root](const fs::path& t, StubSearch&) {
         WriteExe(t / "cwd" / "shim", "planted");
         // Any id other than the caller's will do. The test runs as root at this point, so the
         // stub no longer belongs to the user doing the lookup.
         if (root) ::chown((t / "cwd" / "shim").c_str(), 65534, 65534);
       }},
      {"folder owned by another user",
       [root](const fs::path& t, StubSearch&) {
         WriteExe(t / "cwd" / "shim" / "shim", "planted");
         if (root) ::chown((t / "cwd" / "shim").c_str(), 65534, 65534);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string_view(c.name).find("another user") != std::string_view::npos && !root) continue;
    TempDir t;
    fs::create_directories(t / "bin");
    fs::create_directories(t / "cwd");
    StubSearch s;
    s.self_exe = t / "bin" / "zarn";
    s.cwd = t / "cwd";
    c.plant(t.path(), s);
    // Each case plants one stub, and the rest of its temporary tree has none. A result of nullopt
    // therefore means the planted file was seen and rejected, not outranked by a better one.
    EXPECT_EQ(FindStub(layout::RootLayout(t / "root"), s), std::nullopt);
  }
  // A sticky shared folder (like /tmp) above a private one is fine.
  TempDir t;
  fs::create_directories(t / "shared" / "mine");
  // With the sticky bit, users cannot rename or delete entries they do not own, so others cannot
  // swap the private folder below. That is why 01777 passes here while 0777 on a parent folder
  // fails above.
  fs::permissions(t / "shared", fs::perms(01777));
  fs::permissions(t / "shared" / "mine", fs::perms(0755));
  WriteExe(t / "shared" / "mine" / "shim", "ok");
  StubSearch s;
  s.cwd = t / "shared" / "mine";
  EXPECT_EQ(FindStub(layout::RootLayout(t / "root"), s), t / "shared" / "mine" / "shim");
#endif
}

// The script has to name a program that understands shim-run. A running file whose name starts
// with "zarn" in either letter case is named by its full path. For another host, such as
// "desktop", the bare name "zarn" is written and left to PATH.
TEST_F(ShimManager, WithoutStubCreateWritesAScriptCallingShimRun) {
  struct Case {
    const char* program;  // the running program's file name
    std::string want_program;
  };
  const Case cases[] = {{"zarn", platform::PathToUtf8(tmp_ / "bin" / "zarn")},
                        {"ZARN-dev", platform::PathToUtf8(tmp_ / "bin" / "ZARN-dev")},
                        {"desktop", "zarn"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    // Changed before Make(), which hands the search to the new manager. The next round then
    // overwrites the same shim name with a script for another program.
    search_.self_exe = tmp_ / "bin" / c.program;
    auto m = Make();
    ASSERT_TRUE(m.Create("7z", "/opt/7z/7zz"));
#ifdef _WIN32
    fs::path script = Layout().Shims() / "7z.bat";
    EXPECT_EQ(ReadFile(script), BatchFallbackText(platform::PathToUtf8(c.want_program), "7z"));
#else
    fs::path script = Layout().Shims() / "7z";
    EXPECT_EQ(ReadFile(script), "#!/bin/sh\nexec '" + c.want_program + "' shim-run '7z' \"$@\"\n");
    EXPECT_EQ(Mode(script), fs::perms(0755));
#endif
    // Removing the shim takes the script along.
    ASSERT_TRUE(m.Remove("7z"));
    EXPECT_FALSE(fs::exists(script));
  }
}

// Inside single quotes the shell expands nothing, so $(x) stays literal. A single quote in the
// path has to close the string, add an escaped quote and reopen it: o'brien becomes o'\''brien.
// For batch files each % is doubled, so a%PATH% becomes a%%PATH%%.
TEST(ShimFallback, TextsQuoteTheNameAndTheProgram) {
  EXPECT_EQ(BatchFallbackText(R"(C:\Users\me\zarn.exe)", "7z"),
            "@echo off\r\n\"C:\\Users\\me\\zarn.exe\" shim-run \"7z\" %*\r\n");
  // Batch files expand %...% even inside quotes.
  EXPECT_EQ(BatchFallbackText(R"(C:\100%\zarn.exe)", "a%PATH%&b"),
            "@echo off\r\n\"C:\\100%%\\zarn.exe\" shim-run \"a%%PATH%%&b\" %*\r\n");
  EXPECT_EQ(ShellFallbackText("/home/o'brien/zarn", "a b$(x)"),
            "#!/bin/sh\nexec '/home/o'\\''brien/zarn' shim-run 'a b$(x)' \"$@\"\n");
}

TEST_F(ShimManager, UnsafeNamesAreRefusedBeforeAnyPathIsBuilt) {
  WriteExe(Layout().ShimStub(), "runner");
  auto m = Make();
  // Lies outside the root as a witness: it has to keep its content whatever the names below try to
  // reach.
  WriteFile(tmp_ / "victim.json", "keep");
  for (const char* name : {"", ".", "..", "../victim", "a/b", "a\\b", "/abs", "nul", "x\ny"}) {
    SCOPED_TRACE(name);
    auto created = m.Create(name, "/bin/true");
    ASSERT_FALSE(created);
    EXPECT_TRUE(created.error().Is(ErrorKind::UnsafePath));
    EXPECT_FALSE(m.Remove(name));
    auto ran = m.Run(name, {});
    ASSERT_FALSE(ran);
    EXPECT_TRUE(ran.error().Is(ErrorKind::UnsafePath));
  }
  EXPECT_EQ(ReadFile(tmp_ / "victim.json"), "keep");
  // From the shims folder, "../victim" would lead to this path in the root, so its absence shows
  // that the name was not joined to a folder.
  EXPECT_FALSE(fs::exists(Root() / "victim"));
}

// ValidateCreate and Create have to agree: the same input is refused by both with the same
// message, so a caller can check first without touching the disk.
TEST_F(ShimManager, CreateRefusesNamesAndEnvironmentThatWouldForgeSomething) {
  WriteExe(Layout().ShimStub(), "runner");
  auto m = Make();
  using Env = std::map<std::string, std::string>;
  struct Case {
    std::string name;
    CreateOpts opts;
    std::string want_err;  // empty: accepted
  };
  // Strings with a NUL inside are built with an explicit length, because the constructor from a
  // literal alone would stop at the NUL and test just "A" or "x". The expected errors are
  // prefixes, so the wording after them may vary.
  const Case cases[] = {
      // A file "-rf" on PATH turns "rm *" into "rm -rf".
      {"-rf", {}, "invalid shim name \"-rf\": it starts with '-'"},
      {"--help", {}, "invalid shim name \"--help\""},
      {"a-b", {}, ""},
      {"x-", {}, ""},
      // A line break in a name forges a second variable wherever the
      // environment is shown or read line by line.
      {"e", {{}, Env{{"A\nB", "x"}}}, "invalid environment variable name \"A\\nB\""},
      {"e", {{}, Env{{"A\rB", "x"}}}, "invalid environment variable name \"A\\rB\""},
      {"e", {{}, Env{{"A=B", "x"}}}, "invalid environment variable name \"A=B\""},
      {"e", {{}, Env{{std::string("A\0B", 3), "x"}}}, "invalid environment variable name \"A\\x00B\""},
      {"e", {{}, Env{{"", "x"}}}, "invalid environment variable name: it is empty"},
      {"e", {{}, Env{{"A", std::string("x\0y", 3)}}}, "invalid value of environment variable \"A\""},
      {"e", {{std::string("x\0y", 3)}, {}}, "invalid argument \"x\\x00y\""},
      {"e", {{"-x"}, Env{{"ProgramFiles(x86)", "a=b\nc"}, {"_", ""}}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.name) + " " + c.want_err);
    auto checked = ValidateCreate(c.name, c.opts);
    auto created = m.Create(c.name, "/bin/true", c.opts);
    if (c.want_err.empty()) {
      EXPECT_TRUE(checked) << checked.error().Message();
      EXPECT_TRUE(created) << created.error().Message();
      // Accepted cases delete their own two files, so the emptiness checks after the loop can only
      // trip over something left by a refused one.
      fs::remove(Layout().ShimsMeta() / (c.name + ".json"));
      fs::remove(Layout().Shims() / Exe(c.name));
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_TRUE(checked.error().Message().starts_with(c.want_err)) << checked.error().Message();
    EXPECT_TRUE(checked.error().Is(ErrorKind::InvalidArgument));
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().Message(), checked.error().Message());
  }
  // Nothing was written for a refused shim.
  EXPECT_TRUE(fs::is_empty(Layout().ShimsMeta()));
  EXPECT_TRUE(fs::is_empty(Layout().Shims()));
}

TEST_F(ShimManager, CreateReplacesAndRemoveDeletesThePair) {
  WriteExe(Layout().ShimStub(), "runner");
  auto m = Make();
  ASSERT_TRUE(m.Create("tool", "/old/tool"));
  // The second Create replaces the whole configuration and does not merge: both the new command
  // and the new argument have to show up, without an error about the existing shim.
  ASSERT_TRUE(m.Create("tool", "/new/tool", CreateOpts{{"-v"}, {}}));
  auto cfg = DecodeConfig(ReadFile(Layout().ShimsMeta() / "tool.json"));
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->command, "/new/tool");
  EXPECT_EQ(cfg->args, std::vector<std::string>{"-v"});
  EXPECT_EQ(ReadFile(Layout().Shims() / Exe("tool")), "runner");

  EXPECT_TRUE(m.Remove("tool"));
  EXPECT_FALSE(fs::exists(Layout().ShimsMeta() / "tool.json"));
  EXPECT_FALSE(fs::exists(Layout().Shims() / Exe("tool")));
  // Removing a shim that is already gone, or that was never created, counts as success, so callers
  // need no existence check.
  EXPECT_TRUE(m.Remove("tool"));
  EXPECT_TRUE(m.Remove("never-was"));
}

// A writer killed between its temporary file and the rename leaves
// "<shim>.tmp-<8 hex>" in the folder on PATH: the next write or removal of
// that shim clears what is old, never a write still in flight.
TEST_F(ShimManager, StaleTemporaryFilesOfAShimAreCleared) {
  WriteExe(Layout().ShimStub(), "runner");
  auto m = Make();
  const fs::path old_tmp = Layout().Shims() / (Exe("tool") + ".tmp-0badf00d");
  const fs::path fresh_tmp = Layout().Shims() / (Exe("tool") + ".tmp-12345678");
  // Belongs to "tools", whose name begins with "tool". It is back-dated as well, so only matching
  // the full shim name keeps it from being cleared.
  const fs::path other = Layout().Shims() / (Exe("tools") + ".tmp-0badf00d");
  for (const auto& p : {old_tmp, fresh_tmp, other}) WriteFile(p, "half");
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  // Age is what separates a leftover from a write in progress. Two files are set back five
  // minutes, while the third keeps its current time and has to survive the Create.
  fs::last_write_time(old_tmp, long_ago);
  fs::last_write_time(other, long_ago);

  ASSERT_TRUE(m.Create("tool", "/t"));
  EXPECT_FALSE(fs::exists(old_tmp));
  EXPECT_TRUE(fs::exists(fresh_tmp)) << "may be another program's write in flight";
  EXPECT_TRUE(fs::exists(other)) << "another shim's";
  // The same file that was spared becomes removable once it is old, this time through Remove.
  fs::last_write_time(fresh_tmp, long_ago);
  ASSERT_TRUE(m.Remove("tool"));
  EXPECT_FALSE(fs::exists(fresh_tmp));
}

TEST_F(ShimManager, CreateFailuresNameTheStep) {
  WriteExe(Layout().ShimStub(), "runner");
  auto m = Make();
  // A directory under the file's name blocks the write for every user, root included.
  fs::create_directories(Layout().ShimsMeta() / "dir.json");
  auto st = m.Create("dir", "/x");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("write config: ")) << st.error().Message();

  // The executable cannot be written: the new configuration stays.
  fs::create_directories(Layout().Shims() / Exe("blocked"));
  st = m.Create("blocked", "/x");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("create shim: write shim: ")) << st.error().Message();
  // Shows the order inside Create: the configuration is written before the executable, and a
  // failure in the second step does not undo the first.
  EXPECT_TRUE(fs::exists(Layout().ShimsMeta() / "blocked.json"));

  // Cleared so that the next attempt can only fail at reading the stub, not at the blocked target
  // again.
  fs::remove_all(Layout().Shims() / Exe("blocked"));
#ifndef _WIN32  // an unreadable stub needs POSIX modes (Windows decides by ACLs)
  fs::permissions(Layout().ShimStub(), fs::perms(0));
  if (::geteuid() != 0) {  // root reads anything
    st = m.Create("blocked", "/x");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with("create shim: read shim stub: ")) << st.error().Message();
  }
#endif
}

// Unusable entries are left out without failing the whole listing: broken JSON, another extension,
// ".JSON" in capitals and a directory named like a configuration. A missing metadata folder, by
// contrast, is an error.
TEST_F(ShimManager, ListReadsValidConfigurationsByName) {
  auto m = Make();
  ASSERT_TRUE(m.Create("zeta", "/z"));
  ASSERT_TRUE(m.Create("alpha", "/a", CreateOpts{{"x"}, {}}));
  WriteFile(Layout().ShimsMeta() / "broken.json", "{not json");
  WriteFile(Layout().ShimsMeta() / "notes.txt", "{}");
  WriteFile(Layout().ShimsMeta() / "upper.JSON", R"({"name":"upper","command":"/u"})");
  fs::create_directories(Layout().ShimsMeta() / "x.json");
  WriteFile(Layout().ShimsMeta() / "single.json", R"({"name":"single","command":"/s","args":"-y"})");
  auto list = m.List();
  ASSERT_TRUE(list) << list.error().Message();
  std::vector<std::string> names;
  for (const auto& c : *list) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "single", "zeta"}));
  // Indexing relies on the sorted order just checked: 0 is "alpha" and 1 is "single", whose
  // plain-string "args" turns into a one-element list.
  EXPECT_EQ((*list)[0].args, std::vector<std::string>{"x"});
  EXPECT_EQ((*list)[1].args, std::vector<std::string>{"-y"});

  fs::remove_all(Layout().ShimsMeta());
  EXPECT_FALSE(m.List());
}

// An element counts only as a whole, wherever it stands in the list. A trailing slash is enough to
// make it differ, and letter case matters except where the platform ignores it.
TEST_F(ShimManager, InPathComparesElementsAsWritten) {
  auto m = Make();
  const std::string bin = platform::PathToUtf8(Layout().Shims());
  const std::string sep(1, platform::kPathListSep);
  struct Case {
    std::string path;
    bool want;
  };
  const Case cases[] = {
      {bin, true},
      {"/usr/bin" + sep + bin + sep + "/bin", true},
      {"/usr/bin" + sep + bin, true},
      {bin + "/", false},  // not cleaned
      // Windows ignores letter case in folder names; POSIX does not.
      {platform::PathToUtf8(Root() / "SHIMS"), platform::kCaseInsensitivePaths},
      {"", false},
      {"/usr/bin" + sep + "/bin", false},
  };
  for (const Case& c : cases) EXPECT_EQ(m.InPath(c.path), c.want) << c.path;
}

class ShimRun : public ShimManager {
 protected:
  void SetUp() override {
    ShimManager::SetUp();
    // The stub has to exist before Make(), so the shims in these tests are copies of the runner
    // and not fallback scripts.
    WriteExe(Layout().ShimStub(), "runner");
    m_ = Make();
  }
  // The target: a copy of the recorder program (tests/support), which
  // writes its arguments and ZARN_T_V to the file named first.
  void Target(const std::string& name, const CreateOpts& opts = {}) {
    fs::path exe = tmp_ / "tools" / Exe(name);
    fs::create_directories(exe.parent_path());
    fs::copy_file(platform::PathFromUtf8(ZARN_RECORDER_EXE), exe, fs::copy_options::overwrite_existing);
    fs::permissions(exe, fs::perms(0755));
    CreateOpts o = opts;
    // Placed ahead of the configured arguments because the recorder takes its first argument as
    // the output file. Expected outputs therefore begin with the argument after it.
    o.args.insert(o.args.begin(), platform::PathToUtf8(tmp_ / "out.txt"));
    ASSERT_TRUE(m_.Create(name, platform::PathToUtf8(exe), o));
  }
  Manager m_;
};

TEST_F(ShimRun, RunsTheCommandWithConfiguredThenExtraArguments) {
  Target("rec", CreateOpts{{"-x", "two words"}, {{"ZARN_T_V", "configured"}}});
  // The parent's value differs from the configured one, so the recorded V=configured shows that
  // the shim's own environment wins over the inherited one.
  zarn::testing::SetEnv("ZARN_T_V", "inherited");
  auto status = m_.Run("rec", {"a", "b c", "", "\"q\""});
  // Reset before the first ASSERT, which would leave the test early and let the variable leak into
  // later tests of this process.
  zarn::testing::SetEnv("ZARN_T_V", std::nullopt);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(ReadFile(tmp_ / "out.txt"), "[-x]\n[two words]\n[a]\n[b c]\n[]\n[\"q\"]\nV=configured\n");
}

TEST_F(ShimRun, ReturnsTheStatusInsteadOfExiting) {
  Target("code");
  for (auto [code, want] : {std::pair{"0", 0}, {"3", 3}, {"255", 255}}) {
    zarn::testing::SetEnv("ZARN_T_EXIT", code);
    auto status = m_.Run("code", {});
    zarn::testing::SetEnv("ZARN_T_EXIT", std::nullopt);
    ASSERT_TRUE(status) << status.error().Message();
    EXPECT_EQ(*status, want);
  }
#ifndef _WIN32  // a signal's end as 128 + its number
  WriteExe(tmp_ / "tools" / "killed", "#!/bin/sh\nkill -9 $$\n");
  ASSERT_TRUE(m_.Create("killed", (tmp_ / "tools" / "killed").string()));
  // Signal 9 gives 137, the status a shell would report for the same end.
  EXPECT_EQ(m_.Run("killed", {}), 128 + 9);
#endif
}

// Create accepts a command that does not exist, as "gone" and "bare" show, and the problem
// surfaces only when the shim runs. The garbled and incomplete configurations are written directly
// to the metadata folder, past Create.
TEST_F(ShimRun, FailuresNameTheStep) {
  WriteFile(Layout().ShimsMeta() / "garbled.json", "{");
  WriteFile(Layout().ShimsMeta() / "nocommand.json", R"({"name":"x"})");
  ASSERT_TRUE(m_.Create("gone", (tmp_ / "nowhere" / "tool").string()));
  ASSERT_TRUE(m_.Create("bare", "zarn-no-such-program-anywhere"));
  struct Case {
    const char* name;
    const char* prefix;
    ErrorKind kind;
  };
  for (const Case& c : {Case{"missing", "shim config not found: open ", ErrorKind::NotExist},
                        Case{"garbled", "invalid shim config: ", ErrorKind::Generic},
                        Case{"nocommand", "invalid shim config: \"command\" is missing", ErrorKind::Generic},
                        Case{"gone", "run command: exec ", ErrorKind::NotExist},
                        Case{"bare", "run command: exec zarn-no-such-program-anywhere: executable file not found",
                             ErrorKind::NotExist}}) {
    SCOPED_TRACE(c.name);
    auto status = m_.Run(c.name, {});
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().Message().starts_with(c.prefix)) << status.error().Message();
    EXPECT_TRUE(status.error().Is(c.kind));
  }
}

TEST_F(ShimRun, BareCommandIsLookedUpOnPathWithoutTheShimsFolder) {
  // shims/rec is the runner copy itself; a lookup that took it would start
  // the shim (or its fallback script) again instead of the tool.
  Target("rec");
  // Replaces the configuration made by Target, whose command was an absolute path, with the bare
  // name. The output file has to be passed again because Create keeps nothing of the old
  // arguments.
  ASSERT_TRUE(m_.Create("rec", "rec", CreateOpts{{platform::PathToUtf8(tmp_ / "out.txt")}, {}}));
  std::string old_path = platform::GetEnv("PATH").value_or("");
  const std::string sep(1, platform::kPathListSep);
  // The shims folder stands first on purpose, so an ordinary left-to-right lookup would pick the
  // shim itself. The tool is only found in the last element.
  zarn::testing::SetEnv("PATH",
                        platform::PathToUtf8(m_.BinDir()) + sep + "." + sep + platform::PathToUtf8(tmp_ / "tools"));
  auto status = m_.Run("rec", {"via path"});
  zarn::testing::SetEnv("PATH", old_path.c_str());
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(ReadFile(tmp_ / "out.txt"), "[via path]\nV=\n");
}

}  // namespace
}  // namespace zarn::shim
