// Names outside ASCII, in folders and files, through the joins and file
// calls the library uses. The library's strings are UTF-8 everywhere; on
// Windows a path built straight from such a string would be widened byte by
// byte and name a different file, so each step checks the name as the file
// system lists it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/layout/layout.hpp"
#include "core/platform/platform.hpp"
#include "core/safepath/safepath.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::safepath {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> listed(const fs::path& dir) {
  std::vector<std::string> names;
  auto entries = platform::ListDirWithIds(dir);
  EXPECT_TRUE(entries) << entries.error().Message();
  if (entries) {
    for (const auto& e : *entries) names.push_back(e.Name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Utf8Names, JoinWriteListReadAndRemove) {
  struct Case {
    const char* folder;
    const char* file;
  };
  // Latin with accents (one code unit in UTF-16, two bytes in UTF-8), CJK
  // (three bytes), and a character outside the basic plane (a UTF-16 pair).
  const Case cases[] = {
      {"caf\xc3\xa9", "r\xc3\xa9sum\xc3\xa9.txt"},
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "\xe8\xa8\xad\xe5\xae\x9a.json"},
      {"box \xf0\x9f\x93\xa6", "\xf0\x9f\x93\xa6 b.bin"},
  };
  testing::TempDir tmp;
  // The root itself outside ASCII too: a user folder such as "Zoë".
  const fs::path root = tmp / "Zo\xc3\xab";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string rel = std::string(c.folder) + "/" + c.file;
    auto joined = JoinUnderBase(root, rel);
    ASSERT_TRUE(joined) << joined.error().Message();
    EXPECT_EQ(platform::PathToUtf8(joined->parent_path().filename()), c.folder);
    EXPECT_EQ(platform::PathToUtf8(joined->filename()), c.file);

    fs::create_directories(joined->parent_path());
    ASSERT_TRUE(platform::AtomicWriteFile(*joined, c.file));
    EXPECT_EQ(listed(joined->parent_path()), std::vector<std::string>{c.file});
    auto text = platform::ReadFile(platform::PathFromUtf8(platform::PathToUtf8(root) + "/" + rel));
    ASSERT_TRUE(text) << text.error().Message();
    EXPECT_EQ(*text, c.file);

    auto copy =
        platform::HardLinkOrCopy(*joined, joined->parent_path() / platform::PathFromUtf8(std::string("2-") + c.file));
    ASSERT_TRUE(copy) << copy.error().Message();
    EXPECT_EQ(listed(joined->parent_path()).size(), 2u);
  }
  std::vector<std::string> folders;
  for (const Case& c : cases) folders.push_back(c.folder);
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(listed(root), folders);

  // The root layout names package, version and bucket folders the same way.
  layout::RootLayout layout(root);
  auto version = layout.VersionDir("caf\xc3\xa9", "1.0-\xce\xb2");
  ASSERT_TRUE(version) << version.error().Message();
  fs::create_directories(*version);
  EXPECT_EQ(listed(layout.Apps()), std::vector<std::string>{"caf\xc3\xa9"});
  EXPECT_EQ(listed(layout.Apps() / platform::PathFromUtf8("caf\xc3\xa9")), std::vector<std::string>{"1.0-\xce\xb2"});

  ASSERT_TRUE(platform::RemoveAll(root));
  EXPECT_FALSE(fs::exists(root));
}

}  // namespace
}  // namespace zarn::safepath
