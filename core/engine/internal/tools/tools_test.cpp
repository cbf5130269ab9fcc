/*
 * Exercises tool resolution against real files in a temporary root and a private PATH folder. The
 * fixture holds the root, an extractor, a store and a local HTTP server. put() creates programs,
 * while pack() and source() publish archives and write their digests into the root's
 * configuration. Sources are registered before env() is called, because env() builds a new
 * bootstrapper from the settings as they stand then. The tests place files, call a resolver, probe
 * or ensure function, and compare paths, error texts, bootstrap timings and server hits.
 */
#include "core/engine/internal/tools/tools.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "core/apps/apps.hpp"
#include "core/bootstrap/bootstrap.hpp"
#include "core/bucket/bucket.hpp"
#include "core/config/config.hpp"
#include "core/crypto/crypto.hpp"
#include "core/extractor/extractor.hpp"
#include "core/layout/layout.hpp"
#include "core/manifest/manifest.hpp"
#include "core/manifest/testutil.hpp"
#include "core/platform/platform.hpp"
#include "core/store/store.hpp"
#include "tests/support/httpserver.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::tools {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using manifest::testutil::ScopedEnv;
using testing::HttpServer;
using testing::TempDir;
using testing::WriteFile;

// The tests compare this tail to the character, either after the bare not-found text or at the end
// of a bootstrap failure, so a reworded hint must be changed here too.
constexpr std::string_view kDarkHint = "\n\nWiX Burn packages need dark.exe in zarn/bin";
constexpr std::string_view kInnounpHint = "\n\nInno Setup packages need innounp in zarn/bin";

}  // namespace

// GoogleTest finds this through argument-dependent lookup, so it has to sit in the namespace of
// ToolAvailability itself. Inside the unnamed namespace it would not be found, which is why that
// namespace is closed before it and opened again after it.
void PrintTo(const ToolAvailability& a, std::ostream* os) {
  *os << "{OK=" << a.OK << " Path=" << a.Path << " InSystemPath=" << a.InSystemPath
      << " FromBootstrap=" << a.FromBootstrap << "}";
}

namespace {

// Creates a file (and its folders); programs get the executable bits.
void put(const fs::path& p, std::string_view content = "x", bool exec = true) {
  fs::create_directories(p.parent_path());
  WriteFile(p, content);
  // Some of these programs are shell scripts that really get run, hence 0755; the manifests are
  // plain data and get 0644.
  fs::permissions(p, exec ? fs::perms(0755) : fs::perms(0644));
}

// False both when the process could not be run at all and when it ran but did not end Ok.
bool run(std::vector<std::string> argv, const fs::path& cwd) {
  platform::ProcessSpec ps;
  ps.argv = std::move(argv);
  ps.cwd = cwd;
  auto r = platform::RunProcess(ps);
  return r && r->Ok();
}

// Every test searches a PATH of its own (an empty folder unless it puts
// programs there), so the machine's tools never answer by accident.
class ToolsTest : public ::testing::Test {
 protected:
  // Members are initialised in this order and destroyed in reverse. The paths below derive from
  // tmp, and the folder has to outlive everything that works inside it.
  TempDir tmp;
  fs::path root = tmp / "root";
  fs::path bin = root / "bin";
  fs::path pathDir = tmp / "path";
  // Looked up before the member `path` replaces PATH; after that the private, empty folder would
  // hide the machine's 7zz. If it is missing, the bare name remains and SetUp reports it.
  fs::path real7zz = platform::FindExecutable("7zz").value_or("7zz");
  // A shell wrapper that hands all its arguments to the real 7zz. Written under a name such as
  // bin/7z.exe, it gives the root a program that truly unpacks archives.
  std::string sevenZipScript = "#!/bin/sh\nexec '" + real7zz.string() + "' \"$@\"\n";
  ScopedEnv path{"PATH", pathDir.string()};
  layout::RootLayout lay{root};
  store::Store objects{tmp / "store"};
  std::optional<extractor::Extractor> ex;
  HttpServer server;
  std::optional<bootstrap::Bootstrap> boot;
  // Numbers the source folders and archives of pack(), so that two archives made in one test do
  // not mix their entries.
  int packs = 0;

  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a machine without 7zz gets
    // this message and not a string of later errors.
    ASSERT_TRUE(fs::exists(real7zz)) << "7zz is needed";
    fs::create_directories(root);
    fs::create_directories(pathDir);
    ex.emplace(objects);  // finds no 7-Zip on this PATH
  }

  // The bootstrapper downloads from this test's server only, never using
  // the machine's own programs.
  bootstrap::Bootstrap& bootstrapper() {
    auto o = bootstrap::OptionsFrom(config::LoadSettingsOrDefault(root));
    o.prefer_local_tools = false;
    // emplace destroys the bootstrapper of an earlier call, so a ToolEnv kept from an earlier
    // env() would point at a dead object. Call env() afresh for each operation.
    boot.emplace(bootstrap::NewBootstrap(root, o));
    return *boot;
  }
  ToolEnv env(bool withBootstrap = true) {
    // Filled in field order: layout, extractor, bootstrap, registry. The registry stays null, and
    // so does the bootstrapper when withBootstrap is false. The pointers refer to fixture members
    // and hold for this test only.
    return {&lay, &*ex, withBootstrap ? &bootstrapper() : nullptr, nullptr};
  }
  // An archive (made by the real 7-Zip) of name -> content; programs are
  // the entries marked executable.
  std::string pack(const std::vector<std::pair<std::string, std::string>>& entries, std::string_view type) {
    fs::path src = tmp / ("src" + std::to_string(++packs));
    // The -t switch picks the archive format, and the two -bs switches silence 7-Zip's normal and
    // progress output.
    std::vector<std::string> argv = {real7zz.string(), "a", "-t" + std::string(type), "-bso0", "-bsp0"};
    fs::path out = tmp / ("pack" + std::to_string(packs) + "." + std::string(type));
    argv.push_back(out.string());
    // Ends the switches, so an entry name that starts with a dash is still read as a file name.
    argv.push_back("--");
    for (const auto& [name, content] : entries) {
      put(src / name, content);
      // Names stay relative and 7-Zip runs inside src, so the entry is stored as "7z.exe" and not
      // below a folder such as src1.
      argv.push_back(name);
    }
    // ASSERT macros need a function returning void, so a failure is only recorded here and the
    // read below still takes place.
    EXPECT_TRUE(run(argv, src));
    return testing::ReadFile(out);
  }
  // Serves `data` for the tool source `name` with its digest.
  void source(std::string_view name, const std::string& data) {
    const std::string url = "/" + std::string(name);
    server.Serve(url, data, 200, "application/octet-stream");
    // The digest is computed from the very bytes served, so the download passes verification. A
    // failing ASSERT leaves only this helper; the calling test carries on, already marked as
    // failed.
    ASSERT_TRUE(config::SetConfigToolSource(root, name, {server.Url(url)}, crypto::Sha256Hex(data)));
  }
  // Uses the same "/name" path as source(), so it counts the requests for that tool alone.
  int hits(std::string_view name) { return server.Hits("/" + std::string(name)); }
};

// ---- Candidate lists --------------------------------------------------------------

// The Windows lists, tried in order: each step finds the first remaining
// copy, which is then removed.
TEST_F(ToolsTest, WindowsListsAreTriedInOrder) {
  const fs::path apps = root / "apps", shims = root / "shims";
  fs::create_directories(apps / "7zip" / "1.0");
  // Makes `current` name 1.0, so the one 7z.exe put into 1.0 can be reached by two paths. Deleting
  // it through current removes it for both.
  ASSERT_TRUE(apps::LinkCurrent(apps / "7zip", "1.0"));
  struct Case {
    const char* name;
    ToolKind kind;
    std::vector<fs::path> files;  // created first
    std::vector<fs::path> order;  // what resolves, step by step
  };
  const Case cases[] = {
      {"full 7-Zip",
       ToolKind::FullSevenZip,
       {apps / "7zip/1.0/7z.exe", apps / "7zip/1.0/7z.dll", bin / "7z.exe", bin / "7z.dll", pathDir / "7z.exe",
        pathDir / "7z.dll", bin / "7za.exe"},
       // current and the version it names are one file here
       {apps / "7zip/current/7z.exe", bin / "7z.exe", pathDir / "7z.exe"}},
      {"minimal 7-Zip",
       ToolKind::MinimalSevenZip,
       {bin / "7z.exe", bin / "7zr.exe", bin / "7za.exe", pathDir / "7z.exe", apps / "7zip/1.0/7z.exe"},
       {bin / "7z.exe", bin / "7zr.exe", bin / "7za.exe", pathDir / "7z.exe"}},
      {"dark",
       ToolKind::Dark,
       {bin / "wix/wix.exe", bin / "wix/dark.exe", bin / "wix/wix.dll", shims / "wix.exe", apps / "wix/2.0/wix.exe",
        apps / "wix/10.0/wix.exe", shims / "dark.exe", shims / "wix.dll", apps / "dark/1.0/dark.exe",
        apps / "dark/1.0/wix.dll", pathDir / "wix.exe", pathDir / "dark.exe", pathDir / "wix.dll"},
       // 2.0 is greater than 10.0 in plain byte order; an emptied version
       // folder no longer counts
       {bin / "wix/wix.exe", bin / "wix/dark.exe", shims / "wix.exe", apps / "wix/2.0/wix.exe",
        apps / "wix/10.0/wix.exe", shims / "dark.exe", apps / "dark/1.0/dark.exe", pathDir / "wix.exe",
        pathDir / "dark.exe"}},
      {"innounp",
       ToolKind::Innounp,
       {bin / "innounp/innounp.exe", shims / "innounp.exe", apps / "innounp/3/innounp.exe", pathDir / "innounp.exe",
        pathDir / "innoextract"},
       {bin / "innounp/innounp.exe", shims / "innounp.exe", apps / "innounp/3/innounp.exe", pathDir / "innounp.exe"}},
  };
  // Windows and SearchPath are set explicitly, so the Windows lists can be tested on another
  // system and do not depend on the environment's PATH.
  const ToolSearch windows{.Root = root, .Windows = true, .SearchPath = pathDir.string()};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& f : c.files) put(f);
    for (const auto& want : c.order) {
      // Fatal, because each later step relies on the right copy having been removed by this one.
      ASSERT_EQ(ResolveTool(c.kind, windows), want);
      fs::remove(want);
    }
    // Files may still be left here, and they must not resolve: bin/7za.exe is not full, the
    // installed package's 7z.exe is not on the minimal list, and innoextract is not on the Windows
    // list.
    EXPECT_EQ(ResolveTool(c.kind, windows), fs::path());
    // Clears leftovers such as wix.dll before the next case. Removing a file that is already gone
    // is no error.
    for (const auto& f : c.files) fs::remove(f);
  }
  // The version `current` names is a candidate of its own, right after it.
  auto full = ToolCandidates(ToolKind::FullSevenZip, windows);
  // The files have been deleted by now, yet the candidates are still listed: the list says where
  // to look, and ResolveTool checks what exists. The size check guards the index below.
  ASSERT_GE(full.size(), 2u);
  EXPECT_EQ(full[1].File, apps / "7zip" / "1.0" / "7z.exe");
}

// What makes a copy count, on this machine's lists.
TEST_F(ToolsTest, CandidateConditions) {
  struct Case {
    const char* name;
    ToolKind kind;
    std::vector<fs::path> files;
    std::vector<fs::path> dirs;
    fs::path want;
    const char* current = nullptr;  // package whose current names 1.0
  };
  // The expected spelling differs by tool: the 7-Zip package is returned through its current link,
  // while wix is returned under the version folder that current names, here 1.0 although 2.0
  // exists.
  const Case cases[] = {
      {"7z.exe without 7z.dll is not full; 7zz on PATH is", ToolKind::FullSevenZip,
       {bin / "7z.exe", pathDir / "7zz"}, {}, pathDir / "7zz"},
      {"7za is never full", ToolKind::FullSevenZip, {bin / "7za", pathDir / "7za"}, {}, {}},
      {"a full copy in the root beats PATH", ToolKind::FullSevenZip,
       {root / "apps/7zip/1.0/7z.exe", root / "apps/7zip/1.0/7z.dll", pathDir / "7zz"}, {},
       root / "apps/7zip/current/7z.exe", "7zip"},
      {"only 7zr: minimal", ToolKind::MinimalSevenZip, {bin / "7zr.exe"}, {}, bin / "7zr.exe"},
      {"a folder named 7z.exe is no program", ToolKind::MinimalSevenZip, {bin / "7za.exe"}, {bin / "7z.exe"},
       bin / "7za.exe"},
      {"dark.exe without wix.dll is refused", ToolKind::Dark, {bin / "wix/dark.exe", root / "shims/dark.exe"}, {}, {}},
      {"wix.exe alone is accepted", ToolKind::Dark, {bin / "wix/dark.exe", root / "shims/wix.exe"}, {},
       root / "shims/wix.exe"},
      {"the folder current names wins over a greater version", ToolKind::Dark,
       {root / "apps/wix/1.0/wix.exe", root / "apps/wix/2.0/wix.exe"}, {}, root / "apps/wix/1.0/wix.exe", "wix"},
      {"innoextract first off Windows", ToolKind::Innounp, {bin / "innounp/innounp.exe", pathDir / "innoextract"}, {},
       pathDir / "innoextract"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both folders are wiped, so no file or current link from one case can satisfy the next.
    fs::remove_all(root);
    fs::remove_all(pathDir);
    fs::create_directories(pathDir);
    for (const auto& f : c.files) put(f);
    for (const auto& d : c.dirs) fs::create_directories(d);
    // Done after the files, since put() is what creates the 1.0 folder the link names.
    if (c.current) {
      ASSERT_TRUE(apps::LinkCurrent(root / "apps" / c.current, "1.0"));
    }
    // SearchPath is left unset, so this also covers the fallback to the PATH variable, which the
    // fixture points at pathDir.
    EXPECT_EQ(ResolveTool(c.kind, {.Root = root, .Windows = false}), c.want);
  }
}

TEST_F(ToolsTest, LocalSevenZipPrefersAFullCopy) {
  put(bin / "7zr.exe");
  EXPECT_EQ(ResolveFullLocalSevenZip(root), fs::path());
  EXPECT_EQ(ResolveLocalSevenZip(root), bin / "7zr.exe");
  // Off Windows a program named 7z counts as full by itself, so this copy on PATH now beats the
  // minimal 7zr in the root. Being full outranks being local.
  put(pathDir / "7z");
  EXPECT_EQ(ResolveFullLocalSevenZip(root), pathDir / "7z");
  EXPECT_EQ(ResolveLocalSevenZip(root), pathDir / "7z");
}

// ---- Script text ----------------------------------------------------------------------

TEST(ScriptNeeds, TextTests) {
  struct Case {
    std::vector<std::string> lines;
    bool sevenZip, dark, innounp;
  };
  // The needles are matched in lower case anywhere in the text. In the split row the joined text
  // is "expand-dark\narchive", which does not contain "expand-darkarchive".
  const Case cases[] = {
      {{"Expand-7zipArchive \"$dir\\x.7z\""}, true, false, false},
      {{"$x = 1", "EXPAND-DARKARCHIVE $f"}, false, true, false},
      {{"Expand-InnoArchive -Path $f"}, false, false, true},
      {{"& innounp.exe -x"}, false, false, true},
      {{"Expand-Dark", "Archive"}, false, false, false},  // the lines are joined with newlines
      {{}, false, false, false},
  };
  for (const auto& c : cases) {
    // The last case has no lines, and indexing an empty vector would be undefined behaviour.
    SCOPED_TRACE(c.lines.empty() ? "" : c.lines[0]);
    EXPECT_EQ(HookNeedsSevenZip(c.lines), c.sevenZip);
    EXPECT_EQ(HookNeedsDark(c.lines), c.dark);
    EXPECT_EQ(InstallerNeedsInnounp(c.lines), c.innounp);
  }
}

TEST(ScriptNeeds, ManifestsAndTheCatalog) {
  using manifest::testutil::MustParse;
  // Ends inside the opening quote of the hash value. doc() adds the 64 digits, the length of a
  // SHA-256 in hex, then the closing quote and the extra fields, which therefore begin with a
  // comma.
  constexpr auto base = R"("version": "1.0", "url": "https://example.invalid/x.zip", "hash": ")";
  const std::string hash(64, 'a');
  auto doc = [&](std::string extra) { return "{" + std::string(base) + hash + "\"" + extra + "}"; };
  EXPECT_TRUE(ManifestMayNeedDark(MustParse(doc(R"(, "installer": {"script": ["Expand-DarkArchive $f"]})"))));
  EXPECT_TRUE(ManifestMayNeedDark(MustParse(doc(R"(, "pre_install": "Expand-DarkArchive $f")"))));
  // post_install is not among the fields looked at, so the same call there does not count.
  EXPECT_FALSE(ManifestMayNeedDark(MustParse(doc(R"(, "post_install": "Expand-DarkArchive $f")"))));

  TempDir tmp;
  const fs::path root = tmp / "root";
  auto reg = bucket::NewRegistry(layout::RootLayout(root));
  ASSERT_TRUE(reg);
  // Must be skipped without ending the scan or failing it, as the only match lies in another
  // bucket.
  put(root / "buckets/main/bucket/broken.json", "{not json", false);
  put(root / "buckets/main/bucket/plain.json", doc(""), false);
  put(root / "buckets/extras/bucket/burn.json", doc(R"(, "installer": {"script": "Expand-DarkArchive $f"})"), false);
  // The registry was created before these files were written, so it has to read the buckets again.
  ASSERT_TRUE((*reg)->ReloadFromDisk());
  ToolEnv env{.registry = reg->get()};
  EXPECT_TRUE(catalogHasMatchingManifest(env, ManifestMayNeedDark));
  fs::remove(root / "buckets/extras/bucket/burn.json");
  // burn.json was deleted without another reload, and the answer must still change, so a match may
  // not come from a remembered result. plain.json parses but does not need dark.
  EXPECT_FALSE(catalogHasMatchingManifest(env, ManifestMayNeedDark));
  // Calling an empty std::function would throw, so the missing test has to be noticed first. The
  // next line does the same for a null registry, with a test that would accept anything.
  EXPECT_FALSE(catalogHasMatchingManifest(env, {}));
  EXPECT_FALSE(catalogHasMatchingManifest(ToolEnv{}, [](const manifest::Manifest&) { return true; }));
}

// ---- Probes and resolvers ------------------------------------------------------------------

TEST_F(ToolsTest, ProbeSevenZipTellsABootstrappedCopyFromOthers) {
  struct Case {
    const char* name;
    std::vector<fs::path> files;
    ToolAvailability want;
  };
  // The wanted values read OK, Path, InSystemPath, FromBootstrap. A 7-Zip found on PATH is still
  // expected with InSystemPath false; among these tests only the git probe sets it.
  const Case cases[] = {
      {"nothing", {}, {}},
      {"bin", {bin / "7z.exe"}, {true, bin / "7z.exe", false, true}},
      {"PATH", {pathDir / "7zz"}, {true, pathDir / "7zz", false, false}},
      {"an installed package", {root / "apps/7zip/current/7z.exe", root / "apps/7zip/current/7z.dll"},
       {true, root / "apps/7zip/current/7z.exe", false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    fs::remove_all(pathDir);
    fs::create_directories(pathDir);
    for (const auto& f : c.files) put(f);
    EXPECT_EQ(ProbeSevenZip(root), c.want);
  }
  // The root is compared as cleaned text, however it is written...
  fs::remove_all(root);
  put(bin / "7z.exe");
  // The folder has to exist for the system to follow "a/.." in the second spelling.
  fs::create_directories(tmp / "a");
  for (const fs::path& spelled : {root / "", tmp / "a" / ".." / "root"}) {
    SCOPED_TRACE(spelled.string());
    EXPECT_TRUE(ProbeSevenZip(spelled).FromBootstrap);
  }
  // ...and a neighbour whose name merely starts with "bin" is not inside it.
  fs::remove(bin / "7z.exe");
  // As plain text, root/binx/7zz begins with root/bin, so the comparison must respect folder
  // boundaries. The copy in bin was removed first because it could otherwise be the one found.
  put(root / "binx/7zz");
  ScopedEnv binx("PATH", (root / "binx").string());
  EXPECT_EQ(ProbeSevenZip(root), (ToolAvailability{true, root / "binx/7zz", false, false}));
}

TEST_F(ToolsTest, ProbesOfDarkAndInnounp) {
  EXPECT_EQ(ProbeDark(root), ToolAvailability{});
  put(bin / "wix/wix.exe");
  EXPECT_EQ(ProbeDark(root), (ToolAvailability{true, bin / "wix/wix.exe", false, true}));
  // Off Windows innoextract answers for innounp. It lies outside the root's bin, so FromBootstrap
  // is false.
  put(pathDir / "innoextract");
  EXPECT_EQ(ProbeInnounp(root), (ToolAvailability{true, pathDir / "innoextract", false, false}));
}

TEST_F(ToolsTest, ProbeGit) {
  // No git on PATH and none in the root.
  EXPECT_EQ(ProbeGit(root), ToolAvailability{});
  const fs::path mingit = bin / "git/mingw64/bin/git.exe";
  // The script answers --version with a version line and fails for any other first argument, so a
  // check that runs the program this way succeeds.
  put(mingit, "#!/bin/sh\n[ \"$1\" = --version ] && echo 'git version 2.54.0.windows.1' && exit 0\nexit 1\n");
  EXPECT_EQ(ProbeGit(root), (ToolAvailability{true, mingit, false, true}));
  EXPECT_EQ(ResolveBootstrappedGitPath({.layout = &lay}), mingit);
  // The machine's git answers first.
  auto git = platform::FindExecutable("git", "/usr/local/bin:/usr/bin:/bin");
  ASSERT_TRUE(git);
  fs::create_symlink(*git, pathDir / "git");
  // The path is reported as found on PATH, the link itself and not its target. The MinGit in the
  // root is still there but comes second.
  EXPECT_EQ(ProbeGit(root), (ToolAvailability{true, pathDir / "git", true, false}));
  EXPECT_EQ(ResolveGitPath({.layout = &lay}), pathDir / "git");
}

TEST_F(ToolsTest, ResolversSayWhatIsMissing) {
  // One environment has no layout and the other has a root without usable tools. Both must give
  // the same not-found text, so a null layout is an ordinary miss.
  const ToolEnv none{};
  const ToolEnv rooted{.layout = &lay};
  using Resolver = Result<fs::path> (*)(const ToolEnv&);
  const std::pair<Resolver, std::string> cases[] = {
      {&ResolveGitPath, "git not found"},
      {&ResolveSevenZipPath, "7z not found"},
      {&ResolveDarkPath, "dark.exe or wix.exe not found"},
      {&ResolveInnounpPath, "innounp.exe not found"},
      {&ResolveBootstrappedGitPath, "bootstrapped git not found"},
      {&ResolveBootstrappedSevenZipPath, "bootstrapped 7z not found"},
      {&ResolveBootstrappedDarkPath, "bootstrapped wix not found"},
      {&ResolveBootstrappedInnounpPath, "bootstrapped innounp not found"},
  };
  // A dark.exe without wix.dll is not a bootstrapped dark either.
  put(bin / "wix/dark.exe");
  for (const auto& [resolve, want] : cases) {
    SCOPED_TRACE(want);
    for (const ToolEnv* e : {&none, &rooted}) {
      auto r = resolve(*e);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), want);
    }
  }
}

TEST_F(ToolsTest, BootstrappedResolversLookOnlyUnderBin) {
  const ToolEnv e{.layout = &lay};
  // These two would satisfy the general resolvers, so the failures below show that PATH is left
  // out.
  put(pathDir / "7zz");
  put(pathDir / "innoextract");
  EXPECT_FALSE(ResolveBootstrappedSevenZipPath(e));
  EXPECT_FALSE(ResolveBootstrappedInnounpPath(e));
  put(bin / "7z.exe");
  put(bin / "innounp/innounp.exe");
  put(bin / "wix/dark.exe");
  put(bin / "wix/wix.dll");
  EXPECT_EQ(ResolveBootstrappedSevenZipPath(e), bin / "7z.exe");
  EXPECT_EQ(ResolveBootstrappedInnounpPath(e), bin / "innounp/innounp.exe");
  EXPECT_EQ(ResolveBootstrappedDarkPath(e), bin / "wix/dark.exe");
  // dark.exe has its wix.dll and was accepted a moment ago, yet wix.exe takes precedence once both
  // are present.
  put(bin / "wix/wix.exe");
  EXPECT_EQ(ResolveBootstrappedDarkPath(e), bin / "wix/wix.exe");
}

TEST_F(ToolsTest, BootstrapEntryPointsWithoutABootstrapper) {
  const ToolEnv e{.layout = &lay, .extractor = &*ex};
  using Ensure = Result<fs::path> (*)(const ToolEnv&, const Context&);
  // Without a bootstrapper each call returns an error. Those for dark and innounp carry the hint
  // about the bin folder; those for git and 7-Zip are bare.
  const std::pair<Ensure, std::string> cases[] = {
      {&EnsureGitBootstrap, "git not found"},
      {&EnsureSevenZipBootstrap, "7z not found"},
      {&EnsureDarkBootstrap, "dark.exe or wix.exe not found" + std::string(kDarkHint)},
      {&EnsureInnounpBootstrap, "innounp.exe not found" + std::string(kInnounpHint)},
  };
  for (const auto& [ensure, want] : cases) {
    auto r = ensure(e, Context::Background());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), want);
  }
}

// ---- 7-Zip for the extractor ---------------------------------------------------------------

TEST_F(ToolsTest, AnInstalledSevenZipPackageIsUsedWithoutDownloading) {
  // The source is valid in the configuration but its content is no archive. The test passes only
  // if the installed package is chosen before any download.
  source(bootstrap::kSource7zInstaller, "never fetched");
  const fs::path pkg = root / "apps/7zip/24.08";
  put(pkg / "7z.exe", sevenZipScript);
  put(pkg / "7z.dll");
  ASSERT_TRUE(apps::LinkCurrent(root / "apps/7zip", "24.08"));
  InstallProfile prof;
  ASSERT_TRUE(ensureExtractor7zWithProf(env(), Context::Background(), &prof, "curl"));
  EXPECT_EQ(ex->SevenZipPath(), root / "apps/7zip/current/7z.exe");
  EXPECT_TRUE(ex->Use7z());
  EXPECT_TRUE(server.Requests().empty());
  // The profile counts time spent waiting on the bootstrapper, not the search on disk, so it stays
  // exactly zero.
  EXPECT_EQ(prof.Bootstrap.count(), 0);
}

// With only the reduced 7zr in bin, the 7-Zip package installs with it, and
// anything else makes the bootstrapper fetch the full 7-Zip (unpacked by
// that 7zr, which is removed afterwards).
TEST_F(ToolsTest, OnlySevenZrBootstrapsTheFullProgramExceptForTheSevenZipPackage) {
  put(bin / "7zr.exe", sevenZipScript);
  source(bootstrap::kSource7zr, sevenZipScript);  // the kept 7zr matches its digest
  source(bootstrap::kSource7zInstaller, pack({{"7z.exe", sevenZipScript}, {"7z.dll", "dll"}}, "7z"));

  InstallProfile prof;
  // The odd spacing and capitals show that the package name is trimmed and compared without regard
  // to case. For 7-Zip's own package the minimal 7zr is enough.
  ASSERT_TRUE(ensureExtractor7zWithProf(env(), Context::Background(), &prof, " 7Zip "));
  EXPECT_EQ(ex->SevenZipPath(), bin / "7zr.exe");
  EXPECT_EQ(hits(bootstrap::kSource7zInstaller), 0);
  EXPECT_EQ(prof.Bootstrap.count(), 0);

  // The extractor still holds 7zr from the step above. For another package that is not a full
  // 7-Zip, so the existing selection must not be kept.
  auto st = ensureExtractor7zWithProf(env(), Context::Background(), &prof, "curl");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(ex->SevenZipPath(), bin / "7z.exe");
  EXPECT_TRUE(fs::exists(bin / "7z.dll"));
  EXPECT_EQ(hits(bootstrap::kSource7zInstaller), 1);
  EXPECT_GT(prof.Bootstrap.count(), 0);
  EXPECT_FALSE(fs::exists(bin / "7zr.exe"));  // seeds cleaned up

  // The selection stays while it exists; a second install asks nobody.
  ASSERT_TRUE(ensureExtractor7zWithProf(env(), Context::Background(), &prof, "git"));
  EXPECT_EQ(hits(bootstrap::kSource7zInstaller), 1);
}

TEST_F(ToolsTest, SelectionKeepsAnExistingChoiceAndReplacesAVanishedOne) {
  // Lies outside both the root and PATH, so it can only be in use because it was set by hand. Its
  // name makes it full off Windows.
  const fs::path own = tmp / "own/7zz";
  put(own);
  put(bin / "7z.exe");
  put(bin / "7z.dll");
  ex->Set7zPath(own);
  // The root has a full copy as well, but a selection that is full and still exists is not
  // replaced.
  EXPECT_TRUE(SetFullSevenZipFromLocal(env(false)));
  EXPECT_EQ(ex->SevenZipPath(), own);
  fs::remove(own);
  EXPECT_TRUE(SetFullSevenZipFromLocal(env(false)));
  EXPECT_EQ(ex->SevenZipPath(), bin / "7z.exe");
  // A minimal selection is not enough for other packages.
  fs::remove(bin / "7z.dll");
  ex->Set7zPath(bin / "7z.exe");
  EXPECT_FALSE(SetFullSevenZipFromLocal(env(false)));
  EXPECT_TRUE(SetSevenZipFromLocal(env(false)));
  EXPECT_FALSE(SetSevenZipFromLocal({.layout = &lay}));  // no extractor
}

TEST_F(ToolsTest, BootstrapFailuresPassThrough) {
  // No source has a digest: nothing may be downloaded.
  auto st = ensureExtractor7zWithProf(env(), Context::Background(), nullptr, "curl");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), StartsWith("download 7z installer: "));
  EXPECT_FALSE(ex->Use7z());

  // The hook path puts its own prefix before the unchanged bootstrap error, so the cause stays
  // readable.
  auto hook = ResolveHookHelpers(env(), Context::Background(), {"Expand-7zipArchive $f"}, nullptr, "curl");
  ASSERT_FALSE(hook);
  EXPECT_THAT(hook.error().Message(), StartsWith("ensure 7z for hook: download 7z installer: "));
}

TEST_F(ToolsTest, EnsureSevenZipBootstrapSelectsTheResult) {
  source(bootstrap::kSource7zr, sevenZipScript);
  // The archive holds 7za.exe, but the result is expected as bin/7z.exe. No 7z.dll comes with it,
  // so the selection afterwards has to accept a minimal copy.
  source(bootstrap::kSource7zExtra, pack({{"7za.exe", sevenZipScript}}, "7z"));
  auto p = EnsureSevenZipBootstrap(env(), Context::Background());
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(*p, bin / "7z.exe");
  EXPECT_EQ(ex->SevenZipPath(), bin / "7z.exe");
  EXPECT_TRUE(ex->Use7z());
}

// ---- dark and innounp ------------------------------------------------------------------------

TEST_F(ToolsTest, DarkIsFoundBootstrappedOrRefused) {
  const std::vector<std::string> burn = {"Expand-DarkArchive \"$dir\\setup.exe\" \"$dir\\_\""};
  const Context ctx = Context::Background();
  put(bin / "7z.exe", sevenZipScript);  // unpacks the WiX zip
  // Both files are needed: a dark.exe without wix.dll in its folder would not resolve after
  // unpacking.
  source(bootstrap::kSourceDark, pack({{"dark.exe", "dark"}, {"wix.dll", "wix"}}, "zip"));

  // Lines that do not call it never trigger a bootstrap.
  auto none = ensureDarkWithProf(env(), ctx, nullptr, {"Expand-7zipArchive $f"}, "app");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, fs::path());

  // The tool's own packages are not offered one.
  for (auto self : {"dark", " WiX "}) {
    auto r = ensureDarkWithProf(env(), ctx, nullptr, burn, self);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "dark.exe or wix.exe not found" + std::string(kDarkHint));
  }
  EXPECT_EQ(hits(bootstrap::kSourceDark), 0);

  InstallProfile prof;
  auto got = ensureDarkWithProf(env(), ctx, &prof, burn, "app");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, bin / "wix/dark.exe");
  EXPECT_EQ(hits(bootstrap::kSourceDark), 1);
  EXPECT_GT(prof.Bootstrap.count(), 0);

  // A hook gets both helpers.
  put(bin / "7z.dll");
  auto helpers = ResolveHookHelpers(env(), ctx, {"Expand-7zipArchive $a", "Expand-DarkArchive $b"}, nullptr, "app");
  ASSERT_TRUE(helpers) << helpers.error().Message();
  EXPECT_EQ(helpers->SevenZip, bin / "7z.exe");
  EXPECT_EQ(helpers->Dark, bin / "wix/dark.exe");
  // Still one download: the second request finds the dark.exe that the first one left in the root.
  EXPECT_EQ(hits(bootstrap::kSourceDark), 1);
}

TEST_F(ToolsTest, DarkBootstrapFailureKeepsItsCause) {
  // No source is registered, so the bootstrap fails. The message must begin with that cause and
  // end with the hint, and neither may replace the other.
  auto r = ensureDarkWithProf(env(), Context::Background(), nullptr, {"expand-darkarchive"}, "app");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("download dark: "));
  EXPECT_THAT(r.error().Message(), EndsWith(kDarkHint));
}

// The innounp package never waits for a copy of itself; others get one.
TEST_F(ToolsTest, InnounpForItsOwnPackageIsNeverBootstrapped) {
  const Context ctx = Context::Background();
  // Needed to unpack the zip served below.
  put(bin / "7z.exe", sevenZipScript);
  source(bootstrap::kSourceInnounp, pack({{"innounp.exe", "inno"}}, "zip"));

  // With needed false the answer is success with an empty path, so callers must read an empty path
  // as "not needed" and not as a failure.
  auto skipped = ensureInnounpWithProf(env(), ctx, nullptr, false, "app");
  ASSERT_TRUE(skipped);
  EXPECT_EQ(*skipped, fs::path());

  auto self = ensureInnounpWithProf(env(), ctx, nullptr, true, "innounp");
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().Message(), "innounp.exe not found" + std::string(kInnounpHint));
  EXPECT_EQ(hits(bootstrap::kSourceInnounp), 0);

  // The same environment and source as for the refused call; only the package name differs, so the
  // refusal came from the name.
  auto other = ensureInnounpWithProf(env(), ctx, nullptr, true, "app");
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_EQ(*other, bin / "innounp/innounp.exe");
  EXPECT_EQ(hits(bootstrap::kSourceInnounp), 1);
}

}  // namespace
}  // namespace zarn::tools
