// zarn open through the real binary, with packages laid out on disk as the
// installer leaves them.
#include <gtest/gtest.h>

#include "cli/clitest.hpp"
#include "core/apps/apps.hpp"

namespace zarn::cli {
namespace {

struct OpenCli : ZarnCliTest {
  // A package whose programs are small shell scripts under Windows names:
  // each writes a mark file into its own folder when started.
  std::filesystem::path Place(const std::string& name, const std::map<std::string, std::string>& programs) {
    const auto pkg = root / "apps" / name;
    const auto v = pkg / "1.0";
    for (const auto& [rel, mark] : programs) {
      zarn::testing::WriteFile(v / rel, "#!/bin/sh\necho started > '" + mark + "'\n");
      std::filesystem::permissions(v / rel, std::filesystem::perms(0755));
    }
    EXPECT_TRUE(apps::SaveInstallRecord(v, "main", Json{{"version", "1.0"}, {"url", "https://example.invalid/a.zip"}}));
    EXPECT_TRUE(apps::LinkCurrent(pkg, "1.0"));
    return v;
  }
};

TEST_F(OpenCli, StartsTheOnlyProgramDetached) {
  const auto v = Place("hello", {{"bin/hello.cmd", "hello.mark"}});
  auto r = zarn({"open", "hello"});
  ASSERT_EQ(r.exit_code, 0) << r.error_output;
  EXPECT_EQ(r.output, "started " + (v / "bin" / "hello.cmd").string() + "\n");
  // Started in its own folder, and zarn did not wait for it.
  EXPECT_TRUE(zarn::testing::WaitUntil([&] { return std::filesystem::exists(v / "bin" / "hello.mark"); }));
}

TEST_F(OpenCli, ATargetIsNamedByLabelOrPathAmongSeveral) {
  const auto v = Place("suite", {{"One.cmd", "one.mark"}, {"tools/a&b.bat", "ab.mark"}});
  auto several = zarn({"open", "suite"});
  EXPECT_EQ(several.exit_code, 2);
  EXPECT_NE(several.error_output.find("name one of: One.cmd, tools/a&b.bat"), std::string::npos)
      << several.error_output;

  auto r = zarn({"open", "suite", "TOOLS\\A&B.BAT"});
  ASSERT_EQ(r.exit_code, 0) << r.error_output;
  EXPECT_TRUE(zarn::testing::WaitUntil([&] { return std::filesystem::exists(v / "tools" / "ab.mark"); }));
  ASSERT_EQ(zarn({"open", "suite", "one"}).exit_code, 0);
  EXPECT_TRUE(zarn::testing::WaitUntil([&] { return std::filesystem::exists(v / "one.mark"); }));

  auto none = zarn({"open", "suite", "three"});
  EXPECT_EQ(none.exit_code, 3);
  EXPECT_NE(none.error_output.find("zarn: no program \"three\" in suite"), std::string::npos) << none.error_output;
  EXPECT_EQ(zarn({"open", "ghost"}).exit_code, 3);
}

TEST_F(OpenCli, ListShowsEveryEntryAndItsKind) {
  Place("suite", {{"One.cmd", "one.mark"}, {"lib/tool.jar", "x"}});
  auto j = zarnJson({"open", "suite", "--list", "--json"});
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0]["label"], "One");
  EXPECT_EQ(j[0]["relPath"], "One.cmd");
  EXPECT_EQ(j[0]["autoKind"], "console");
  EXPECT_EQ(j[0]["openable"], true);
  EXPECT_EQ(j[1]["relPath"], "lib/tool.jar");

  auto text = zarn({"open", "suite", "--list"});
  ASSERT_EQ(text.exit_code, 0);
  EXPECT_NE(text.output.find("One    console  One.cmd"), std::string::npos) << text.output;
  // Listing neither starts anything nor writes the index.
  EXPECT_FALSE(std::filesystem::exists(root / "launch-index.json"));
}

}  // namespace
}  // namespace zarn::cli
