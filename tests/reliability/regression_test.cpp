// The states the kill and concurrency runs found mishandled, made by hand so
// each is checked on every run, not only when a random kill lands there.
#include <gtest/gtest.h>

#include "core/apps/apps.hpp"
#include "core/layout/layout.hpp"
#include "core/platform/platform.hpp"
#include "tests/reliability/reliability_fixture.hpp"

namespace zarn::reliability {
namespace {

struct Leftovers : ReliabilityCli {
  void SetUp() override {
    ReliabilityCli::SetUp();
    publishPackages("1.0");
  }
};

// An install killed while it filled the folder: some files, the marker, no
// current, no record. Neither the broken-link repair nor the orphan repair
// may take it for a version; it is filled again.
TEST_F(Leftovers, HalfFilledFolderIsFilledAgainNotRepaired) {
  ASSERT_EQ(zarn({"install", "main/dep"}).exit_code, 0);
  fs::path v = root / "apps/pkg/1.0";
  testing::WriteFile(v / "bin/pkg.sh", cli::script("pkg1.0"));
  testing::WriteFile(v / "lib/00/f000.txt", "half");
  ASSERT_TRUE(apps::MarkVersionIncomplete(v));
  auto r = zarn({"install", "main/pkg"});
  ASSERT_EQ(r.exit_code, 0) << r.error_output;
  EXPECT_NE(r.error_output.find("Previous install incomplete; reinstalling"), std::string::npos) << r.error_output;
  EXPECT_FALSE(apps::VersionIncomplete(v));
  auto bad = violations();
  EXPECT_TRUE(bad.empty()) << joined(bad);
  expectWorks("1.0", "");
}

// An upgrade killed after it moved `current` to the new, whole version but
// before it wrote the record and the shims: the record still names the old
// version, so the next install finishes the new one instead of calling it
// installed.
TEST_F(Leftovers, UpgradeStoppedAfterCurrentMovedIsFinished) {
  ASSERT_EQ(zarn({"install", "main/pkg"}).exit_code, 0);
  publishPackages("2.0");
  ASSERT_EQ(zarn({"update", "pkg"}).exit_code, 0);
  // Back to the moment of the kill: 2.0's record and shims not written yet,
  // the index still on 1.0.
  fs::remove(root / "apps/pkg/2.0/install.json");
  fs::remove(root / "shims-meta/pkg.json");
  fs::remove(root / "shims/pkg");
  ASSERT_EQ(zarn({"switch", "pkg", "1.0"}).exit_code, 0);
  ASSERT_TRUE(apps::LinkCurrent(root / "apps/pkg", "2.0"));
  fs::remove(root / "shims-meta/pkg.json");
  fs::remove(root / "shims/pkg");
  auto r = zarn({"install", "main/pkg"});
  ASSERT_EQ(r.exit_code, 0) << r.error_output;
  EXPECT_EQ(r.error_output.find("is already installed"), std::string::npos) << r.error_output;
  expectWorks("2.0", "");
  EXPECT_TRUE(apps::LoadInstallRecord(root / "apps/pkg/2.0"));
}

// An uninstall killed before it moved the persisted data out (a first
// install keeps it in the version folder): shims and `current` gone, the
// folder marked as being removed. The next uninstall finishes the job and
// the data reaches the persist store.
TEST_F(Leftovers, UninstallStoppedWhileSavingDataIsFinished) {
  ASSERT_EQ(zarn({"install", "main/pkg"}).exit_code, 0);
  fs::path v = root / "apps/pkg/1.0";
  fs::remove(root / "shims-meta/pkg.json");
  fs::remove(root / "shims/pkg");
  ASSERT_TRUE(apps::RemoveCurrent(root / "apps/pkg"));
  ASSERT_TRUE(apps::MarkVersionRemoving(v));
  auto bad = violations();
  EXPECT_TRUE(bad.empty()) << "a folder being removed is not a version:" << joined(bad);

  auto r = zarn({"uninstall", "pkg"});
  ASSERT_EQ(r.exit_code, 0) << r.error_output;
  EXPECT_NE(r.error_output.find("Finishing the interrupted removal of pkg@1.0"), std::string::npos) << r.error_output;
  EXPECT_FALSE(fs::exists(root / "apps/pkg")) << r.error_output;
  EXPECT_EQ(testing::ReadFile(root / "persist/pkg/data/settings.txt"), "settings of pkg\n");
  auto list = zarn({"--json", "list"});
  EXPECT_EQ(list.output.find("\"pkg\""), std::string::npos) << list.output;
  EXPECT_EQ(shim("dep").output, "dep1.0\n");
  bad = violations();
  EXPECT_TRUE(bad.empty()) << joined(bad);
}

// The same stopped removal, the folder's data newer than what the store
// holds: an install over it saves that data first instead of filling the
// folder again from the archive.
TEST_F(Leftovers, InstallOverAStoppedRemovalKeepsItsNewerData) {
  ASSERT_EQ(zarn({"install", "main/pkg"}).exit_code, 0);
  fs::path v = root / "apps/pkg/1.0";
  testing::WriteFile(root / "persist/pkg/data/settings.txt", "older\n");
  testing::WriteFile(v / "data/settings.txt", "changed by the user\n");
  fs::remove(root / "shims-meta/pkg.json");
  fs::remove(root / "shims/pkg");
  ASSERT_TRUE(apps::RemoveCurrent(root / "apps/pkg"));
  ASSERT_TRUE(apps::MarkVersionRemoving(v));

  auto r = zarn({"install", "main/pkg"});
  ASSERT_EQ(r.exit_code, 0) << r.error_output;
  EXPECT_NE(r.error_output.find("Finishing the interrupted removal of pkg@1.0"), std::string::npos) << r.error_output;
  EXPECT_FALSE(apps::VersionBeingRemoved(v));
  EXPECT_EQ(testing::ReadFile(root / "persist/pkg/data/settings.txt"), "changed by the user\n");
  EXPECT_EQ(testing::ReadFile(root / "apps/pkg/current/data/settings.txt"), "changed by the user\n");
  expectWorks("1.0", "");
}

// A second program that wants a package another one is installing or
// removing is told so and changes nothing.
TEST_F(Leftovers, PackageHeldByAnotherProgramIsRefused) {
  ASSERT_EQ(zarn({"install", "main/pkg"}).exit_code, 0);
  fs::path lock_path = layout::RootLayout(root).PackageLock("pkg");
  auto held = platform::FileLock::TryAcquire(lock_path, platform::FileLock::Mode::Exclusive);
  ASSERT_TRUE(held && *held);
  for (std::vector<std::string> args :
       {std::vector<std::string>{"uninstall", "pkg"}, std::vector<std::string>{"install", "--force", "main/pkg"}}) {
    auto r = zarn(args);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.error_output.find("pkg is being installed or removed by another process"), std::string::npos)
        << r.error_output;
  }
  expectWorks("1.0", "still installed");
  held->reset();
  EXPECT_EQ(zarn({"uninstall", "pkg"}).exit_code, 0);
}

}  // namespace
}  // namespace zarn::reliability
