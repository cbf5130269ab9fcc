/*
 * Exercises the installed-app layout against real folders and links under a temporary root, with
 * 7zip as the sample package. The tests follow a version through being listed, being linked as
 * `current`, giving way to another version and getting an install record. Others cover typed-name
 * matching, path parsing and size counting. Tests that need a directory link first ask whether the
 * host can make one, and skip themselves if it cannot.
 */
#include "core/apps/apps.hpp"

#include <gtest/gtest.h>

#include "core/platform/platform.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::apps {
namespace {

using testing::TempDir;
using testing::WriteFile;

class AppsTest : public ::testing::Test {
 protected:
  // `root` must stay declared before `layout`: members are initialised in that order, and `layout`
  // is built from the root's path.
  TempDir root;
  layout::RootLayout layout{root.path()};
  fs::path pkg() const { return layout.Apps() / "7zip"; }
  // An unpopulated version is a bare folder, which ListVersions leaves out because it has no
  // entries.
  void version(const std::string& v, bool populated = true) {
    fs::create_directories(pkg() / v);
    if (populated) WriteFile(pkg() / v / "7z.exe", "x");
  }
};

TEST_F(AppsTest, ListVersionsKeepsOnlyPopulatedFolders) {
  if (auto why = testing::DirLinkProblem(root.path()); !why.empty()) GTEST_SKIP() << why;
  // Asked before the package folder exists: that is an empty list, not an error.
  auto none = ListVersions(pkg());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  version("1.2.9");
  version("1.2.10");
  version("2.0", /*populated=*/false);
  WriteFile(pkg() / "3.0", "a file named like a version");
  ASSERT_TRUE(LinkCurrent(pkg(), "1.2.9").has_value());
  auto list = ListVersions(pkg());
  ASSERT_TRUE(list.has_value());
  // 1.2.10 sorts before 1.2.9 because '1' is less than '9' at the fifth character. The empty 2.0,
  // the file 3.0 and the `current` link are all left out.
  EXPECT_EQ(*list, (std::vector<std::string>{"1.2.10", "1.2.9"}));
  EXPECT_EQ(PickDefaultVersion(pkg()), "1.2.9");  // byte-wise, not version-aware
}

TEST_F(AppsTest, LinkReadRemoveCurrent) {
  if (auto why = testing::DirLinkProblem(root.path()); !why.empty()) GTEST_SKIP() << why;
  version("24.08");
  ASSERT_TRUE(LinkCurrent(pkg(), "24.08").has_value());
  EXPECT_TRUE(platform::IsDirLink(pkg() / "current"));
  EXPECT_EQ(ReadCurrent(pkg()).value(), "24.08");
  EXPECT_TRUE(fs::exists(pkg() / "current/7z.exe"));

  version("24.09");
  ASSERT_TRUE(LinkCurrent(pkg(), "24.09").has_value());  // replaces the old link
  EXPECT_EQ(ReadCurrent(pkg()).value(), "24.09");

  ASSERT_TRUE(RemoveCurrent(pkg()).has_value());
  // symlink_status looks at the link itself; a plain exists on the path would follow it and report
  // a dangling link as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(pkg() / "current")));
  EXPECT_TRUE(fs::exists(pkg() / "24.09/7z.exe"));  // the target is never touched
  EXPECT_TRUE(RemoveCurrent(pkg()).has_value());    // nothing to remove is fine

  auto missing = LinkCurrent(pkg(), "9.9");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "version directory not found: " + (pkg() / "9.9").string());
}

TEST_F(AppsTest, LinkCurrentRejectsUnsafeVersions) {
  version("1.0");
  // None of these is a single plain folder name. They are refused before the folder is looked for,
  // hence UnsafePath and not the NotExist of a missing version.
  for (const char* v : {"../../x", "..", "", "a/b", "C:x"}) {
    auto r = LinkCurrent(pkg(), v);
    ASSERT_FALSE(r.has_value()) << v;
    EXPECT_TRUE(r.error().Is(ErrorKind::UnsafePath)) << v;
  }
  EXPECT_FALSE(CurrentInstalledPath(layout, "../etc").has_value());
}

TEST_F(AppsTest, CurrentInstalledPath) {
  if (auto why = testing::DirLinkProblem(root.path()); !why.empty()) GTEST_SKIP() << why;
  auto none = CurrentInstalledPath(layout, "7zip");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "package not installed: 7zip");
  version("24.08");
  ASSERT_TRUE(LinkCurrent(pkg(), "24.08").has_value());
  auto got = CurrentInstalledPath(layout, "7zip");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Version, "24.08");
  EXPECT_EQ(got->PackageDir, pkg());
}

TEST_F(AppsTest, ActiveInstallDirFallsBackFromEmptyCurrent) {
  if (auto why = testing::DirLinkProblem(root.path()); !why.empty()) GTEST_SKIP() << why;
  version("1.0");
  version("2.0", /*populated=*/false);
  // LinkCurrent only asks that the target is a folder, so it accepts the empty 2.0 that
  // ActiveInstallDir then passes over.
  ASSERT_TRUE(LinkCurrent(pkg(), "2.0").has_value());
  auto active = ActiveInstallDir(pkg());
  ASSERT_TRUE(active.has_value());
  EXPECT_EQ(active->Version, "1.0");
  EXPECT_EQ(ReadCurrent(pkg()).value(), "2.0");  // never re-linked here
  EXPECT_FALSE(ActiveInstallDir(layout.Apps() / "none").has_value());
}

TEST_F(AppsTest, EnsureCurrent) {
  if (auto why = testing::DirLinkProblem(root.path()); !why.empty()) GTEST_SKIP() << why;
  auto empty = EnsureCurrent(pkg());
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");
  EXPECT_FALSE(fs::exists(pkg()));  // creates nothing

  version("1.0");
  version("2.0");
  // There is no link yet, so the greatest version is picked and linked.
  EXPECT_EQ(EnsureCurrent(pkg()).value(), "2.0");
  EXPECT_EQ(ReadCurrent(pkg()).value(), "2.0");

  // An existing (even empty) target is kept; a missing one is re-linked.
  fs::create_directories(pkg() / "3.0");
  ASSERT_TRUE(LinkCurrent(pkg(), "3.0").has_value());
  EXPECT_EQ(EnsureCurrent(pkg()).value(), "3.0");
  // Leaves the link dangling, so the default is chosen again from 1.0 and 2.0.
  fs::remove(pkg() / "3.0");
  EXPECT_EQ(EnsureCurrent(pkg()).value(), "2.0");
}

// Whatever case is typed, the folder already there is the package; its
// spelling is never changed.
TEST_F(AppsTest, InstalledSpellingFindsTheFolderIgnoringCase) {
  for (const char* dir : {"fzf", "NodeJS", "nodejs-lts"}) fs::create_directories(layout.Apps() / dir);
#ifndef _WIN32
  // Two spellings side by side exist only where the file system keeps case.
  for (const char* dir : {"Zed", "zed"}) fs::create_directories(layout.Apps() / dir);
#endif
  WriteFile(layout.Apps() / "README", "a file, not a package");
  // Names without a matching folder come back as typed: Git is absent, README is a file, and
  // "../fzf" is no plain segment, so it is never looked up.
  struct Case {
    const char* typed;
    const char* want;
  } cases[] = {
      {"fzf", "fzf"}, {"FZF", "fzf"},       {"nodejs", "NodeJS"}, {"NODEJS-LTS", "nodejs-lts"},
#ifndef _WIN32
      {"zed", "zed"}, {"ZED", "Zed"},  // an exact folder first, else the first by name
#endif
      {"Git", "Git"}, {"readme", "readme"}, {"../fzf", "../fzf"},
  };
  for (const auto& c : cases) EXPECT_EQ(InstalledSpelling(layout.Apps(), c.typed), c.want) << c.typed;
  // A missing apps folder has nothing to list, so the typed spelling is returned.
  EXPECT_EQ(InstalledSpelling(root.path() / "no-apps", "FZF"), "FZF");
  EXPECT_TRUE(SamePackageName("7-Zip", "7-zip"));
  EXPECT_FALSE(SamePackageName("fzf", "fzf2"));
}

TEST_F(AppsTest, InstallRecordRoundTrip) {
  version("1.0");
  Json m = Json::parse(R"({"version":"1.0","url":"https://x.invalid/a.zip","hash":"ab"})");
  ASSERT_TRUE(SaveInstallRecord(pkg() / "1.0", "extras", m).has_value());
  std::string text = testing::ReadFile(pkg() / "1.0/install.json");
  // Pins the key order and the two-space indent at the start of the file, not the whole document.
  EXPECT_EQ(text.rfind("{\n  \"version\": \"1.0\",\n  \"bucket\": \"extras\",\n  \"manifest\": {", 0), 0u) << text;
  EXPECT_NE(text.back(), '\n');
#ifndef _WIN32  // no mode bits there
  EXPECT_EQ(fs::status(pkg() / "1.0/install.json").permissions() & fs::perms::all, fs::perms(0644));
#endif
  auto rec = LoadInstallRecord(pkg() / "1.0");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->Version, "1.0");
  EXPECT_EQ(rec->Bucket, "extras");
  EXPECT_EQ(rec->Manifest, m);
  EXPECT_EQ(rec->Architecture, "");
  EXPECT_EQ(text.find("architecture"), std::string::npos);  // written only when a block was installed

  // Saves over the first record, this time naming an architecture, which must be read back.
  ASSERT_TRUE(SaveInstallRecord(pkg() / "1.0", "extras", m, false, "32bit").has_value());
  EXPECT_EQ(LoadInstallRecord(pkg() / "1.0")->Architecture, "32bit");

  // A default-constructed Json is null, which the save refuses with an error.
  auto nil = SaveInstallRecord(pkg() / "1.0", "main", Json());
  ASSERT_FALSE(nil.has_value());
  EXPECT_EQ(nil.error().Message(), "manifest is nil");
  EXPECT_FALSE(LoadInstallRecord(pkg() / "none").has_value());
}

TEST_F(AppsTest, ParseInstallFilePath) {
  if (auto why = testing::DirLinkProblem(root.path()); !why.empty()) GTEST_SKIP() << why;
  version("24.08");
  ASSERT_TRUE(LinkCurrent(pkg(), "24.08").has_value());
  std::string r = root.path().string();
  // Backslashes are turned into slashes first, and "./" and "x/../" vanish in normalising. The bin
  // row is one level too deep, "/Apps" differs in case from the expected folder name, and the bare
  // file name is resolved against the working directory.
  struct Case {
    std::string in, name, version;
  } cases[] = {
      {r + "/apps/7zip/24.08/7z.exe", "7zip", "24.08"},
      {r + "/apps/7zip/current/7z.exe", "7zip", "24.08"},
      {r + "\\apps\\7zip\\24.08\\7z.exe", "7zip", "24.08"},
      {r + "/apps/7zip/24.08/bin/7z.exe", "", ""},
      {r + "/Apps/7zip/24.08/7z.exe", "", ""},
      {r + "/apps/git/./2.0/x/../git.exe", "git", "2.0"},
      {"7z.exe", "", ""},
  };
  for (const auto& c : cases) {
    auto got = ParseInstallFilePath(c.in);
    EXPECT_EQ(got.Name, c.name) << c.in;
    EXPECT_EQ(got.Version, c.version) << c.in;
  }
}

TEST_F(AppsTest, CountInstallDirSkipsCurrent) {
  if (auto why = testing::DirLinkProblem(root.path()); !why.empty()) GTEST_SKIP() << why;
  version("1.0");
  WriteFile(pkg() / "1.0/sub/a.txt", "12345");
  // A real folder named current, unlike the link made below; the count must leave out both.
  fs::create_directories(pkg() / "1.0/sub/current");
  WriteFile(pkg() / "1.0/sub/current/hidden.bin", "zzzzzzzzzz");
  ASSERT_TRUE(LinkCurrent(pkg(), "1.0").has_value());
  auto c = CountInstallDir(pkg());
  EXPECT_EQ(c.Files, 2);  // 7z.exe and sub/a.txt
  // 1 byte for "x" and 5 for "12345"; the 10 bytes of hidden.bin are not counted.
  EXPECT_EQ(c.Bytes, 6);
  EXPECT_EQ(CountInstallDir(root / "missing").Files, 0);
}

}  // namespace
}  // namespace zarn::apps
