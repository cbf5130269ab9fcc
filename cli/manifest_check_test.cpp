// Runs the real zarn binary: `zarn manifest check` over files and folders.

#include <gtest/gtest.h>

#include "core/base/json.hpp"
#include "core/base/strings.hpp"
#include "core/platform/platform.hpp"
#include "tests/support/process.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::cli {
namespace {

using zarn::testing::TempDir;
using zarn::testing::WriteFile;

// The vector is taken by value, so putting the program in front as the first element leaves the
// caller's arguments alone.
platform::ProcessResult runZarn(std::vector<std::string> args) {
  args.insert(args.begin(), ZARN_BIN);
  return zarn::testing::Run(std::move(args));
}

// Version, url and hash are enough to pass; bad.json below is the same text without the hash, so
// that field is the only difference.
constexpr const char* kGood = R"({"version": "1", "url": "http://example.invalid/a.zip", "hash": "ab"})";

// good.json passes, bad.json lacks its hash, nested/broken.json is no JSON;
// the hidden folder and the text file are not looked at.
void writeBucket(const TempDir& dir) {
  WriteFile(dir / "good.json", kGood);
  WriteFile(dir / "bad.json", R"({"version": "1", "url": "http://example.invalid/a.zip"})");
  WriteFile(dir / "nested/broken.json", "{");
  // Both skipped files hold the same broken text as nested/broken.json: if they were read, the
  // summary would say checked 5, failed 4 instead of 3 and 2.
  WriteFile(dir / ".git/objects/x.json", "{");
  WriteFile(dir / "notes.txt", "{");
}

TEST(ManifestCheck, ExampleBucketIsValid) {
  auto r = runZarn({"manifest", "check", ZARN_EXAMPLES_DIR});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  // Matches only the end of the summary, so examples can be added freely. The comma and newline
  // pin the number: "failed 10" does not match.
  EXPECT_NE(r.output.find(", failed 0\n"), std::string::npos) << r.output;
}

TEST(ManifestCheck, ReportsEachFailureThenASummary) {
  TempDir dir;
  writeBucket(dir);
  auto r = runZarn({"manifest", "check", dir.path().string()});
  EXPECT_EQ(r.exit_code, 1);
  std::string root = dir.path().string();
  auto lines = Split(r.output, '\n');
  // Two failures and the summary make three lines; the newline after the last one gives Split a
  // fourth, empty piece. good.json gets no line of its own.
  ASSERT_EQ(lines.size(), 4u) << r.output;
  EXPECT_EQ(lines[0], root + "/bad.json: manifest missing required field: hash");
  // Only the start is compared; the parser's own wording after it is left open.
  EXPECT_TRUE(lines[1].starts_with(root + "/nested/broken.json: parse manifest JSON: ")) << lines[1];
  EXPECT_EQ(lines[2], "checked 3, failed 2");
  EXPECT_EQ(lines[3], "");

  auto single = runZarn({"manifest", "check", (dir / "good.json").string()});
  EXPECT_EQ(single.exit_code, 0);
  EXPECT_EQ(single.output, "checked 1, failed 0\n");
}

TEST(ManifestCheck, JsonOutput) {
  TempDir dir;
  writeBucket(dir);
  auto r = runZarn({"--json", "manifest", "check", dir.path().string()});
  EXPECT_EQ(r.exit_code, 1);
  auto doc = ParseJson(r.output);
  ASSERT_TRUE(doc) << r.output;
  EXPECT_EQ((*doc)["checked"], 3);
  EXPECT_EQ((*doc)["failed"], 2);
  const Json& results = (*doc)["results"];
  // Here the passing file has an entry too, in the order bad, good, nested/broken.
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0]["file"], (dir / "bad.json").string());
  EXPECT_EQ(results[0]["ok"], false);
  EXPECT_EQ(results[0]["error"], "manifest missing required field: hash");
  EXPECT_EQ(results[1]["file"], (dir / "good.json").string());
  EXPECT_EQ(results[1]["ok"], true);
  // Asked with contains() because results is const, and reading a missing key through a const Json
  // is not allowed.
  EXPECT_FALSE(results[1].contains("error"));
}

TEST(ManifestCheck, MissingPathIsAnError) {
  TempDir dir;
  WriteFile(dir / "good.json", kGood);
  std::string missing = (dir / "missing").string();
  // The valid file comes first, yet nothing may be printed for it: a missing path ends the run
  // without results or a summary, and with 3 rather than the 1 of a failed check.
  auto r = runZarn({"manifest", "check", (dir / "good.json").string(), missing});
  EXPECT_EQ(r.exit_code, 3);  // not found
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.error_output, "zarn: " + missing + ": No such file or directory\n");
}

}  // namespace
}  // namespace zarn::cli
