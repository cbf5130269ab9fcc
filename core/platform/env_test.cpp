/*
 * Checks host identity, variable lookup, program search and path comparison against the real
 * process environment and real files in a temporary folder. The environment is shared by the whole
 * process, so each change goes through a guard object that restores the old value when its scope
 * ends. The search and comparison cases are tables run through one loop, with the inputs printed
 * on a mismatch.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include "core/platform/platform.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::platform {
namespace {

// Sets (or unsets) a variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before anything is set, because setenv and unsetenv may invalidate
    // the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept and the destructor uses it again, so the name must outlive the guard;
  // string literals do.
  const char* name_;
  // Empty when the variable did not exist, so the destructor removes it again instead of leaving
  // it set to "".
  std::optional<std::string> old_;
};

void MakeFile(const fs::path& p, fs::perms mode) {
  testing::WriteFile(p, "#!/bin/sh\n");
  // Setting the mode after creation replaces it outright, so the umask cannot alter the bits a
  // case depends on.
  fs::permissions(p, mode);
}

TEST(Env, HostIdentity) {
  EXPECT_EQ(HostOS(), "linux");
#if defined(__x86_64__)
  EXPECT_EQ(HostArch(), "amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(HostArch(), "arm64");
#endif
}

TEST(Env, GetEnv) {
  ScopedEnv set("ZARN_TEST_VAR", "value with = sign");
  ScopedEnv empty("ZARN_TEST_EMPTY", "");
  ScopedEnv unset("ZARN_TEST_UNSET", std::nullopt);
  EXPECT_EQ(GetEnv("ZARN_TEST_VAR"), "value with = sign");
  EXPECT_EQ(GetEnv("ZARN_TEST_EMPTY"), "");
  EXPECT_EQ(GetEnv("ZARN_TEST_UNSET"), std::nullopt);
  EXPECT_EQ(GetEnv(""), std::nullopt);
  // The environment entry reads "ZARN_TEST_VAR=value with = sign", so a lookup that split it at
  // the second '=' would match this name and return " sign".
  EXPECT_EQ(GetEnv("ZARN_TEST_VAR=value with "), std::nullopt);
}

TEST(Env, HomeDir) {
  {
    ScopedEnv home("HOME", "/home/someone");
    auto h = HomeDir();
    ASSERT_TRUE(h) << h.error().Message();
    EXPECT_EQ(*h, fs::path("/home/someone"));
  }
  // Unset and empty must give the same error, unlike in GetEnv, which tells them apart.
  for (std::optional<std::string> bad : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv home("HOME", bad);
    auto h = HomeDir();
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().Message(), "$HOME is not defined");
  }
}

TEST(Env, FindExecutable) {
  testing::TempDir tmp;
  fs::path first = tmp / "first", second = tmp / "second";
  fs::create_directories(first);
  fs::create_directories(second);
  MakeFile(second / "tool", fs::perms(0755));
  MakeFile(first / "data", fs::perms(0644));
  MakeFile(second / "data", fs::perms(0755));
  MakeFile(first / "both", fs::perms(0755));
  MakeFile(second / "both", fs::perms(0755));
  fs::create_directories(first / "adir");  // executable bits, but a directory
  fs::create_directories(tmp / "cwdlike");
  MakeFile(tmp / "cwdlike" / "local", fs::perms(0755));
  // Relative to the real current folder, so this entry does lead to "local"; the search misses it
  // only because relative entries are skipped.
  std::string rel = fs::relative(tmp / "cwdlike", fs::current_path()).native();
  std::string list = first.native() + ":" + second.native();

  struct Case {
    std::string name;
    std::string path_list;
    std::optional<fs::path> want;
  } cases[] = {
      {"tool", list, second / "tool"},
      {"both", list, first / "both"},      // first match wins
      {"data", list, second / "data"},     // the non-executable one is passed over
      {"adir", list, std::nullopt},        // directories never match
      {"missing", list, std::nullopt},
      {"", list, std::nullopt},
      {"local", "::" + rel, std::nullopt},  // empty and relative entries are not searched
      {(second / "tool").native(), "", second / "tool"},  // a name with a separator is taken as given
      {(first / "data").native(), list, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FindExecutable(c.name, c.path_list), c.want) << c.name << " on " << c.path_list;
  }

  // Covers the fallback to PATH, which the table never reaches because each case passes a list,
  // even if an empty one.
  ScopedEnv path("PATH", second.native());
  EXPECT_EQ(FindExecutable("tool"), second / "tool");
}

TEST(Env, PathsEqual) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"/a/b", "/a/b", true},
      {"/a/./b", "/a/b", true},
      {"/a/x/../b", "/a/b", true},
      {"/a//b/", "/a/b", true},
      {"/", "/", true},
      {"/a/B", "/a/b", false},  // case matters here
      {"a/b", "/a/b", false},
      {"/a/b", "/a/bc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(PathsEqual(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace zarn::platform
