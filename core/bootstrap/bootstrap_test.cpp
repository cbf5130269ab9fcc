/*
 * Tests the tool bootstrapper against a test HTTP server and a temporary root. The fixture packs
 * small shell scripts into archives with the real 7zz, serves them, and writes their URLs and
 * digests into the root's settings. boot() reads those settings afresh, so a test must set its
 * sources first. The tests then look at the returned path or error, the requests the server saw,
 * the progress lines and the files left under bin. They need a POSIX shell and `7zz` on the PATH.
 */
#include "core/bootstrap/bootstrap.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "core/progress/event.hpp"
#include <thread>

#include "core/base/strings.hpp"
#include "core/config/config.hpp"
#include "core/platform/platform.hpp"
#include "tests/support/httpserver.hpp"
#include "tests/support/process.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::bootstrap {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::HttpServer;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Real Windows programs cannot run here: the served tools are small shell
// scripts standing in for them, packed the way the real packages are.
constexpr std::string_view kSevenZipScript = "#!/bin/sh\nexec 7zz \"$@\"\n";
// Answers `--version` and fails on any other call, which is enough for the readiness check
// GitExecutableReady makes.
constexpr std::string_view kGitScript =
    "#!/bin/sh\n[ \"$1\" = --version ] && echo 'git version 2.54.0.windows.1' && exit 0\nexit 1\n";
// Starts but reports failure: a tool that is present yet does not work.
constexpr std::string_view kFailingScript = "#!/bin/sh\nexit 1\n";

// One file to pack. Content that starts with "->" makes pack() create a symbolic link to the rest
// of the text instead, and `exec` then has no effect.
struct Entry {
  std::string path;
  std::string content;
  bool exec = false;
};

bool run(std::vector<std::string> argv, const fs::path& cwd = {}) { return testing::RunOk(std::move(argv), {.cwd = cwd}); }

void writeExec(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  WriteFile(p, content);
  fs::permissions(p, fs::perms(0755));
}

// The options the settings file of `root` gives.
BootstrapOptions settingsOf(const fs::path& root) { return OptionsFrom(config::LoadSettingsOrDefault(root)); }

// Members are initialised in the order they are declared, so `tmp` must stay ahead of `root`, and
// `root` ahead of `bin`. Both paths can be reassigned, and boot() follows the current `root`.
class BootstrapTest : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path root = tmp / "root";
  fs::path bin = root / "bin";
  HttpServer server;
  std::mutex mu;
  std::vector<std::string> lines;
  int packs = 0;

  void SetUp() override { fs::create_directories(root); }

  config::GitHubHosts hosts;  // which URLs count as GitHub's in this test
  // The root's settings as they are now (tests change them before boot()).
  BootstrapOptions options() {
    BootstrapOptions o = settingsOf(root);
    o.github_hosts = hosts;
    // Turned off because the default outside Windows is on, and a 7-Zip or Git installed on the
    // machine would then stand in for the download under test.
    o.prefer_local_tools = false;
    return o;
  }
  Bootstrap boot() { return NewBootstrap(root, options()); }
  // A context whose progress lines land in `lines`, one per line.
  Context reporting() {
    // The callback captures the fixture, so the context must not outlive the test. It takes the
    // lock because the concurrency test reports from several threads at once.
    return Context::Background().WithReporter(
        std::make_shared<progress::CallbackReporter>([this](const progress::ProgressEvent& ev) {
          std::lock_guard g(mu);
          lines.push_back(ev.Message + "\n");
        }));
  }
  std::vector<std::string> console() {
    std::lock_guard g(mu);
    return lines;
  }

  // The bytes of an archive of `entries`, made by the real 7-Zip.
  std::string pack(const std::vector<Entry>& entries, std::string_view type, bool keep_links = false) {
    // The counter gives each archive a source folder of its own, so files from an earlier pack()
    // call cannot slip into a later one.
    fs::path src = tmp / ("src" + std::to_string(++packs));
    std::vector<std::string> top;
    for (const auto& e : entries) {
      fs::path p = src / e.path;
      fs::create_directories(p.parent_path());
      if (e.content.starts_with("->")) {
        fs::create_symlink(e.content.substr(2), p);
      } else {
        WriteFile(p, e.content);
        fs::permissions(p, e.exec ? fs::perms(0755) : fs::perms(0644));
      }
      // 7zz gets each top-level name once and walks folders itself: x64/7z.exe and x64/7z.dll
      // together add a single "x64".
      std::string first = fs::path(e.path).begin()->string();
      if (std::find(top.begin(), top.end(), first) == top.end()) top.push_back(first);
    }
    fs::path out = tmp / ("pack" + std::to_string(packs) + "." + std::string(type));
    std::vector<std::string> argv = {"7zz", "a", "-t" + std::string(type), "-bso0", "-bsp0"};
    // Stores a symbolic link as a link; without the switch the archive would hold the content of
    // its target.
    if (keep_links) argv.push_back("-snl");
    argv.push_back(out.string());
    argv.push_back("--");
    argv.insert(argv.end(), top.begin(), top.end());
    // Running inside `src` keeps the stored paths relative, so an entry is unpacked under the same
    // path the test gave it.
    EXPECT_TRUE(run(argv, src));
    return ReadFile(out);
  }

  // Serves `data` at each of `paths` and points the source at them with the
  // data's digest.
  void source(std::string_view name, const std::string& data, std::vector<std::string> paths) {
    std::vector<std::string> urls;
    for (const auto& p : paths) {
      server.Serve(p, data, 200, "application/octet-stream");
      urls.push_back(server.Url(p));
    }
    // One digest covers all the URLs, since they serve the same bytes. A failed ASSERT leaves this
    // helper but not the test that called it.
    ASSERT_TRUE(config::SetConfigToolSource(root, name, urls, Sha256Hex(data)));
  }
  // Points the source at URLs as they are, with the digest of `data`.
  void sourceURLs(std::string_view name, const std::vector<std::string>& urls, const std::string& data) {
    // Serves nothing itself, so a test can list addresses that fail, or add its own handlers for
    // them.
    ASSERT_TRUE(config::SetConfigToolSource(root, name, urls, Sha256Hex(data)));
  }

  // `where` sets the program's place in the package. The readme beside it is a file the
  // bootstrapper has to pass over.
  std::string extraPackage(std::string_view where = "7za.exe") {
    return pack({{std::string(where), std::string(kSevenZipScript), true}, {"readme.txt", "Extra"}}, "7z");
  }
  void serveSeedChain(std::string_view where = "7za.exe") {
    // The two downloads that lead to a bin/7z.exe: the small extractor, and the package it
    // unpacks.
    source(kSource7zr, std::string(kSevenZipScript), {"/a/7zr.exe"});
    source(kSource7zExtra, extraPackage(where), {"/a/7z2601-extra.7z"});
  }
  // A runnable bin/7z.exe, as a finished seed chain leaves it.
  void placeSevenZip() { writeExec(bin / "7z.exe", kSevenZipScript); }
  bool exists(const fs::path& p) {
    // Looks at the link itself, not its target, so a dangling link left behind still counts as
    // present.
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
  }
};

// ---- 7-Zip ---------------------------------------------------------------------

TEST_F(BootstrapTest, SeedChainFromNothing) {
  for (std::string_view where : {"7za.exe", "x64/7za.exe"}) {
    SCOPED_TRACE(where);
    // The 7z.exe of the first round would satisfy the second without a download, so each layout
    // starts from an empty bin.
    fs::remove_all(bin);
    lines.clear();
    serveSeedChain(where);
    auto path = boot().Ensure7z(reporting());
    ASSERT_TRUE(path) << path.error().Message();
    EXPECT_EQ(*path, bin / "7z.exe");
    EXPECT_EQ(fs::status(*path).permissions() & fs::perms::all, fs::perms(0755));
    // Goes through the installed script to the real 7zz, which shows that the file in bin can be
    // run and not just that it exists.
    EXPECT_TRUE(run({path->string(), "i"}));
    // The order is part of the test: the package comes first, and 7zr.exe is fetched once there is
    // something to extract.
    EXPECT_THAT(console(), ElementsAre("Bootstrapping: downloading 7-Zip Extra...\n", "  Downloaded 7-Zip Extra\n",
                                       "Bootstrapping: extracting 7za.exe...\n",
                                       "Bootstrapping: downloading 7zr.exe...\n", "  Downloaded 7zr.exe\n",
                                       "  Bootstrapped 7z.exe\n"));
    // The seeds and the work folder are gone once 7z.exe runs.
    for (auto left : {"7zr.exe", "7z_extra.7z", "temp_extract"}) EXPECT_FALSE(exists(bin / left)) << left;
  }
}

TEST_F(BootstrapTest, FullSevenZipFromInstaller) {
  struct Case {
    const char* name;
    std::vector<Entry> installer;
    std::vector<std::string> codecs;  // expected in bin/codecs; none: no folder
  };
  const std::string exe(kSevenZipScript);
  // The rows vary where the program and the codecs folder lie in the installer. Names match
  // whatever their case, as "Codecs" and "B.DLL" show, and files other than DLLs are left out.
  const Case cases[] = {
      {"codecs beside the program",
       {{"7z.exe", exe, true}, {"7z.dll", "dll"}, {"codecs/a.dll", "a"}, {"codecs/B.DLL", "b"}, {"codecs/x.txt", "x"}},
       {"B.DLL", "a.dll"}},
      {"codecs elsewhere in the tree",
       {{"x64/7z.exe", exe, true}, {"x64/7z.dll", "dll"}, {"extra/Codecs/c.dll", "c"}},
       {"c.dll"}},
      {"codecs folder without a dll", {{"7z.exe", exe, true}, {"7z.dll", "dll"}, {"codecs/readme.txt", "r"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(bin);
    placeSevenZip();  // the seed extractor: no 7zr needed
    // A leftover of the seed chain, which must be gone after the full install as well.
    writeExec(bin / "7z_extra.7z", "old seed");
    source(kSource7zInstaller, pack(c.installer, "7z"), {"/a/7z2601-x64.exe"});
    // bin/7z.exe is already there, but without 7z.dll it does not count as the full 7-Zip, so the
    // installer is still fetched.
    auto path = boot().Ensure7zip(reporting());
    ASSERT_TRUE(path) << path.error().Message();
    EXPECT_EQ(*path, bin / "7z.exe");
    EXPECT_EQ(ReadFile(bin / "7z.dll"), "dll");
    std::vector<std::string> got;
    if (exists(bin / "codecs")) {
      for (const auto& e : fs::directory_iterator(bin / "codecs")) got.push_back(e.path().filename().string());
      // Folder listings come in no fixed order. Sorting by byte puts "B.DLL" before "a.dll", the
      // order used in the expected list.
      std::sort(got.begin(), got.end());
    }
    EXPECT_EQ(got, c.codecs);
    for (auto left : {"7z-installer.exe", "7z_extra.7z", "temp_7zip_extract"}) {
      EXPECT_FALSE(exists(bin / left)) << left;
    }
  }
  // The 7z.exe put in place beforehand unpacked the installer, so the small extractor was not
  // needed.
  EXPECT_EQ(server.Hits("/a/7zr.exe"), 0);
}

// The seeds stay only while no 7z.exe runs.
TEST_F(BootstrapTest, PresentSevenZipMakesNoRequest) {
  // An existing bin/7z.exe is returned in both rounds, even the one that fails when run. Whether
  // it runs decides just the fate of the seed files.
  for (auto [script, seedsKept] : {std::pair{kSevenZipScript, false}, std::pair{kFailingScript, true}}) {
    writeExec(bin / "7z.exe", script);
    WriteFile(bin / "7zr.exe", "seed");
    WriteFile(bin / "7z_extra.7z", "seed");
    auto path = boot().Ensure7z(reporting());
    ASSERT_TRUE(path) << path.error().Message();
    EXPECT_EQ(*path, bin / "7z.exe");
    EXPECT_EQ(exists(bin / "7zr.exe"), seedsKept);
    EXPECT_EQ(exists(bin / "7z_extra.7z"), seedsKept);
  }
  EXPECT_TRUE(server.Requests().empty());
}

// A kept seed is reused only while it matches its digest; a kept 7zr.exe
// that does not match is never run.
TEST_F(BootstrapTest, KeptSeedsAreCheckedBeforeReuse) {
  const fs::path ran = tmp / "tampered-ran";
  // Leaves a marker file and then works like a proper 7-Zip. The install would succeed either way,
  // so the marker alone shows whether this script was run.
  const std::string tampered = "#!/bin/sh\ntouch '" + ran.string() + "'\nexec 7zz \"$@\"\n";
  struct Case {
    const char* name;
    bool extraGood;
    bool keep7zr;  // a tampered bin/7zr.exe
    // Expected downloads of the package and of 7zr.exe. The latter is 1 in each row, because even
    // a reused package has to be unpacked.
    int extraHits, sevenZrHits;
  };
  const Case cases[] = {
      {"kept extra reused", true, false, 0, 1},
      {"tampered extra downloaded again", false, false, 1, 1},
      {"tampered 7zr downloaded again", true, true, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir fresh;
    HttpServer srv;  // fresh counters
    // Moves the fixture to a new root for this case, and boot() follows it. The archives are still
    // built under the fixture's own `tmp`.
    root = fresh / "root";
    bin = root / "bin";
    fs::create_directories(bin);
    std::string extra = extraPackage();
    for (auto [name, data, path] : {std::tuple{kSource7zr, std::string(kSevenZipScript), "/a/7zr.exe"},
                                    std::tuple{kSource7zExtra, extra, "/a/7z2601-extra.7z"}}) {
      srv.Serve(path, data);
      ASSERT_TRUE(config::SetConfigToolSource(root, name, {srv.Url(path)}, Sha256Hex(data)));
    }
    // The extra bytes at the end change the digest, so the kept file no longer matches and has to
    // be fetched again.
    WriteFile(bin / "7z_extra.7z", c.extraGood ? extra : extra + "tail");
    if (c.keep7zr) writeExec(bin / "7zr.exe", tampered);
    auto path = boot().Ensure7z(reporting());
    ASSERT_TRUE(path) << path.error().Message();
    EXPECT_EQ(srv.Hits("/a/7z2601-extra.7z"), c.extraHits);
    EXPECT_EQ(srv.Hits("/a/7zr.exe"), c.sevenZrHits);
    EXPECT_FALSE(exists(ran));
    EXPECT_FALSE(exists(bin / "7zr.exe"));
  }
}

// ---- Downloads -------------------------------------------------------------------

TEST_F(BootstrapTest, NextMirrorAfterAFailedCandidate) {
  const std::string good(kSevenZipScript);
  const std::string extra = extraPackage();
  // The larger of the two good bodies sets the limit, so a body of exactly that size must still
  // pass. The oversized case exceeds it by the length of the script.
  const int64_t limit = int64_t(std::max(good.size(), extra.size()));
  struct Case {
    const char* name;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"not found", 404, ""},
      {"wrong digest", 200, good + "# changed\n"},
      {"body over the limit", 200, good + std::string(size_t(limit), '#')},
  };
  source(kSource7zExtra, extra, {"/a/7z2601-extra.7z"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(bin);
    lines.clear();
    // The case's index in the array makes the address unique, as in /bad-1/a/7zr.exe, so a
    // response set for one case cannot answer another.
    std::string bad = std::string("/bad-") + std::to_string(&c - cases) + "/a/7zr.exe";
    server.Serve(bad, c.body, c.status);
    // The failing address comes first, and the digest is that of the good script, so success
    // requires moving on to the second address.
    sourceURLs(kSource7zr, {server.Url(bad), server.Url("/m/a/7zr.exe")}, good);
    server.Serve("/m/a/7zr.exe", good);
    BootstrapOptions o = options();
    o.max_download_bytes = limit;
    auto path = NewBootstrap(root, o).Ensure7z(reporting());
    ASSERT_TRUE(path) << path.error().Message();
    // The second of two candidates is announced as 1/2.
    EXPECT_THAT(console(), ::testing::Contains("  Trying mirror 1/2: " + server.Url("/m/a/7zr.exe") + "\n"));
  }
}

TEST_F(BootstrapTest, DownloadFailures) {
  const std::string body = "7-Zip Extra";
  server.Serve("/wrong", "something else");
  // The full text is compared, so the message has to name the address, the expected digest and the
  // one computed from the body.
  const std::string mismatch = "download 7z extra: all mirrors failed, last error: sha256 mismatch for " +
                               server.Url("/wrong") + ": expected " + Sha256Hex(body) + ", got " +
                               Sha256Hex("something else");
  struct Case {
    const char* name;
    std::vector<std::string> urls;
    std::string sha;
    std::string want;
    // Whether the case may reach the server. With a missing or malformed digest the call must fail
    // before it sends a request.
    bool requests;
  };
  const Case cases[] = {
      {"all mirrors fail", {server.Url("/gone1"), server.Url("/gone2")}, Sha256Hex(body),
       "download 7z extra: all mirrors failed, last error: HTTP 404", true},
      {"only a wrong body", {server.Url("/wrong")}, Sha256Hex(body), mismatch, true},
      {"no digest set", {server.Url("/gone1")}, "",
       "download 7z extra: no expected SHA-256 for 7z-extra: set tool_sources.7z-extra.sha256", false},
      {"malformed digest", {server.Url("/gone1")}, "abc",
       "download 7z extra: expected SHA-256 for 7z-extra is not 64 hexadecimal digits: check "
       "tool_sources.7z-extra.sha256",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server keeps its request log across the cases, so each one is judged by the growth since
    // this point.
    const size_t before = server.Requests().size();
    ASSERT_TRUE(config::SetConfigToolSource(root, kSource7zExtra, c.urls, c.sha));
    auto path = boot().Ensure7z(reporting());
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().Message(), c.want);
    EXPECT_EQ(server.Requests().size() > before, c.requests);
    EXPECT_FALSE(exists(bin / "7z_extra.7z"));  // nothing unchecked reaches the disk
  }
}

TEST_F(BootstrapTest, CancelledContextStopsBeforeTheNextCandidate) {
  std::stop_source stop;
  server.Handle("/first", [&](const HttpRequest&, HttpResponse& res) {
    // Cancelling inside the handler places the stop between the two candidates. The 503 makes the
    // first one fail, which would otherwise lead to the second.
    stop.request_stop();
    res.status = 503;
  });
  sourceURLs(kSource7zExtra, {server.Url("/first"), server.Url("/second")}, "x");
  Context ctx = reporting().WithStop(stop.get_token());
  auto path = boot().Ensure7z(ctx);
  ASSERT_FALSE(path);
  // The error has to be the cancellation, not the HTTP failure that came just before it.
  EXPECT_TRUE(path.error().Is(ErrorKind::Cancelled)) << path.error().Message();
  EXPECT_EQ(server.Hits("/second"), 0);

  // Already cancelled: not even the first request.
  auto again = boot().EnsureDark(ctx);
  ASSERT_FALSE(again);
  // No digest is set for dark, which would be an error of its own; getting Cancelled shows that
  // the context is checked first.
  EXPECT_TRUE(again.error().Is(ErrorKind::Cancelled));
  EXPECT_EQ(server.Hits("/first"), 1);
}

// Needs no fixture or server: it resolves names to addresses and downloads nothing.
TEST(BootstrapSources, MinGitCandidatesThroughMirrorPrefixes) {
  TempDir root;
  const std::string sha(64, 'a');
  // The empty URL list leaves the built-in addresses in force, so this entry adds just the digest.
  ASSERT_TRUE(config::SetConfigToolSource(root.path(), kSourceMinGit, {}, sha));
  config::GitHubHosts hosts;
  const std::string github =
      hosts.Web + "git-for-windows/git/releases/download/v2.54.0.windows.1/MinGit-2.54.0-64-bit.zip";
  const std::string registry =
      "https://registry.npmmirror.com/-/binary/git-for-windows/v2.54.0.windows.1/MinGit-2.54.0-64-bit.zip";

  auto plain = ResolveToolSource(settingsOf(root.path()), kSourceMinGit, {});
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_THAT(plain->Candidates, ElementsAre(registry, github));
  EXPECT_EQ(plain->Sha256, sha);

  // One prefix ends in a slash and the other does not, yet both must join cleanly. The prefixed
  // forms take the place of the direct GitHub address, while the registry address stays first and
  // unchanged.
  auto mirrored = ResolveToolSource(settingsOf(root.path()), kSourceMinGit, {"https://p1.example/", "https://p2.example"});
  ASSERT_TRUE(mirrored);
  EXPECT_THAT(mirrored->Candidates,
              ElementsAre(registry, "https://p1.example/" + github, "https://p2.example/" + github));

  // The 7-Zip sites are not GitHub: prefixes leave them alone.
  ASSERT_TRUE(config::SetConfigToolSource(root.path(), kSource7zr, {}, "SHA256:" + std::string(64, 'B')));
  auto sevenZr = ResolveToolSource(settingsOf(root.path()), kSource7zr, {"https://p1.example/"});
  ASSERT_TRUE(sevenZr);
  EXPECT_THAT(sevenZr->Candidates, ElementsAre("https://www.7-zip.org/a/7zr.exe", "https://7-zip.org/a/7zr.exe"));
  // The "SHA256:" label is dropped and the digits become lower case, so the result can be compared
  // directly with Sha256Hex.
  EXPECT_EQ(sevenZr->Sha256, std::string(64, 'b'));
  // "7zz" is the name of a program, not of a source, and unknown names are refused.
  EXPECT_FALSE(ResolveToolSource(settingsOf(root.path()), "7zz", {}));
}

// ---- Git -------------------------------------------------------------------------

TEST_F(BootstrapTest, MinGitThroughMirrorPrefixes) {
  // Makes addresses under /gh/ on the test server count as GitHub's, so the mirror prefixes apply
  // to them and not to the registry address.
  hosts = {.Web = server.Url("/gh/")};
  placeSevenZip();
  const std::string zip = pack({{"mingw64/bin/git.exe", std::string(kGitScript), true}, {"cmd/git.exe", "x"}}, "zip");
  const std::string file = "git-for-windows/git/releases/download/v2.54.0.windows.1/MinGit-2.54.0-64-bit.zip";
  std::vector<std::string> paths;
  std::mutex pathsMu;
  // Records the paths in order of arrival and serves the archive just under /p2/, so the
  // candidates before it have to fail first.
  server.SetFallback([&](const HttpRequest& req, HttpResponse& res) {
    std::lock_guard g(pathsMu);
    paths.push_back(req.path);
    res.status = req.path.starts_with("/p2/") ? 200 : 404;
    if (res.status == 200) res.body = zip;
  });
  sourceURLs(kSourceMinGit, {server.Url("/registry/MinGit.zip"), server.Url("/gh/" + file)}, zip);
  auto b = boot();
  // Set on the object rather than in the settings, after boot() has read them; EnsureGit must use
  // these.
  b.SetGitHubProxies({server.Url("/p1/"), server.Url("/p2")});
  auto path = b.EnsureGit(reporting());
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, bin / "git" / "mingw64" / "bin" / "git.exe");
  // The direct /gh/ address is missing from the list because the prefixed forms replace it.
  EXPECT_THAT(paths, ElementsAre("/registry/MinGit.zip", "/p1/" + server.Url("/gh/" + file),
                                 "/p2/" + server.Url("/gh/" + file)));
  // Unpacking MinGit needs a 7-Zip, and the one used is remembered here.
  EXPECT_EQ(b.SevenZipPath(), bin / "7z.exe");
  EXPECT_TRUE(GitExecutableReady(*path));
  for (auto left : {"mingit.zip", "git.staging"}) EXPECT_FALSE(exists(bin / left)) << left;
  EXPECT_THAT(console(), ::testing::Contains("  Bootstrapped MinGit to " + (bin / "git").string() + "\n"));

  // Once in place: no request, and a stray zip is cleared.
  WriteFile(bin / "mingit.zip", "stray");
  const size_t before = paths.size();
  // A new Bootstrap has to recognise the finished install from the files on disk.
  ASSERT_TRUE(boot().EnsureGit(reporting()));
  EXPECT_EQ(paths.size(), before);
  EXPECT_FALSE(exists(bin / "mingit.zip"));
}

TEST_F(BootstrapTest, MinGitWithoutGitKeepsTheOldInstall) {
  placeSevenZip();
  writeExec(bin / "git" / "mingw64" / "bin" / "git.exe", kFailingScript);  // broken, so a download is due
  WriteFile(bin / "git" / "old-marker", "old");
  // The digest matches and the archive unpacks, but git.exe lies under cmd and not under
  // mingw64/bin. The failure therefore comes after extraction, while the new files are still in
  // staging.
  source(kSourceMinGit, pack({{"cmd/git.exe", std::string(kGitScript), true}}, "zip"), {"/MinGit.zip"});
  auto path = boot().EnsureGit(reporting());
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().Message(), "git.exe not found in staging extract");
  // The marker survives because the old folder is replaced only after the staged copy has passed
  // its check.
  EXPECT_EQ(ReadFile(bin / "git" / "old-marker"), "old");
  for (auto left : {"mingit.zip", "git.staging"}) EXPECT_FALSE(exists(bin / left)) << left;
}

// ---- dark and innounp ---------------------------------------------------------------

TEST_F(BootstrapTest, ZipTools) {
  struct Case {
    const char* name;
    Tool tool;
    std::string_view source;
    std::vector<Entry> zip;
    // Packs the entries as 7z with links stored as links; the other rows use zip.
    bool keepLinks;
    std::string want;  // path under bin, or the error
    bool ok;
  };
  const Case cases[] = {
      {"dark", Tool::Dark, kSourceDark, {{"dark.exe", "dark"}, {"wix.dll", "wix"}}, false, "wix/dark.exe", true},
      {"dark without wix.dll", Tool::Dark, kSourceDark, {{"dark.exe", "dark"}}, false,
       "dark.exe or wix.dll missing after extraction", false},
      {"innounp", Tool::Innounp, kSourceInnounp, {{"innounp.exe", "inno", true}}, false, "innounp/innounp.exe", true},
      {"innounp elsewhere", Tool::Innounp, kSourceInnounp, {{"bin/innounp.exe", "inno"}}, false,
       "innounp.exe missing after extraction", false},
      {"innounp with a link", Tool::Innounp, kSourceInnounp,
       {{"innounp.exe", "inno"}, {"passwd", "->/etc/passwd"}}, true, "extract innounp.zip: ", false},
  };
  placeSevenZip();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = bin / (c.tool == Tool::Dark ? "wix" : "innounp");
    fs::remove_all(dir);
    // A dark.exe directly in bin, outside the wix folder. It is written in each round, but its
    // removal is expected just for dark, as the last check shows.
    WriteFile(bin / "dark.exe", "stray");
    writeExec(dir / "stale.txt", "from an older install");
    // The address ends in .zip even when the row packs a 7z archive, and the error text names
    // innounp.zip all the same.
    source(c.source, pack(c.zip, c.keepLinks ? "7z" : "zip", c.keepLinks), {"/tool" + std::to_string(&c - cases) + ".zip"});
    auto path = boot().Ensure(c.tool, reporting());
    if (c.ok) {
      ASSERT_TRUE(path) << path.error().Message();
      EXPECT_EQ(*path, bin / c.want);
    } else {
      ASSERT_FALSE(path);
      EXPECT_THAT(path.error().Message(), ::testing::StartsWith(c.want));
      if (c.keepLinks) {
        // The prefix alone would match any extraction failure; this makes sure the link was the
        // reason.
        EXPECT_THAT(path.error().Message(), HasSubstr("links and special files are not allowed"));
      }
    }
    // The old tool folder is cleared whether or not the install succeeds, unlike Git's, which is
    // kept on failure.
    EXPECT_FALSE(exists(dir / "stale.txt"));
    EXPECT_FALSE(exists(dir / "passwd"));
    EXPECT_FALSE(exists(bin / "dark.zip"));
    EXPECT_FALSE(exists(bin / "innounp.zip"));
    if (c.tool == Tool::Dark) {
      EXPECT_FALSE(exists(bin / "dark.exe"));
    }
  }
}

// ---- Concurrency --------------------------------------------------------------------

// Several tasks at once, from an empty bin: each tool is downloaded once, and
// the tools that need 7-Zip share one seed chain.
TEST_F(BootstrapTest, ConcurrentEnsuresDownloadOnce) {
  serveSeedChain();
  const std::string dark = pack({{"dark.exe", "dark"}, {"wix.dll", "wix"}}, "zip");
  const std::string git = pack({{"mingw64/bin/git.exe", std::string(kGitScript), true}}, "zip");
  // Holds the reply for 150 ms so that the other threads ask for the same tool while its first
  // download is still running. The handler keeps its own copy of the body, as it outlives this
  // call.
  auto slow = [](std::string body) {
    return [body](const HttpRequest&, HttpResponse& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));  // keep the others waiting
      res.body = body;
    };
  };
  server.Handle("/dark.zip", slow(dark));
  server.Handle("/mingit.zip", slow(git));
  sourceURLs(kSourceDark, {server.Url("/dark.zip")}, dark);
  sourceURLs(kSourceMinGit, {server.Url("/mingit.zip")}, git);

  // An ASSERT inside a thread would return from that lambda alone, so failures are counted and
  // checked after the join.
  std::atomic<int> failures{0};
  {
    // Six threads, three for each tool. The jthreads join at the end of this block, so the hit
    // counts below are final.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 3; ++i) {
      threads.emplace_back([&] {
        // Each thread creates its own Bootstrap, so downloading once depends on a lock shared by
        // root and not on sharing one object.
        if (!boot().EnsureDark(reporting())) ++failures;
      });
      threads.emplace_back([&] {
        if (!boot().EnsureGit(reporting())) ++failures;
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(server.Hits("/dark.zip"), 1);
  EXPECT_EQ(server.Hits("/mingit.zip"), 1);
  // Both tools need 7-Zip to unpack, so a second hit here would mean that two seed chains had run.
  EXPECT_EQ(server.Hits("/a/7zr.exe"), 1);
  EXPECT_EQ(server.Hits("/a/7z2601-extra.7z"), 1);
}

// ---- The machine's own programs ------------------------------------------------------

TEST_F(BootstrapTest, LocalToolsFirst) {
  const fs::path local = tmp / "local";
  writeExec(local / "7zz", kFailingScript);  // does not run: the next name is tried
  // The script calls 7zz through the PATH, which finds the real program and not the failing one
  // beside it in this folder.
  writeExec(local / "7z", kSevenZipScript);
  writeExec(local / "git", kGitScript);
  writeExec(local / "innoextract", "#!/bin/sh\n[ \"$1\" = --version ] && exit 0\nexit 1\n");
  BootstrapOptions o = options();
  o.prefer_local_tools = true;
  // Limits the search to this folder, so programs installed on the machine cannot change the
  // result.
  o.local_search_path = local.string();
  auto b = NewBootstrap(root, o);
  // The local 7z also serves as the full 7-Zip, with no 7z.dll asked for, and innoextract takes
  // the place of innounp.
  const std::pair<Tool, fs::path> cases[] = {{Tool::SevenZip, local / "7z"},
                                             {Tool::SevenZipFull, local / "7z"},
                                             {Tool::Git, local / "git"},
                                             {Tool::Innounp, local / "innoextract"}};
  for (const auto& [tool, want] : cases) {
    SCOPED_TRACE(ToolName(tool));
    auto path = b.Ensure(tool, reporting());
    ASSERT_TRUE(path) << path.error().Message();
    EXPECT_EQ(*path, want);
    // Locate must name the same program as Ensure, though it never downloads.
    EXPECT_EQ(b.Locate(tool), want);
  }
  // dark has no stand-in here: it still needs its download.
  EXPECT_EQ(b.Locate(Tool::Dark), std::nullopt);
  auto dark = b.EnsureDark(reporting());
  ASSERT_FALSE(dark);
  EXPECT_THAT(dark.error().Message(), HasSubstr("no expected SHA-256 for dark"));
  // Local programs covered the other tools, and dark failed for lack of a digest before it sent a
  // request.
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_FALSE(exists(bin / "7z.exe"));
}

}  // namespace
}  // namespace zarn::bootstrap
