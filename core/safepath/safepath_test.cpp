/*
 * Runs good and bad input through the path checks. Accepted paths are compared with their cleaned
 * text, while rejected ones must carry ErrorKind::UnsafePath and name the reason. The join test
 * rests on the same validation, since JoinUnderBase calls ValidateManifestRelPath first.
 */
#include "core/safepath/safepath.hpp"

#include <gtest/gtest.h>

namespace zarn::safepath {
namespace {

TEST(SafePath, ValidateManifestRelPath) {
  struct Case {
    const char* in;
    const char* want;  // null: must fail
    const char* err_part;
  } cases[] = {
      {"", "", nullptr},
      {" . ", "", nullptr},
      {"bin\\tool.exe", "bin/tool.exe", nullptr},
      {"dir/", "dir", nullptr},
      {"a/./b", "a/./b", nullptr},
      {"/etc/passwd", nullptr, "absolute path"},
      {"\\\\server\\share", nullptr, "absolute path"},
      {"C:\\Windows", nullptr, "absolute path"},
      {"c:rel", nullptr, "absolute path"},
      {"a/../../b", nullptr, "path traversal in \"a/../../b\""},
      {"..", nullptr, "path traversal"},
      {"a//b", nullptr, "empty segment in"},
  };
  // Backslashes turn into slashes before the checks, so the server share is refused for its
  // leading slash, and c:rel for the colon in second place. A lone dot means the base and gives
  // empty text, but the dot inside a/./b is kept.
  for (const auto& c : cases) {
    auto r = ValidateManifestRelPath(c.in);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_TRUE(r.error().Is(ErrorKind::UnsafePath)) << c.in;
      EXPECT_NE(r.error().Message().find(c.err_part), std::string::npos) << r.error().Message();
      EXPECT_EQ(r.error().Message().rfind("unsafe path: ", 0), 0u) << r.error().Message();
    }
  }
}

TEST(SafePath, JoinUnderBaseStaysInside) {
  auto ok = JoinUnderBase("/r/apps/x/1.0", "bin\\x.exe");
  ASSERT_TRUE(ok.has_value());
  // Separators come out in the system's own form ('\\' on Windows).
  EXPECT_EQ(*ok, std::filesystem::path("/r/apps/x/1.0/bin/x.exe").make_preferred());
  // An empty relative path returns the normalised base, which keeps its trailing slash.
  auto same = JoinUnderBase("/r/apps/x/1.0/", "");
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, std::filesystem::path("/r/apps/x/1.0/").make_preferred());
  EXPECT_FALSE(JoinUnderBase("/r", "../x").has_value());
  EXPECT_FALSE(JoinUnderBase("/r", "/abs").has_value());
}

TEST(SafePath, Segments) {
  const char* good[] = {"foo", "7zip", "1.2.3-beta+build", "2024.01.05", "nightly", "node-lts", "a b", "v1_0", "ünïcode"};
  // The non-ASCII bytes of the last name pass because characters are compared as unsigned, so they
  // do not fall below 0x20 and count as control characters.
  for (const char* s : good) EXPECT_TRUE(ValidateSegment("version", s).has_value()) << s;
  const char* bad[] = {"",    ".",    "..",      "a/b",   "a\\b", "C:",   "c:foo", "x\ny", "tab\t", "a<b",
                       "a>b", "a|b",  "a?b",     "a*b",   "a\"b", "dot.", "sp ",   " lead", "CON",  "nul.txt",
                       "com1", "LPT9", "..\\..\\x"};
  // nul.txt fails because the name is cut at its first dot and upper-cased before it is compared
  // with the device names.
  for (const char* s : bad) {
    auto r = ValidateSegment("package name", s);
    ASSERT_FALSE(r.has_value()) << s;
    EXPECT_TRUE(r.error().Is(ErrorKind::UnsafePath));
    EXPECT_NE(r.error().Message().find("package name"), std::string::npos);
  }
  EXPECT_TRUE(IsSafeSegment("console"));  // only exact device names are reserved
}

}  // namespace
}  // namespace zarn::safepath
