// zarn install end to end: the real binary, a bucket in a real git
// repository, payloads built by the test with 7-Zip and tar and served by a
// loopback HTTP server, and the installed shims run as processes.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <regex>
#include <set>

#include "cli/install_fixture.hpp"
#include "core/base/json.hpp"
#include "core/crypto/crypto.hpp"
#include "core/store/store.hpp"
#include "tests/support/gitrepo.hpp"
#include "tests/support/httpserver.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::cli {
namespace {

namespace fs = std::filesystem;
using zarn::testing::ReadFile;
using zarn::testing::WriteFile;

// Each kind of download becomes a working command.
TEST_F(InstallCli, EachKindOfDownloadInstallsAWorkingCommand) {
  struct Case {
    std::string name, kind;
    std::map<std::string, std::string> files;  // archive content (empty: the payload is the script itself)
    Json extra;                                  // manifest fields besides url and hash
    std::string url_suffix;                      // appended to the served path (a rename fragment)
    std::string shim;
  };
  // "zipped" has a bin entry of three parts: the file, the command name and a fixed argument.
  // Running its shim with "x" therefore prints "zipped --from-args x". The last two cases have no
  // files, so the script itself is the download.
  const std::vector<Case> cases = {
      {"zipped", "zip", {{"zipped-1.0/bin/tool.sh", script("zipped")}, {"zipped-1.0/readme.txt", "hi"}},
       {{"extract_dir", "zipped-1.0"}, {"bin", Json::array({Json::array({"bin/tool.sh", "zipped", "--from-args"})})}},
       "", "zipped"},
      {"tarred", "tar.gz", {{"tarred-2.1/tarred.sh", script("tarred")}},
       {{"extract_dir", "tarred-2.1"}, {"bin", "tarred.sh"}}, "", "tarred"},
      {"sevenz", "7z", {{"sevenz.sh", script("sevenz")}, {"lib/data.txt", "data"}}, {{"bin", "sevenz.sh"}}, "",
       "sevenz"},
      {"portable", "exe", {}, {{"bin", "portable.exe"}}, "#/portable.exe", "portable"},
      {"plain", "sh", {}, {{"bin", "plain.sh"}}, "", "plain"},
  };
  std::map<std::string, Json> manifests;
  for (const auto& c : cases) {
    std::string bytes = c.files.empty() ? script(c.name) : archive(c.kind, c.files);
    // For "portable" this gives /dl/portable-download, so the name portable.exe that its bin asks
    // for can come just from the fragment. "plain" gives /dl/plain.sh, which already matches its
    // bin.
    std::string path = c.files.empty() ? "/dl/" + c.name + (c.kind == "exe" ? "-download" : ".sh")
                                       : "/dl/" + c.name + "." + c.kind;
    auto [url, hash] = serve(path, bytes);
    // The suffix is added after serving, because a fragment belongs to the manifest's url and is
    // not part of the path a client requests.
    Json m = {{"version", "1.0"}, {"description", c.name + " tool"}, {"url", url + c.url_suffix}, {"hash", hash}};
    m.update(c.extra);
    manifests[c.name] = m;
  }
  publish(manifests);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = zarn({"install", c.name});
    ASSERT_EQ(r.exit_code, 0) << r.output << r.error_output;
    EXPECT_NE(r.output.find("Installed " + c.name + " 1.0"), std::string::npos) << r.output;
    EXPECT_TRUE(fs::exists(root / "apps" / c.name / "current"));
    // The argument shows that the shim passes on what the user types, after anything fixed in the
    // manifest.
    auto run = shim(c.shim, {"x"});
    ASSERT_EQ(run.exit_code, 0) << run.error_output;
    std::string want = c.name == "zipped" ? "zipped --from-args x\n" : c.name + " x\n";
    EXPECT_EQ(run.output, want);
    EXPECT_TRUE(cachedNames().contains(c.name));
  }
  auto history = zarnJson({"--json", "history"});
  // A lower bound is enough: there must be an entry for each install, and entries of other kinds
  // do not break the test.
  EXPECT_GE(history.size(), cases.size());
}

// An MSI built by wixl: with extract_dir it is unpacked by an administrative
// install (msiextract here), without one its files come through the store.
TEST_F(InstallCli, MsiPackagesBothWays) {
  // Both packages use the same url and hash. The alias in each bin entry gives them separate
  // shims, so the two can stay installed side by side although both run mtool.sh.
  auto [url, hash] = serve("/m.msi", msi());
  publish({{"madmin", {{"version", "1.0"}, {"url", url}, {"hash", hash}, {"extract_dir", "PFiles/MTool"},
                       {"bin", Json::array({Json::array({"mtool.sh", "madmin"})})}}},
           {"mstd", {{"version", "1.0"}, {"url", url}, {"hash", hash},
                     {"bin", Json::array({Json::array({"mtool.sh", "mstd"})})}}}});
  for (const std::string name : {"madmin", "mstd"}) {
    SCOPED_TRACE(name);
    auto r = zarn({"install", name});
    ASSERT_EQ(r.exit_code, 0) << r.error_output;
    EXPECT_EQ(shim(name).output, "msi-tool\n");
  }
  EXPECT_TRUE(fs::exists(root / "apps/madmin/1.0/m.msi"));  // an administrative install keeps the MSI
}

// Request counts tell the cases apart: a plain repeat must leave the count as it was, while
// --force must raise it although the same version is already installed.
TEST_F(InstallCli, AgainIsANoOpAndForceDownloadsAgain) {
  auto [url, hash] = serve("/t.zip", archive("zip", {{"t.sh", script("t")}}));
  publish({{"t", {{"version", "3.0"}, {"url", url}, {"hash", hash}, {"bin", "t.sh"}}}});
  ASSERT_EQ(zarn({"install", "t"}).exit_code, 0);
  // Read after the first install and used as the base for both comparisons, so the test does not
  // depend on how many requests one download takes.
  int hits = srv.Hits("/t.zip");
  auto again = zarn({"install", "t"});
  ASSERT_EQ(again.exit_code, 0) << again.error_output;
  EXPECT_NE(again.output.find("already installed"), std::string::npos) << again.output;
  EXPECT_EQ(srv.Hits("/t.zip"), hits);
  auto forced = zarnJson({"--json", "install", "--force", "t"});
  ASSERT_EQ(forced.size(), 1u);
  EXPECT_EQ(forced[0]["status"], "installed");
  EXPECT_GT(srv.Hits("/t.zip"), hits);
  EXPECT_EQ(shim("t").output, "t\n");
}

// An override is saved for the bucket's version: installing another
// version by pin leaves it out, says so, and installs the pinned version's
// own files.
TEST_F(InstallCli, APinnedVersionLeavesOutAnOverrideSavedForTheBucketsVersion) {
  // Holds the archive hash of each version. The same text is served as a .sha256 file, which is
  // how the pinned version gets a hash although the bucket's manifest has just the one for 1.2.
  std::map<std::string, std::string> hashes;
  for (const std::string v : {"1.0", "1.2"}) {
    // Each archive's script prints its own version, so the output of the shim tells which archive
    // was installed.
    hashes[v] = serve("/p-" + v + ".zip", archive("zip", {{"p.sh", script("p" + v)}})).second;
    srv.ServePayload("/p-" + v + ".sha256", hashes[v]);
  }
  // The mirror has different content for the same version. Its "p1.2-mirror" can be told from the
  // "p1.2" of the bucket's own archive, which shows whether the override was used.
  auto [mirror, mirror_hash] = serve("/mirror/p-1.2.zip", archive("zip", {{"p.sh", script("p1.2-mirror")}}));
  const Json bucket_manifest = {{"version", "1.2"},
                                {"url", srv.Url("/p-1.2.zip")},
                                {"hash", hashes["1.2"]},
                                {"bin", "p.sh"},
                                {"autoupdate",
                                 {{"url", srv.Url("/p-$version.zip")}, {"hash", {{"url", srv.Url("/p-$version.sha256")}}}}}};
  publish({{"p", bucket_manifest}});
  Json edited = bucket_manifest;
  edited["url"] = mirror;
  edited["hash"] = mirror_hash;
  WriteFile(work / "edited.json", edited.dump(2));
  // Two ways to save the same change: single fields on the command line, or a whole edited
  // manifest. Both must be left out for the pin and used for the bucket's version.
  const std::vector<std::vector<std::string>> overrides = {
      {"override", "set", "p", "--url", mirror, "--hash", mirror_hash},
      {"override", "set", "p", "--manifest", (work / "edited.json").string()},
  };
  for (const auto& set : overrides) {
    SCOPED_TRACE(set[3]);
    // Clearing first keeps the second form from building on the first. In the first round there is
    // nothing to clear, and the command must still succeed.
    ASSERT_EQ(zarn({"override", "clear", "p"}).exit_code, 0);
    ASSERT_EQ(zarn(set).exit_code, 0);
    auto r = zarn({"install", "p@1.0"});
    ASSERT_EQ(r.exit_code, 0) << r.error_output;
    EXPECT_NE(r.error_output.find("Override saved for p 1.2 ignored: installing 1.0"), std::string::npos)
        << r.error_output;
    EXPECT_EQ(shim("p").output, "p1.0\n");
    // The pinned version is removed so that the install below starts with no version of p in
    // place.
    ASSERT_EQ(zarn({"uninstall", "p"}).exit_code, 0);
    // The bucket's own version still takes it.
    r = zarn({"install", "p"});
    ASSERT_EQ(r.exit_code, 0) << r.error_output;
    EXPECT_EQ(shim("p").output, "p1.2-mirror\n");
    ASSERT_EQ(zarn({"uninstall", "--purge", "p"}).exit_code, 0);
  }
}

// One root reached through two spellings of HOME: a link, and the folder it
// names, called "apps" as a user of that name would have it. An uninstall
// through the other spelling keeps the persisted data and takes the
// package's shims along; the reinstall owns its shims again.
TEST_F(InstallCli, ARootReachedThroughALinkedHomeKeepsDataAndShims) {
  const fs::path real = home / "apps", alias = home / "link";
  fs::create_directories(real);
  fs::create_directory_symlink(real, alias);
  // Runs the binary with the HOME given by the caller and not the fixture's, so the root in use is
  // .zarn below that folder and not `root`.
  auto as = [&](const fs::path& h, std::vector<std::string> args) {
    args.insert(args.begin(), ZARN_BIN);
    return testing::Run(std::move(args), {.env = {{"HOME", h.string()}}});
  };
  auto [url, hash] = serve("/p.zip", archive("zip", {{"p.sh", script("p")}}));
  // `publish` works on the fixture's own root, so the commit and the `bucket add` are done by hand
  // here, the latter through the link.
  bucket->Commit({{"bucket/p.json",
                   Json{{"version", "1.0"}, {"url", url}, {"hash", hash}, {"bin", "p.sh"}, {"persist", "data"}}.dump(2)}});
  ASSERT_EQ(as(alias, {"bucket", "add", "main", bucket->URL()}).exit_code, 0);
  auto r = as(alias, {"install", "p"});
  ASSERT_EQ(r.exit_code, 0) << r.error_output;
  // The checks go through the real folder, which shows the same files whichever spelling the
  // command was given.
  const fs::path zroot = real / ".zarn";
  WriteFile(zroot / "apps/p/current/data/saved.txt", "kept");

  r = as(real, {"uninstall", "p"});
  ASSERT_EQ(r.exit_code, 0) << r.error_output;
  EXPECT_EQ(ReadFile(zroot / "persist/p/data/saved.txt"), "kept");
  // These were created through the link and are removed through the real folder, so ownership
  // cannot rest on comparing the two spellings as plain text.
  EXPECT_FALSE(fs::exists(zroot / "shims-meta/p.json"));
  EXPECT_FALSE(fs::exists(zroot / "shims/p"));

  r = as(real, {"install", "p"});
  ASSERT_EQ(r.exit_code, 0) << r.error_output;
  // A shim record left over from the first round would show up here as a command that something
  // else already provides.
  EXPECT_EQ(r.error_output.find("already provided"), std::string::npos) << r.error_output;
  EXPECT_EQ(ReadFile(zroot / "apps/p/current/data/saved.txt"), "kept");
  auto run = testing::Run({(zroot / "shims/p").string()}, {.env = {{"HOME", real.string()}}});
  EXPECT_EQ(run.output, "p\n") << run.error_output;
  // The opposite direction: installed through the real folder, removed through the link.
  r = as(alias, {"uninstall", "p"});
  ASSERT_EQ(r.exit_code, 0) << r.error_output;
  EXPECT_EQ(ReadFile(zroot / "persist/p/data/saved.txt"), "kept");
  EXPECT_FALSE(fs::exists(zroot / "shims/p"));
}

// A new version starts with the data the old one kept, and the old one,
// switched back to, still reaches the same data.
TEST_F(InstallCli, SecondVersionCarriesPersistedData) {
  // persist names a folder that is not in the archive, "data", and a file that is, conf.ini. Each
  // version ships conf.ini with "default", so the upgrade has to prefer the user's copy over the
  // one it has just unpacked.
  auto manifest = [&](const std::string& v) {
    auto [url, hash] = serve("/p-" + v + ".zip", archive("zip", {{"p.sh", script("p" + v)}, {"conf.ini", "default"}}));
    return Json{{"version", v}, {"url", url}, {"hash", hash}, {"bin", "p.sh"},
                {"persist", Json::array({"data", "conf.ini"})}};
  };
  publish({{"p", manifest("1.0")}});
  ASSERT_EQ(zarn({"install", "p"}).exit_code, 0);
  // Written through `current` while 1.0 is active, so these are the user's changes that 2.0 must
  // take over.
  WriteFile(root / "apps/p/current/data/saved.txt", "kept");
  WriteFile(root / "apps/p/current/conf.ini", "mine");

  publish({{"p", manifest("2.0")}});
  auto r = zarn({"install", "p"});
  ASSERT_EQ(r.exit_code, 0) << r.error_output;
  // The files are read by version folder and not through `current`, which shows that 1.0 and 2.0
  // both reach the persisted data. conf.ini must say "mine" and not the "default" that came with
  // 2.0.
  EXPECT_EQ(ReadFile(root / "apps/p/2.0/data/saved.txt"), "kept");
  EXPECT_EQ(ReadFile(root / "apps/p/2.0/conf.ini"), "mine");
  EXPECT_EQ(ReadFile(root / "persist/p/data/saved.txt"), "kept");
  EXPECT_EQ(ReadFile(root / "apps/p/1.0/data/saved.txt"), "kept");
  EXPECT_EQ(shim("p").output, "p2.0\n");
}

// An upgrade that fails after it switched `current` and replaced the shims
// leaves the old version active with its own shims and its data.
TEST_F(InstallCli, FailedUpgradeKeepsTheOldVersionWorking) {
  // Both versions have p.sh, while old.sh is just in the first and new.sh just in the second. The
  // rollback is thus checked for a shim that was replaced, one that was dropped and one that was
  // added.
  auto [u1, h1] = serve("/up-1.zip", archive("zip", {{"p.sh", script("p1")}, {"old.sh", script("old")}}));
  auto [u2, h2] = serve("/up-2.zip", archive("zip", {{"p.sh", script("p2")}, {"new.sh", script("new")}}));
  publish({{"up", {{"version", "1.0"}, {"url", u1}, {"hash", h1}, {"bin", Json::array({"p.sh", "old.sh"})},
                   {"persist", "data"}}}});
  ASSERT_EQ(zarn({"install", "up"}).exit_code, 0);
  WriteFile(root / "apps/up/current/data/saved.txt", "kept");
  // env_set comes after `current` and the shims: a name the environment
  // refuses fails the install there.
  publish({{"up", {{"version", "2.0"}, {"url", u2}, {"hash", h2}, {"bin", Json::array({"p.sh", "new.sh"})},
                   {"persist", "data"}, {"env_set", {{"BAD=NAME", "x"}}}}}});
  auto r = zarn({"install", "up"});
  ASSERT_NE(r.exit_code, 0);
  // The message proves that the install got as far as env_set. A failure at an earlier step would
  // satisfy the checks below without any rollback having taken place.
  EXPECT_NE(r.error_output.find("apply env_set"), std::string::npos) << r.error_output;
  EXPECT_FALSE(fs::exists(root / "apps/up/2.0"));
  // Comparing the last part of the link's target is enough, and it works for an absolute and a
  // relative target alike.
  EXPECT_EQ(fs::read_symlink(root / "apps/up/current").filename(), "1.0");
  EXPECT_EQ(shim("p").output, "p1\n");
  EXPECT_EQ(shim("old").output, "old\n");
  EXPECT_FALSE(fs::exists(root / "shims-meta/new.json"));
  EXPECT_EQ(ReadFile(root / "apps/up/1.0/data/saved.txt"), "kept");
  EXPECT_EQ(ReadFile(root / "persist/up/data/saved.txt"), "kept");
  // One record, and it is for 1.0: the version that failed must not enter the cache list.
  auto cached = zarnJson({"--json", "cache", "list"});
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(cached[0]["version"], "1.0");
}

// "pair" matches its url and hash lists by position. "archy" has one download per architecture,
// and the fragment names both archy.sh, so a single bin entry outside the blocks fits either of
// them.
TEST_F(InstallCli, MultiArtifactAndArchitectureBlocks) {
  auto [a_url, a_hash] = serve("/a.sh", script("first"));
  auto [b_url, b_hash] = serve("/b.sh", script("second"));
  auto [x64_url, x64_hash] = serve("/x64.sh", script("sixty-four"));
  auto [x86_url, x86_hash] = serve("/x86.sh", script("thirty-two"));
  publish({{"pair", {{"version", "1.0"},
                     {"url", Json::array({a_url, b_url})},
                     {"hash", Json::array({a_hash, b_hash})},
                     {"bin", Json::array({"a.sh", "b.sh"})}}},
           {"archy", {{"version", "1.0"},
                      {"architecture",
                       {{"64bit", {{"url", x64_url + "#/archy.sh"}, {"hash", x64_hash}}},
                        {"32bit", {{"url", x86_url + "#/archy.sh"}, {"hash", x86_hash}}}}},
                      {"bin", "archy.sh"}}}});
  ASSERT_EQ(zarn({"install", "pair"}).exit_code, 0);
  EXPECT_EQ(shim("a").output, "first\n");
  EXPECT_EQ(shim("b").output, "second\n");
  auto r = zarn({"install", "--arch", "32bit", "archy"});
  ASSERT_EQ(r.exit_code, 0) << r.error_output;
  EXPECT_EQ(shim("archy").output, "thirty-two\n");
  // No request for the 64bit file shows that just the chosen block was downloaded.
  EXPECT_EQ(srv.Hits("/x64.sh"), 0);
}

// A file compressed on its own by `tool` (gzip, xz, bzip2) with `flags`;
// the input file is called `name`, which gzip -N keeps in its header.
std::string compressed(const fs::path& dir, const std::string& tool, const std::vector<std::string>& flags,
                       const std::string& name, const std::string& body) {
  fs::path file = dir / name;
  WriteFile(file, body);
  // -k keeps the input file and -f replaces an output that is already there; gzip, xz and bzip2
  // share both flags.
  std::vector<std::string> cmd = {tool, "-k", "-f"};
  cmd.insert(cmd.end(), flags.begin(), flags.end());
  cmd.push_back(file.string());
  auto r = testing::Run(cmd);
  EXPECT_EQ(r.exit_code, 0) << r.error_output;
  // The tools append their suffix to the full name, so tool.exe becomes tool.exe.gz. Whatever is
  // not gzip or xz is taken for bzip2.
  const char* suffix = tool == "gzip" ? ".gz" : tool == "xz" ? ".xz" : ".bz2";
  return ReadFile(fs::path(file.string() + suffix));
}

// Shapes that manifests of large public buckets use: several downloads,
// exposures only in an architecture block, Windows separators in paths, and
// lone compressed files.
TEST_F(InstallCli, ManifestShapesFromPublicBucketsInstallTheirCommands) {
  auto zip = [&](const std::string& path, const std::map<std::string, std::string>& files) {
    return serve(path, archive("zip", files));
  };
  // The two archives of "twozips" have no path in common. Both must be unpacked into the same
  // version folder, which the check for share/awk/lib.txt shows for the second one.
  auto [a_url, a_hash] = zip("/m/a.zip", {{"bin/awk.sh", script("awk")}});
  auto [b_url, b_hash] = zip("/m/b.zip", {{"share/awk/lib.txt", "lib"}});
  auto [la_url, la_hash] = zip("/m/la.zip", {{"la-1.0/la.sh", script("la")}});
  auto [lb_url, lb_hash] = serve("/m/lb.tar.gz", archive("tar.gz", {{"lb-2.0/bin_x86-64/lb.sh", script("lb")}}));
  auto [lc_url, lc_hash] = serve("/m/lc.sh", script("lc"));
  // One archive holds both builds, each printing its own name, so the output of a shim shows which
  // architecture block its path came from.
  auto [x_url, x_hash] = zip("/m/x.zip", {{"x64/ab.sh", script("ab-x64")}, {"x86/ab.sh", script("ab-x86")}});
  fs::path raw = work / "raw";
  // -N keeps tool.exe in the gzip header. The file must be unpacked under that name, although the
  // url ends in tool_2.1_Windows_x86_64.gz, because bin asks for tool.exe.
  auto [gz_url, gz_hash] =
      serve("/m/tool_2.1_Windows_x86_64.gz", compressed(raw / "n", "gzip", {"-N"}, "tool.exe", script("named")));
  // -n leaves the header without a name, so the unpacked file is called after the url with .gz cut
  // off: nameless-tool, and not inner.exe.
  auto [gn_url, gn_hash] =
      serve("/m/nameless-tool.gz", compressed(raw / "a", "gzip", {"-n"}, "inner.exe", script("nameless")));
  // The xz and bzip2 formats carry no file name. The result is called after the url without its
  // suffix, here xtool.sh, and the input's name other.sh is lost.
  auto [xz_url, xz_hash] = serve("/m/xtool.sh.xz", compressed(raw / "x", "xz", {}, "other.sh", script("xz")));
  auto [bz_url, bz_hash] = serve("/m/btool.sh.bz2", compressed(raw / "b", "bzip2", {}, "other.sh", script("bz")));

  // The bin of each block names the alias, so which block was read shows.
  auto archBlocks = [&](const std::string& alias) {
    // The blocks share url and hash and hold just the exposures. The 64bit block alone has a
    // shortcut, and the persist folders differ, data\x64 against data\x86, so a result can be
    // traced back to the block it came from.
    return Json{{"version", "1.0"}, {"url", x_url}, {"hash", x_hash},
                {"architecture",
                 {{"64bit", {{"bin", Json::array({Json::array({"x64\\ab.sh", alias})})},
                             {"shortcuts", Json::array({Json::array({"x64\\ab.sh", "Arch " + alias})})},
                             {"persist", "data\\x64"}}},
                  {"32bit", {{"bin", Json::array({Json::array({"x86\\ab.sh", alias})})},
                             {"persist", "data\\x86"}}}}}};
  };
  struct Case {
    std::string name;
    Json manifest;
    std::vector<std::string> args;               // extra install arguments
    std::map<std::string, std::string> shims;     // shim name to its output
    std::vector<std::string> files;               // expected under the version folder
  };
  // In "lists" the settings go by position. The first archive has la-1.0 stripped and stays at the
  // top; the second has lb-2.0 stripped and goes to extra, so its script is at
  // extra/bin_x86-64/lb.sh. The third download has no entry in extract_dir or extract_to and is
  // placed as it is.
  const std::vector<Case> cases = {
      {"twozips",
       {{"version", "1.0"}, {"url", Json::array({a_url, b_url})}, {"hash", Json::array({a_hash, b_hash})},
        {"bin", "bin\\awk.sh"}},
       {}, {{"awk", "awk\n"}}, {"share/awk/lib.txt"}},
      {"lists",
       {{"version", "1.0"}, {"url", Json::array({la_url, lb_url, lc_url})},
        {"hash", Json::array({la_hash, lb_hash, lc_hash})}, {"extract_dir", Json::array({"la-1.0", "lb-2.0"})},
        {"extract_to", Json::array({"", "extra"})},
        {"bin", Json::array({"la.sh", "extra\\bin_x86-64\\lb.sh", "lc.sh"})}},
       {}, {{"la", "la\n"}, {"lb", "lb\n"}, {"lc", "lc\n"}}, {"extra/bin_x86-64/lb.sh"}},
      {"archbin", archBlocks("ab"), {}, {{"ab", "ab-x64\n"}}, {"x86/ab.sh", "data/x64"}},
      {"archbin32", archBlocks("ab32"), {"--arch", "32bit"}, {{"ab32", "ab-x86\n"}}, {"data/x86"}},
      {"gznamed", {{"version", "2.1"}, {"url", gz_url}, {"hash", gz_hash}, {"bin", "tool.exe"}}, {},
       {{"tool", "named\n"}}, {}},
      {"gzbare", {{"version", "1.0"}, {"url", gn_url}, {"hash", gn_hash}, {"bin", "nameless-tool"}}, {},
       {{"nameless-tool", "nameless\n"}}, {}},
      {"xzone", {{"version", "1.0"}, {"url", xz_url}, {"hash", xz_hash}, {"bin", "xtool.sh"}}, {},
       {{"xtool", "xz\n"}}, {}},
      {"bzone", {{"version", "1.0"}, {"url", bz_url}, {"hash", bz_hash}, {"bin", "btool.sh"}}, {},
       {{"btool", "bz\n"}}, {}},
  };
  std::map<std::string, Json> manifests;
  for (const auto& c : cases) manifests[c.name] = c.manifest;
  publish(manifests);
  // Desktop entries go below XDG_DATA_HOME, so the uninstall further down must be given the same
  // folder as the install, or it would look for the entry elsewhere.
  fs::path xdg = home / "xdg";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"install"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(c.name);
    auto r = zarnWith(args, {{"XDG_DATA_HOME", xdg.string()}});
    ASSERT_EQ(r.exit_code, 0) << r.output << r.error_output;
    for (const auto& [shim_name, out] : c.shims) {
      auto run = shim(shim_name);
      EXPECT_EQ(run.output, out) << shim_name << ": " << run.error_output;
    }
    for (const auto& f : c.files) EXPECT_TRUE(fs::exists(root / "apps" / c.name / "current" / f)) << f;
  }
  // The block's shortcut is made on install and taken away on uninstall.
  fs::path entry = xdg / "applications/Zarn Apps/Arch ab.desktop";
  // archbin was installed without --arch, and its ab-x64 output and this entry both come from the
  // 64bit block.
  EXPECT_TRUE(fs::exists(entry));
  EXPECT_FALSE(fs::exists(xdg / "applications/Zarn Apps/Arch ab32.desktop"));  // the 32bit block has none
  auto removed = zarnWith({"uninstall", "archbin"}, {{"XDG_DATA_HOME", xdg.string()}});
  ASSERT_EQ(removed.exit_code, 0) << removed.error_output;
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(fs::exists(root / "shims-meta/ab.json"));
  // Again from the cache: the downloads are unpacked once more, not fetched.
  int hits = srv.Hits("/m/a.zip") + srv.Hits("/m/b.zip");
  ASSERT_EQ(zarn({"uninstall", "twozips"}).exit_code, 0);
  auto again = zarn({"install", "twozips"});
  ASSERT_EQ(again.exit_code, 0) << again.output << again.error_output;
  EXPECT_EQ(shim("awk").output, "awk\n");
  EXPECT_TRUE(fs::exists(root / "apps/twozips/current/share/awk/lib.txt"));
  // Hit counts can only grow, so an unchanged sum means that neither archive was requested again.
  EXPECT_EQ(srv.Hits("/m/a.zip") + srv.Hits("/m/b.zip"), hits);
  // A reset puts back the shims of the block that was installed.
  ASSERT_EQ(zarn({"reset", "archbin32"}).exit_code, 0);
  // A reset that went by the host's architecture would read the 64bit block and set up an x64
  // build, not the ab-x86 expected here.
  EXPECT_EQ(shim("ab32").output, "ab-x86\n");
  // Removal reads the block that was installed, not the host's.
  WriteFile(root / "apps/archbin32/current/data/x86/kept.txt", "kept");
  // The 32bit block persists data\x86. An uninstall that read the 64bit block would look after
  // data\x64 instead and pass over the file just written.
  ASSERT_EQ(zarn({"uninstall", "archbin32"}).exit_code, 0);
  EXPECT_EQ(ReadFile(root / "persist/archbin32/data/x86/kept.txt"), "kept");
}

// env_set values land in the user environment store and env.sh, quoted so
// a shell that sources it expands nothing; shortcuts become desktop entries.
TEST_F(InstallCli, EnvironmentAndShortcuts) {
  auto [url, hash] = serve("/e.zip", archive("zip", {{"e.sh", script("e")}, {"icon.png", "png"}}));
  // $dir must be replaced by zarn, while the command substitutions in ENVY_TRAP must reach the
  // shell as plain text. Should one of them run, it would create a file that the checks below look
  // for.
  publish({{"envy", {{"version", "1.0"},
                     {"url", url},
                     {"hash", hash},
                     {"bin", "e.sh"},
                     {"env_set", {{"ENVY_HOME", "$dir"}, {"ENVY_TRAP", "$(touch pwned)`touch pwned2`"}}},
                     {"shortcuts", Json::array({Json::array({"e.sh", "Envy/Envy Tool", "--flag", "icon.png"}),
                                                Json::array({"missing.sh", "Ghost"})})}}}});
  fs::path xdg = home / "xdg";
  auto r = zarnWith({"install", "envy"}, {{"XDG_DATA_HOME", xdg.string()}});
  ASSERT_EQ(r.exit_code, 0) << r.error_output;
  // missing.sh is not in the archive. Such a shortcut is skipped with a message, and the install
  // still succeeds.
  EXPECT_NE(r.error_output.find("Skipping shortcut Ghost"), std::string::npos) << r.error_output;
  // A real shell sources env.sh, since quoting mistakes show just there. printf with %s then
  // prints the values without interpreting anything inside them.
  std::string sh = ". '" + (root / "env.sh").string() + "'; printf '%s|%s' \"$ENVY_HOME\" \"$ENVY_TRAP\"";
  // The shell runs in `work`, so a substitution that did run would leave its file exactly where
  // the two checks below look.
  auto out = testing::Run({"/bin/sh", "-c", sh},
                          {.cwd = work, .env = {{"HOME", home.path().string()}}});
  ASSERT_EQ(out.exit_code, 0) << out.error_output;
  // $dir stands for the version folder itself, apps/envy/1.0, and not for `current`.
  EXPECT_EQ(out.output, (root / "apps/envy/1.0").string() + "|$(touch pwned)`touch pwned2`");
  EXPECT_FALSE(fs::exists(work / "pwned"));
  EXPECT_FALSE(fs::exists(work / "pwned2"));
  // The slash in the label "Envy/Envy Tool" makes a subfolder, so the entry is Envy Tool.desktop
  // inside Envy.
  fs::path entry = xdg / "applications/Zarn Apps/Envy/Envy Tool.desktop";
  ASSERT_TRUE(fs::exists(entry));
  std::string text = ReadFile(entry);
  EXPECT_NE(text.find("Exec="), std::string::npos);
  EXPECT_NE(text.find("--flag"), std::string::npos);
  EXPECT_NE(text.find("Icon="), std::string::npos);
}

// env and env_set values name the package's folders with the variables
// scripts know, and with Windows separators after them.
TEST_F(InstallCli, EnvValuesNameThePackageFolders) {
  // ev.sh prints the EV_HOME it was started with. That tests `env`, whose values reach the command
  // through its shim, while the `env_set` values are read by sourcing env.sh.
  auto [url, hash] = serve("/ev.zip", archive("zip", {{"ev.sh", "#!/bin/sh\necho \"$EV_HOME\"\n"},
                                                       {"themes/t.txt", "t"}}));
  publish({{"envs", {{"version", "1.0"}, {"url", url}, {"hash", hash}, {"bin", "ev.sh"}, {"persist", "config"},
                     {"env", {{"EV_HOME", "$dir\\themes"}}},
                     {"env_set", {{"EV_THEMES", "$dir\\themes"}, {"EV_CONF", "$persist_dir\\config"},
                                  {"EV_ORIG", "$original_dir"}, {"EV_TAG", "$app@$version"}}}}}});
  auto r = zarn({"install", "envs"});
  ASSERT_EQ(r.exit_code, 0) << r.error_output;
  const std::string dir = (root / "apps/envs/1.0").string();
  std::string sh = ". '" + (root / "env.sh").string() +
                   "'; printf '%s|%s|%s|%s' \"$EV_THEMES\" \"$EV_CONF\" \"$EV_ORIG\" \"$EV_TAG\"";
  auto out = testing::Run({"/bin/sh", "-c", sh}, {.cwd = work, .env = {{"HOME", home.path().string()}}});
  ASSERT_EQ(out.exit_code, 0) << out.error_output;
  // $original_dir and $dir name the same folder here, so `dir` is expected for both.
  EXPECT_EQ(out.output, dir + "/themes|" + (root / "persist/envs/config").string() + "|" + dir + "|envs@1.0");
  EXPECT_EQ(shim("ev").output, dir + "/themes\n");
}

// The package has no bin. The runnable files in the folder named by env_add_path, run.exe and
// do.cmd, get shims under their names without extension, and notes.txt gets none.
TEST_F(InstallCli, EnvAddPathFoldersBecomeShims) {
  auto [url, hash] = serve("/kit.zip", archive("zip", {{"tools/run.exe", script("run")}, {"tools/do.cmd", script("do")},
                                                       {"tools/notes.txt", "x"}}));
  publish({{"kit", {{"version", "1.0"}, {"url", url}, {"hash", hash}, {"env_add_path", "tools"}}}});
  auto r = zarn({"install", "kit"});
  ASSERT_EQ(r.exit_code, 0) << r.error_output;
  for (const std::string name : {"run", "do"}) {
    auto cfg = ParseJson(ReadFile(root / "shims-meta" / (name + ".json")));
    ASSERT_TRUE(cfg) << name;
    // The recorded target goes through `current` and not through 1.0, so it follows whichever
    // version is active.
    EXPECT_NE((*cfg)["path"].get<std::string>().find("/apps/kit/current/tools/"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(root / "shims-meta" / "notes.json"));
}

// A failed install leaves no version folder, no shim and no cache record;
// a download that did arrive intact stays in the store for the next try.
TEST_F(InstallCli, FailuresLeaveNothingHalfInstalled) {
  std::string good = archive("zip", {{"app-1/app.sh", script("app")}});
  auto [good_url, good_hash] = serve("/good.zip", good);
  // The body breaks off after 10 bytes, and with ranges off the rest cannot be asked for on its
  // own, so this download cannot be completed.
  srv.ServePayload("/cut.zip", good, {.ranges = false, .cut_after = 10});
  struct Case {
    std::string name;
    Json manifest;
    std::string error;       // part of the error text
    bool payload_kept;       // the good archive is in the store afterwards
  };
  // The order matters, because the store is searched for good_hash after each case. The three that
  // must not leave it there come first; nodir is the first whose download passes its hash check,
  // and it fails later, at unpacking. badhash does receive the good bytes, but they do not match
  // the hash it asked for. In "gone" two addresses share one hash and are tried in turn.
  const std::vector<Case> cases = {
      {"badhash", {{"url", good_url}, {"hash", std::string(64, 'a')}, {"bin", "app.sh"}}, "hash", false},
      {"gone",
       {{"url", Json::array({srv.Url("/nope1.zip"), srv.Url("/nope2.zip")})}, {"hash", good_hash}, {"bin", "app.sh"}},
       "download failed after trying 2 URL(s)", false},
      {"cut", {{"url", srv.Url("/cut.zip")}, {"hash", good_hash}, {"bin", "app.sh"}}, "download failed", false},
      {"nodir", {{"url", good_url}, {"hash", good_hash}, {"extract_dir", "missing"}, {"bin", "app.sh"}}, "missing",
       true},
      {"nobin", {{"url", good_url}, {"hash", good_hash}, {"extract_dir", "app-1"}, {"bin", "other.sh"}},
       "expected binary missing", true},
  };
  std::map<std::string, Json> manifests;
  for (const auto& c : cases) {
    Json m = c.manifest;
    m["version"] = "1.0";
    manifests[c.name] = m;
  }
  publish(manifests);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = zarn({"install", c.name});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.error_output.find(c.error), std::string::npos) << r.error_output;
    EXPECT_FALSE(fs::exists(root / "apps" / c.name));
    EXPECT_FALSE(cachedNames().contains(c.name));
    // The records are searched by content and not by file name: several cases expose the same
    // app.sh, so a name would not tell whose shim it is.
    for (const auto& e : fs::directory_iterator(root / "shims-meta")) {
      EXPECT_EQ(ReadFile(e.path()).find("/apps/" + c.name + "/"), std::string::npos) << e.path();
    }
    // payload_kept is about the object in the store, and cachedNames above about the package's
    // record. nodir and nobin leave the first without the second.
    EXPECT_EQ(inStore(good_hash), c.payload_kept);
  }
  // Several references: each reported, the failure in the exit status.
  auto both = zarn({"install", "nobin", "badhash"});
  // nobin comes first and fails, and badhash must still be tried and reported, so one failure does
  // not end the run.
  EXPECT_NE(both.exit_code, 0);
  EXPECT_NE(both.error_output.find("nobin"), std::string::npos);
  EXPECT_NE(both.error_output.find("badhash"), std::string::npos);
}

// A manifest that names paths outside its folders fails before anything is
// written, wherever the path is.
TEST_F(InstallCli, HostilePathsAreRefusedBeforeAnythingIsWritten) {
  auto [url, hash] = serve("/h.zip", archive("zip", {{"h/h.sh", script("h")}}));
  // One outside path per case, moved through the places that can hold one: the bin target and its
  // alias, persist, a shortcut's target, label and icon, extract_dir, extract_to and env_add_path.
  // The archive is the same good one throughout, so the path is the one reason to refuse.
  const std::vector<std::pair<std::string, Json>> cases = {
      {"binout", {{"bin", "../../../evil.sh"}}},
      {"binabs", {{"bin", "/tmp/evil.sh"}}},
      {"persistout", {{"bin", "h/h.sh"}, {"persist", "../../../evil"}}},
      {"shortcutout", {{"bin", "h/h.sh"}, {"shortcuts", Json::array({Json::array({"../../evil.exe", "Evil"})})}}},
      {"extractout", {{"extract_dir", "../../.."}}},
      {"extracttoout", {{"extract_to", "../../../evil"}}},
      {"aliasout", {{"bin", Json::array({Json::array({"h/h.sh", "../../evil"})})}}},
      {"labelout", {{"bin", "h/h.sh"}, {"shortcuts", Json::array({Json::array({"h/h.sh", "../../../evil"})})}}},
      {"iconout", {{"bin", "h/h.sh"}, {"shortcuts", Json::array({Json::array({"h/h.sh", "H", "", "../../evil.ico"})})}}},
      {"envpathout", {{"env_add_path", "../../evil"}}},
  };
  std::map<std::string, Json> manifests;
  for (const auto& [name, extra] : cases) {
    Json m = {{"version", "1.0"}, {"url", url}, {"hash", hash}};
    m.update(extra);
    manifests[name] = m;
  }
  publish(manifests);
  // The count is compared after the loop. If it has not moved, each refusal came before the
  // download.
  auto before = srv.Hits("/h.zip");
  for (const auto& [name, extra] : cases) {
    SCOPED_TRACE(name);
    auto r = zarn({"install", name});
    EXPECT_NE(r.exit_code, 0) << r.output;
    EXPECT_FALSE(fs::exists(root / "apps" / name));
  }
  EXPECT_EQ(srv.Hits("/h.zip"), before);
  // The whole temporary HOME is searched and not just `root`, since a climbing path may end up
  // above it. The package names avoid the word "evil", because their manifests in the bucket would
  // otherwise match.
  for (const auto& e : fs::recursive_directory_iterator(home.path())) {
    EXPECT_EQ(e.path().filename().string().find("evil"), std::string::npos) << e.path();
  }
}

// A renaming fragment with separators still lands inside the version folder.
TEST_F(InstallCli, FragmentNamesStayInsideTheVersionFolder) {
  auto [url, hash] = serve("/frag", script("frag"));
  // Used as a path, the fragment would climb out of apps/frag/1.0. Its last part is all that may
  // count, which puts the file at apps/frag/1.0/frag.sh, where bin finds it.
  publish({{"frag", {{"version", "1.0"}, {"url", url + "#/../../../frag.sh"}, {"hash", hash}, {"bin", "frag.sh"}}}});
  auto r = zarn({"install", "frag"});
  ASSERT_EQ(r.exit_code, 0) << r.error_output;
  EXPECT_TRUE(fs::exists(root / "apps/frag/1.0/frag.sh"));
  // From apps/frag/1.0 two steps up lead to apps and three to the root, so these are the places a
  // fragment taken literally could reach.
  EXPECT_FALSE(fs::exists(root / "apps/frag.sh"));
  EXPECT_FALSE(fs::exists(root / "frag.sh"));
}

// A download override without a hash is a mirror: the bucket's hash still
// checks what it serves.
TEST_F(InstallCli, DownloadOverrideWithoutHashIsAVerifiedMirror) {
  // The mirror serves exactly these bytes and so fits the bucket's hash, while /other/m.sh serves
  // a different script and cannot.
  std::string bytes = script("m");
  auto [url, hash] = serve("/m.sh", bytes);
  auto [mirror, mirror_hash] = serve("/mirror/m.sh", bytes);
  auto [other, other_hash] = serve("/other/m.sh", script("tampered"));
  publish({{"m", {{"version", "1.0"}, {"url", url}, {"hash", hash}, {"bin", "m.sh"}}}});
  // No --hash is given, so the download is held to the hash in the bucket's manifest and fails on
  // the different content.
  ASSERT_EQ(zarn({"override", "set", "m", "--url", other}).exit_code, 0);
  auto bad = zarn({"install", "m"});
  EXPECT_NE(bad.exit_code, 0);
  EXPECT_NE(bad.error_output.find("hash mismatch"), std::string::npos) << bad.error_output;
  EXPECT_FALSE(fs::exists(root / "apps/m"));
  // Setting the override again replaces the saved address, and the failed attempt must not stand
  // in the way of the next install.
  ASSERT_EQ(zarn({"override", "set", "m", "--url", mirror}).exit_code, 0);
  auto good = zarn({"install", "m"});
  ASSERT_EQ(good.exit_code, 0) << good.error_output;
  // The count covers the whole test: not even the install that failed went back to the bucket's
  // own address.
  EXPECT_EQ(srv.Hits("/m.sh"), 0);
  EXPECT_EQ(shim("m").output, "m\n");
  auto rec = ParseJson(ReadFile(root / "apps/m/1.0/install.json"));
  ASSERT_TRUE(rec);
  // The bucket's hash was checked, so the record must not mark the install as unverified although
  // the override came without a hash.
  EXPECT_FALSE(rec->contains("unverified"));
}

// Dependencies come first, each reported; a package already there is not
// installed again.
TEST_F(InstallCli, DependenciesAreInstalledFirst) {
  auto [url, hash] = serve("/d.sh", script("d"));
  // Neither manifest has a bin, so a package without commands must install too. Sharing one url
  // does no harm, because the report and the folders go by package name.
  publish({{"needy", {{"version", "1.0"}, {"url", url}, {"hash", hash}, {"depends", Json::array({"helper"})}}},
           {"helper", {{"version", "1.0"}, {"url", url}, {"hash", hash}}}});
  auto r = zarnJson({"--json", "install", "needy"});
  // The report follows the order of installation. helper comes first and is marked as a
  // dependency; the package that was asked for has no such field at all.
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0]["name"], "helper");
  EXPECT_EQ(r[0]["dependency"], true);
  EXPECT_EQ(r[1]["name"], "needy");
  EXPECT_FALSE(r[1].contains("dependency"));
  EXPECT_TRUE(fs::exists(root / "apps/helper/current"));
  // Removing needy leaves helper in place, so the second report has one entry where the first had
  // two.
  ASSERT_EQ(zarn({"uninstall", "needy"}).exit_code, 0);
  auto again = zarnJson({"--json", "install", "needy"});
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]["name"], "needy");
}

// A manifest refused before the download (its scripts have no interpreter
// here) changes nothing, also for the version already installed: its shims
// and files stay.
TEST_F(InstallCli, UpgradeRefusedBeforeTheDownloadChangesNothing) {
  // The name is meant to match no program, so the lookup fails whatever the machine has installed.
  // Version 1.0 has no scripts and installs without an interpreter.
  ASSERT_EQ(zarn({"config", "set", "script_interpreter", "zarn-no-such-pwsh"}).exit_code, 0);
  auto [url, hash] = serve("/s.sh", script("s"));
  publish({{"scripted", {{"version", "1.0"}, {"url", url}, {"hash", hash}, {"bin", "s.sh"}}}});
  ASSERT_EQ(zarn({"install", "scripted"}).exit_code, 0);
  int hits = srv.Hits("/s.sh");
  // Version 2.0 keeps the url, hash and bin of 1.0, so post_install is the one thing that can get
  // it refused.
  publish({{"scripted",
            {{"version", "2.0"}, {"url", url}, {"hash", hash}, {"bin", "s.sh"}, {"post_install", "Write-Host hi"}}}});
  auto r = zarn({"install", "scripted"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.error_output.find("post_install needs a PowerShell interpreter"), std::string::npos) << r.error_output;
  // The unchanged count shows that the interpreter is looked up before the download.
  EXPECT_EQ(srv.Hits("/s.sh"), hits);
  EXPECT_FALSE(fs::exists(root / "apps/scripted/2.0"));
  EXPECT_EQ(shim("s").output, "s\n");
}

// ---- Manifest scripts, run by a PowerShell stand-in -------------------------------------------
// The stand-in logs every script it is given and does what the scripts'
// "#fake" comment lines say (PowerShell itself would skip them).

struct ScriptInstallCli : InstallCli {
  fs::path log = home / "pwsh-log";

  void SetUp() override {
    InstallCli::SetUp();
    auto r = zarn({"config", "set", "script_interpreter", ZARN_FAKE_PWSH});
    ASSERT_EQ(r.exit_code, 0) << r.error_output;
  }
  platform::ProcessResult install(std::vector<std::string> args) {
    args.insert(args.begin(), "install");
    return zarnWith(std::move(args), {{"ZARN_FAKE_PWSH_LOG", log.string()}});
  }
  // The scripts run so far, in order.
  std::vector<std::string> scripts() {
    std::vector<std::string> out;
    // Files are numbered from 0 without gaps, so the first missing number ends the list. It covers
    // the whole test and not just the last command, which is why the newest script is read with
    // back().
    for (int i = 0; fs::exists(log / fmt::format("{}.script", i)); ++i) {
      out.push_back(ReadFile(log / fmt::format("{}.script", i)));
    }
    return out;
  }
  // The files of a version folder (relative paths), links not followed.
  std::set<std::string> files(const std::string& name, const std::string& version) {
    std::set<std::string> out;
    fs::path dir = root / "apps" / name / version;
    // The iterator does not enter linked folders by default, so persisted folders linked into the
    // version are not listed. lexically_relative works on the path text alone and resolves no
    // links either.
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_regular_file()) out.insert(it->path().lexically_relative(dir).generic_string());
    }
    return out;
  }
};

constexpr const char* kExtractSelf = "Expand-7zipArchive \"$dir\\$fname\" \"$dir\" -Removal";

// Each kind of script install leaves what its scripts made, and the
// command works.
TEST_F(ScriptInstallCli, ScriptKindsInstallWhatTheScriptsMake) {
  // Both .exe downloads are really this 7z archive, so the extract step has something that it can
  // open.
  std::string payload = archive("7z", {{"tool.sh", script("scripted")}, {"doc/readme.txt", "r"}});
  auto [setup_url, setup_hash] = serve("/setup.exe", payload);
  auto [sfx_url, sfx_hash] = serve("/tool-sfx.exe", payload);
  auto [msi_url, msi_hash] = serve("/m.msi", msi());
  auto [zip_url, zip_hash] = serve("/zi.zip", archive("zip", {{"zi.sh", script("zi")}}));
  // The last line matters for the file lists below: without it the download would stay in the
  // version folder beside what was unpacked from it.
  const Json extract = Json::array({kExtractSelf, "#fake extract $dir\\$fname $dir", "#fake remove $dir\\$fname"});
  publish({
      {"inst", {{"version", "1.0"}, {"url", setup_url}, {"hash", setup_hash}, {"bin", "tool.sh"},
                {"pre_install", Json::array({"#fake write $dir\\pre.txt pre"})},
                {"installer", {{"script", extract}}},
                {"post_install", Json::array({"#fake write $dir\\post.txt post"})}}},
      {"sfx", {{"version", "2.0"}, {"url", sfx_url}, {"hash", sfx_hash}, {"bin", Json::array({Json::array({"tool.sh", "sfx"})})},
               {"pre_install", extract}}},
      // An installer script for an archive runs after the archive is unpacked.
      {"zipinst", {{"version", "4.0"}, {"url", zip_url}, {"hash", zip_hash}, {"bin", "zi.sh"},
                   {"installer", {{"script", Json::array({"Start-Process \"$dir\\zi.sh\" -WindowStyle Hidden",
                                                          "#fake write $dir\\made.txt by installer"})}}}}},
      {"msihook", {{"version", "3.0"}, {"url", msi_url + "#/dl.msi_"}, {"hash", msi_hash}, {"bin", "mtool.sh"},
                   {"pre_install", Json::array({"Expand-MsiArchive \"$dir\\$fname\" \"$dir\"",
                                                "#fake extract-msi $dir\\$fname $dir", "#fake remove $dir\\$fname"})}}},
  });

  auto r = install({"inst"});
  ASSERT_EQ(r.exit_code, 0) << r.output << r.error_output;
  EXPECT_NE(r.error_output.find("Running installer script..."), std::string::npos) << r.error_output;
  EXPECT_EQ(shim("tool").output, "scripted\n");
  // setup.exe is absent because its script removed it. install.json is zarn's own record and part
  // of each version folder here.
  EXPECT_EQ(files("inst", "1.0"), (std::set<std::string>{"pre.txt", "tool.sh", "doc/readme.txt", "post.txt", "install.json"}));
  auto run = scripts();
  // One script each for pre_install, installer.script and post_install, in that order; the indexes
  // below rely on it.
  ASSERT_EQ(run.size(), 3u);
  EXPECT_NE(run[0].find("#fake write $dir\\pre.txt pre"), std::string::npos);
  // The hook is run with errors made fatal, while the installer script checked below must not
  // contain this setting.
  EXPECT_NE(run[0].find("$ErrorActionPreference = 'Stop'"), std::string::npos);
  // The variables are set ahead of the manifest's own lines, which use $fname to find the
  // download.
  EXPECT_NE(run[1].find("$fname = 'setup.exe'; $app = 'inst'; $bucket = 'main';"), std::string::npos) << run[1];
  EXPECT_NE(run[1].find(kExtractSelf), std::string::npos);
  EXPECT_EQ(run[1].find("$ErrorActionPreference = 'Stop'"), std::string::npos);
  EXPECT_NE(run[2].find("#fake write $dir\\post.txt post"), std::string::npos);

  r = install({"sfx"});
  ASSERT_EQ(r.exit_code, 0) << r.output << r.error_output;
  EXPECT_NE(r.error_output.find("(SFX, pre_install extract)"), std::string::npos) << r.error_output;
  EXPECT_EQ(shim("sfx").output, "scripted\n");
  EXPECT_EQ(files("sfx", "2.0"), (std::set<std::string>{"tool.sh", "doc/readme.txt", "install.json"}));
  // The hook was told where 7-Zip is.
  EXPECT_NE(scripts().back().find("$global:ZARN_7Z = '"), std::string::npos);

  r = install({"zipinst", "--interactive"});
  ASSERT_EQ(r.exit_code, 0) << r.output << r.error_output;
  EXPECT_NE(r.error_output.find("Running installer script (interactive)..."), std::string::npos) << r.error_output;
  EXPECT_EQ(files("zipinst", "4.0"), (std::set<std::string>{"zi.sh", "made.txt", "install.json"}));
  EXPECT_NE(scripts().back().find("$zarn_interactive = $true;"), std::string::npos);
  // With --interactive the "-WindowStyle Hidden" of the manifest is taken out, so the line ends
  // right after the path. Left in, it would hide the window the user is meant to see.
  EXPECT_NE(scripts().back().find("Start-Process \"$dir\\zi.sh\"\r\n"), std::string::npos) << scripts().back();

  r = install({"msihook"});
  ASSERT_EQ(r.exit_code, 0) << r.output << r.error_output;
  EXPECT_NE(r.error_output.find("(MSI, pre_install extract)"), std::string::npos) << r.error_output;
  EXPECT_EQ(shim("mtool").output, "msi-tool\n");
  EXPECT_EQ(files("msihook", "3.0"), (std::set<std::string>{"mtool.sh", "install.json"}));
  // $fname is the name given by the url fragment and not the served m.msi, since the file lies in
  // the version folder under the new name.
  EXPECT_NE(scripts().back().find("$fname = 'dl.msi_'"), std::string::npos);
}

// After an uninstall the cache gives the version back without a download:
// every file, those of identical content included, and downloads that are
// one object (a plain file, an installer its script unpacks) deployed again.
// An archive unpacked below extract_dir has no member index: its files come
// back from the paths the cache recorded, as do those post_install made.
TEST_F(ScriptInstallCli, AReinstallAfterAnUninstallComesWholeFromTheCache) {
  const Json extract = Json::array({kExtractSelf, "#fake extract $dir\\$fname $dir", "#fake remove $dir\\$fname"});
  // The two same.txt files share one object in the store. A cache that remembered objects and not
  // paths would bring back just one of them.
  const std::map<std::string, std::string> twins = {
      {"twins.sh", script("twins")}, {"a/same.txt", "same"}, {"b/same.txt", "same"}};
  const std::map<std::string, std::string> nested = {
      {"pkg/twins.sh", script("twins")}, {"pkg/a/same.txt", "same"}, {"pkg/b/same.txt", "same"}};
  const std::map<std::string, std::string> single = {{"pkg/twins.sh", script("twins")}, {"pkg/a/same.txt", "same"}};
  // copy.txt gets the same text as a/same.txt, so the script adds a path without adding new
  // content. The real command and the "#fake" line after it describe the same write.
  const Json post = Json::array({"Set-Content \"$dir\\copy.txt\" 'same' -NoNewline",
                                  "#fake write $dir\\copy.txt same"});
  struct Case {
    std::string name, path, bytes;
    Json extra;
    std::set<std::string> files;
    std::string shim, says;
    // Files the summary counts: the recorded paths, a zip's own download
    // among them; an installer its script unpacks is recorded alone.
    int counted;
  };
  // The last number counts recorded paths, and install.json is not among them. "zipped" has 3
  // files and the zip itself, so 4; "tarred" has 3; "written" has 2 from the archive and copy.txt,
  // so 3. "inst" has 1, the installer, although its script unpacks two files.
  const std::vector<Case> cases = {
      {"zipped", "/twins.zip", archive("zip", twins), {{"bin", "twins.sh"}},
       {"twins.sh", "a/same.txt", "b/same.txt", "install.json"}, "twins", "twins\n", 4},
      {"tarred", "/twins.tar.gz", archive("tar.gz", twins), {{"bin", "twins.sh"}},
       {"twins.sh", "a/same.txt", "b/same.txt", "install.json"}, "twins", "twins\n", 3},
      {"nested", "/nested.tar.gz", archive("tar.gz", nested), {{"bin", "twins.sh"}, {"extract_dir", "pkg"}},
       {"twins.sh", "a/same.txt", "b/same.txt", "install.json"}, "twins", "twins\n", 3},
      {"written", "/written.tar.gz", archive("tar.gz", single),
       {{"bin", "twins.sh"}, {"extract_dir", "pkg"}, {"post_install", post}},
       {"twins.sh", "a/same.txt", "copy.txt", "install.json"}, "twins", "twins\n", 3},
      {"plain", "/plaintool", script("plain"), {{"bin", "plaintool"}}, {"plaintool", "install.json"}, "plaintool",
       "plain\n", 1},
      {"inst", "/setup.exe", archive("7z", {{"tool.sh", script("scripted")}, {"doc/readme.txt", "r"}}),
       {{"bin", "tool.sh"}, {"installer", {{"script", extract}}}}, {"tool.sh", "doc/readme.txt", "install.json"},
       "tool", "scripted\n", 1},
  };
  auto summaryCount = [](const std::string& out, const std::string& name) {
    // Reads N from "Installed <name> 1.0 (N files". Output that does not match gives -1, which no
    // case expects, so a missing summary fails the comparison as well.
    std::smatch m;
    return std::regex_search(out, m, std::regex("Installed " + name + R"( 1\.0 \((\d+) files)")) ? std::stoi(m[1]) : -1;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [url, hash] = serve(c.path, c.bytes);
    Json m = {{"version", "1.0"}, {"url", url}, {"hash", hash}};
    m.update(c.extra);
    publish({{c.name, m}});
    auto r = install({c.name});
    ASSERT_EQ(r.exit_code, 0) << r.output << r.error_output;
    EXPECT_EQ(files(c.name, "1.0"), c.files);
    EXPECT_EQ(summaryCount(r.output, c.name), c.counted) << r.output;
    r = zarn({"uninstall", c.name});
    ASSERT_EQ(r.exit_code, 0) << r.error_output;
    // Read after the first install and the uninstall, so any increase comes from the reinstall.
    const int hits = srv.Hits(c.path);

    r = install({c.name});
    ASSERT_EQ(r.exit_code, 0) << r.output << r.error_output;
    EXPECT_EQ(srv.Hits(c.path), hits) << "downloaded again";
    EXPECT_EQ(files(c.name, "1.0"), c.files) << r.error_output;
    // The count must be the same from the cache as it was from the download.
    EXPECT_EQ(summaryCount(r.output, c.name), c.counted) << r.output;
    EXPECT_EQ(shim(c.shim).output, c.says);
    ASSERT_EQ(zarn({"uninstall", c.name}).exit_code, 0);  // the next case's shim names may overlap
  }
}

// post_install edits a persisted file: the edit of each version lands in
// the persist store and survives the upgrade.
TEST_F(ScriptInstallCli, PostInstallEditsAPersistedFile) {
  auto [url, hash] = serve("/p.zip", archive("zip", {{"p.sh", script("p")}}));
  // Both versions use one archive and differ in the text their script appends: 1.0 adds "1.0;" and
  // 2.0 adds "2.0;".
  auto manifest = [&](const std::string& v) {
    return Json{{"version", v}, {"url", url}, {"hash", hash}, {"bin", "p.sh"}, {"persist", "data"},
                {"post_install", Json::array({"Add-Content \"$dir\\data\\log.txt\" '" + v + "'",
                                              "#fake append $dir\\data\\log.txt " + v + ";"})}};
  };
  publish({{"p", manifest("1.0")}});
  ASSERT_EQ(install({"p"}).exit_code, 0);
  EXPECT_EQ(ReadFile(root / "apps/p/1.0/data/log.txt"), "1.0;");
  publish({{"p", manifest("2.0")}});
  auto r = install({"p"});
  ASSERT_EQ(r.exit_code, 0) << r.output << r.error_output;
  // Both entries in one file mean that the data folder already led to the persist store when 2.0's
  // script ran. Had it been set up later, the script would have written to a file without the
  // first entry.
  EXPECT_EQ(ReadFile(root / "persist/p/data/log.txt"), "1.0;2.0;");
  // A copy of the folder would pass the content check above, so the link is checked on its own.
  EXPECT_TRUE(platform::IsDirLink(root / "apps/p/2.0/data"));
  EXPECT_EQ(shim("p").output, "p\n");
  EXPECT_NE(scripts().back().find("$persist_dir = '" + (root / "persist/p").string() + "'"), std::string::npos);
}

// A failing script leaves nothing installed and says what it printed,
// decoded (here GBK from a Chinese-language Windows), on the one error line.
TEST_F(ScriptInstallCli, AFailingScriptLeavesNothingInstalled) {
  auto [zip_url, zip_hash] = serve("/bad.zip", archive("zip", {{"bad.sh", script("bad")}}));
  auto [exe_url, exe_hash] = serve("/late.exe", archive("7z", {{"late.sh", script("late")}}));
  publish({{"bad", {{"version", "1.0"}, {"url", zip_url}, {"hash", zip_hash}, {"bin", "bad.sh"},
                    {"pre_install", Json::array({"#fake print-hex d6d0cec4", "#fake exit 3"})}}},
           // Files are placed (pre_install, the staged installer) before the installer script fails.
           {"late", {{"version", "1.0"}, {"url", exe_url}, {"hash", exe_hash}, {"bin", "late.sh"},
                     {"pre_install", Json::array({"#fake write $dir\\pre.txt pre"})},
                     {"installer", {{"script", Json::array({"#fake print installer broke", "#fake exit 1"})}}}}}});
  struct Case {
    std::string name, message;
  } cases[] = {{"bad", "pre_install: exit status 3 \u4e2d\u6587"}, {"late", "installer.script: exit status 1 installer broke"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = install({c.name});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.error_output.find(c.message), std::string::npos) << r.error_output;
    // "late" has already written pre.txt and placed its download when the script fails, so for
    // that case the version folder has to be taken away again.
    EXPECT_FALSE(installedDir(c.name, "1.0"));
    EXPECT_FALSE(fs::exists(root / "apps" / c.name / "current"));
    EXPECT_FALSE(cachedNames().contains(c.name));
  }
  EXPECT_FALSE(fs::exists(root / "shims" / "bad"));
}

// Without an interpreter nothing is fetched or written; --skip-scripts
// installs anyway and says what did not run.
TEST_F(ScriptInstallCli, WithoutAnInterpreter) {
  ASSERT_EQ(zarn({"config", "set", "script_interpreter", "zarn-no-such-pwsh"}).exit_code, 0);
  auto [url, hash] = serve("/s.zip", archive("zip", {{"s.sh", script("s")}}));
  // Either hook would fail if it ran, so the success with --skip-scripts also shows that neither
  // was started.
  publish({{"s", {{"version", "1.0"}, {"url", url}, {"hash", hash}, {"bin", "s.sh"},
                  {"pre_install", Json::array({"#fake exit 1"})}, {"post_install", Json::array({"#fake exit 1"})}}}});
  auto r = install({"s"});
  EXPECT_NE(r.exit_code, 0);
  // One message names both hooks, so the user does not find out about them one at a time.
  EXPECT_NE(r.error_output.find("pre_install, post_install needs a PowerShell interpreter"), std::string::npos)
      << r.error_output;
  EXPECT_NE(r.error_output.find("setting script_interpreter"), std::string::npos);
  EXPECT_EQ(srv.Hits("/s.zip"), 0);
  EXPECT_FALSE(fs::exists(root / "apps" / "s"));

  // The options may stand on either side of the package name, as --json and --skip-scripts do
  // here.
  r = install({"--json", "s", "--skip-scripts"});
  ASSERT_EQ(r.exit_code, 0) << r.error_output;
  auto j = ParseJson(r.output);
  ASSERT_TRUE(j) << r.output;
  EXPECT_EQ((*j)[0]["skippedScripts"], Json::array({"pre_install", "post_install"}));
  EXPECT_EQ(shim("s").output, "s\n");
  EXPECT_FALSE(fs::exists(log));
}

// Uninstall runs pre_uninstall, the uninstaller script and post_uninstall,
// in that order, each in the uninstall form of the script.
TEST_F(ScriptInstallCli, UninstallRunsItsHooksInOrder) {
  auto [url, hash] = serve("/h.zip", archive("zip", {{"h.sh", script("h")}}));
  // Each hook appends its own mark, so the file shows the order as well as the number of runs. It
  // lies directly in the root because the uninstall deletes the package's folder.
  publish({{"hooked", {{"version", "1.0"}, {"url", url}, {"hash", hash}, {"bin", "h.sh"},
                       {"pre_uninstall", Json::array({"Stop-Process -Name h 2>$null", "#fake append $zarn_root\\hooks.txt pre;"})},
                       {"uninstaller", {{"script", Json::array({"#fake append $zarn_root\\hooks.txt un;"})}}},
                       {"post_uninstall", Json::array({"#fake append $zarn_root\\hooks.txt post;"})}}}});
  ASSERT_EQ(install({"hooked"}).exit_code, 0);
  auto r = zarnWith({"uninstall", "hooked"}, {{"ZARN_FAKE_PWSH_LOG", log.string()}});
  ASSERT_EQ(r.exit_code, 0) << r.output << r.error_output;
  EXPECT_EQ(ReadFile(root / "hooks.txt"), "pre;un;post;");
  auto run = scripts();
  // The package has no install hooks, so the three logged scripts all belong to the uninstall.
  ASSERT_EQ(run.size(), 3u);
  for (const auto& text : run) {
    EXPECT_NE(text.find("$cmd = 'uninstall';"), std::string::npos);
    // Without this setting PowerShell goes on after an ordinary error, such as Stop-Process
    // finding no process of that name, and the rest of the hook still runs.
    EXPECT_EQ(text.find("$ErrorActionPreference = 'Stop'\r\n"), std::string::npos);
  }
  // "exit 0" follows the uninstaller's own text, so a script that reaches its end reports success
  // whatever its last command returned.
  EXPECT_NE(run[1].find("hooks.txt un;\r\nexit 0\r\n"), std::string::npos) << run[1];
  for (const char* line : {"Running pre_uninstall...", "Running uninstaller.script...", "Running post_uninstall..."}) {
    // The two streams are joined because the test does not care which of them carries the progress
    // lines.
    EXPECT_NE((r.output + r.error_output).find(line), std::string::npos) << line;
  }
  EXPECT_FALSE(fs::exists(root / "apps" / "hooked"));
}

}  // namespace
}  // namespace zarn::cli
