#include <gtest/gtest.h>

#include <map>

#include "core/platform/platform.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::platform {
namespace {

using testing::TempDir;

TEST(ListDirWithIds, TypesIdentitiesAndSizesWithoutFollowingLinks) {
  TempDir tmp;
  testing::WriteFile(tmp / "d" / "file", "12345");
  fs::create_hard_link(tmp / "d" / "file", tmp / "d" / "hard");
  fs::create_directory(tmp / "d" / "sub");
  // Without symbolic links (Windows without the privilege, Wine) the rest
  // of the listing is still checked.
  const bool links = testing::SymlinkProblem(tmp.path()).empty();
  if (links) {
    fs::create_symlink(tmp / "d" / "file", tmp / "d" / "link");
    fs::create_directory_symlink(tmp / "d" / "sub", tmp / "d" / "dirlink");
  }

  auto listed = ListDirWithIds(tmp / "d");
  ASSERT_TRUE(listed) << listed.error().Message();
  std::map<std::string, DirEntryInfo> byName;
  for (auto& e : *listed) byName[e.Name] = e;
  ASSERT_EQ(byName.size(), links ? 5u : 3u);
  EXPECT_EQ(byName["file"].Type, fs::file_type::regular);
  EXPECT_EQ(byName["file"].Size, 5);
  EXPECT_EQ(byName["file"].Id, GetFileId(tmp / "d" / "file").value());
  EXPECT_EQ(byName["hard"].Id, byName["file"].Id);
  EXPECT_EQ(byName["sub"].Type, fs::file_type::directory);
  if (links) {
    EXPECT_EQ(byName["link"].Type, fs::file_type::symlink);
    EXPECT_EQ(byName["dirlink"].Type, fs::file_type::symlink);
  }

  EXPECT_FALSE(ListDirWithIds(tmp / "missing"));
  EXPECT_FALSE(ListDirWithIds(tmp / "d" / "file"));
}

}  // namespace
}  // namespace zarn::platform
