/*
 * Checks where shortcuts are placed, what a written desktop entry holds, how a real launcher reads
 * it back, and which labels and paths are refused. The tests expect .desktop files, so they
 * describe the non-Windows side. ShortcutTest gives each test a fresh temporary tree with a
 * version folder but no shortcuts folder, so a test can tell from the missing folder that a
 * refused call wrote nothing. The environment and the argument splitter are tested on their own,
 * without that tree.
 */
#include "core/shortcut/shortcut.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "core/base/strings.hpp"
#include "tests/support/process.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::shortcut {
namespace {

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
 public:
  // The old value is copied into a string before the variable is changed, because the pointer from
  // getenv may not survive setenv. Only the name's pointer is kept, so it must outlive the object,
  // as a string literal does.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value->c_str(), 1) : unsetenv(name);
  }
  // An empty old_ means the variable was not set at all, which differs from set to "", so it is
  // unset again rather than set to an empty string.
  ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// HOME is pinned so that the three fallback cases give a known path. An unset, an empty and a
// relative XDG_DATA_HOME must all lead to the same folder under it.
TEST(ShortcutsFolder, FollowsXdgDataHome) {
  ScopedEnv home("HOME", "/home/u");
  struct Case {
    std::optional<std::string> xdg;
    const char* want;
  } cases[] = {
      {"/data", "/data/applications/Zarn Apps"},
      {std::nullopt, "/home/u/.local/share/applications/Zarn Apps"},
      {"", "/home/u/.local/share/applications/Zarn Apps"},
      // Relative values are not valid base directories and are ignored.
      {"rel/data", "/home/u/.local/share/applications/Zarn Apps"},
  };
  for (const auto& c : cases) {
    // Lives for one round of the loop, so each case starts from the variable's original state.
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    EXPECT_EQ(ShortcutsFolder().value(), fs::path(c.want)) << c.xdg.value_or("(unset)");
  }
}

struct ShortcutTest : ::testing::Test {
  // Must stay the first member: folder and version are initialised from it, in order of
  // declaration.
  testing::TempDir tmp;
  fs::path folder = tmp / "apps" / "Zarn Apps";
  // The blank in "my apps" is deliberate: it makes the tests notice a version path that is written
  // or split without quotes.
  fs::path version = tmp / "my apps" / "1.0";
  void SetUp() override {
    fs::create_directories(version / "bin");
    testing::WriteFile(version / "icon.png", "png");
  }
};

TEST_F(ShortcutTest, DesktopEntryContent) {
  ASSERT_TRUE(
      CreateStartMenuShortcut(folder, version, version / "bin" / "app", "Tools/My App", "--root \"$dir\"", "icon.png")
          .has_value());
  fs::path file = folder / "Tools" / "My App.desktop";
  // Both separators in a label lead to one file, so a shortcut made with '/' can be found with
  // '\'.
  EXPECT_EQ(ShortcutPath(folder, "Tools\\My App").value(), file);
  // Name is only the last part of the label, while "Tools" became the sub-folder. The quoted
  // "$dir" stays one argument despite its blank, and Path is the folder of the target, not the
  // version folder. The relative icon has become an absolute path.
  EXPECT_EQ(testing::ReadFile(file),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.0\n"
            "Name=My App\n"
            "Exec=\"" +
                (version / "bin/app").string() + "\" \"--root\" \"" + version.string() +
                "\"\n"
                "Path=" +
                (version / "bin").string() +
                "\n"
                "Icon=" +
                (version / "icon.png").string() + "\n");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0644));

  // Created again without arguments and with an icon that is not there:
  // replaced, and no Icon line pointing at nothing.
  ASSERT_TRUE(CreateStartMenuShortcut(folder, version, "bin/app", "Tools/My App", "", "missing.png").has_value());
  std::string again = testing::ReadFile(file);
  // The line break straight after the closing quote shows that no argument follows the program,
  // not even an empty one.
  EXPECT_NE(again.find("Exec=\"" + (version / "bin/app").string() + "\"\n"), std::string::npos) << again;
  EXPECT_EQ(again.find("Icon="), std::string::npos) << again;
}

// The launcher (GLib's, through gio) decodes Exec: what the program
// receives must be exactly the arguments the manifest's command line names,
// and its working folder the target's.
TEST_F(ShortcutTest, LauncherPassesArgumentsLiterally) {
  if (!fs::exists("/usr/bin/gio")) GTEST_SKIP() << "gio not installed";
  fs::path out = tmp / "out";
  // The script writes its working folder, then each argument followed by a "--" line, so that a
  // wrongly split or joined argument shows. It fills a .tmp file and renames it at the end, so the
  // wait below never sees a half-written result.
  testing::WriteFile(version / "bin" / "app", "#!/bin/sh\npwd > '" + out.string() +
                                                  ".tmp'\n"
                                                  "for a in \"$@\"; do printf '%s\\n--\\n' \"$a\" >> '" +
                                                  out.string() +
                                                  ".tmp'; done\n"
                                                  "mv '" +
                                                  out.string() + ".tmp' '" + out.string() + "'\n");
  fs::permissions(version / "bin" / "app", fs::perms(0755));
  // Mixes shell syntax, desktop entry field codes such as %f, backslashes, quotes, a tab and
  // non-ASCII text. Each would change on the way if one layer of escaping were left out or applied
  // twice.
  const std::string args =
      "--config \"$dir\\conf file.ini\" $original_dir 100% %f $(touch pwned) `touch pwned2` "
      "back\\slash \\\"quoted\\\" it's \"ünï ☃\" \"tab\there\" \"$HOME\" ~";
  ASSERT_TRUE(CreateStartMenuShortcut(folder, version, version / "bin" / "app", "Hostile", args, {}).has_value());

  testing::RunOptions opt;
  opt.cwd = tmp.path();
  ASSERT_TRUE(testing::RunOk({"/usr/bin/gio", "launch", (folder / "Hostile.desktop").string()}, opt));
  ASSERT_TRUE(testing::WaitUntil([&] { return fs::exists(out); }));
  std::string want = (version / "bin").string() + "\n";
  // "$dir" is replaced before the command line is split, so an unquoted
  // one with a blank in it splits, as it would on Windows.
  for (const std::string& a :
       {std::string("--config"), version.string() + "\\conf file.ini", (tmp / "my").string(), std::string("apps/1.0"),
        std::string("100%"), std::string("%f"), std::string("$(touch"), std::string("pwned)"), std::string("`touch"),
        std::string("pwned2`"), std::string("back\\slash"), std::string("\"quoted\""), std::string("it's"),
        std::string("ünï ☃"), std::string("tab\there"), std::string("$HOME"), std::string("~")}) {
    want += a + "\n--\n";
  }
  EXPECT_EQ(testing::ReadFile(out), want);
  // A shell that ran the substitutions would leave the file in its working folder, so both
  // candidates are checked: the target's folder and the one gio was started in.
  EXPECT_FALSE(fs::exists(version / "bin" / "pwned"));
  EXPECT_FALSE(fs::exists(tmp / "pwned"));
}

TEST(SplitWindowsArgs, FollowsTheWindowsRules) {
  struct Case {
    const char* line;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"  a\t b  ", {"a", "b"}},
      {"\"a b\" c", {"a b", "c"}},
      {"a\"b c\"d", {"ab cd"}},
      {"C:\\dir\\ x", {"C:\\dir\\", "x"}},
      {"\\\"x\\\"", {"\"x\""}},
      {"\"C:\\dir\\\\\" y", {"C:\\dir\\", "y"}},
      {"a\\\\\\\"b", {"a\\\"b"}},
      {"\"say \"\"hi\"\"\"", {"say \"hi\""}},
      {"\"\"", {""}},
      {"\"open", {"open"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitWindowsArgs(c.line), c.want) << c.line;
}

// Labels, targets and icons come from manifests: none may place a file
// outside the shortcuts folder or point outside the version.
TEST_F(ShortcutTest, PathsLeavingTheirFolderAreRefused) {
  // "a//b" and "Tools/" are refused for an empty part and "a/./b" for its dot, though none of them
  // leaves the folder. "C:\x" is refused here too, where a drive letter means nothing to the file
  // system.
  for (const char* label : {"../escape", "/abs", "Tools/../../x", "C:\\x", "a//b", "Tools/", "..", "a/./b"}) {
    EXPECT_FALSE(ShortcutPath(folder, label).has_value()) << label;
    auto st = CreateStartMenuShortcut(folder, version, version / "bin" / "app", label, "", {});
    ASSERT_FALSE(st.has_value()) << label;
    EXPECT_TRUE(st.error().Is(ErrorKind::UnsafePath)) << label;
    EXPECT_FALSE(RemoveStartMenuShortcut(folder, label).has_value()) << label;
  }
  EXPECT_FALSE(CreateStartMenuShortcut(folder, version, "../other/app", "A", "", {}).has_value());
  EXPECT_FALSE(CreateStartMenuShortcut(folder, version, "bin/app", "A", "", "../../icon.png").has_value());
  // SetUp never makes "apps", so its absence shows that each call was refused before creating a
  // folder.
  EXPECT_FALSE(fs::exists(tmp / "apps"));
  EXPECT_FALSE(fs::exists(tmp / "escape.desktop"));

  // An empty label is nothing to do, not an error.
  EXPECT_TRUE(CreateStartMenuShortcut(folder, version, "bin/app", "", "", {}).has_value());
  EXPECT_TRUE(RemoveStartMenuShortcut(folder, "").has_value());
  EXPECT_FALSE(fs::exists(tmp / "apps"));
}

TEST_F(ShortcutTest, RemoveLeavesFoldersAndForgivesMissing) {
  for (const char* label : {"Tools/A", "Tools/B", "C"}) {
    ASSERT_TRUE(CreateStartMenuShortcut(folder, version, "bin/app", label, "", {}).has_value()) << label;
  }
  ASSERT_TRUE(RemoveStartMenuShortcut(folder, "Tools\\A").has_value());
  // The same shortcut by its other spelling, now already gone. The next label lacks even its
  // sub-folder, which is no error either.
  ASSERT_TRUE(RemoveStartMenuShortcut(folder, "Tools/A").has_value());
  ASSERT_TRUE(RemoveStartMenuShortcut(folder, "Never/Made").has_value());
  ASSERT_TRUE(RemoveStartMenuShortcut(folder, "C").has_value());
  EXPECT_FALSE(fs::exists(folder / "Tools" / "A.desktop"));
  EXPECT_FALSE(fs::exists(folder / "C.desktop"));
  EXPECT_TRUE(fs::exists(folder / "Tools" / "B.desktop"));
  ASSERT_TRUE(RemoveStartMenuShortcut(folder, "Tools/B").has_value());
  // B was the last file in Tools, so the folder stays even when it is empty.
  EXPECT_TRUE(fs::is_directory(folder / "Tools"));
}

}  // namespace
}  // namespace zarn::shortcut
