// zarn uninstall, reset, plan and installs with dependencies end to end:
// the real binary over a local git bucket and a loopback HTTP server.

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include "cli/install_fixture.hpp"
#include "core/apps/apps.hpp"
#include "core/envset/envset.hpp"
#include "core/layout/layout.hpp"
#include "tests/support/process.hpp"

namespace zarn::cli {
namespace {

// Installs taken off and switched: a package whose two versions differ in
// their commands and keep data across versions.
struct Versions : InstallCli {
  std::string url1, url2;

  // Version 1.0 exposes "p" and "old"; 2.0 exposes "p" and "new".
  Json manifest(const std::string& v) {
    std::string& url = v == "1.0" ? url1 : url2;
    std::string other = v == "1.0" ? "old" : "new";
    std::string hash;
    std::tie(url, hash) =
        serve("/p-" + v + ".zip", archive("zip", {{"p.sh", script("p" + v)}, {other + ".sh", script(other)}}));
    // autoupdate lets foo@1.0 derive its manifest while the bucket is at 2.0.
    return Json{{"version", v},      {"url", url},
                {"hash", hash},      {"bin", Json::array({"p.sh", other + ".sh"})},
                {"persist", "data"}, {"autoupdate", {{"url", srv.Url("/p-$version.zip")}}}};
  }

  // p 1.0 and 2.0 on disk, 2.0 active.
  void installBoth() {
    publish({{"p", manifest("1.0")}});
    ASSERT_EQ(zarn({"install", "p"}).exit_code, 0);
    WriteFile(root / "apps/p/current/data/saved.txt", "kept");
    publish({{"p", manifest("2.0")}});
    auto r = zarn({"install", "p"});
    ASSERT_EQ(r.exit_code, 0) << r.error_output;
    ASSERT_EQ(fs::read_symlink(root / "apps/p/current").filename(), "2.0");
  }

  int hits() { return srv.Hits("/p-1.0.zip") + srv.Hits("/p-2.0.zip"); }
  std::string current() { return fs::read_symlink(root / "apps/p/current").filename().string(); }
};

TEST_F(Versions, UninstallingTheActiveVersionSwitchesToTheOneLeft) {
  installBoth();
  auto r = zarn({"uninstall", "--purge", "p"});
  ASSERT_EQ(r.exit_code, 0) << r.error_output;
  EXPECT_NE(r.output.find("Uninstalled p 2.0"), std::string::npos) << r.output;
  EXPECT_NE(r.error_output.find("Switching current => 1.0"), std::string::npos) << r.error_output;
  EXPECT_NE(r.error_output.find("Cache kept"), std::string::npos) << r.error_output;
  EXPECT_FALSE(fs::exists(root / "apps/p/2.0"));
  EXPECT_EQ(current(), "1.0");
  EXPECT_EQ(shim("p").output, "p1.0\n");
  EXPECT_EQ(shim("old").output, "old\n");
  EXPECT_FALSE(fs::exists(root / "shims-meta/new.json"));
  EXPECT_TRUE(cachedNames().contains("p"));
  EXPECT_EQ(ReadFile(root / "apps/p/1.0/data/saved.txt"), "kept");
  // The removal is in the activity log with the version removed.
  auto log = zarnJson({"--json", "history"});
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0]["operation"], "uninstall");
  EXPECT_EQ(log[0]["version"], "2.0");
  EXPECT_EQ(log[0]["status"], "success");
}

TEST_F(Versions, UninstallingAnInactiveVersionLeavesTheShims) {
  installBoth();
  auto r = zarn({"uninstall", "p@1.0"});
  ASSERT_EQ(r.exit_code, 0) << r.error_output;
  EXPECT_NE(r.error_output.find("1.0 is not the active version; shims unchanged"), std::string::npos) << r.error_output;
  EXPECT_FALSE(fs::exists(root / "apps/p/1.0"));
  EXPECT_EQ(current(), "2.0");
  EXPECT_EQ(shim("p").output, "p2.0\n");
  EXPECT_EQ(shim("new").output, "new\n");
}

// The last version takes the package's folder, shims and installed record;
// persisted data and (without --purge) the cache stay.
TEST_F(Versions, TheLastVersionTakesThePackageWithIt) {
  installBoth();
  ASSERT_EQ(zarn({"uninstall", "p@1.0"}).exit_code, 0);
  auto r = zarn({"uninstall", "p"});
  ASSERT_EQ(r.exit_code, 0) << r.error_output;
  EXPECT_FALSE(fs::exists(root / "apps/p"));
  for (const std::string s : {"p", "old", "new"}) EXPECT_FALSE(fs::exists(root / "shims-meta" / (s + ".json"))) << s;
  EXPECT_EQ(ReadFile(root / "persist/p/data/saved.txt"), "kept");
  EXPECT_TRUE(cachedNames().contains("p"));
  auto again = zarn({"uninstall", "p"});
  EXPECT_EQ(again.exit_code, 3);
  EXPECT_NE(again.error_output.find("package \"p\" is not installed"), std::string::npos) << again.error_output;
  // Installing again relinks from the store and finds the data.
  int before = hits();
  ASSERT_EQ(zarn({"install", "p"}).exit_code, 0);
  EXPECT_EQ(hits(), before);
  EXPECT_EQ(ReadFile(root / "apps/p/2.0/data/saved.txt"), "kept");
  // --purge with nothing left drops the cache too; it also works on a
  // package uninstalled earlier whose cache was kept.
  ASSERT_EQ(zarn({"uninstall", "p"}).exit_code, 0);
  auto purged = zarn({"uninstall", "--purge", "p"});
  ASSERT_EQ(purged.exit_code, 0) << purged.error_output;
  EXPECT_FALSE(cachedNames().contains("p"));
}

// A version on disk is switched to without a download, and back.
TEST_F(Versions, InstallingAVersionOnDiskSwitchesWithoutDownload) {
  installBoth();
  int before = hits();
  auto plan = zarnJson({"--json", "plan", "p@1.0"});
  EXPECT_EQ(plan["localActivateVersion"], "1.0");
  auto r = zarn({"install", "p@1.0"});
  ASSERT_EQ(r.exit_code, 0) << r.error_output;
  EXPECT_NE(r.output.find("Activated p 1.0"), std::string::npos) << r.output;
  EXPECT_EQ(current(), "1.0");
  EXPECT_EQ(shim("p").output, "p1.0\n");
  EXPECT_FALSE(fs::exists(root / "shims-meta/new.json"));
  auto back = zarn({"install", "p"});
  ASSERT_EQ(back.exit_code, 0) << back.error_output;
  EXPECT_EQ(current(), "2.0");
  EXPECT_EQ(shim("new").output, "new\n");
  EXPECT_EQ(hits(), before);
}

// A switch that fails on the way keeps both folders and leaves the active
// version active with its shims and its record.
TEST_F(Versions, AFailedSwitchKeepsBothVersions) {
  installBoth();
  // 1.0's record now names a command outside its folder: making its shims fails.
  auto rec = ParseJson(ReadFile(root / "apps/p/1.0/install.json"));
  ASSERT_TRUE(rec);
  (*rec)["manifest"]["bin"] = Json::array({"../../../escape.sh"});
  WriteFile(root / "apps/p/1.0/install.json", rec->dump(2));
  auto r = zarn({"install", "p@1.0"});
  ASSERT_NE(r.exit_code, 0);
  EXPECT_TRUE(fs::exists(root / "apps/p/1.0/p.sh"));
  EXPECT_TRUE(fs::exists(root / "apps/p/2.0/p.sh"));
  EXPECT_EQ(current(), "2.0");
  EXPECT_EQ(shim("p").output, "p2.0\n");
  EXPECT_EQ(shim("new").output, "new\n");
  auto cached = zarnJson({"--json", "cache", "list"});
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(cached[0]["version"], "2.0");
}

// A removal the file system refuses leaves the version whole and says
// what may hold its files.
TEST_F(Versions, ARefusedRemovalLeavesTheVersionWhole) {
  installBoth();
  // The package folder refuses changes: read-only, or immutable for root,
  // whom permission bits do not stop.
  const std::string pkg = (root / "apps/p").string();
  const bool as_root = geteuid() == 0;
  if (as_root) {
    if (testing::Run({"chattr", "+i", pkg}).exit_code != 0) GTEST_SKIP() << "chattr +i not available";
  } else {
    fs::permissions(pkg, fs::perms(0555));
  }
  auto r = zarn({"uninstall", "p@1.0"});
  if (as_root) {
    testing::RunOk({"chattr", "-i", pkg});
  } else {
    fs::permissions(pkg, fs::perms(0755));
  }
  ASSERT_NE(r.exit_code, 0);
  EXPECT_NE(r.error_output.find("remove version dir: "), std::string::npos) << r.error_output;
  EXPECT_NE(r.error_output.find("Files are still locked"), std::string::npos) << r.error_output;
  EXPECT_NE(r.error_output.find("Retry after closing all p processes"), std::string::npos) << r.error_output;
  EXPECT_TRUE(fs::exists(root / "apps/p/1.0/p.sh"));
  EXPECT_TRUE(fs::exists(root / "apps/p/1.0/old.sh"));
  EXPECT_EQ(current(), "2.0");
  EXPECT_EQ(shim("p").output, "p2.0\n");
  auto log = zarnJson({"--json", "history"});
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0]["operation"], "uninstall");
  EXPECT_EQ(log[0]["status"], "failed");
  EXPECT_EQ(log[0]["version"], "1.0");
  // Names become paths only once they are checked.
  for (const std::string hostile : {"p@..", "p@../2.0", "p@/tmp"}) {
    EXPECT_NE(zarn({"uninstall", hostile}).exit_code, 0) << hostile;
  }
  EXPECT_TRUE(fs::exists(root / "apps/p/2.0/p.sh"));
}

TEST_F(Versions, ResetRebuildsShimsAndSwitches) {
  installBoth();
  fs::remove(root / "shims-meta/new.json");
  fs::remove(root / "shims" / "new");
  auto r = zarn({"reset", "p"});
  ASSERT_EQ(r.exit_code, 0) << r.error_output;
  EXPECT_EQ(shim("new").output, "new\n");
  auto to1 = zarnJson({"--json", "reset", "p@1.0"});
  EXPECT_EQ(to1["version"], "1.0");
  EXPECT_EQ(current(), "1.0");
  EXPECT_EQ(shim("old").output, "old\n");
  EXPECT_FALSE(fs::exists(root / "shims-meta/new.json"));
  // Without its install.json a version takes the bucket's manifest.
  fs::remove(root / "apps/p/2.0/install.json");
  ASSERT_EQ(zarn({"reset", "p@2.0"}).exit_code, 0);
  EXPECT_EQ(shim("new").output, "new\n");
  ASSERT_EQ(zarn({"reset", "p@1.0"}).exit_code, 0);
  auto missing = zarn({"reset", "p@9.9"});
  EXPECT_NE(missing.exit_code, 0);
  EXPECT_NE(missing.error_output.find("p@9.9 is not installed"), std::string::npos) << missing.error_output;
  EXPECT_EQ(current(), "1.0");
  // Names become paths only once they are checked.
  auto hostile = zarn({"reset", "p@.."});
  EXPECT_NE(hostile.exit_code, 0);
  EXPECT_EQ(current(), "1.0");
}

// A reset or switch that cannot set the version up leaves the working one
// active with its shims: a version whose install never finished, one whose
// recorded manifest fails the install checks, and any while another process
// holds the package.
TEST_F(Versions, ARefusedResetKeepsTheWorkingVersion) {
  installBoth();
  const fs::path old_dir = root / "apps/p/1.0";
  const std::string record = ReadFile(old_dir / "install.json");
  std::optional<platform::FileLock> held;
  struct Case {
    const char* what;
    std::function<void()> arrange, undo;
    std::string error;
  };
  const Case cases[] = {
      {"incomplete", [&] { ASSERT_TRUE(apps::MarkVersionIncomplete(old_dir)); },
       [&] { ASSERT_TRUE(apps::ClearVersionIncomplete(old_dir)); }, "p@1.0 was not installed completely"},
      {"unsafe manifest",
       [&] {
         auto rec = ParseJson(record);
         ASSERT_TRUE(rec);
         (*rec)["manifest"]["env_set"] = {{"P_HOME", "$dir/../../escape"}};
         WriteFile(old_dir / "install.json", rec->dump(2));
       },
       [&] { WriteFile(old_dir / "install.json", record); }, "unsafe manifest"},
      {"locked",
       [&] {
         auto lock = platform::FileLock::TryAcquire(layout::RootLayout(root).PackageLock("p"),
                                                    platform::FileLock::Mode::Exclusive);
         ASSERT_TRUE(lock && *lock);
         held = std::move(**lock);
       },
       [&] { held.reset(); }, "being installed or removed by another process"},
  };
  for (const auto& c : cases) {
    for (const std::vector<std::string>& cmd : {std::vector<std::string>{"reset", "p@1.0"},
                                                 std::vector<std::string>{"switch", "p", "1.0"}}) {
      SCOPED_TRACE(std::string(c.what) + " " + cmd[0]);
      c.arrange();
      auto r = zarn(cmd);
      c.undo();
      EXPECT_NE(r.exit_code, 0);
      EXPECT_NE(r.error_output.find(c.error), std::string::npos) << r.error_output;
      EXPECT_EQ(current(), "2.0");
      EXPECT_EQ(shim("p").output, "p2.0\n");
      EXPECT_EQ(shim("new").output, "new\n");
    }
  }
  ASSERT_EQ(zarn({"reset", "p@1.0"}).exit_code, 0);
  EXPECT_EQ(shim("p").output, "p1.0\n");
}

// Switching to a version on disk and restoring a lost `current` write from
// the manifest as an install does, so they meet its checks first.
TEST_F(Versions, ActivationAndRepairCheckTheManifestFirst) {
  installBoth();
  Json unsafe = manifest("2.0");
  unsafe["env_set"] = {{"P_HOME", "$dir/../../escape"}};
  publish({{"p", unsafe}});
  auto activate = zarn({"install", "p@1.0"});
  EXPECT_NE(activate.exit_code, 0);
  EXPECT_NE(activate.error_output.find("unsafe manifest"), std::string::npos) << activate.error_output;
  EXPECT_EQ(current(), "2.0");

  fs::remove(root / "apps/p/current");
  auto repair = zarn({"install", "p"});
  EXPECT_NE(repair.exit_code, 0);
  EXPECT_NE(repair.error_output.find("unsafe manifest"), std::string::npos) << repair.error_output;
  EXPECT_EQ(repair.error_output.find("Restored p@2.0"), std::string::npos) << repair.error_output;
}

// Repairs that need no download: a lost `current`, and files on disk the
// cache index does not know.
TEST_F(Versions, RepairsWithoutDownload) {
  publish({{"p", manifest("1.0")}});
  ASSERT_EQ(zarn({"install", "p"}).exit_code, 0);
  int before = hits();
  fs::remove(root / "apps/p/current");
  auto r = zarn({"install", "p"});
  ASSERT_EQ(r.exit_code, 0) << r.error_output;
  EXPECT_NE(r.error_output.find("Restoring broken install for p@1.0"), std::string::npos) << r.error_output;
  EXPECT_EQ(current(), "1.0");
  EXPECT_EQ(shim("p").output, "p1.0\n");

  // A fresh cache index: the folder is registered where it is.
  for (const auto& e : fs::directory_iterator(root / "cache")) {
    if (e.path().filename().string().starts_with("index.db")) fs::remove(e.path());
  }
  auto orphan = zarn({"install", "p"});
  ASSERT_EQ(orphan.exit_code, 0) << orphan.error_output;
  EXPECT_NE(orphan.error_output.find("Completing registration for p@1.0"), std::string::npos) << orphan.error_output;
  EXPECT_TRUE(cachedNames().contains("p"));
  EXPECT_EQ(hits(), before);
}

// A registration in place that fails keeps the folder it worked on: the
// next attempt still finds it and needs no download.
TEST_F(Versions, AFailedRepairKeepsTheFolder) {
  publish({{"p", manifest("1.0")}});
  ASSERT_EQ(zarn({"install", "p"}).exit_code, 0);
  int before = hits();
  for (const auto& e : fs::directory_iterator(root / "cache")) {
    if (e.path().filename().string().starts_with("index.db")) fs::remove(e.path());
  }
  Json bad = manifest("1.0");
  bad["env_set"] = {{"BAD=NAME", "x"}};  // refused at the environment step of the registration
  publish({{"p", bad}});
  auto r = zarn({"install", "p"});
  ASSERT_NE(r.exit_code, 0);
  EXPECT_NE(r.error_output.find("apply env_set"), std::string::npos) << r.error_output;
  EXPECT_TRUE(fs::exists(root / "apps/p/1.0/p.sh"));
  EXPECT_EQ(current(), "1.0");
  publish({{"p", manifest("1.0")}});
  auto again = zarn({"install", "p"});
  ASSERT_EQ(again.exit_code, 0) << again.error_output;
  EXPECT_NE(again.error_output.find("Completing registration for p@1.0"), std::string::npos) << again.error_output;
  EXPECT_EQ(shim("p").output, "p1.0\n");
  EXPECT_EQ(hits(), before);
}

// A package whose folder was deleted by hand is cleaned up: its shims and
// its record go.
TEST_F(Versions, CleansUpAfterAFolderDeletedByHand) {
  publish({{"p", manifest("1.0")}});
  ASSERT_EQ(zarn({"install", "p"}).exit_code, 0);
  fs::remove_all(root / "apps/p");
  auto r = zarn({"uninstall", "p"});
  ASSERT_EQ(r.exit_code, 0) << r.error_output;
  EXPECT_NE(r.error_output.find("Cleaning up p (no install files on disk)"), std::string::npos) << r.error_output;
  EXPECT_FALSE(fs::exists(root / "shims-meta/p.json"));
  EXPECT_FALSE(fs::exists(root / "shims" / "p"));
}

// Two versions downloaded under one file name: after a switch to the older
// one and both removed, the cache entry (kept on uninstall) must not hand
// the newer version's files to a reinstall of the older.
TEST_F(InstallCli, ASwitchedVersionIsNotReinstalledFromTheOtherVersionsCache) {
  auto manifest = [&](const std::string& v) {
    auto [url, hash] = serve("/v" + v + "/p.zip", archive("zip", {{"p.sh", script("p" + v)}}));
    srv.ServePayload("/v" + v + "/sum", hash);
    return Json{{"version", v},
                {"url", url},
                {"hash", hash},
                {"bin", "p.sh"},
                {"autoupdate", {{"url", srv.Url("/v$version/p.zip")}, {"hash", {{"url", srv.Url("/v$version/sum")}}}}}};
  };
  publish({{"p", manifest("1.0")}});
  ASSERT_EQ(zarn({"install", "p"}).exit_code, 0);
  publish({{"p", manifest("2.0")}});
  ASSERT_EQ(zarn({"install", "p"}).exit_code, 0);
  ASSERT_EQ(zarn({"switch", "p", "1.0"}).exit_code, 0);
  ASSERT_EQ(zarn({"uninstall", "p@2.0"}).exit_code, 0);
  ASSERT_EQ(zarn({"uninstall", "p"}).exit_code, 0);
  auto r = zarn({"install", "p@1.0"});
  ASSERT_EQ(r.exit_code, 0) << r.error_output;
  EXPECT_EQ(shim("p").output, "p1.0\n") << r.error_output;
}

// A copy of a real program running from the version folder blocks the
// uninstall, which names it; once it has ended the uninstall goes through.
TEST_F(InstallCli, ARunningProgramBlocksTheUninstall) {
  auto sleep = platform::FindExecutable("sleep");
  ASSERT_TRUE(sleep);
  auto [url, hash] = serve("/sleeper", ReadFile(fs::canonical(*sleep)));
  publish({{"sleeper", {{"version", "1.0"}, {"url", url + "#/sleeper"}, {"hash", hash}, {"bin", "sleeper"}}}});
  ASSERT_EQ(zarn({"install", "sleeper"}).exit_code, 0);
  auto proc = std::make_unique<testing::BackgroundProcess>(
      std::vector<std::string>{(root / "apps/sleeper/current/sleeper").string(), "60"});
  ASSERT_TRUE(proc->Started());
  ASSERT_TRUE(testing::WaitUntil([&] {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(proc->Pid()) + "/exe", ec).filename() == "sleeper";
  }));
  auto r = zarn({"uninstall", "sleeper"});
  ASSERT_NE(r.exit_code, 0);
  EXPECT_NE(r.error_output.find("Cannot uninstall sleeper@1.0: processes still running"), std::string::npos)
      << r.error_output;
  EXPECT_NE(r.error_output.find("sleeper (PID " + std::to_string(proc->Pid()) + ")"), std::string::npos)
      << r.error_output;
  EXPECT_TRUE(fs::exists(root / "apps/sleeper/1.0/sleeper"));
  EXPECT_EQ(fs::read_symlink(root / "apps/sleeper/current").filename(), "1.0");
  EXPECT_TRUE(fs::exists(root / "shims-meta/sleeper.json"));
  proc.reset();
  auto ok = zarn({"uninstall", "sleeper"});
  ASSERT_EQ(ok.exit_code, 0) << ok.error_output;
  EXPECT_FALSE(fs::exists(root / "apps/sleeper"));
}

// Read-only files and folders do not stop the removal.
TEST_F(InstallCli, ReadOnlyFilesAreRemoved) {
  auto [url, hash] = serve("/ro.zip", archive("zip", {{"ro.sh", script("ro")}, {"lib/data.txt", "d"}}));
  publish({{"ro", {{"version", "1.0"}, {"url", url}, {"hash", hash}, {"bin", "ro.sh"}}}});
  ASSERT_EQ(zarn({"install", "ro"}).exit_code, 0);
  fs::path dir = root / "apps/ro/1.0";
  WriteFile(dir / "lib/locked.txt", "x");
  fs::permissions(dir / "lib/locked.txt", fs::perms(0444));
  fs::permissions(dir / "lib", fs::perms(0555));
  fs::permissions(dir, fs::perms(0555));
  auto r = zarn({"uninstall", "ro"});
  ASSERT_EQ(r.exit_code, 0) << r.error_output;
  EXPECT_FALSE(fs::exists(root / "apps/ro"));
}

// Only what the package set goes: a variable the user set, and one another
// package took over since, stay.
TEST_F(InstallCli, UninstallRemovesOnlyThePackagesOwnEnvironment) {
  auto [url, hash] = serve("/env.sh", script("env"));
  publish({{"envy",
            {{"version", "1.0"},
             {"url", url},
             {"hash", hash},
             {"bin", "env.sh"},
             {"env_set", {{"ENVY_HOME", "$dir"}, {"ENVY_SHARED", "envy"}}}}}});
  ASSERT_EQ(zarn({"install", "envy"}).exit_code, 0);
  layout::RootLayout l(root);
  ASSERT_TRUE(envset::ApplyUser(l, "", {{"MY_OWN", "mine"}}));
  ASSERT_TRUE(envset::ApplyUser(l, "other", {{"ENVY_SHARED", "other"}}));
  ASSERT_TRUE(envset::AddUserPath(l, "", {"/opt/mine/bin"}));
  auto r = zarn({"uninstall", "envy"});
  ASSERT_EQ(r.exit_code, 0) << r.error_output;
  auto vars = envset::ListUser(l);
  ASSERT_TRUE(vars);
  std::map<std::string, std::string> left;
  for (const auto& v : *vars) left[v.Name] = v.Value;
  EXPECT_EQ(left, (std::map<std::string, std::string>{{"MY_OWN", "mine"}, {"ENVY_SHARED", "other"}}));
  auto paths = envset::ListUserPath(l);
  ASSERT_TRUE(paths);
  ASSERT_EQ(paths->size(), 1u);
  EXPECT_EQ((*paths)[0].Dirs, std::vector<std::string>{"/opt/mine/bin"});
}

// Dependencies over a local bucket: installed first, in order, once each.
struct Dependencies : InstallCli {
  std::map<std::string, std::string> urls;

  Json pkg(const std::string& name, std::vector<std::string> depends = {}) {
    auto [url, hash] = serve("/" + name + ".sh", script(name));
    urls[name] = "/" + name + ".sh";
    Json m = {{"version", "1.0"}, {"url", url}, {"hash", hash}, {"bin", name + ".sh"}};
    if (!depends.empty()) m["depends"] = depends;
    return m;
  }

  // The order of the packages the install reports, from its JSON records.
  std::vector<std::string> installed(const Json& records) {
    std::vector<std::string> out;
    for (const auto& r : records) {
      if (r["status"] == "installed") out.push_back(r["name"].get<std::string>());
    }
    return out;
  }
};

TEST_F(Dependencies, ChainsAndDiamondsInstallInOrderOnceEach) {
  publish({{"a", pkg("a", {"b"})},
           {"b", pkg("b", {"c"})},
           {"c", pkg("c")},
           {"d", pkg("d", {"e", "f"})},
           {"e", pkg("e", {"g"})},
           {"f", pkg("f", {"g"})},
           {"g", pkg("g")}});
  auto plan = zarnJson({"--json", "plan", "a"});
  ASSERT_EQ(plan["depends"].size(), 2u);
  EXPECT_EQ(plan["depends"][0]["ref"], "c");
  EXPECT_EQ(plan["depends"][1]["ref"], "b");

  auto chain = zarnJson({"--json", "install", "a"});
  EXPECT_EQ(installed(chain), (std::vector<std::string>{"c", "b", "a"}));
  auto diamond = zarn({"install", "d"});
  ASSERT_EQ(diamond.exit_code, 0) << diamond.error_output;
  auto at = [&](const std::string& what) { return diamond.output.find(what); };
  EXPECT_LT(at("Installed g 1.0"), at("Installed e 1.0"));
  EXPECT_LT(at("Installed e 1.0"), at("Installed f 1.0"));
  EXPECT_LT(at("Installed f 1.0"), at("Installed d 1.0"));
  std::string e_line = diamond.output.substr(at("Installed e 1.0"));
  EXPECT_TRUE(e_line.substr(0, e_line.find('\n')).ends_with("(dependency)")) << diamond.output;
  EXPECT_NE(diamond.error_output.find("Installing dependency g..."), std::string::npos) << diamond.error_output;
  for (const std::string n : {"a", "b", "c", "d", "e", "f", "g"}) {
    EXPECT_EQ(srv.Hits(urls[n]), 1) << n;
    EXPECT_EQ(shim(n).output, n + "\n");
  }
}

TEST_F(Dependencies, CyclesAndMissingOnesFailBeforeAnythingIsInstalled) {
  publish({{"x", pkg("x", {"y"})},
           {"y", pkg("y", {"z"})},
           {"z", pkg("z", {"x"})},
           {"m", pkg("m", {"n", "nowhere"})},
           {"n", pkg("n")}});
  auto cycle = zarn({"install", "x"});
  EXPECT_NE(cycle.exit_code, 0);
  EXPECT_NE(cycle.error_output.find("circular dependency involving x (x -> y -> z -> x)"), std::string::npos)
      << cycle.error_output;
  auto missing = zarn({"install", "m"});
  EXPECT_NE(missing.exit_code, 0);
  EXPECT_NE(missing.error_output.find("nowhere"), std::string::npos) << missing.error_output;
  for (const std::string n : {"x", "y", "z", "m", "n"}) {
    EXPECT_FALSE(fs::exists(root / "apps" / n)) << n;
    EXPECT_EQ(srv.Hits(urls[n]), 0) << n;
  }
  auto log = zarnJson({"--json", "history"});
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0]["status"], "failed");
}

// A plan changes nothing: no download, nothing under apps, shims or persist.
TEST_F(Dependencies, PlanChangesNothing) {
  Json top = pkg("top", {"mid"});
  top["suggest"] = {{"Helper", "helper"}};
  publish({{"top", top}, {"mid", pkg("mid")}, {"helper", pkg("helper")}});
  auto snapshot = [&] {
    std::set<std::string> paths;
    for (const char* dir : {"apps", "shims", "shims-meta", "persist"}) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(root / dir, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec)) {
        paths.insert(it->path().string());
      }
    }
    return paths;
  };
  auto before = snapshot();
  auto plan = zarnJson({"--json", "plan", "top"});
  EXPECT_EQ(plan["package"], "top");
  ASSERT_EQ(plan["depends"].size(), 1u);
  EXPECT_EQ(plan["depends"][0], (Json{{"ref", "mid"}, {"installed", false}}));
  ASSERT_EQ(plan["suggestions"].size(), 1u);
  EXPECT_EQ(plan["suggestions"][0]["label"], "Helper");
  EXPECT_EQ(plan["manifest"]["version"], "1.0");
  EXPECT_FALSE(plan.contains("localActivateVersion"));
  auto text = zarn({"plan", "top"});
  ASSERT_EQ(text.exit_code, 0) << text.error_output;
  EXPECT_NE(text.output.find("  mid\n"), std::string::npos) << text.output;
  EXPECT_EQ(snapshot(), before);
  for (const auto& [n, path] : urls) EXPECT_EQ(srv.Hits(path), 0) << n;
}

}  // namespace
}  // namespace zarn::cli
