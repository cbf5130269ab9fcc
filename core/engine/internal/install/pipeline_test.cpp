#include "core/engine/internal/install/pipeline.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>
#include <thread>

#include "core/crypto/crypto.hpp"
#include "core/engine/engine.hpp"
#include "core/platform/platform.hpp"
#include "tests/support/httpserver.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::install {
namespace {

using zarn::testing::TempDir;
using zarn::testing::WriteFile;

TEST(FetchRules, HashSyntax) {
  struct Case {
    std::string in, algo, value;
  };
  const Case cases[] = {
      {"sha512:ABC", "sha512", "ABC"},
      {"SHA256:abc", "sha256", "abc"},
      {std::string(40, 'a'), "sha1", std::string(40, 'a')},
      {std::string(32, 'b'), "md5", std::string(32, 'b')},
      {std::string(128, 'c'), "sha512", std::string(128, 'c')},
      {" " + std::string(64, 'd') + " ", "sha256", std::string(64, 'd')},
      {"", "sha256", ""},
  };
  for (const auto& c : cases) {
    auto h = parseHash(c.in);
    EXPECT_EQ(h.Algo, c.algo) << c.in;
    EXPECT_EQ(h.Value, c.value) << c.in;
  }
}

TEST(FetchRules, PairsAndMultiArtifacts) {
  auto pairs = buildURLHashPairs({"u1", "u2", "u3"}, {"sha1:" + std::string(40, 'a')});
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[2].HashAlgo, "sha1");  // one hash serves every alternative
  EXPECT_TRUE(buildURLHashPairs({"u"}, {})[0].HashValue.empty());
  struct Case {
    std::vector<std::string> urls, hashes;
    bool multi;
  };
  const Case cases[] = {
      {{"a", "b"}, {"h1"}, false},        // alternatives sharing a hash
      {{"a", "b"}, {"h1", "H1"}, false},  // the same hash twice: alternatives
      {{"a", "b"}, {"h1", "h2"}, true},   // distinct artifacts
      {{"a", "b"}, {"h1", " "}, false},   // a blank hash
      {{"a"}, {"h1"}, false},
      {{"a", "b", "c"}, {"h1", "h2"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(manifestUsesMultiArtifactURLs(c.urls, c.hashes), c.multi);
}

TEST(FetchRules, CacheReuseNeverCrossesArchitectures) {
  struct Case {
    std::string recorded, download;
    bool conflict;
  };
  const Case cases[] = {
      {"app-x64.zip", "app-arm64.zip", true},  // zips must match by name
      {"app.zip", "app.zip", false},
      {"tool_win64.exe", "tool_arm64.exe", true},
      {"tool_win64.exe", "tool_amd64.exe", false},
      {"tool.exe", "tool_arm64.exe", false},            // no token on the recorded side
      {"tool-x86-setup.exe", "tool_win64.exe", false},  // "x86-" counts only for the download
      {"tool_win32.exe", "tool_x86_64.exe", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cacheArtifactConflictsWithDownload(c.recorded, c.download), c.conflict)
        << c.recorded << " / " << c.download;
  }
  cache::PackageEntry e;
  e.Files = {{"k1", "app.zip"}, {"k2", "bin/app.exe"}};
  EXPECT_EQ(findCacheArchiveHash(e, "app.zip", ""), "k1");
  EXPECT_EQ(findCacheArchiveHash(e, "other.zip", "k2"), "k2");
  EXPECT_EQ(findCacheArchiveHash(e, "other.zip", ""), "");
  cache::PackageEntry one;
  one.Files = {{"k", "x"}};
  EXPECT_EQ(findCacheArchiveHash(one, "", ""), "k");
}

manifest::Manifest parse(const std::string& json) {
  auto m = manifest::Parse(json);
  EXPECT_TRUE(m) << (m ? "" : m.error().Message());
  return m ? *m : manifest::Manifest{};
}

TEST(DeployRules, PortableExecutablesAndSevenZip) {
  const std::string url = R"("url": "https://x.invalid/tool.exe", "hash": ")" + std::string(64, 'a') + "\"";
  struct Case {
    std::string extra;
    bool portable;
    bool needs7z;
  };
  const Case cases[] = {
      {R"("bin": "tool.exe")", true, false},
      {R"("bin": ["a.exe", "b.exe"])", false, true},
      {R"("bin": ["a.exe", "tool.exe"])", true, false},
      {R"("bin": "tool.exe", "extract_dir": "x")", false, true},
      {R"("bin": "tool.exe", "innosetup": true)", false, false},
      {R"("bin": "tool.exe", "pre_install": "Expand-7zipArchive $dir\\tool.exe")", false, true},
  };
  for (const auto& c : cases) {
    auto m = parse("{\"version\": \"1\", " + url + ", " + c.extra + "}");
    EXPECT_EQ(isPortableExeInstall(m, "tool.exe", ""), c.portable) << c.extra;
    EXPECT_EQ(installNeedsSevenZip(&m, "tool.exe", ".exe", ""), c.needs7z) << c.extra;
  }
  auto zip = parse("{\"version\": \"1\", " + url + "}");
  for (const char* ext : {".zip", ".7z", ".tar.gz", ".tgz", ".unknown", ""}) {
    EXPECT_TRUE(installNeedsSevenZip(&zip, "a", ext, "")) << ext;
  }
  for (const char* ext : {".ps1", ".jar", ".msi_", ".cmd"})
    EXPECT_FALSE(installNeedsSevenZip(&zip, "a", ext, "")) << ext;
  EXPECT_FALSE(installNeedsSevenZip(nullptr, "a", ".zip", ""));
}

TEST(DeployRules, ErrorsAndProfile) {
  Error net("dial tcp: refused");
  EXPECT_EQ(downloadPhaseError(3, net).Message(),
            "download failed after trying 3 URL(s): dial tcp: refused\n\nCheck your network connection or configure a "
            "GitHub mirror, then retry");
  // The hints follow the error's kind, never words that happen to be in its
  // text (a URL or a file name can say anything).
  EXPECT_TRUE(downloadPhaseError(1, Error::Wrap("fetch", Error("HTTP 404 from x", ErrorKind::HttpNotFound)))
                  .Message()
                  .ends_with("missing this architecture."));
  EXPECT_TRUE(downloadPhaseError(1, Error("hash mismatch for https://h/HTTP 404 Not Found.zip"))
                  .Message()
                  .ends_with("then retry"));
  EXPECT_EQ(phaseError("s", Error("e"), " ").Message(), "s: e");
  // A full disk takes the place of any phase's hint.
  for (const Error& full : {Error::FromErrno("write x", ENOSPC), Error::FromErrno("write x", EFBIG),
                            Error::Wrap("7z", Error("7z extract failed: ERROR: There is not enough space on the disk",
                                                    ErrorKind::DiskFull))}) {
    EXPECT_EQ(downloadPhaseError(1, full).Message(),
              "download failed after trying 1 URL(s): " + full.Message() + "\n\n" + std::string(kDiskFullHint));
    EXPECT_EQ(phaseError("extraction failed", full, "Run zarn install 7zip").Message(),
              "extraction failed: " + full.Message() + "\n\n" + std::string(kDiskFullHint));
    EXPECT_TRUE(phaseError("extraction failed", full, "").Is(ErrorKind::DiskFull));
  }
  EXPECT_EQ(phaseError("extraction failed", Error("entry \"No space left on device.txt\": bad"), "Run it").Message(),
            "extraction failed: entry \"No space left on device.txt\": bad\n\nRun it");
  Profile p;
  EXPECT_EQ(p.Line(), "");
  p.Enabled = true;
  p.Download = std::chrono::microseconds(1500);
  p.Link = std::chrono::microseconds(1600);
  // Each part truncates on its own; the total is taken from the sum.
  EXPECT_EQ(
      p.Line(),
      "ZARN_PROFILE download_ms=1 cas_ms=0 extract_ms=0 link_ms=1 shim_ms=0 cache_ms=0 bootstrap_ms=0 total_ms=3");
  EXPECT_EQ(RefBaseName(" extras/foo@1.2 "), "foo");
  EXPECT_EQ(RefBucket("extras\\foo"), "extras");
  EXPECT_EQ(RefBucket("foo"), "main");
}

// A shim belongs to the first folder below the root's apps folder, wherever
// else "apps" appears in the path (a user or a folder named so).
TEST(ShimOwnership, TakenBelowTheRootsAppsFolder) {
  struct Case {
    const char* target;
    const char* apps;
    const char* owner;
  };
  const Case cases[] = {
      {"C:\\Users\\u\\.zarn\\apps\\git\\current\\bin\\git.exe", "C:\\Users\\u\\.zarn\\apps", "git"},
      {"/home/u/.zarn/apps/tool/1.0/tool", "/home/u/.zarn/apps", "tool"},
      {"/home/u/.zarn/apps/tool/1.0/tool", "/home/u/.zarn/apps/", "tool"},
      {"/tmp/x/apps/.zarn/apps/tool/current/tool", "/tmp/x/apps/.zarn/apps", "tool"},
      {"/home/apps/.zarn/apps/apps/current/apps", "/home/apps/.zarn/apps", "apps"},
      {"/usr/bin/tool", "/home/u/.zarn/apps", ""},
      {"/other/apps/tool/1.0/tool", "/home/u/.zarn/apps", ""},
      {"/home/u/.zarn/apps", "/home/u/.zarn/apps", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ShimOwner(c.target, c.apps), c.owner) << c.target;

  // A shim made while the root was spelled through a link still belongs.
  TempDir tmp;
  fs::create_directories(tmp / "real/apps/tool/1.0");
  fs::create_directory_symlink(tmp / "real", tmp / "home");
  EXPECT_EQ(ShimOwner((tmp / "home/apps/tool/1.0/tool").string(), tmp / "real/apps"), "tool");
}

// Several installs on one engine at once: each sees only its own progress,
// and cancelling one leaves the others to finish.
// Before pre_install, what the archive put where nothing is persisted yet is
// cleared (a folder with content kept for a folder entry); before
// post_install every unpersisted folder entry exists as a real folder.
TEST(PersistHooks, PreparationAroundHooks) {
  TempDir tmp;
  fs::path dir = tmp / "apps/app/1.0", persist = tmp / "persist/app";
  WriteFile(dir / "config.ini", "from archive");
  WriteFile(dir / "kept/file.txt", "from archive");
  fs::create_directories(dir / "empty");
  WriteFile(dir / "saved/x.txt", "from archive");
  WriteFile(persist / "saved/x.txt", "persisted");
  WriteFile(dir / "settings.json/inner", "a folder where a file belongs");
  std::vector<manifest::PersistEntry> entries = {{"config.ini", ""}, {"kept", ""},          {"empty", ""},
                                                 {"saved", ""},      {"settings.json", ""}, {"fresh", ""}};
  ASSERT_TRUE(prepareInstallDirForPreInstallHooks(dir, persist, entries));
  EXPECT_FALSE(fs::exists(dir / "config.ini"));
  EXPECT_TRUE(fs::exists(dir / "kept/file.txt"));
  EXPECT_FALSE(fs::exists(dir / "empty"));
  EXPECT_TRUE(fs::exists(dir / "saved/x.txt"));  // persisted: the restore decides
  EXPECT_FALSE(fs::exists(dir / "settings.json"));
  EXPECT_FALSE(fs::exists(dir / "fresh"));
  ASSERT_TRUE(prepareInstallDirForPostInstallHooks(dir, persist, entries));
  EXPECT_TRUE(fs::is_directory(dir / "empty"));
  EXPECT_TRUE(fs::is_directory(dir / "fresh"));
  EXPECT_FALSE(fs::exists(dir / "config.ini"));  // file entries are not made
  EXPECT_FALSE(fs::exists(dir / "settings.json"));
  // An entry that climbs out of the version folder is refused.
  EXPECT_FALSE(prepareInstallDirForPreInstallHooks(dir, persist, {{"../../outside", ""}}));
}

// An upgrade hands the active version's data to the store: its own folder
// (a first install keeps it there) merged over what the store had, its own
// newer file copied, a link already to the store left alone; afterwards the
// version reads the same data through the store and nothing spare is left.
TEST(PersistHandOver, TheActiveVersionsDataReachesTheStoreAndStaysVisible) {
  TempDir tmp;
  fs::path dir = tmp / "apps/app/1.0", persist = tmp / "persist/app";
  WriteFile(dir / "data/settings.txt", "newer");
  WriteFile(dir / "data/sub/only-in-version.txt", "v");
  WriteFile(persist / "data/settings.txt", "older");
  WriteFile(persist / "data/only-in-store.txt", "s");
  WriteFile(dir / "app.ini", "newer ini");
  WriteFile(persist / "app.ini", "older ini");
  WriteFile(persist / "linked/x.txt", "x");
  ASSERT_TRUE(platform::CreateDirLink(dir / "linked", fs::absolute(persist / "linked")));
  WriteFile(dir / "fresh/f.txt", "f");  // nothing in the store yet
  std::vector<manifest::PersistEntry> entries = {{"data", ""}, {"app.ini", ""}, {"linked", ""}, {"fresh", ""}};

  ASSERT_TRUE(HandOverPersist(dir, persist, entries));

  for (const char* folder : {"data", "linked", "fresh"}) {
    EXPECT_TRUE(platform::IsDirLink(dir / folder)) << folder;
  }
  EXPECT_EQ(testing::ReadFile(dir / "data/settings.txt"), "newer");
  EXPECT_EQ(testing::ReadFile(persist / "data/settings.txt"), "newer");
  EXPECT_EQ(testing::ReadFile(persist / "data/sub/only-in-version.txt"), "v");
  EXPECT_EQ(testing::ReadFile(persist / "data/only-in-store.txt"), "s") << "what only the store had stays";
  EXPECT_EQ(testing::ReadFile(persist / "fresh/f.txt"), "f");
  EXPECT_EQ(testing::ReadFile(persist / "linked/x.txt"), "x");
  EXPECT_EQ(testing::ReadFile(persist / "app.ini"), "newer ini");
  EXPECT_EQ(testing::ReadFile(dir / "app.ini"), "newer ini");
  // No staging or exchange leftovers beside the folders.
  for (const auto& base : {dir, persist}) {
    for (const auto& e : fs::directory_iterator(base)) {
      EXPECT_EQ(e.path().filename().string().find("handover"), std::string::npos) << e.path();
    }
  }
  // Again: everything is already the store's, nothing changes.
  ASSERT_TRUE(HandOverPersist(dir, persist, entries));
  EXPECT_EQ(testing::ReadFile(dir / "data/settings.txt"), "newer");
}

// The root reached through another spelling of its path (a HOME that is a
// link): the version's link to the store names the real folder while the
// store is named through the link. Saving or handing over must see that the
// link already is the store's and keep the data.
TEST(PersistHandOver, TheStoreReachedThroughALinkedRootKeepsItsData) {
  struct Case {
    const char* name;
    Status (*run)(const fs::path&, const fs::path&, const std::vector<manifest::PersistEntry>&);
    bool link_kept;
  };
  const Case cases[] = {{"uninstall", &SavePersistOnUninstall, false}, {"hand-over", &HandOverPersist, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path real = tmp / "real", alias = tmp / "home";
    fs::create_directories(real);
    fs::create_directory_symlink(real, alias);
    WriteFile(real / "persist/app/data/settings.txt", "keep me");
    fs::create_directories(real / "apps/app/1.0");
    ASSERT_TRUE(platform::CreateDirLink(real / "apps/app/1.0/data", real / "persist/app/data"));

    const fs::path dir = alias / "apps/app/1.0", persist = alias / "persist/app";
    ASSERT_TRUE(c.run(dir, persist, {{"data", ""}}));

    EXPECT_EQ(testing::ReadFile(real / "persist/app/data/settings.txt"), "keep me");
    EXPECT_EQ(platform::IsDirLink(dir / "data"), c.link_kept);
    if (c.link_kept) EXPECT_EQ(testing::ReadFile(dir / "data/settings.txt"), "keep me");
  }
}

TEST(Pipeline, ConcurrentInstallsKeepTheirOwnProgressAndCancellation) {
  TempDir tmp;
  testing::HttpServer srv;
  layout::RootLayout l(tmp / ".zarn");
  const std::vector<std::string> names = {"one", "two", "three", "slow"};
  for (const auto& n : names) {
    std::string body = "#!/bin/sh\necho " + n + "\n";
    if (n == "slow") body += std::string(4 << 20, '#');
    testing::PayloadOptions opt;
    if (n == "slow") opt.rate = 256 << 10;  // 16 s for the whole file
    srv.ServePayload("/" + n + ".sh", body, opt);
    WriteFile(l.Buckets() / "main" / "bucket" / (n + ".json"),
              fmt::format(R"({{"version": "1.0", "url": "{}", "hash": "{}", "bin": "{}.sh"}})",
                          srv.Url("/" + n + ".sh"), crypto::Sha256Hex(body), n));
  }
  engine::EngineConfig cfg;
  cfg.RootDir = l.Root();
  auto e = engine::NewEngine(cfg);
  ASSERT_TRUE(e) << e.error().Message();

  std::mutex mu;
  std::map<std::string, std::set<std::string>> seen;  // reporter -> packages of its events
  std::atomic<bool> slow_started{false};
  std::stop_source slow_stop;
  Context slow_ctx = Context::Background().WithStop(slow_stop.get_token());
  std::map<std::string, Status> results;
  std::vector<std::thread> threads;
  for (const auto& n : names) {
    threads.emplace_back([&, n] {
      auto rep = std::make_shared<progress::CallbackReporter>([&, n](const progress::ProgressEvent& ev) {
        std::lock_guard lock(mu);
        seen[n].insert(ev.Package);
        if (n == "slow" && ev.Kind == progress::EventKind::Bytes && ev.Bytes > 0) slow_started = true;
      });
      types::InstallRequest req;
      req.Name = n;
      Context ctx = n == "slow" ? slow_ctx : Context::Background();
      auto st = (*e)->InstallPackage(ctx, n, req, rep);
      std::lock_guard lock(mu);
      results[n] = st;
    });
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return slow_started.load(); }));
  slow_stop.request_stop();
  for (auto& t : threads) t.join();

  for (const auto& n : names) {
    SCOPED_TRACE(n);
    EXPECT_EQ(seen[n], std::set<std::string>{n});
    if (n == "slow") {
      ASSERT_FALSE(results[n]);
      EXPECT_FALSE(std::filesystem::exists(l.Apps() / "slow"));
    } else {
      ASSERT_TRUE(results[n]) << results[n].error().Message();
      EXPECT_TRUE(std::filesystem::exists(l.Apps() / n / "current" / (n + ".sh")));
      EXPECT_TRUE(std::filesystem::exists(l.ShimsMeta() / (n + ".json")));
    }
  }
}

}  // namespace
}  // namespace zarn::install
