/*
 * Exercises the manifest accessors by parsing small JSON documents and comparing the values they
 * give. The cases cover the shapes a field may take, whether the top level or an architecture
 * block wins, and which block an empty or named architecture selects. Precedence differs between
 * fields, so the tests pin it field by field. Later tests cover the deprecation marker, replacing
 * a download's URLs and hashes, and hashing of bytes and files.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/manifest/manifest.hpp"
#include "core/manifest/testutil.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::manifest {
namespace {

using testutil::MustParse;
using testutil::ScopedHost;
using Strings = std::vector<std::string>;

// A manifest with the given extra members after a valid head.
Manifest with(const std::string& members) {
  // The members follow a comma, so they must hold at least one member and no trailing comma. The
  // head always names a top-level download, which wins over any block's URL and lets a block
  // without a URL apply. Tests about missing downloads therefore call MustParse directly.
  return MustParse(R"({"version": "1", "url": "http://example.invalid/a.zip", "hash": "ab", )" + members + "}");
}

// Fixes the host for the tests that pass an empty architecture: they expect the 64bit block first,
// then 32bit, and never arm64, whatever machine runs them.
class Accessors : public ::testing::Test {
 protected:
  ScopedHost host_{"AMD64"};
};

// An entry with an alias or arguments is written in bracketed form, and one with only a path stays
// plain. A missing or non-string middle element keeps its place as an empty field, so ["a.exe", 7,
// "--flag"] becomes [a.exe,,--flag] and the flag is not taken for an alias. A trailing empty alias
// leaves just the path. In the object form a blank name falls through to file, and an element
// without any path is dropped.
TEST_F(Accessors, BinShapes) {
  struct Case {
    const char* bin;
    Strings want;
  } cases[] = {
      {R"("app.exe")", {"app.exe"}},
      {R"("")", {}},
      {R"(["a.exe", "b.exe"])", {"a.exe", "b.exe"}},
      {R"([["a.exe"]])", {"a.exe"}},
      {R"([["a.exe", "alias"]])", {"[a.exe,alias]"}},
      {R"([["a.exe", "alias", "--flag x"]])", {"[a.exe,alias,--flag x]"}},
      {R"([["a.exe", "", "--flag"]])", {"[a.exe,,--flag]"}},
      {R"([["a.exe", 7, "--flag"]])", {"[a.exe,,--flag]"}},
      {R"([["a.exe", ""]])", {"a.exe"}},
      {R"([{"name": "a.exe", "shim": "x"}, {"name": "", "file": "b.exe", "alias": "y"}, {"file": "c.exe"}])",
       {"[a.exe,x]", "[b.exe,y]", "c.exe"}},
      // Elements of other shapes are skipped, the rest kept.
      {R"(["a.exe", 5, [], [3, "x"], {"shim": "nopath"}, null, "b.exe"])", {"a.exe", "b.exe"}},
      {R"({"name": "a.exe"})", {}},
      {R"(42)", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(with(std::string(R"("bin": )") + c.bin).Binaries(), c.want) << c.bin;
  }
}

TEST_F(Accessors, BinFallsBackToInstallerScriptThenSelectedBlock) {
  auto fromScript = with(R"("installer": {"script": {"bin": ["tool.exe"]}},
      "architecture": {"64bit": {"url": "http://example.invalid/64.zip", "bin": "arch.exe"}})");
  // The list under the installer script wins over the block's bin, although the 64bit block is the
  // one selected.
  EXPECT_EQ(fromScript.Binaries(), Strings{"tool.exe"});
  // The same script value is an object here, so it supplies binaries but no lines to run.
  EXPECT_TRUE(fromScript.InstallerScriptHooks().empty());

  auto fromBlock = with(R"("architecture": {"64bit": {"url": "http://example.invalid/64.zip", "bin": "arch.exe"},
      "arm64": {"url": "http://example.invalid/arm.zip", "bin": "arm.exe"}})");
  // Both blocks carry a URL, yet the arm64 one contributes nothing, because it is not in a 64bit
  // host's preference order.
  EXPECT_EQ(fromBlock.Binaries(), Strings{"arch.exe"});

  // Launch views also look at blocks the host cannot use.
  auto armOnly = with(R"("architecture": {"arm64": {"bin": "arm.exe", "url": "http://example.invalid/arm.zip"}})");
  EXPECT_TRUE(armOnly.Binaries().empty());
  EXPECT_EQ(armOnly.LaunchBinaries(), Strings{"arm.exe"});
  EXPECT_TRUE(armOnly.HasLaunchDefinitions());
  // An empty architecture object together with a download is not enough; some launchable entry
  // must exist.
  EXPECT_FALSE(with(R"("architecture": {})").HasLaunchDefinitions());
}

// Target and name are trimmed, and both must be non-blank text for an entry to count. Arguments
// and icon are optional: the 5 in the third position becomes "" without losing the shortcut. A
// bare string in place of the outer array gives no entries.
TEST_F(Accessors, ShortcutShapes) {
  auto m = with(R"("shortcuts": [
      ["  app.exe ", " App ", "--x", "icon.ico"],
      ["b.exe", "B", 5],
      ["only-target"],
      ["   ", "Blank"],
      "not-an-array",
      [7, "Number target"]
  ])");
  std::vector<ShortcutEntry> want = {{"app.exe", "App", "--x", "icon.ico"}, {"b.exe", "B", "", ""}};
  EXPECT_EQ(m.ShortcutEntries(), want);
  EXPECT_TRUE(with(R"("shortcuts": "app.exe")").ShortcutEntries().empty());
}

// An install takes the block's shortcuts first, while the launch view takes the top-level ones
// first. With both present, the same manifest must answer "block.exe" to one and "top.exe" to the
// other.
TEST_F(Accessors, ShortcutPrecedenceDiffersBetweenInstallAndLaunch) {
  auto m = with(R"("shortcuts": [["top.exe", "Top"]],
      "architecture": {"64bit": {"url": "http://example.invalid/64.zip", "shortcuts": [["block.exe", "Block"]]}})");
  ASSERT_EQ(m.ShortcutEntriesForInstall("").size(), 1u);
  EXPECT_EQ(m.ShortcutEntriesForInstall("")[0].Target, "block.exe");
  ASSERT_EQ(m.LaunchShortcuts().size(), 1u);
  EXPECT_EQ(m.LaunchShortcuts()[0].Target, "top.exe");

  auto blocksOnly = with(R"("architecture": {"32bit": {"shortcuts": [["x86.exe", "X"]]}})");
  // With no top-level shortcuts, the launch view finds them in the 32bit block.
  EXPECT_EQ(blocksOnly.LaunchShortcuts().at(0).Target, "x86.exe");
}

// A pair gives two names, and a missing or blank second name repeats the first: ["logs", ""]
// becomes logs and logs. An entry whose first name is blank or not text is dropped, even when its
// second is good. The object form is not accepted and gives nothing.
TEST_F(Accessors, PersistShapes) {
  struct Case {
    const char* persist;
    std::vector<PersistEntry> want;
  } cases[] = {
      {R"("data")", {{"data", "data"}}},
      {R"(["data", "conf.ini"])", {{"data", "data"}, {"conf.ini", "conf.ini"}}},
      {R"([["conf", "config"], ["logs", ""], ["cache"], ["", "x"], [5, "y"]])",
       {{"conf", "config"}, {"logs", "logs"}, {"cache", "cache"}}},
      {R"({"data": "x"})", {}},
      {R"(["", 3, null])", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(with(std::string(R"("persist": )") + c.persist).PersistEntries(), c.want) << c.persist;
  }
  auto m = with(R"("persist": "top", "architecture": {"64bit": {"url": "http://example.invalid/64.zip", "persist": ["block"]}})");
  EXPECT_EQ(m.PersistEntriesForInstall(""), (std::vector<PersistEntry>{{"block", "block"}}));
  // There is no 32bit block, so the request finds none and the top-level value applies. The 64bit
  // block is not borrowed in its place.
  EXPECT_EQ(m.PersistEntriesForInstall("32bit"), (std::vector<PersistEntry>{{"top", "top"}}));
}

// The decision rests on the extension of the last path component, without regard to case and with
// either slash as separator. Only some extensions count: "v1.2" and "archive.zip" have a dot but
// are not taken for files. The dot in "folder.d/sub" belongs to a parent and is ignored. With an
// empty first name, the second one is judged.
TEST(PersistEntry, LooksLikeFile) {
  struct Case {
    PersistEntry entry;
    bool want;
  } cases[] = {
      {{"settings.ini", ""}, true},     {{"conf/App.JSON", ""}, true},    {{"db\\store.sqlite3", ""}, true},
      {{"", "only-data.yml"}, true},    {{"data", ""}, false},            {{"v1.2", ""}, false},
      {{"archive.zip", ""}, false},     {{"folder.d/sub", ""}, false},    {{".ini", ""}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.entry.LooksLikeFile(), c.want) << c.entry.InstallName();
}

TEST_F(Accessors, TopLevelValuesWinOverBlocksEvenWhenRequested) {
  auto m = MustParse(R"({"version": "1", "url": "http://example.invalid/top.zip", "hash": "top",
      "extract_dir": "top-dir",
      "architecture": {"64bit": {"url": "http://example.invalid/64.zip", "hash": "h64", "extract_dir": "d64",
                                 "extract_to": "t64"},
                       "32bit": {"url": ["http://example.invalid/32.zip", ""], "hash": ["h32"]}}})");
  // The list covers no request, two blocks that exist and one that does not; the top-level values
  // must win in all four.
  for (std::string_view arch : {"", "64bit", "32bit", "arm64"}) {
    EXPECT_EQ(m.GetURLsForInstall(arch), Strings{"http://example.invalid/top.zip"}) << arch;
    EXPECT_EQ(m.GetHashesForInstall(arch), Strings{"top"}) << arch;
    EXPECT_EQ(m.GetExtractDirForInstall(arch), "top-dir") << arch;
  }
  // The top level sets no extract_to, so this field alone comes from the block although the others
  // did not. The 32bit block has none either, which gives "".
  EXPECT_EQ(m.GetExtractToForInstall("64bit"), "t64");
  EXPECT_EQ(m.GetExtractToForInstall("32bit"), "");
}

TEST_F(Accessors, BlockValuesFillTheGaps) {
  auto m = MustParse(R"({"version": "1",
      "architecture": {"64bit": {"url": "http://example.invalid/64.zip", "hash": "h64", "extract_dir": ["x"]},
                       "32bit": {"url": ["", "http://example.invalid/32.zip"], "hash": ["", "h32"]},
                       "arm64": {"url": "http://example.invalid/arm.zip"}}})");
  // No architecture is asked for and the top level is silent, so the value comes from the host's
  // 64bit block.
  EXPECT_EQ(m.GetURL(), "http://example.invalid/64.zip");
  EXPECT_EQ(m.GetHash(), "h64");
  // The blank first element is filtered out of both lists, leaving one URL and one hash.
  EXPECT_EQ(m.GetURLsForInstall("32bit"), Strings{"http://example.invalid/32.zip"});
  EXPECT_EQ(m.GetHashesForInstall("32bit"), Strings{"h32"});
  EXPECT_EQ(m.GetExtractDirForInstall("64bit"), "x");
  // A requested block is used as it is, even on a host that cannot run it.
  EXPECT_EQ(m.GetURLsForInstall("arm64"), Strings{"http://example.invalid/arm.zip"});
}

// extract_dir and extract_to give one folder per download: a list by
// position, a single text for the first URL only, never one folder for all.
TEST_F(Accessors, ExtractFoldersPerURL) {
  // Two downloads at the top level, so each expected list must have two entries whatever the
  // length of the folder lists. The last two cases drop this head: in one, blank top-level folders
  // give way to the block, and in the other, a single URL with a top-level "top" ignores the
  // block's two folders and yields one entry.
  const std::string two = R"("url": ["http://example.invalid/a.zip", "http://example.invalid/b.zip"], "hash": ["1", "2"])";
  struct Case {
    std::string doc;
    std::string arch;
    Strings dirs, tos;
  } cases[] = {
      {two + R"(, "extract_dir": ["a-1.0", "b-1.0"], "extract_to": ["", "plugins"])", "", {"a-1.0", "b-1.0"},
       {"", "plugins"}},
      {two + R"(, "extract_dir": "a-1.0", "extract_to": "sub")", "", {"a-1.0", ""}, {"sub", ""}},
      {two + R"(, "extract_dir": ["a-1.0"], "extract_to": [null, "p", "extra"])", "", {"a-1.0", ""}, {"", "p"}},
      {two, "", {"", ""}, {"", ""}},
      // The block's lists when the top level sets none.
      {R"("extract_dir": ["", ""], "architecture": {"64bit": {"url": ["http://x.invalid/a.zip", "http://x.invalid/b.zip"],
         "hash": ["1", "2"], "extract_dir": ["a64", "b64"], "extract_to": ["", "b"]}})",
       "64bit", {"a64", "b64"}, {"", "b"}},
      {R"("url": "http://x.invalid/a.zip", "hash": "1", "extract_dir": ["top"],
         "architecture": {"64bit": {"extract_dir": ["a64", "b64"]}})",
       "64bit", {"top"}, {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto m = MustParse(R"({"version": "1", )" + c.doc + "}");
    EXPECT_EQ(m.GetExtractDirsForInstall(c.arch), c.dirs);
    EXPECT_EQ(m.GetExtractTosForInstall(c.arch), c.tos);
    // The single-value accessor must agree with the first list entry, even when that entry is
    // blank: with extract_to ["", "plugins"] it returns "", not "plugins".
    EXPECT_EQ(m.GetExtractDirForInstall(c.arch), c.dirs.front());
    EXPECT_EQ(m.GetExtractToForInstall(c.arch), c.tos.front());
    // The stored copy (install.json) keeps every entry.
    auto again = Decode(Encode(m));
    ASSERT_TRUE(again);
    // Blank entries have to survive encoding as well. If they were dropped, {"", "plugins"} would
    // come back with the folder moved to the first download.
    EXPECT_EQ(again->GetExtractDirsForInstall(c.arch), c.dirs);
    EXPECT_EQ(again->GetExtractTosForInstall(c.arch), c.tos);
  }
}

TEST_F(Accessors, RequestedUnusableBlockGivesNothing) {
  auto m = MustParse(R"({"version": "1",
      "architecture": {"64bit": {"url": "http://example.invalid/64.zip", "pre_install": "x64"},
                       "32bit": {"extract_dir": "  ", "pre_install": "x86"}}})");
  // The 32bit block has no URL or hash and only a blank extract_dir, and there is no top-level
  // download to lend it one. It is unusable, and asking for it by name does not fall back to
  // 64bit.
  EXPECT_TRUE(m.GetURLsForInstall("32bit").empty());
  EXPECT_TRUE(m.PreInstallHooksForInstall("32bit").empty());
  // Without a request the usable 64bit block is selected, so its hook is returned.
  EXPECT_EQ(m.PreInstallHooksForInstall(""), Strings{"x64"});
}

// The 64bit block sets some hooks and leaves others out, so both outcomes show in one manifest.
// Each value names its origin, which makes a wrong choice readable in the failure output.
TEST_F(Accessors, HooksPreferTheBlock) {
  auto m = with(R"(
      "pre_install": "top pre", "post_install": ["top post", "", 3],
      "pre_uninstall": ["top preun"], "post_uninstall": "top postun",
      "installer": {"script": ["top install"]}, "uninstaller": {"script": "top uninstall"},
      "architecture": {"64bit": {"url": "http://example.invalid/64.zip",
          "pre_install": ["block pre"], "post_uninstall": "",
          "installer": {"script": "block install"}, "uninstaller": {"script": ["block uninstall"]}},
        "32bit": {"url": "http://example.invalid/32.zip", "installer": {"script": "x86 install"}}})");
  EXPECT_EQ(m.PreInstallHooks(), Strings{"block pre"});
  // The block has no post_install, so the top-level list is used, with its blank line and its
  // number filtered out.
  EXPECT_EQ(m.PostInstallHooks(), Strings{"top post"});
  EXPECT_EQ(m.PreUninstallHooks(), Strings{"top preun"});
  // The block's blank value counts as unset and does not switch the top-level hook off.
  EXPECT_EQ(m.PostUninstallHooks(), Strings{"top postun"});
  // The installer script is the exception: the top level comes first.
  EXPECT_EQ(m.InstallerScriptHooks(), Strings{"top install"});
  EXPECT_EQ(m.UninstallerScriptHooks(), Strings{"block uninstall"});
  // The 32bit block applies but has no uninstaller, so the top-level script is used.
  EXPECT_EQ(m.UninstallerScriptHooksForInstall("32bit"), Strings{"top uninstall"});

  auto blockScript = with(R"("architecture": {"32bit": {"url": "http://example.invalid/32.zip",
      "installer": {"script": "x86 install"}}})");
  // The host prefers 64bit, but only a 32bit block exists. It has a URL and comes second in the
  // preference order, so its script is found without being asked for.
  EXPECT_EQ(blockScript.InstallerScriptHooks(), Strings{"x86 install"});
  EXPECT_TRUE(blockScript.HasInstallerScript());
  EXPECT_FALSE(with("\"bin\": \"a.exe\"").HasInstallerScript());
}

TEST_F(Accessors, EnvironmentMergesBlockOverTop) {
  auto m = with(R"("env": {"A": "top", "B": "top"}, "env_set": {"S": "1"},
      "architecture": {"64bit": {"url": "http://example.invalid/64.zip",
                                 "env": {"B": "block", "C": "block", "D": 4}}})");
  // A comes through from the top, B is overwritten, C is added, and D is dropped because 4 is not
  // a string.
  EXPECT_EQ(m.EnvVarsForInstall(""), (std::map<std::string, std::string>{{"A", "top"}, {"B", "block"}, {"C", "block"}}));
  // The block has no env_set, so the top-level map is returned unchanged.
  EXPECT_EQ(m.EnvSetForInstall("64bit"), (std::map<std::string, std::string>{{"S", "1"}}));
  EXPECT_TRUE(with(R"("bin": "a.exe")").EnvVarsForInstall("").empty());
}

TEST_F(Accessors, DependsAndPathsFromTheSelectedBlock) {
  auto m = with(R"("depends_pre": ["top-pre"], "depends_post": ["top-post"], "env_add_path": ["", "top"],
      "architecture": {"64bit": {"url": "http://example.invalid/64.zip", "depends_pre": "block-pre",
                                 "depends_post": ["", ""], "env_add_path": "block"}})");
  // Dependencies follow the block first. The block's depends_post holds only blanks, filters down
  // to nothing and leaves the top-level list in place.
  EXPECT_EQ(m.DependsPreList(), Strings{"block-pre"});
  EXPECT_EQ(m.DependsPostList(), Strings{"top-post"});
  // Paths go the other way: the top level wins once its blank entry is removed, and the block's
  // path is used only when nothing is left.
  EXPECT_EQ(m.EnvAddPaths(), Strings{"top"});
  auto blockPath = with(R"("architecture": {"64bit": {"url": "http://example.invalid/64.zip", "env_add_path": "block"}})");
  EXPECT_EQ(blockPath.EnvAddPaths(), Strings{"block"});
}

// With the download at the top level, blocks often carry only what each
// architecture exposes. Every field is read from the block of the install's
// architecture: the host's first block when none is asked for.
TEST_F(Accessors, BlocksWithoutTheirOwnDownloadStillApply) {
  // Every value built here carries the tag a, so a field read from the wrong block shows up as x64
  // where x86 was expected, or the reverse.
  auto block = [](const std::string& a) {
    return R"({"bin": ")" + a + R"(.exe", "shortcuts": [[")" + a + R"(.exe", ")" + a + R"("]],
        "persist": ")" + a + R"(-data", "env": {"E": ")" + a + R"("}, "env_set": {"S": ")" + a + R"("},
        "env_add_path": ")" + a + R"(-path", "depends_pre": ")" + a + R"(-pre", "depends_post": [")" + a + R"(-post"],
        "extract_dir": ")" + a + R"(-dir", "extract_to": ")" + a + R"(-to",
        "pre_install": ")" + a + R"( pre", "post_install": [")" + a + R"( post"],
        "pre_uninstall": ")" + a + R"( preun", "post_uninstall": ")" + a + R"( postun",
        "installer": {"script": ")" + a + R"( inst"}, "uninstaller": {"script": ")" + a + R"( uninst"}})";
  };
  auto m = with(R"("architecture": {"64bit": )" + block("x64") + R"(, "32bit": )" + block("x86") + "}");
  // Each row pairs the architecture asked for with the tag its values must carry. The empty
  // request has to behave exactly like 64bit on this host.
  struct Case {
    std::string asked, got;
  } cases[] = {{"", "x64"}, {"64bit", "x64"}, {"32bit", "x86"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    const std::string& a = c.got;
    EXPECT_EQ(m.ArchitectureForInstall(c.asked), a == "x64" ? "64bit" : "32bit");
    EXPECT_EQ(m.BinariesForInstall(c.asked), Strings{a + ".exe"});
    EXPECT_EQ(m.ShortcutEntriesForInstall(c.asked), (std::vector<ShortcutEntry>{{a + ".exe", a, "", ""}}));
    EXPECT_EQ(m.PersistEntriesForInstall(c.asked), (std::vector<PersistEntry>{{a + "-data", a + "-data"}}));
    EXPECT_EQ(m.EnvVarsForInstall(c.asked), (std::map<std::string, std::string>{{"E", a}}));
    EXPECT_EQ(m.EnvSetForInstall(c.asked), (std::map<std::string, std::string>{{"S", a}}));
    EXPECT_EQ(m.EnvAddPathsForInstall(c.asked), Strings{a + "-path"});
    EXPECT_EQ(m.GetExtractDirForInstall(c.asked), a + "-dir");
    EXPECT_EQ(m.GetExtractToForInstall(c.asked), a + "-to");
    EXPECT_EQ(m.PreInstallHooksForInstall(c.asked), Strings{a + " pre"});
    EXPECT_EQ(m.PostInstallHooksForInstall(c.asked), Strings{a + " post"});
    EXPECT_EQ(m.PreUninstallHooksForInstall(c.asked), Strings{a + " preun"});
    EXPECT_EQ(m.PostUninstallHooksForInstall(c.asked), Strings{a + " postun"});
    EXPECT_EQ(m.InstallerScriptHooksForInstall(c.asked), Strings{a + " inst"});
    EXPECT_EQ(m.UninstallerScriptHooksForInstall(c.asked), Strings{a + " uninst"});
    // The blocks name no URL, so the download is the same top-level one for all three requests.
    EXPECT_EQ(m.GetURLsForInstall(c.asked), Strings{"http://example.invalid/a.zip"});
  }
  // These lists take no architecture and follow the host's block.
  EXPECT_EQ(m.DependsPreList(), Strings{"x64-pre"});
  EXPECT_EQ(m.DependsPostList(), Strings{"x64-post"});
  EXPECT_EQ(m.Binaries(), Strings{"x64.exe"});
  // A block the host cannot run is not taken in its place.
  auto armOnly = with(R"("architecture": {"arm64": {"bin": "arm.exe"}})");
  EXPECT_TRUE(armOnly.Binaries().empty());
  // Named outright, the arm64 block applies even on this host, because the top-level download
  // makes up for its missing URL.
  EXPECT_EQ(armOnly.BinariesForInstall("arm64"), Strings{"arm.exe"});
  // Without a top-level download such a block is still no install block.
  auto noURL = MustParse(R"({"version": "1", "architecture": {"64bit": {"bin": "x.exe"}}})");
  EXPECT_TRUE(noURL.Binaries().empty());
  // A block holding only bin is not usable by itself, and with no top-level URL there is nothing
  // to lend it one, so no architecture is chosen.
  EXPECT_EQ(noURL.ArchitectureForInstall(""), "");
}

TEST_F(Accessors, NotesLicenseSuggestions) {
  auto m = with(R"("notes": ["one", "", 2, "two"], "license": {"identifier": "MIT"},
      "suggest": {"Java": " java/openjdk ", "blank": "  ", "list": ["x"]})");
  EXPECT_EQ(m.GetNotes(), (Strings{"one", "two"}));
  EXPECT_EQ(m.GetLicense(), "MIT");
  // Suggested values are trimmed. A blank text is dropped, and so is a value given as a list.
  EXPECT_EQ(m.Suggestions(), (std::vector<ManifestSuggestion>{{"Java", "java/openjdk"}}));
  EXPECT_EQ(with(R"("license": "GPL-3.0", "notes": "single")").GetLicense(), "GPL-3.0");
  EXPECT_EQ(with(R"("notes": "single")").GetNotes(), Strings{"single"});
  // A license object without an identifier gives an empty string; its url is not used instead.
  EXPECT_EQ(with(R"("license": {"url": "x"})").GetLicense(), "");
}

// The deciding factor is presence, not truth: false, 0 and {} all mark the manifest, while null
// and blank text do not. A missing field behaves like null.
TEST(Deprecation, Marker) {
  struct Case {
    const char* value;
    bool want;
  } cases[] = {
      {"null", false}, {R"("  ")", false}, {R"("")", false}, {R"("use x instead")", true},
      {"true", true},  {"false", true},     {"0", true},      {"{}", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(with(std::string(R"("deprecated": )") + c.value).IsDeprecatedMarked(), c.want) << c.value;
  }
  EXPECT_FALSE(with(R"("bin": "a.exe")").IsDeprecatedMarked());
}

TEST(ApplyDownloadOverride, ReplacesTheRightPlace) {
  EXPECT_EQ(ApplyDownloadOverride(nullptr, "", {"u"}, {}).error().Message(), "manifest is nil");

  auto m = MustParse(R"({"version": "1", "url": "http://example.invalid/top.zip", "hash": "top",
      "architecture": {"64bit": {"url": "http://example.invalid/64.zip", "hash": "h64"}}})");
  // Without replacement URLs nothing changes, and the hash passed along is ignored too.
  auto same = ApplyDownloadOverride(&m, "64bit", {}, {"ignored"});
  ASSERT_TRUE(same);
  EXPECT_EQ(Encode(*same), Encode(m));

  // The 64bit block has its own URL, so the replacement lands there and the top level keeps its
  // download. A single URL is stored as plain text, not as a one-element array.
  auto block = ApplyDownloadOverride(&m, "64bit", {"http://mirror.invalid/64.zip"}, {"new"});
  ASSERT_TRUE(block);
  EXPECT_EQ(block->Architecture["64bit"]["url"], "http://mirror.invalid/64.zip");
  EXPECT_EQ(block->Architecture["64bit"]["hash"], "new");
  EXPECT_EQ(block->URL, "http://example.invalid/top.zip");

  // There is no arm64 block, so the top level is replaced. Two URLs are stored as an array, and
  // with no hashes given the existing hash stays.
  auto top = ApplyDownloadOverride(&m, "arm64", {"http://a.invalid/1", "http://a.invalid/2"}, {});
  ASSERT_TRUE(top);
  EXPECT_EQ(top->URL, Json::array({"http://a.invalid/1", "http://a.invalid/2"}));
  EXPECT_EQ(top->Hash, "top");
  EXPECT_EQ(m.URL, "http://example.invalid/top.zip");  // the original is untouched
}

TEST(Digest, HashBytesAndFile) {
  // Digests are SHA-256 in lower-case hexadecimal. This is the well-known value for "abc", and the
  // next is the one for empty input.
  EXPECT_EQ(HashBytes("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HashBytes(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  zarn::testing::TempDir dir;
  std::string big(300000, 'z');
  zarn::testing::WriteFile(dir / "f.bin", big);
  auto h = HashFile(dir / "f.bin");
  ASSERT_TRUE(h) << h.error().Message();
  // Both routes must agree on the same 300000 bytes, so however the file is read, no byte may be
  // lost or repeated.
  EXPECT_EQ(*h, HashBytes(big));
  EXPECT_TRUE(HashFile(dir / "missing").error().Is(ErrorKind::NotExist));
}

}  // namespace
}  // namespace zarn::manifest
