/*
 * Checks how package references are split into name, version, bucket and lookup form, which
 * references the checked parser refuses, and how the installed state of a package is read from its
 * version folders. The reference tests walk tables of plain strings. The installed-state test
 * builds a temporary root and changes it step by step, so its expectations depend on the folders
 * made just before them.
 */
#include <gtest/gtest.h>

#include "core/base/strings.hpp"

#include "core/apps/apps.hpp"
#include "core/engine/internal/runtime/pkgref.hpp"
#include "core/engine/internal/runtime/rootlayout.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::runtime {
namespace {

TEST(PkgRef, Functions) {
  // The bucket is the text before the first slash and the name follows the last one. The last @
  // starts the version, so a/b/c@1@2 gives bucket a, name c, version 2 and lookup a/b/c@1.
  struct Case {
    const char* ref;
    const char* name;
    const char* version;
    const char* bucket;
    const char* lookup;
  } cases[] = {
      {"extras/foo@1.2.3", "foo", "1.2.3", "extras", "extras/foo"},
      {"  foo  ", "foo", "", "main", "foo"},
      {"foo@", "foo", "", "main", "foo"},
      {"foo@2", "foo", "2", "main", "foo"},
      {"extras\\foo@2", "foo", "2", "extras", "extras\\foo"},
      {"a/b/c@1@2", "c", "2", "a", "a/b/c@1"},
      {"", "", "", "main", ""},
  };
  for (const auto& c : cases) {
    PkgRef r = ParsePkgRef(c.ref);
    EXPECT_EQ(r.Name, c.name) << c.ref;
    EXPECT_EQ(r.Version, c.version) << c.ref;
    EXPECT_EQ(PackageBucketName(Trim(c.ref)), c.bucket) << c.ref;
    EXPECT_EQ(ManifestLookupRef(c.ref), c.lookup) << c.ref;
  }
  // PackageBaseName does not trim.
  EXPECT_EQ(PackageBaseName(" foo "), " foo ");
}

TEST(PkgRef, CheckedRejectsUnsafeNamesAndVersions) {
  const char* good[] = {"foo", "extras/foo@1.2.3-beta+build", "foo@2024.01.05", "foo@nightly", "foo@"};
  for (const char* g : good) EXPECT_TRUE(ParsePkgRefChecked(g).has_value()) << g;
  const char* bad[] = {"foo@../../x", "foo@..", "..@1", "foo@a/b", "foo@C:x", "foo@x\ty", "foo@a|b", "@1", "foo@a*"};
  for (const char* b : bad) {
    auto r = ParsePkgRefChecked(b);
    // Stops the test here on failure, because r.error() below needs a result without a value.
    ASSERT_FALSE(r.has_value()) << b;
    EXPECT_TRUE(r.error().Is(ErrorKind::UnsafePath)) << b;
  }
}

TEST(InstalledState, VersionFoldersAndCurrent) {
  testing::TempDir tmp;
  RootLayout root(tmp.path());
  auto pkg = root.Apps() / "foo";
  EXPECT_FALSE(VersionDirInstalled(root, "foo", "1.0"));
  fs::create_directories(pkg / "1.0");
  EXPECT_FALSE(VersionDirInstalled(root, "foo", "1.0"));  // empty folder
  EXPECT_FALSE(InstalledPackage(root, "foo").has_value());
  testing::WriteFile(pkg / "1.0/a", "x");
  testing::WriteFile(pkg / "2.0/a", "x");
  EXPECT_TRUE(VersionDirInstalled(root, "foo", "1.0"));
  EXPECT_FALSE(VersionDirInstalled(root, "foo", ""));
  EXPECT_EQ(InstalledPackage(root, "foo"), "2.0");  // no current: default version
  // Once current points at 1.0 it decides, although 2.0 is still there.
  ASSERT_TRUE(apps::LinkCurrent(pkg, "1.0").has_value());
  EXPECT_EQ(InstalledPackage(root, "foo"), "1.0");
  EXPECT_FALSE(InstalledPackage(root, "../foo").has_value());
}

}  // namespace
}  // namespace zarn::runtime
