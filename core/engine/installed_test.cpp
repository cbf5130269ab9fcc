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
  void SetUp() override { WriteFile(l_.Buckets() / "main/bucket/foo.json", ManifestJSON("2.0", "Foo")); }

  void install(const std::string& name, const std::string& version, const std::string& bucket = "main") {
    fs::path dir = l_.Apps() / name / version;
    WriteFile(dir / "f.txt", "x");
    ASSERT_TRUE(apps::SaveInstallRecord(dir, bucket, Json::parse(ManifestJSON(version, name + " " + version))));
  }
  std::unique_ptr<Engine> start() {
    EngineConfig c;
    c.RootDir = l_.Root();
    auto e = NewEngine(c);
    EXPECT_TRUE(e) << e.error().Message();
    return e ? std::move(*e) : nullptr;
  }

  TempDir tmp_;
  layout::RootLayout l_{tmp_ / ".zarn"};
};

TEST_F(Installed, ListsUsableVersionsOnly) {
  install("foo", "1.0");
  ASSERT_TRUE(apps::LinkCurrent(l_.Apps() / "foo", "1.0"));
  fs::create_directories(l_.Apps() / "empty/1.0");   // no populated version
  WriteFile(l_.Apps() / "norecord/1.0/f.txt", "x");  // no install.json, no index row
  install("orphan", "3.0", "");                      // bucket found by its manifest
  WriteFile(l_.Buckets() / "main/bucket/orphan.json", ManifestJSON("3.0", "Orphan"));
  auto e = start();
  ASSERT_TRUE(e);
  auto list = e->ListInstalled();
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2);
  EXPECT_EQ((*list)[0].Name, "foo");
  EXPECT_EQ((*list)[0].Version, "1.0");
  EXPECT_EQ((*list)[0].Description, "foo 1.0");
  EXPECT_EQ((*list)[0].Bucket, "main");
  EXPECT_EQ((*list)[1].Name, "orphan");
  EXPECT_EQ((*list)[1].Bucket, "main");

  auto updates = e->CheckPackageUpdates();
  ASSERT_TRUE(updates);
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
  EXPECT_EQ((*list)[0].InstalledSize, 42);
  EXPECT_EQ(e->Runtime().Cache().Get("foo")->Version, "1.5");

  EXPECT_FALSE(e->IsPackageVersionLocked("foo"));
  EXPECT_EQ(e->CheckPackageUpdates()->size(), 1);
  ASSERT_TRUE(e->Runtime().Cache().SetVersionLocked("foo", true));
  EXPECT_TRUE(e->IsPackageVersionLocked("foo"));
  EXPECT_TRUE(e->CheckPackageUpdates()->empty());
}

TEST_F(Installed, NoAppsFolderIsAnEmptyList) {
  auto e = start();
  ASSERT_TRUE(e);
  fs::remove_all(l_.Apps());
  auto list = e->ListInstalled();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

}  // namespace
}  // namespace zarn::engine
