/*
 * Checks what the engine reports about installed packages by building a real folder tree in a
 * temporary directory and asking a real engine about it. The fixture holds the root layout, and
 * each test lays down version folders, `current` links or index rows beneath it, then starts an
 * engine and compares its answers. The state comes from three places: the folders, the `current`
 * link and the cache index; many tests make them disagree to pin down which one wins. Some tests
 * change the disk after the start, to show that a call looks at the folders as they are then.
 */
#include <gtest/gtest.h>

#include "core/apps/apps.hpp"
#include "core/cache/index.hpp"
#include "core/engine/engine.hpp"
#include "tests/support/gitrepo.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::engine {
namespace {

using zarn::testing::ManifestJSON;
using zarn::testing::TempDir;
using zarn::testing::WriteFile;

class Installed : public ::testing::Test {
 protected:
  // Bucket main offers foo 2.0 in each test, so an installed foo below 2.0 has an update waiting.
  // Its description, "Foo", differs from the ones `install` records, which shows later which
  // manifest a description was read from.
  void SetUp() override { WriteFile(l_.Buckets() / "main/bucket/foo.json", ManifestJSON("2.0", "Foo")); }

  // Lays down a version folder with one file and its install record, but makes no `current` link
  // and no index row; tests that need those add them. A failed ASSERT here leaves only this
  // helper, not the calling test.
  void install(const std::string& name, const std::string& version, const std::string& bucket = "main") {
    fs::path dir = l_.Apps() / name / version;
    WriteFile(dir / "f.txt", "x");
    ASSERT_TRUE(apps::SaveInstallRecord(dir, bucket, Json::parse(ManifestJSON(version, name + " " + version))));
  }
  // ASSERT cannot be used in a function that returns a value, so a failed start is recorded with
  // EXPECT and gives null. Callers must check the pointer before using it.
  std::unique_ptr<Engine> start() {
    EngineConfig c;
    c.RootDir = l_.Root();
    auto e = NewEngine(c);
    EXPECT_TRUE(e) << e.error().Message();
    return e ? std::move(*e) : nullptr;
  }

  TempDir tmp_;
  // Built from `tmp_`, so it has to stay declared after it.
  layout::RootLayout l_{tmp_ / ".zarn"};
};

TEST_F(Installed, ListsUsableVersionsOnly) {
  install("foo", "1.0");
  ASSERT_TRUE(apps::LinkCurrent(l_.Apps() / "foo", "1.0"));
  fs::create_directories(l_.Apps() / "empty/1.0");   // no populated version
  WriteFile(l_.Apps() / "norecord/1.0/f.txt", "x");  // no install.json, no index row
  // No `current` link is made for orphan, yet it is expected in the list: a missing link alone
  // does not hide a package.
  install("orphan", "3.0", "");                      // bucket found by its manifest
  WriteFile(l_.Buckets() / "main/bucket/orphan.json", ManifestJSON("3.0", "Orphan"));
  auto e = start();
  ASSERT_TRUE(e);
  auto list = e->ListInstalled();
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2);
  EXPECT_EQ((*list)[0].Name, "foo");
  EXPECT_EQ((*list)[0].Version, "1.0");
  // Read from the installed manifest, not from the bucket's, which says "Foo".
  EXPECT_EQ((*list)[0].Description, "foo 1.0");
  EXPECT_EQ((*list)[0].Bucket, "main");
  EXPECT_EQ((*list)[1].Name, "orphan");
  EXPECT_EQ((*list)[1].Bucket, "main");

  auto updates = e->CheckPackageUpdates();
  ASSERT_TRUE(updates);
  // orphan has 3.0 both installed and in the bucket, so only foo, 1.0 against 2.0, is left.
  ASSERT_EQ(updates->size(), 1);
  EXPECT_EQ((*updates)[0].Name, "foo");
  EXPECT_EQ((*updates)[0].InstalledVersion, "1.0");
  EXPECT_EQ((*updates)[0].LatestVersion, "2.0");
}

// The index's version yields to the one `current` names, and the index is
// corrected to it; a locked package is not offered an update.
TEST_F(Installed, CurrentWinsOverTheIndexAndLocksHoldUpdatesBack) {
  install("foo", "1.0");
  install("foo", "1.5");
  ASSERT_TRUE(apps::LinkCurrent(l_.Apps() / "foo", "1.5"));
  {
    // The index is filled and closed in its own scope before the engine starts, so the engine
    // meets a stored row that says 1.0 while `current` says 1.5.
    auto idx = cache::NewIndex(l_);
    ASSERT_TRUE(idx);
    ASSERT_TRUE((*idx)->Add("foo", "1.0", {}, 42));
    ASSERT_TRUE((*idx)->SyncInstalledFromPackages());
    ASSERT_TRUE((*idx)->Close());
  }
  auto e = start();
  ASSERT_TRUE(e);
  auto list = e->ListInstalled();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1);
  EXPECT_EQ((*list)[0].Version, "1.5");
  EXPECT_EQ((*list)[0].Description, "foo 1.5");
  // The size from the index row survives, although the row's version was corrected.
  EXPECT_EQ((*list)[0].InstalledSize, 42);
  EXPECT_EQ(e->Runtime().Cache().Get("foo")->Version, "1.5");

  EXPECT_FALSE(e->IsPackageVersionLocked("foo"));
  EXPECT_EQ(e->CheckPackageUpdates()->size(), 1);
  // The lock is set straight on the index while the engine runs, and the next calls already honour
  // it.
  ASSERT_TRUE(e->Runtime().Cache().SetVersionLocked("foo", true));
  EXPECT_TRUE(e->IsPackageVersionLocked("foo"));
  EXPECT_TRUE(e->CheckPackageUpdates()->empty());
}

TEST_F(Installed, NoAppsFolderIsAnEmptyList) {
  auto e = start();
  ASSERT_TRUE(e);
  // Removed after the start, so the call itself has to cope with the missing folder and give an
  // empty list, not an error.
  fs::remove_all(l_.Apps());
  auto list = e->ListInstalled();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

// Listing probes each copy: a self-updated one is reported with the version
// it really has; shims are attached when details are asked for.
TEST_F(Installed, ListDetectsAndDetails) {
  install("foo", "13.0");
  ASSERT_TRUE(apps::LinkCurrent(l_.Apps() / "foo", "13.0"));
  // The folder is still named 13.0 while this file says 13.5, as after an app has updated itself.
  WriteFile(l_.Apps() / "foo/13.0/tbb_version.json", R"({"version": "13.5"})");
  install("bar", "2.0");
  auto e = start();
  ASSERT_TRUE(e);
  // The shim's target goes through `current`, not the version folder, and must still be matched to
  // foo.
  ASSERT_TRUE(e->Runtime().ShimMgr().Create("foo-cli", (l_.Apps() / "foo/current/f.txt").string()));
  std::vector<types::ProgressEvent> events;
  auto reporter =
      std::make_shared<types::CallbackReporter>([&](const types::ProgressEvent& ev) { events.push_back(ev); });
  auto list = e->List(Context::Background(), {.Details = true}, reporter);
  ASSERT_TRUE(list) << list.error().Message();
  // One event for the whole listing, not one for each package.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Package, "list");
  EXPECT_EQ(events[0].Message, "Listing installed packages");
  ASSERT_EQ(list->size(), 2u);
  // The list is ordered by name, so bar comes first and foo second.
  const auto& foo = (*list)[1];
  EXPECT_EQ(foo.Name, "foo");
  EXPECT_EQ(foo.DetectedVersion, "13.5");
  EXPECT_EQ(foo.VersionDetectSrc, "json");
  EXPECT_TRUE(foo.ExternallyUpdated);
  ASSERT_TRUE(foo.Manifest);
  ASSERT_FALSE(foo.Manifest->Binaries.empty());
  EXPECT_EQ(foo.Manifest->Binaries.back().Name, "foo-cli");
  EXPECT_FALSE((*list)[0].ExternallyUpdated);

  // A filter name that is not installed is dropped without an error, and the reporter may be null.
  auto only = e->ListInstalledPackages(Context::Background(), {.Filter = {"bar", "nope"}}, nullptr);
  ASSERT_TRUE(only);
  ASSERT_EQ(only->size(), 1u);
  EXPECT_EQ((*only)[0].Name, "bar");

  auto legacy = e->ListLegacy(Context::Background(), {}, nullptr);
  ASSERT_TRUE(legacy);
  // bar was given no `current` link, so this view leaves it out.
  ASSERT_EQ(legacy->size(), 1u);
  EXPECT_EQ((*legacy)[0].Name, "foo");
  EXPECT_EQ((*legacy)[0].Version, "13.0");  // current resolved
}

TEST_F(Installed, VersionsSideBySide) {
  // Chosen so that the two orders differ: by number 1.10 is above 1.9 and 1.2, while byte-wise
  // 1.10 comes before 1.2.
  for (const char* v : {"1.9", "1.10", "1.2"}) install("foo", v);
  fs::create_directories(l_.Apps() / "foo/2.0");  // empty: not a version
  ASSERT_TRUE(apps::LinkCurrent(l_.Apps() / "foo", "1.9"));
  fs::create_directories(l_.Apps() / "ghost");
  auto e = start();
  ASSERT_TRUE(e);
  auto v = e->GetPackageVersions("foo");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->ActiveVersion, "1.9");
  std::vector<std::string> order;
  for (const auto& entry : v->Versions) order.push_back(entry.Version + (entry.Active ? "*" : ""));
  EXPECT_EQ(order, (std::vector<std::string>{"1.10", "1.9*", "1.2"}));

  auto all = e->ListInstalledAllVersions({});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);  // ghost has no version
  EXPECT_EQ((*all)[0].Versions, (std::vector<std::string>{"1.10", "1.2", "1.9"}));
  EXPECT_EQ((*all)[0].Current, "1.9");

  // Without a current link the active version is the one re-linked.
  ASSERT_TRUE(apps::RemoveCurrent(l_.Apps() / "foo"));
  // With the link gone the byte-wise greatest folder is taken: 1.9 beats 1.10 because '9' is above
  // '1'. The call also writes the link back, which the next line reads.
  EXPECT_EQ(e->GetPackageVersions("foo")->ActiveVersion, "1.9");  // byte-wise greatest
  EXPECT_EQ(*apps::ReadCurrent(l_.Apps() / "foo"), "1.9");

  // A folder without versions and no folder at all give the same message.
  for (const char* bad : {"ghost", "nope"}) {
    auto missing = e->GetPackageVersions(bad);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Message(), std::string(bad) + " is not installed");
  }
  // Names that would lead out of the apps folder are refused.
  EXPECT_FALSE(e->GetPackageVersions("../foo"));
  EXPECT_FALSE(e->ListInstalledAllVersions({".."}));
}

TEST_F(Installed, VersionLockIsRecorded) {
  install("foo", "1.0");
  auto e = start();
  ASSERT_TRUE(e);
  auto& idx = e->Runtime().Cache();
  // The version folder exists but the index has no row for foo, so the lock is refused, and the
  // refused attempt leaves no entry in the activity log.
  auto missing = e->SetPackageVersionLock("foo", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "foo is not installed");
  EXPECT_TRUE(idx.GetActivityLog("", 0)->empty());

  ASSERT_TRUE(idx.Add("foo", "1.0", {}, 1));
  ASSERT_TRUE(idx.AddInstalled("foo", "1.0", (l_.Apps() / "foo/1.0").string(), 1));
  ASSERT_TRUE(e->SetPackageVersionLock("foo", true));
  EXPECT_TRUE(e->IsPackageVersionLocked("foo"));
  EXPECT_TRUE(e->GetPackageVersions("foo")->VersionLocked);
  ASSERT_TRUE(e->SetPackageVersionLock("foo", false));
  EXPECT_FALSE(e->IsPackageVersionLocked("foo"));
  // The blank name and the 0 do not narrow the result: both entries come back.
  auto log = idx.GetActivityLog("", 0);
  ASSERT_TRUE(log);
  ASSERT_EQ(log->size(), 2u);
  const auto& lock = (*log)[1];  // newest first
  EXPECT_EQ(lock.Operation, "version_lock");
  EXPECT_EQ(lock.PackageName, "foo@1.0");
  EXPECT_EQ(lock.Version, "1.0");
  EXPECT_EQ(lock.Status, "success");
  EXPECT_EQ(lock.Details, (Json{{"locked", true}}));
  EXPECT_EQ((*log)[0].Operation, "version_unlock");
}

TEST_F(Installed, DetailOfOnePackage) {
  install("foo", "1.0");
  // A file in a subfolder, so the count below has to go down the tree.
  WriteFile(l_.Apps() / "foo/1.0/sub/g.txt", "12345");
  auto e = start();
  ASSERT_TRUE(e);
  auto none = e->GetInstalledPackageDetail("nope");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrorKind::PackageNotInstalled));

  auto d = e->GetInstalledPackageDetail("foo");  // no current yet: linked now
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->Version, "1.0");
  EXPECT_EQ(*apps::ReadCurrent(l_.Apps() / "foo"), "1.0");
  EXPECT_EQ(d->FileCount, 3);  // f.txt, sub/g.txt, install.json: counted without an index entry
  EXPECT_EQ(d->Bucket, "main");
  // The detail view shows the bucket manifest's description, where the list in the first test
  // shows the installed one.
  EXPECT_EQ(d->Description, "Foo");
  EXPECT_EQ(d->ManifestVersion, "2.0");
  EXPECT_TRUE(d->UpdateAvailable);
  // The path names the version folder itself, not the `current` link.
  EXPECT_EQ(ToJson(*d)["installPath"], (l_.Apps() / "foo/1.0").string());
  EXPECT_EQ(e->PackageHomepage(Context::Background(), "foo").value_or(""), "https://example.invalid/");
}

// Each package is broken in one way of its own, and ok is the sound one that must not be reported.
// The expected list is in name order.
TEST_F(Installed, BrokenInstalls) {
  install("ok", "1.0");
  ASSERT_TRUE(apps::LinkCurrent(l_.Apps() / "ok", "1.0"));
  install("nolink", "1.0");
  install("dangling", "1.0");
  ASSERT_TRUE(apps::LinkCurrent(l_.Apps() / "dangling", "1.0"));
  // Removed after linking, so that the link is left pointing nowhere.
  fs::remove_all(l_.Apps() / "dangling/1.0");
  // This package has a usable 1.0, but `current` names the empty 2.0; the version `current` names
  // decides.
  install("empty", "1.0");
  fs::create_directories(l_.Apps() / "empty/2.0");
  ASSERT_TRUE(apps::LinkCurrent(l_.Apps() / "empty", "2.0"));
  install("norecord", "1.0");
  ASSERT_TRUE(apps::LinkCurrent(l_.Apps() / "norecord", "1.0"));
  fs::remove(l_.Apps() / "norecord/1.0/install.json");
  fs::create_directories(l_.Apps() / "leftover");
  auto e = start();
  ASSERT_TRUE(e);
  auto broken = e->ListBrokenInstalls();
  ASSERT_TRUE(broken);
  std::vector<std::string> got;
  for (const auto& b : *broken) got.push_back(b.Name + ": " + b.Reason);
  EXPECT_EQ(got,
            (std::vector<std::string>{"dangling: current points to missing version 1.0", "empty: version 2.0 is empty",
                                      "leftover: no installed version", "nolink: current is missing",
                                      "norecord: version 1.0 has no readable install.json"}));
}

// Without an apps folder the cache index's versions are checked.
TEST_F(Installed, UpdatesFromTheIndexAlone) {
  auto e = start();
  ASSERT_TRUE(e);
  // The index row is the sole trace of foo here: 1.5 against the bucket's 2.0 gives the one
  // update, and the totals below come from the same row.
  ASSERT_TRUE(e->Runtime().Cache().Add("foo", "1.5", {}, 7));
  fs::remove_all(l_.Apps());
  auto u = e->CheckPackageUpdates();
  ASSERT_TRUE(u);
  ASSERT_EQ(u->size(), 1u);
  EXPECT_EQ((*u)[0].InstalledVersion, "1.5");
  EXPECT_EQ(e->CountPackageUpdates(), 1);
  auto stats = e->GetPackageStats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->TotalPackages, 1);
  EXPECT_EQ(stats->TotalSize, 7);
}

}  // namespace
}  // namespace zarn::engine
