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

// Files read by name from an open folder, one buffer reused across files of
// every size around the first read's length and the limit.
TEST(OpenDir, ListsAndReadsByName) {
  TempDir tmp;
  const std::map<std::string, std::string> files = {
      {"empty", ""},
      {"small", "{}"},
      {"first read exactly", std::string(16384, 'a')},
      {"one byte past it", std::string(16385, 'b')},
      {"large", std::string(300000, 'c')},
  };
  for (const auto& [name, text] : files) testing::WriteFile(tmp / "d" / name, text);
  fs::create_directory(tmp / "d" / "sub");
  // Without symbolic links (Wine) the link's listing and read are left out.
  const bool links = testing::SymlinkProblem(tmp.path()).empty();
  if (links) fs::create_symlink(tmp / "d" / "small", tmp / "d" / "link");

  auto dir = OpenDir::Open(tmp / "d");
  ASSERT_TRUE(dir) << dir.error().Message();
  auto listed = dir->List();
  ASSERT_TRUE(listed) << listed.error().Message();
  std::map<std::string, fs::file_type> types;
  for (const auto& e : *listed) types[e.Name] = e.Type;
  EXPECT_EQ(types.size(), files.size() + (links ? 2 : 1));
  EXPECT_EQ(types["small"], fs::file_type::regular);
  EXPECT_EQ(types["sub"], fs::file_type::directory);
  if (links) EXPECT_EQ(types["link"], fs::file_type::symlink);

  std::string buf;
  // Large first, so the smaller files that follow land in a bigger buffer.
  for (const std::string name : {"large", "small", "empty", "one byte past it", "first read exactly", "link"}) {
    if (name == "link" && !links) continue;
    auto st = dir->ReadFile(name, buf);
    ASSERT_TRUE(st) << name << ": " << st.error().Message();
    EXPECT_EQ(buf, name == "link" ? files.at("small") : files.at(name)) << name;
  }
  // A limit keeps only that many bytes (callers ask for one past theirs).
  for (size_t limit : {size_t{10}, size_t{16384}, size_t{20000}}) {
    ASSERT_TRUE(dir->ReadFile("large", buf, limit));
    EXPECT_EQ(buf.size(), limit);
  }
  EXPECT_FALSE(dir->ReadFile("sub", buf));
  EXPECT_TRUE(dir->ReadFile("missing", buf).error().Is(ErrorKind::NotExist));
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "sub/x", std::string("a\0b", 3)}) {
    EXPECT_TRUE(dir->ReadFile(bad, buf).error().Is(ErrorKind::InvalidArgument)) << bad;
  }
  EXPECT_FALSE(OpenDir::Open(tmp / "missing"));
  EXPECT_FALSE(OpenDir::Open(tmp / "d" / "small"));
}

}  // namespace
}  // namespace zarn::platform
