// zarn info and zarn search over a bucket that tries to drive the terminal,
// and the values the command line refuses instead of ignoring.

#include <gtest/gtest.h>

#include "cli/clitest.hpp"
#include "core/archmember/archive_fixture.hpp"
#include "core/base/strings.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::cli {
namespace {

namespace fs = std::filesystem;
using zarn::testing::WriteFile;

// Every text field carries a control sequence: clear the screen, set the
// window title, move the cursor up, a C1 CSI, a carriage return.
constexpr std::string_view kHostile = R"({
  "version": "1.0\u001b[2J",
  "description": "Cleared\u001b]0;pwned\u0007 screen\r",
  "homepage": "https://example.invalid/\u001b[1A",
  "license": "MIT\u009b31m",
  "architecture": {
    "64bit": {"url": "https://example.invalid/a\u001b[K.zip", "hash": "aa"},
    "arm64": {"url": "https://example.invalid/arm.zip", "hash": "bb"}
  },
  "bin": ["tool\u001bc.exe"],
  "depends": ["dep\u0008x"],
  "notes": ["run \u001b[5mnow"]
})";

struct InfoSearch : ZarnCliTest {
  fs::path manifest = root / "buckets/evil/bucket/app.json";
  void SetUp() override { WriteFile(manifest, std::string(kHostile)); }
};

TEST_F(InfoSearch, InfoShowsControlCharactersAsEscapesInAlignedColumns) {
  auto r = zarn({"info", "evil/app"});
  ASSERT_EQ(r.exit_code, 0) << r.error_output;
  // Labels line up one column past the longest ("Architectures:").
  EXPECT_EQ(r.output,
            "Name:          app\n"
            "Version:       1.0\\x1b[2J\n"
            "Bucket:        evil\n"
            "Description:   Cleared\\x1b]0;pwned\\x07 screen\\x0d\n"
            "Homepage:      https://example.invalid/\\x1b[1A\n"
            "License:       MIT\\u009b31m\n"
            "Architectures: arm64, 64bit\n"
            "Binaries:      tool\\x1bc.exe\n"
            "Depends:       dep\\x08x\n"
            "Download:      https://example.invalid/a\\x1b[K.zip\n"
            "Manifest:      " + manifest.string() + "\n"
            "Notes:         run \\x1b[5mnow\n");

  // JSON carries the text itself, encoded by the JSON writer.
  auto j = zarnJson({"--json", "info", "evil/app"});
  EXPECT_EQ(j["version"], "1.0\x1b[2J");
}

TEST_F(InfoSearch, SearchShowsControlCharactersAsEscapes) {
  WriteFile(root / "buckets/evil/bucket/\x1b[2Jname.json", R"({"version": "2\u001b[A", "description": "also cleared",
      "url": "https://example.invalid/b.zip", "hash": "aa"})");
  for (int run = 0; run < 2; ++run) {  // the rebuild, then the saved snapshot
    SCOPED_TRACE(run);
    auto r = zarn({"search", "cleared"});
    ASSERT_EQ(r.exit_code, 0) << r.error_output;
    EXPECT_EQ(r.output,
              "NAME         VERSION     BUCKET  DESCRIPTION\n"
              "\\x1b[2Jname  2\\x1b[A     evil    also cleared\n"
              "app          1.0\\x1b[2J  evil    Cleared\\x1b]0;pwned\\x07 screen\\x0d\n");
  }
  auto none = zarn({"search", "\x1b[2J-none"});
  EXPECT_EQ(none.output, "No packages match '\\x1b[2J-none'.\n");
}

// Values that could only be misread are refused with the reason, before any
// work, instead of being dropped silently.
TEST_F(InfoSearch, RefusedValues) {
  fs::path archive = home / "a.zip";
  ASSERT_TRUE(testing::MakeArchive(archive, "zip", {{"pkg/tool.exe", "tool"}}));
  fs::path dest = home / "out";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"info", "app@../../bar"}, "zarn: unsafe path: version \"../../bar\""},
      {{"info", "evil/app@a/b"}, "zarn: unsafe path: version \"a/b\""},
      {{"extract", archive.string(), dest.string(), "--extract-dir", "../.."}, "zarn: --extract-dir: "},
      {{"extract", archive.string(), dest.string(), "--extract-dir", "/etc"}, "zarn: --extract-dir: "},
      {{"extract", archive.string(), dest.string(), "--extract-to", "sub/../../x"}, "zarn: --extract-to: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Join(c.args, " "));
    auto r = zarn(c.args);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_TRUE(r.error_output.starts_with(c.error)) << r.error_output;
    EXPECT_EQ(std::count(r.error_output.begin(), r.error_output.end(), '\n'), 1) << r.error_output;
    EXPECT_EQ(r.output, "");
  }
  EXPECT_FALSE(fs::exists(dest));
  // A version that can name one is still accepted; info shows the bucket's.
  auto pinned = zarn({"info", "evil/app@0.9"});
  EXPECT_EQ(pinned.exit_code, 0) << pinned.error_output;
}

}  // namespace
}  // namespace zarn::cli
