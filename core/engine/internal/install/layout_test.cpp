/*
 * Runs the install layout functions against real temporary folders and compares the files left on
 * disk with the expected ones. Rules on path text are checked first through tables of cases; after
 * them come flattening, linking from a store, adopting into it, finding bins and repairing
 * layouts. Store tests write content to get a key, hand the key to the function under test as part
 * of a member map, then list the resulting folder. The 7-Zip tests pack their own installer with
 * an installed 7zz and are skipped without one.
 */
#include "core/engine/internal/install/layout.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/layout/layout.hpp"
#include "core/manifest/manifest.hpp"
#include "core/platform/platform.hpp"
#include "tests/support/process.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::install {
namespace {

using ::testing::HasSubstr;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Relative paths of every file under root, sorted.
std::vector<std::string> tree(const fs::path& root) {
  // Folders are not listed, so an empty folder left behind by a move does not show in a
  // comparison. A root that does not exist throws from the iterator and fails the test.
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // The generic form has forward slashes on Windows too, so one expected list serves all
    // platforms.
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).generic_string());
  }
  // Directory iteration has no fixed order; without the sort, comparing with a literal list would
  // depend on the file system.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(LayoutRules, ExtractDirCandidatesAndMemberPaths) {
  // Candidates come in the order they are tried: the cleaned path itself, the path with the
  // administrative folder name replaced by the real one, then the last element alone. Backslashes
  // become slashes and the outer separators are dropped first.
  EXPECT_EQ(extractDirLookupPaths("\\PFiles64\\Vendor\\App\\"),
            (std::vector<std::string>{"PFiles64/Vendor/App", "Program Files/Vendor/App", "App"}));
  EXPECT_EQ(extractDirLookupPaths("PFiles/App"),
            (std::vector<std::string>{"PFiles/App", "Program Files (x86)/App", "App"}));
  // With a single element the last element is the path itself, and it is listed once.
  EXPECT_EQ(extractDirLookupPaths("bin"), std::vector<std::string>{"bin"});
  // Blanks are trimmed and a lone dot names no folder, which leaves nothing to look up.
  EXPECT_TRUE(extractDirLookupPaths(" . ").empty());

  // An empty error means the call must succeed. An empty want together with an empty error is the
  // skip result, not a failure.
  struct Case {
    std::string to, dir, member, want, error;
  };
  // The extract_dir prefix is taken off before extract_to is put in front: with "lib" and "app",
  // app/m.py becomes m.py and then lib/m.py. The last case has a harmless member, so its error can
  // come only from extract_to.
  for (const auto& c : std::vector<Case>{
           {"", "", "a\\b.txt", "a/b.txt", ""},
           {"", "app", "app/bin/x.exe", "bin/x.exe", ""},
           {"", "app", "app", "", ""},                      // the folder itself
           {"", "app", "apple/x", "apple/x", ""},           // only a text prefix: not inside
           {"", "PFiles64/App", "Program Files/App/a.dll", "a.dll", ""},
           {"", "deep/App", "App/b.txt", "b.txt", ""},      // last element alone
           {"lib", "app", "app/m.py", "lib/m.py", ""},
           {"", "", "../evil", "", "path traversal"},
           {"", "", "/etc/passwd", "", "absolute path"},
           {"../up", "", "ok.txt", "", "path traversal"}}) {
    auto got = installMemberRelPath(c.to, c.dir, c.member);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.member << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.member;
    } else {
      ASSERT_FALSE(got) << c.member;
      EXPECT_THAT(got.error().Message(), HasSubstr(c.error));
      // The kind is the same for a path that climbs out and for an absolute one; only the message
      // tells them apart.
      EXPECT_TRUE(got.error().Is(ErrorKind::UnsafePath));
    }
  }
  EXPECT_EQ(*installExtractDest("/v/1.0", ""), fs::path("/v/1.0"));
  EXPECT_EQ(*installExtractDest("/v/1.0", "sub\\dir"), fs::path("/v/1.0/sub/dir"));
  // The backslash form must be refused on all platforms, even where a backslash is an ordinary
  // file name character.
  EXPECT_FALSE(installExtractDest("/v/1.0", "..\\x"));
}

TEST(LayoutRules, BinPatterns) {
  struct Case {
    std::string entry, path, alias;
    std::vector<std::string> args;
  };
  // An entry is a comma-separated list of path, alias and arguments. Surrounding brackets, blanks
  // and quotes are dropped, an unpaired quote included, while backslashes in the path are kept.
  // Quotes also hold "two words" together as one argument.
  for (const auto& c : std::vector<Case>{{"[tool.exe, t]", "tool.exe", "t", {}},
                                          {"'my tool.exe'", "my tool.exe", "", {}},
                                          {"bin\\x.exe,x,--flag, \"two words\"", "bin\\x.exe", "x", {"--flag", "two words"}},
                                          {"  \"a.exe  ", "a.exe", "", {}},
                                          {"[]", "", "", {}}}) {
    auto got = ParseBinPatternParts(c.entry);
    EXPECT_EQ(got.Path, c.path) << c.entry;
    EXPECT_EQ(got.Alias, c.alias) << c.entry;
    EXPECT_EQ(got.Args, c.args) << c.entry;
  }
}

TEST(ExtractDirLayout, FlattensThroughWrappersAndAdministrativeNames) {
  {
    TempDir d;  // an administrative MSI extraction's folder names
    WriteFile(d / "Program Files/App/app.exe", "x");
    // PFiles64/App is not on disk, so the match comes from the second candidate, Program
    // Files/App.
    auto got = applyExtractDirLayout(d.path(), "PFiles64/App");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(*got);
    EXPECT_EQ(tree(d.path()), std::vector<std::string>{"app.exe"});
  }
  {
    TempDir d;  // one wrapper folder: its other content moves up too
    WriteFile(d / "pkg-1.0/bin/tool", "t");
    WriteFile(d / "pkg-1.0/README", "r");
    auto got = applyExtractDirLayout(d.path(), "bin");
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got);
    EXPECT_EQ(tree(d.path()), (std::vector<std::string>{"README", "tool"}));
  }
  {
    TempDir d;  // two wrappers: ambiguous, left alone
    WriteFile(d / "a/bin/x", "x");
    WriteFile(d / "b/bin/y", "y");
    auto got = applyExtractDirLayout(d.path(), "bin");
    // The Result itself tells whether the call succeeded and *got whether anything moved. An
    // ambiguous layout is a success with false, not an error.
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got);
    EXPECT_EQ(tree(d.path()), (std::vector<std::string>{"a/bin/x", "b/bin/y"}));
  }
  TempDir d;
  EXPECT_FALSE(applyExtractDirLayout(d.path(), "../outside"));
  // Unlike applyExtractDirLayout, which may find nothing to do, flattenExtractDir is told exactly
  // which folder to lift, so a missing one is an error.
  auto missing = flattenExtractDir(d.path(), "nothing");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("read extract_dir"));
}

// A store inside its own temporary folder. The order of the fields matters: st takes its path from
// dir, so dir must be built first, and it is destroyed last.
struct StoreFixture {
  TempDir dir;
  store::Store st{layout::RootLayout(dir.path()).Store()};
  // GoogleTest's ASSERT macros return from the function and cannot be used in a constructor, hence
  // EXPECT.
  StoreFixture() { EXPECT_TRUE(st.Prereqs()); }
  // Returns the key of the stored content. The result is dereferenced unchecked, so this is only
  // for writes expected to work.
  std::string put(std::string_view data) { return *st.Write(store::BytesReader(data)); }
};

TEST(LinkExtractedFiles, LinksUnderExtractToAndSkipsWhatIsNotAFile) {
  StoreFixture f;
  // Of the five members three are linked. The hidden file and the name ending in a slash, which is
  // a folder entry, are skipped; other.txt lies outside app and keeps its whole name.
  MemberMap members{{"app/bin/tool.exe", f.put("tool")},
                    {"app\\doc\\a.txt", f.put("a")},
                    {"app/.hidden", f.put("h")},
                    {"app/empty/", f.put("")},
                    {"other.txt", f.put("o")}};
  auto version = f.dir / "apps/x/1.0";
  // The vector has no lock of its own, so the callback must not run on two threads at once. Only
  // the number of calls is checked below, not their order.
  std::vector<std::pair<std::string, std::string>> seen;
  auto n = LinkExtractedFiles(f.st, version, "sub", "app", members,
                              [&](const std::string& key, const std::string& path) { seen.emplace_back(path, key); });
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(tree(version), (std::vector<std::string>{"sub/bin/tool.exe", "sub/doc/a.txt", "sub/other.txt"}));
  EXPECT_EQ(ReadFile(version / "sub/bin/tool.exe"), "tool");
  // Two names for one file: the store object and the installed path.
  EXPECT_EQ(*platform::HardLinkCount(version / "sub/doc/a.txt"), 2u);  // a link, not a copy
  EXPECT_EQ(seen.size(), 3u);

  // An empty member map is a success with zero links, not an error.
  EXPECT_EQ(*LinkExtractedFiles(f.st, version, "", "", {}), 0);
  auto bad = LinkExtractedFiles(f.st, version, "", "", {{"../../escape", f.put("e")}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrorKind::UnsafePath));
}

TEST(LinkExtractedFiles, OneFailureDoesNotStopTheOthers) {
  StoreFixture f;
  MemberMap members;
  // The files are spread over four folders, so 5 becomes d1/f5.txt, and each has content of its
  // own.
  for (int i = 0; i < 40; ++i) members[fmt::format("d{}/f{}.txt", i % 4, i)] = f.put(std::to_string(i));
  // The map is sorted, so this member follows the ten files of d0 and comes before the thirty of
  // d1 to d3. Finding all forty on disk shows that the work went on past the failure.
  members["d0/missing.txt"] = std::string(64, 'e');  // no such object
  auto version = f.dir / "v";
  auto n = LinkExtractedFiles(f.st, version, "", "", members);
  ASSERT_FALSE(n);
  EXPECT_THAT(n.error().Message(), HasSubstr("link d0/missing.txt"));
  EXPECT_EQ(tree(version).size(), 40u);
}

TEST(LinkExtractedFiles, AFileInTheWayOfAFolder) {
  StoreFixture f;
  auto version = f.dir / "v";
  // The file has the name that bin/x needs for its folder. It has content, so it must not be
  // replaced silently.
  WriteFile(version / "bin", "not empty");
  auto n = LinkExtractedFiles(f.st, version, "", "", {{"bin/x", f.put("x")}});
  ASSERT_FALSE(n);
  EXPECT_THAT(n.error().Message(), HasSubstr("path exists as file"));
  WriteFile(version / "bin", "");  // an empty file is taken for a stale placeholder
  EXPECT_EQ(*LinkExtractedFiles(f.st, version, "", "", {{"bin/x", f.put("x")}}), 1);
}

TEST(LinkFromCache, RelinksRecordedFilesAndLeavesTheArchiveOut) {
  StoreFixture f;
  auto archive = f.put("zip bytes");
  // Two paths of one content are two files.
  InstalledPaths cached{{"app/tool.exe", f.put("tool")}, {"app/copy/tool.exe", f.put("tool")},
                        {"app/.hidden", f.put("h")}, {"pkg.zip", archive}};
  struct Case {
    std::string ext;
    bool keep;
    std::vector<std::string> want;
  };
  // The upper-case .PS1 shows that the script check ignores case. pkg.zip lies outside app and so
  // keeps its name when it is linked.
  for (const auto& c : std::vector<Case>{{".zip", false, {"copy/tool.exe", "tool.exe"}},
                                          {".zip", true, {"copy/tool.exe", "pkg.zip", "tool.exe"}},
                                          {".PS1", false, {"copy/tool.exe", "pkg.zip", "tool.exe"}}}) {
    SCOPED_TRACE(c.ext + (c.keep ? " kept" : ""));
    // A new folder for each case, so files linked by an earlier one cannot hide a missing link or
    // add to the list.
    TempDir v;
    auto n = LinkFromCache(f.st, v.path(), cached, "pkg.zip", c.ext, c.keep, archive, "", "app");
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, static_cast<int64_t>(c.want.size()));
    EXPECT_EQ(tree(v.path()), c.want);
  }
  TempDir v;
  // Recorded paths go through the same check as archive members; coming from the cache does not
  // exempt them.
  auto bad = LinkFromCache(f.st, v.path(), {{"../escape", archive}}, "x", ".zip", false, "", "", "");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrorKind::UnsafePath));
}

TEST(AdoptAndIndex, AdoptsVisibleFilesAndBuildsTheFileMap) {
  StoreFixture f;
  auto dir = f.dir / "v";
  WriteFile(dir / "a.txt", "aa");
  WriteFile(dir / "sub/b.txt", "bbb");
  WriteFile(dir / "sub/.cache", "skip");
  std::vector<std::pair<int64_t, int64_t>> calls;
  // The callback gets files done and files in total, starting with 0 of 2 before any work. The
  // hidden .cache is in neither the count nor the 2 + 3 bytes.
  auto got = adoptInstallDirToStore(f.st, dir, [&](int64_t d, int64_t t) { calls.emplace_back(d, t); });
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->TotalBytes, 5);
  ASSERT_EQ(got->Members.size(), 2u);
  EXPECT_TRUE(f.st.Has(got->Members.at("sub/b.txt")));
  EXPECT_EQ(calls.front(), std::make_pair(int64_t{0}, int64_t{2}));
  EXPECT_EQ(calls.back(), std::make_pair(int64_t{2}, int64_t{2}));

  // A total of 0 asks for the sizes to be summed from the store, which needs each object to be
  // there.
  auto idx = indexZipMemberLinks(f.st, got->Members, 0, "", "", "pkg.zip", std::string(64, 'a'));
  ASSERT_FALSE(idx);  // the archive object is missing, so its size cannot be summed
  auto archive = f.put("archive");
  idx = indexZipMemberLinks(f.st, got->Members, 0, "", "", "pkg.zip", archive);
  ASSERT_TRUE(idx) << idx.error().Message();
  EXPECT_EQ(idx->Paths.at("pkg.zip"), archive);
  EXPECT_EQ(idx->TotalBytes, 2 + 3 + 7);
  // A total that is already known is returned as given: 99, not the 5 bytes of the two members.
  EXPECT_EQ(indexZipMemberLinks(f.st, got->Members, 99, "", "", "", "")->TotalBytes, 99);

  TempDir empty;
  WriteFile(empty / ".only-hidden", "x");
  auto none = adoptInstallDirToStore(f.st, empty.path());
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().Message(), HasSubstr("no files to adopt under"));
}

TEST(InstallDirs, CleanValidateAndBins) {
  TempDir d;
  // The parent folder's name matters: validateInstallDir puts it in the command that its message
  // suggests.
  auto v = d / "pkg" / "1.0";
  fs::create_directories(v);
  auto bad = validateInstallDir(v);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "install directory is empty after cache install (try zarn install --force pkg)");
  WriteFile(v / "tool-2/bin/tool.exe", "t");
  WriteFile(v / "_under.exe", "u");
  WriteFile(v / "node_modules/x.exe", "n");
  EXPECT_TRUE(validateInstallDir(v));

  // Nothing lies at bin/tool.exe under the root itself; the search also looks below the subfolder
  // tool-2, and Rel reports where the file really is.
  auto sub = resolveInstalledBinPath(v, "bin/tool.exe", "");
  EXPECT_TRUE(sub.Found);
  EXPECT_EQ(sub.Rel, "tool-2/bin/tool.exe");
  auto underscored = resolveInstalledBinPath(v, "under.exe", "");
  EXPECT_EQ(underscored.Rel, "_under.exe");
  EXPECT_TRUE(ResolveBinCandidates(v, "x.exe", "").empty());  // node_modules is not searched
  // This path climbs out and leads back to a file that exists, yet it is refused because of its
  // form.
  EXPECT_TRUE(ResolveBinCandidates(v, "../../pkg/1.0/_under.exe", "").empty());
  // The fallback belongs to resolveInstalledBinPath; ResolveBinCandidates above returned nothing
  // for a name it could not find. It also needs exactly one .exe at the top level.
  auto single = resolveInstalledBinPath(v, "missing.exe", "");  // the lone top-level .exe
  EXPECT_TRUE(single.Found);
  EXPECT_EQ(single.Rel, "_under.exe");

  ASSERT_TRUE(cleanInstallDir(v));
  EXPECT_FALSE(platform::DirHasEntries(v));
}

TEST(LayoutRepairs, MoveFlattenAndSevenZipNames) {
  // One matching line among several is enough, and neither letter case nor repeated blanks matter.
  // A plain mv without the wildcard and $dir does not count.
  EXPECT_TRUE(isMoveFlattenPreInstall({"Get-ChildItem", "MV   */*   \"$dir\""}));
  EXPECT_FALSE(isMoveFlattenPreInstall({"mv a b"}));
  {
    // A lone top folder is not always a wrapper: bin is part of the program's own layout and must
    // stay.
    TempDir d;
    WriteFile(d / "bin/x", "x");
    EXPECT_FALSE(installNeedsMoveFlatten(d.path()));
  }
  TempDir d;
  WriteFile(d / "App-2.1/Inner/app.exe", "a");
  // This folder has to go: while it stands beside Inner, there is no single folder left to lift in
  // the second round.
  WriteFile(d / "App-2.1/freecad_junk/x", "j");
  InstalledPaths files{{"App-2.1/Inner/app.exe", "k1"}, {"elsewhere.txt", "k2"}};
  ASSERT_TRUE(installNeedsMoveFlatten(d.path()));
  ASSERT_TRUE(ensureMoveFlattenInstallDir(d.path(), files));
  // Both single folders are moved up, one after the other.
  EXPECT_EQ(tree(d.path()), std::vector<std::string>{"app.exe"});
  // The map's keys lose the same prefixes as the files on disk, while the store keys stay. An
  // entry outside the wrapper is left as it was.
  EXPECT_EQ(files, (InstalledPaths{{"app.exe", "k1"}, {"elsewhere.txt", "k2"}}));

  TempDir s;
  WriteFile(s / "_7zip.dll", "dll");
  WriteFile(s / "_7z.exe", "new");
  // The underscore file wins over one already holding the real name, as the content check at the
  // end shows.
  WriteFile(s / "7z.exe", "old");
  ASSERT_TRUE(repairSevenZipArm64Layout(s.path()));
  EXPECT_EQ(tree(s.path()), (std::vector<std::string>{"7-zip.dll", "7z.exe"}));
  EXPECT_EQ(ReadFile(s / "7z.exe"), "new");
}

TEST(ManifestLayout, FlattensUntilTheBinsAreFoundAndChecksThem) {
  // The second bin entry is a pair of path and alias; only its path is looked for on disk.
  auto m = manifest::Parse(R"({"version": "1.0", "url": "https://example.invalid/a.zip", "hash": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "bin": ["tool.exe", ["bin/other.exe", "o"]], "extract_dir": "app"})");
  ASSERT_TRUE(m) << m.error().Message();
  {
    TempDir d;  // extract_dir under a wrapper
    WriteFile(d / "pkg-1.0/app/tool.exe", "t");
    WriteFile(d / "pkg-1.0/app/bin/other.exe", "o");
    EXPECT_FALSE(installBinLayoutReady(d.path(), &*m));
    EXPECT_FALSE(validateManifestBins(d.path(), *m));
    // The app folder is found below pkg-1.0, and after the call the bins resolve from the root.
    auto changed = ensureExtractDirFlattened(d.path(), &*m, "");
    ASSERT_TRUE(changed) << changed.error().Message();
    EXPECT_TRUE(*changed);
    EXPECT_TRUE(installBinLayoutReady(d.path(), &*m));
    EXPECT_TRUE(validateManifestBins(d.path(), *m));
  }
  {
    TempDir d;  // no extract_dir folder, but one wrapper that holds the bins
    WriteFile(d / "outer/tool.exe", "t");
    WriteFile(d / "outer/bin/other.exe", "o");
    // With two top folders neither is a lone wrapper. The one that holds the bins is chosen, and
    // this one is not touched.
    WriteFile(d / "unrelated/readme.txt", "r");
    auto changed = ensureExtractDirFlattened(d.path(), &*m, "");
    ASSERT_TRUE(changed);
    EXPECT_TRUE(*changed);
    EXPECT_EQ(tree(d.path()), (std::vector<std::string>{"bin/other.exe", "tool.exe", "unrelated/readme.txt"}));
  }
  TempDir d;
  WriteFile(d / "tool.exe", "t");
  WriteFile(d / "setup.exe", "s");  // two top-level programs: no lone-program fallback
  auto missing = validateManifestBins(d.path(), *m);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "expected binary missing after install: bin/other.exe (installer may be incomplete; try force reinstall)");
  // The same folder that has just failed the check counts as ready when there is no manifest to
  // ask for bins.
  EXPECT_TRUE(installBinLayoutReady(d.path(), nullptr));
}

TEST(ManifestLayout, FileMapsFromDisk) {
  StoreFixture f;
  auto v = f.dir / "v";
  WriteFile(v / "a.txt", "same");
  WriteFile(v / "copy/a.txt", "same");
  WriteFile(v / "b.txt", "other");
  WriteFile(v / ".hidden", "h");
  auto key_same = f.put("same");
  // A leftover entry and a total of -1 show that both outputs are replaced rather than added to.
  InstalledPaths files{{"x", "stale"}};
  int64_t total = -1;
  ASSERT_TRUE(refreshInstalledFilesFromDir(f.st, v, files, total));
  // Both copies of one content are files of the version.
  EXPECT_EQ(files, (InstalledPaths{{"a.txt", key_same}, {"copy/a.txt", key_same}, {"b.txt", f.put("other")}}));
  EXPECT_EQ(total, 4 + 5);  // each distinct object once

  std::vector<std::pair<int64_t, int64_t>> calls;
  // No store is passed and nothing is hashed, so the key need not name a real object, and
  // setup.exe need not be in the folder. The total counts each file, 4 + 4 + 5, where the hashed
  // map above counted the shared content once.
  auto n = indexDirectExtractInstall(v, "setup.exe", std::string(64, 'a'), files, total,
                                     [&](int64_t d, int64_t t) { calls.emplace_back(d, t); });
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(total, 4 + 4 + 5);
  EXPECT_EQ(files, (InstalledPaths{{"setup.exe", std::string(64, 'a')}}));
  EXPECT_EQ(calls.back(), std::make_pair(int64_t{3}, int64_t{3}));
}

// The arm64 7-Zip package: a self-extracting installer (here a 7z archive
// under the installer's name) with underscore names inside.
class SevenZipArm64 : public ::testing::Test {
 protected:
  void SetUp() override {
    seven = platform::FindExecutable("7zz");
    // A skip in SetUp also keeps the test body from running, so the bodies may dereference seven
    // unchecked.
    if (!seven) GTEST_SKIP() << "7zz not installed";
    ASSERT_TRUE(store::NewStore(st.Path()));
    fs::path payload = work / "payload";
    WriteFile(payload / "_7z.exe", "7z program");
    WriteFile(payload / "_7z.dll", "7z library");
    WriteFile(payload / "_7zip.dll", "shell extension");
    WriteFile(payload / "Uninstall.exe", "uninstaller");
    WriteFile(payload / "7zr-arm64.exe", "reduced");
    installer = work / "7z2601-arm64.exe";
    // Packing "." from inside the payload stores the names without a leading folder, as the
    // unpacked files must land directly in the version folder. The format is given outright
    // because the archive's name ends in .exe.
    ASSERT_TRUE(testing::RunOk({seven->string(), "a", "-t7z", "-bso0", "-bsp0", "--", installer.string(), "."},
                               {.cwd = payload}));
    auto parsed = manifest::Parse(
        R"({"version": "26.01", "url": "https://example.invalid/7z2601-arm64.exe", "bin": "7z.exe",
            "hash": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})");
    ASSERT_TRUE(parsed) << parsed.error().Message();
    m = *parsed;
  }

  // The result points at the fixture's store and manifest and its function captures the fixture,
  // so it must not outlive the test. StoreKey starts empty: unless a test sets it, the installer
  // has to be in the folder.
  SevenZipArm64Sfx input(const fs::path& dir) {
    return {.Store = &st,
            .VersionDir = dir,
            .Manifest = &m,
            .DownloadName = "7z2601-arm64.exe",
            .StoreKey = {},
            .EnsureSevenZip = [this]() -> Result<fs::path> { return *seven; },
            .Ctx = Context::Background()};
  }

  // Declared before st, which takes its path from it.
  TempDir work;
  store::Store st{layout::RootLayout(work.path()).Store()};
  std::optional<fs::path> seven;
  fs::path installer;
  manifest::Manifest m;
};

TEST_F(SevenZipArm64, UnpacksCleansAndRenames) {
  // The installer already in the folder, and one only in the store.
  fs::path in_dir = work / "v1";
  fs::create_directories(in_dir);
  fs::copy_file(installer, in_dir / "7z2601-arm64.exe");
  ASSERT_TRUE(applySevenZipArm64SFXInstall(input(in_dir)));
  // The installer, Uninstall.exe and 7zr-arm64.exe are gone, and _7zip.dll has become 7-zip.dll,
  // with a hyphen.
  EXPECT_EQ(tree(in_dir), (std::vector<std::string>{"7-zip.dll", "7z.dll", "7z.exe"}));
  EXPECT_EQ(ReadFile(in_dir / "7z.exe"), "7z program");

  auto key = st.Write(*store::FileReader(installer));
  ASSERT_TRUE(key);
  fs::path from_store = work / "v2";
  // The folder stays empty, so the installer can come only from the store key.
  fs::create_directories(from_store);
  auto in = input(from_store);
  in.StoreKey = *key;
  ASSERT_TRUE(applySevenZipArm64SFXInstall(in));
  EXPECT_EQ(tree(from_store), (std::vector<std::string>{"7-zip.dll", "7z.dll", "7z.exe"}));
  EXPECT_TRUE(fs::exists(st.ObjectPath(*key).value())) << "the store keeps the installer";

  // Already laid out: only the clean-up runs, no 7-Zip is asked for.
  WriteFile(from_store / "Uninstall.exe", "again");
  // A call would turn the install into an error, so the success below shows that none was made.
  in.EnsureSevenZip = []() -> Result<fs::path> { return Fail("must not be called"); };
  ASSERT_TRUE(applySevenZipArm64SFXInstall(in));
  EXPECT_FALSE(fs::exists(from_store / "Uninstall.exe"));
}

TEST_F(SevenZipArm64, Failures) {
  struct Case {
    std::string name;
    std::function<void(SevenZipArm64Sfx&)> change;
    std::string error;
  };
  // The errors are only the beginnings of the messages, as a path or the tool's own text may
  // follow. In the second case ../7z2601-arm64.exe, seen from the case's folder, leads to the
  // fixture's real installer; the "not found" shows that the name is not followed out of the
  // folder.
  const Case cases[] = {
      {"no installer and no store key", [](SevenZipArm64Sfx&) {}, "7zip arm64 installer not found: "},
      {"a download name that is a path",
       [](SevenZipArm64Sfx& in) { in.DownloadName = "../7z2601-arm64.exe"; }, "7zip arm64 installer not found: "},
      {"no 7-Zip",
       [this](SevenZipArm64Sfx& in) {
         // The installer must be in place, or the call would fail earlier with "not found" and
         // never ask for a 7-Zip.
         fs::copy_file(installer, in.VersionDir / in.DownloadName);
         in.EnsureSevenZip = []() -> Result<fs::path> { return Fail("download 7zr: offline"); };
       },
       "7zip arm64 sfx: download 7zr: offline"},
      {"not an archive",
       [](SevenZipArm64Sfx& in) { WriteFile(in.VersionDir / in.DownloadName, "not an archive"); },
       "extract 7zip arm64 sfx: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir = work / fmt::format("case{}", n++);
    fs::create_directories(dir);
    auto in = input(dir);
    // Runs after the folder is created, because some of the changes write the installer into it.
    c.change(in);
    // This local status hides the fixture's store of the same name; input() has already taken the
    // store's address.
    auto st = applySevenZipArm64SFXInstall(in);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), ::testing::StartsWith(c.error));
  }

  // An installer without the program: unpacked, but the layout is incomplete.
  fs::path bare = work / "bare";
  // The archive itself opens without trouble, so the error has to come from the check made after
  // unpacking.
  WriteFile(bare / "readme.txt", "no program");
  fs::path dir = work / "incomplete";
  fs::create_directories(dir);
  ASSERT_TRUE(testing::RunOk(
      {seven->string(), "a", "-t7z", "-bso0", "-bsp0", "--", (dir / "7z2601-arm64.exe").string(), "."}, {.cwd = bare}));
  auto st = applySevenZipArm64SFXInstall(input(dir));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "7zip arm64 install incomplete after sfx extract");
}

}  // namespace
}  // namespace zarn::install
