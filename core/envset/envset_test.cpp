#include "core/envset/envset.hpp"

#include <gtest/gtest.h>

#include "core/base/json.hpp"
#include "core/envset/envset_internal.hpp"
#include "core/envset/registry_test.hpp"
#include "core/envset/sourced_env_test.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::envset {
namespace {

namespace fs = std::filesystem;

struct EnvsetTest : ::testing::Test {
  testing::TempDir tmp;
  layout::RootLayout root{tmp / "root"};
  fs::path work = tmp / "work";
  void SetUp() override { fs::create_directories(work); }
  EnvMap sourced(const EnvMap& start = {{"PATH", "/usr/bin:/bin"}}, int times = 1) {
    return SourcedEnv(root.EnvScript(), start, work, times);
  }
  std::map<std::string, Variable> listed() {
    std::map<std::string, Variable> out;
    auto vars = ListUser(root);
    EXPECT_TRUE(vars.has_value());
    if (vars) {
      for (auto& v : *vars) out[v.Name] = v;
    }
    return out;
  }
};

// Values come from manifests: whatever they hold reaches the shell as the
// same bytes, and nothing in them runs or expands while sourcing.
TEST_F(EnvsetTest, HostileValuesReachTheShellLiterally) {
  const std::map<std::string, std::string> vars = {
      {"CMD_SUBST", "$(touch pwned-subst)"},
      {"BACKQUOTE", "`touch pwned-backquote`"},
      {"QUOTES", "it's \"quoted\" 'twice''"},
      {"NEWLINES", "line one\nline two\n'; touch pwned-newline; '"},
      {"SPACES", "  spaced\tout  *  "},
      {"UNICODE", "ünïcødé ☃ 𝄞"},
      {"DOLLARS", "${HOME} $HOME \\$x %HOME%"},
      {"BACKSLASHES", "C:\\Program Files\\app\\"},
      {"EMPTY", ""},
      {"GLOB", "*"},
  };
  ASSERT_TRUE(ApplyUser(root, "pkg", vars).has_value());
#ifdef _WIN32
  for (const auto& [name, value] : vars) EXPECT_EQ(ReadRegistryValue(name), (RegistryValue{value, false})) << name;
  return;
#endif
  auto env = sourced({{"PATH", "/usr/bin:/bin"}, {"HOME", "/home/someone"}});
  for (const auto& [name, value] : vars) {
    ASSERT_TRUE(env.contains(name)) << name;
    EXPECT_EQ(env[name], value) << name;
  }
  EXPECT_EQ(env["PATH"], "/usr/bin:/bin");
  EXPECT_TRUE(fs::is_empty(work)) << "something ran while sourcing";
}

TEST_F(EnvsetTest, NameRules) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"JAVA_HOME", true},
      {"my-var", true},
      {"ProgramFiles(x86)", true},
      {"ünï", true},
      {"", false},
      {"   ", false},
      {"A=B", false},
      {"=A", false},
      {"A\nB", false},
      {"A\rB", false},
      {std::string("A\0B", 3), false},
  };
  for (const auto& c : cases) {
    auto st = ValidateName(c.name);
    EXPECT_EQ(st.has_value(), c.ok) << Quote(c.name);
    if (!c.ok) {
      EXPECT_TRUE(st.error().Is(ErrorKind::InvalidArgument));
    }
  }
}

// A refused name or value fails the whole call before anything is written.
TEST_F(EnvsetTest, RefusedInputWritesNothing) {
  const std::map<std::string, std::string> bad[] = {
      {{"GOOD", "1"}, {"BAD\nNAME", "2"}},
      {{"GOOD", "1"}, {"A=B", "2"}},
      {{"GOOD", "1"}, {" ", "2"}},
      {{"GOOD", "1"}, {"NUL_VALUE", std::string("a\0b", 3)}},
  };
  for (const auto& vars : bad) {
    EXPECT_FALSE(ApplyUser(root, "pkg", vars).has_value());
  }
  for (const char* dir : {"relative/bin", "/a:/b", "/x\ny", "%", "%%/x"}) {
    EXPECT_FALSE(AddUserPath(root, "pkg", {"/fine", dir}).has_value()) << dir;
  }
  EXPECT_FALSE(fs::exists(root.EnvStore()));
  EXPECT_FALSE(fs::exists(root.EnvScript()));
}

// Windows accepts names a POSIX shell cannot export, and a package may set
// a name the shell depends on: both stay in the store but out of the
// script, which still sources cleanly.
TEST_F(EnvsetTest, NamesTheShellCannotTakeStayOutOfTheScript) {
  ZARN_SKIP_ON_WINDOWS("checks the env.sh a POSIX shell sources (Windows takes every such name)");
  ASSERT_TRUE(ApplyUser(root, "pkg", {{"my-var", "x"}, {"PATH", "/evil"}, {"IFS", "x"}, {"2X", "y"}, {"OK", "fine"}})
                  .has_value());
  EXPECT_EQ(listed().size(), 5u);
  auto env = sourced();
  EXPECT_EQ(env["OK"], "fine");
  EXPECT_EQ(env["PATH"], "/usr/bin:/bin");
  EXPECT_FALSE(env.contains("IFS"));
  EXPECT_FALSE(env.contains("2X"));
}

TEST_F(EnvsetTest, OwnersRemoveOnlyWhatTheySet) {
  ASSERT_TRUE(ApplyUser(root, "a", {{" SHARED ", "from a"}, {"A_ONLY", "1"}}).has_value());
  ASSERT_TRUE(ApplyUser(root, "b", {{"SHARED", "from b"}, {"B_ONLY", "2"}}).has_value());
  auto vars = listed();
  EXPECT_EQ(vars["SHARED"].Value, "from b");
  EXPECT_EQ(vars["SHARED"].Owner, "b");

  // a's removal takes its own variable, leaves the one b took over, and a
  // name nobody set is no error.
  ASSERT_TRUE(RemoveUser(root, "a", {"A_ONLY", "SHARED", "NEVER_SET", " "}).has_value());
  vars = listed();
  EXPECT_FALSE(vars.contains("A_ONLY"));
  EXPECT_EQ(vars["SHARED"].Value, "from b");
  EXPECT_TRUE(vars.contains("B_ONLY"));

  ASSERT_TRUE(RemoveUser(root, "b", {" SHARED"}).has_value());
#ifdef _WIN32
  EXPECT_EQ(ReadRegistryValue("SHARED"), std::nullopt);
  EXPECT_EQ(ReadRegistryValue("A_ONLY"), std::nullopt);
  EXPECT_EQ(ReadRegistryValue("B_ONLY"), (RegistryValue{"2", false}));
  return;
#endif
  auto env = sourced();
  EXPECT_FALSE(env.contains("SHARED"));
  EXPECT_FALSE(env.contains("A_ONLY"));
  EXPECT_EQ(env["B_ONLY"], "2");
}

// A variable the user had before a package set it is not the package's:
// removing the package puts the user's value back, and a package that goes
// while another's value sits on top of its own is simply forgotten.
TEST_F(EnvsetTest, RemovalPutsBackTheValueAPackageReplaced) {
  ZARN_SKIP_ON_WINDOWS("the user's own values live in the registry there (see the registry tests)");
  fs::create_directories(root.Root());
  // As an older zarn or the user left it: no record of replaced values.
  testing::WriteFile(root.EnvStore(), R"({"variables": [
    {"name": "EDITOR", "value": "vim", "owner": ""},
    {"name": "TOOLS", "value": "%HOME%/tools", "owner": "", "expandable": true}], "path": []})");
  ASSERT_TRUE(ApplyUser(root, "a", {{"EDITOR", "a-edit"}, {"TOOLS", "/a/tools"}}).has_value());
  ASSERT_TRUE(ApplyUser(root, "a", {{"EDITOR", "a-edit 2"}}).has_value());  // an upgrade of a
  ASSERT_TRUE(ApplyUser(root, "b", {{"TOOLS", "/b/tools"}}).has_value());
  EXPECT_EQ(sourced({{"PATH", "/bin"}, {"HOME", "/h"}})["EDITOR"], "a-edit 2");

  // The fields an older zarn reads keep their meaning.
  auto doc = ParseJson(testing::ReadFile(root.EnvStore())).value();
  EXPECT_EQ(doc["variables"][0]["owner"], "a");
  EXPECT_EQ(doc["variables"][0]["value"], "a-edit 2");

  ASSERT_TRUE(RemoveUser(root, "a", {"EDITOR", "TOOLS"}).has_value());
  auto vars = listed();
  EXPECT_EQ(vars["EDITOR"], (Variable{"EDITOR", "vim", "", false}));
  EXPECT_EQ(vars["TOOLS"].Value, "/b/tools");
  EXPECT_EQ(vars["TOOLS"].Replaced, (std::vector<ReplacedValue>{{"%HOME%/tools", "", true}}));

  ASSERT_TRUE(RemoveUser(root, "b", {"TOOLS"}).has_value());
  EXPECT_EQ(listed()["TOOLS"], (Variable{"TOOLS", "%HOME%/tools", "", true}));
  auto env = sourced({{"PATH", "/bin"}, {"HOME", "/h"}});
  EXPECT_EQ(env["EDITOR"], "vim");
  EXPECT_EQ(env["TOOLS"], "/h/tools");
}

TEST_F(EnvsetTest, NothingToDoTouchesNothing) {
  ASSERT_TRUE(ApplyUser(root, "pkg", {}).has_value());
  ASSERT_TRUE(AddUserPath(root, "pkg", {"", "  "}).has_value());
  ASSERT_TRUE(RemoveUser(root, "pkg", {"X"}).has_value());
  ASSERT_TRUE(RemoveUserPath(root, "pkg").has_value());
  EXPECT_FALSE(fs::exists(root.Root()));
  EXPECT_TRUE(ListUser(root).value().empty());
}

TEST_F(EnvsetTest, PathAdditionsArePrependedOnceEach) {
  ZARN_SKIP_ON_WINDOWS("checks the env.sh a POSIX shell sources (the registry's Path has tests of its own)");
  ASSERT_TRUE(AddUserPath(root, "a", {"/opt/a bin", "/opt/$(touch pwned)'x"}).has_value());
  ASSERT_TRUE(AddUserPath(root, "b", {"/opt/a bin", "%HOME%/tools", "%HOME%/tools"}).has_value());
  ASSERT_TRUE(AddUserPath(root, "a", {"/opt/a bin"}).has_value());
  EXPECT_EQ(ListUserPath(root).value(), (std::vector<PathAddition>{{"a", {"/opt/a bin", "/opt/$(touch pwned)'x"}},
                                                                   {"b", {"/opt/a bin", "%HOME%/tools"}}}));

  const std::string added = "/opt/a bin:/opt/$(touch pwned)'x:/home/u/tools";
  struct Case {
    std::string start;
    int times;
    std::string want;
  } cases[] = {
      {"/usr/bin:/bin", 1, added + ":/usr/bin:/bin"},
      // Sourced again in a nested shell: nothing added twice.
      {"/usr/bin:/bin", 2, added + ":/usr/bin:/bin"},
      // An empty PATH never gains an empty entry (the current folder).
      {"", 1, added},
      // A folder already on PATH is left where it is.
      {"/usr/bin:/opt/a bin", 1, "/opt/$(touch pwned)'x:/home/u/tools:/usr/bin:/opt/a bin"},
  };
  for (const auto& c : cases) {
    auto env = sourced({{"PATH", c.start}, {"HOME", "/home/u"}}, c.times);
    EXPECT_EQ(env["PATH"], c.want) << "start " << Quote(c.start) << " x" << c.times;
  }
  EXPECT_TRUE(fs::is_empty(work));

  ASSERT_TRUE(RemoveUserPath(root, "a").has_value());
  EXPECT_EQ(sourced({{"PATH", "/bin"}, {"HOME", "/home/u"}})["PATH"], "/opt/a bin:/home/u/tools:/bin");
  ASSERT_TRUE(RemoveUserPath(root, "b").has_value());
  EXPECT_EQ(sourced({{"PATH", "/bin"}})["PATH"], "/bin");
}

// %NAME% references expand in the shell; anything else in the value,
// including percent signs that are not references, stays as written.
TEST(ShellWord, ExpandableValues) {
  ZARN_SKIP_ON_WINDOWS("runs /bin/sh");
  struct Case {
    std::string value, want;
  } cases[] = {
      {"%HOME%\\bin", "/h\\bin"},
      {"%HOME%%HOME%", "/h/h"},
      {"100% sure; %NOT A NAME%; %ProgramFiles(x86)%", "100% sure; %NOT A NAME%; %ProgramFiles(x86)%"},
      {"%UNSET_VAR%/x", "/x"},
      {"%$(touch pwned)%'%", "%$(touch pwned)%'%"},
      {"%", "%"},
      {"", ""},
  };
  testing::TempDir tmp;
  for (const auto& c : cases) {
    testing::WriteFile(tmp / "env.sh", "export V=" + detail::ShellWord(c.value, true) + "\n");
    auto env = SourcedEnv(tmp / "env.sh", {{"HOME", "/h"}}, tmp.path());
    EXPECT_EQ(env["V"], c.want) << c.value;
  }
  EXPECT_FALSE(fs::exists(tmp / "pwned"));
}

// Four processes installing at once each read, change and write the store:
// without the lock file, one's write would drop another's change.
TEST_F(EnvsetTest, ConcurrentWritersLoseNothing) {
  constexpr int kProcs = 4, kEach = 15;
  auto dir = [&](int p, int i) { return (tmp / ("p" + std::to_string(p)) / std::to_string(i)).string(); };
  ASSERT_TRUE(testing::RunInProcesses(kProcs, [&](int p) {
    for (int i = 0; i < kEach; ++i) {
      std::string owner = "pkg" + std::to_string(p);
      if (!ApplyUser(root, owner, {{"V_" + std::to_string(p) + "_" + std::to_string(i), std::to_string(i)}})) {
        return false;
      }
      if (!AddUserPath(root, owner, {dir(p, i)})) return false;
    }
    return true;
  }));
  EXPECT_EQ(listed().size(), size_t(kProcs * kEach));
#ifdef _WIN32
  auto path = ReadRegistryValue("Path").value_or(RegistryValue{}).Data + ";";
  for (int p = 0; p < kProcs; ++p) {
    for (int i = 0; i < kEach; ++i) {
      EXPECT_EQ(ReadRegistryValue("V_" + std::to_string(p) + "_" + std::to_string(i)),
                (RegistryValue{std::to_string(i), false}));
      EXPECT_NE(path.find(dir(p, i) + ";"), std::string::npos);
    }
  }
#else
  auto env = sourced();
  for (int p = 0; p < kProcs; ++p) {
    for (int i = 0; i < kEach; ++i) {
      EXPECT_EQ(env["V_" + std::to_string(p) + "_" + std::to_string(i)], std::to_string(i));
      EXPECT_NE(env["PATH"].find(dir(p, i) + ":"), std::string::npos);
    }
  }
#endif
}

// A store that cannot be read is not replaced by an empty one: that would
// silently drop every package's variables.
TEST_F(EnvsetTest, UnreadableStoreIsNotOverwritten) {
  fs::create_directories(root.Root());
  testing::WriteFile(root.EnvStore(), "{ not json");
  EXPECT_FALSE(ApplyUser(root, "pkg", {{"X", "1"}}).has_value());
  EXPECT_FALSE(ListUser(root).has_value());
  EXPECT_EQ(testing::ReadFile(root.EnvStore()), "{ not json");
}

}  // namespace
}  // namespace zarn::envset
