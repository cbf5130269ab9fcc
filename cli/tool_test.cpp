// Runs the real zarn binary against a temporary HOME and a loopback server:
// `zarn tool ensure dark` fetches WiX dark from the source the settings name,
// prints its path, and `zarn tool list` then shows it.

#include <gmock/gmock.h>

#include <atomic>
#include <thread>

#include "cli/clitest.hpp"
#include "core/bootstrap/bootstrap.hpp"
#include "tests/support/httpserver.hpp"

namespace zarn::cli {
namespace {

using ::testing::HasSubstr;

Json toolRow(const Json& rows, std::string_view name) {
  for (const auto& r : rows) {
    if (r.value("name", "") == name) return r;
  }
  return Json();
}

// WiX dark as a zip made by the real 7-Zip; empty when packing failed.
std::string darkZip() {
  testing::TempDir src;
  testing::WriteFile(src / "dark.exe", "dark");
  testing::WriteFile(src / "wix.dll", "wix");
  if (!testing::RunOk({"7zz", "a", "-tzip", "-bso0", "-bsp0", (src / "dark.zip").string(), "--", "dark.exe", "wix.dll"},
                      {.cwd = src.path()})) {
    return {};
  }
  return testing::ReadFile(src / "dark.zip");
}

// The settings name the loopback URL and the zip's digest as dark's source.
void pointDarkAt(const std::filesystem::path& root, const std::string& url, const std::string& zip) {
  std::filesystem::create_directories(root);
  testing::WriteFile(root / "config.json",
                     DumpJson(Json{{"tool_sources", {{"dark", {{"urls", {url}}, {"sha256", bootstrap::Sha256Hex(zip)}}}}}}));
}

TEST_F(ZarnCliTest, ToolEnsureAndList) {
  const std::string zip = darkZip();
  ASSERT_FALSE(zip.empty());

  testing::HttpServer srv;
  srv.Serve("/dark.zip", zip);
  pointDarkAt(root, srv.Url("/dark.zip"), zip);

  Json before = zarnJson({"--json", "tool", "list"});
  EXPECT_EQ(toolRow(before, "dark").value("found", true), false);
  EXPECT_EQ(toolRow(before, "7z").value("found", false), true);  // 7zz on this machine

  auto r = zarn({"tool", "ensure", "dark"});
  ASSERT_EQ(r.exit_code, 0) << r.error_output;
  const std::string dark = (root / "bin" / "wix" / "dark.exe").string();
  EXPECT_EQ(r.output, dark + "\n");
  EXPECT_THAT(r.error_output, HasSubstr("Bootstrapping: downloading WiX toolset (dark)...\n"));
  EXPECT_EQ(srv.Hits("/dark.zip"), 1);

  Json after = zarnJson({"--json", "tool", "list"});
  EXPECT_EQ(toolRow(after, "dark").value("path", ""), dark);
  auto human = zarn({"tool", "list"});
  EXPECT_THAT(human.output, HasSubstr("dark    " + dark + "\n"));

  // In place: no second download.
  ASSERT_EQ(zarn({"tool", "ensure", "dark"}).exit_code, 0);
  EXPECT_EQ(srv.Hits("/dark.zip"), 1);

  auto unknown = zarn({"tool", "ensure", "7zz"});
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_EQ(unknown.error_output, "zarn: unknown tool: 7zz (one of 7z, 7zip, git, dark, innounp)\n");
}

// Two zarn processes that need the same tool at once: the second waits for
// the first and finds the tool in place, so it is downloaded once.
TEST_F(ZarnCliTest, ToolEnsureAcrossProcessesDownloadsOnce) {
  const std::string zip = darkZip();
  ASSERT_FALSE(zip.empty());

  testing::HttpServer srv;
  // The first process's download is held until the second has the tool's
  // lock file open too, that is, until it waits for the first.
  const std::filesystem::path lock = root / "bin" / ".lock-dark";
  std::atomic<bool> asked{false};
  srv.Handle("/dark.zip", [&](const testing::HttpRequest&, testing::HttpResponse& res) {
    asked = true;
    EXPECT_TRUE(testing::WaitUntil([&] { return testing::DescriptorsOpenOn(lock) >= 2; }))
        << "the second process never waited on " << lock;
    res.body = zip;
    res.content_type = "application/zip";
  });
  pointDarkAt(root, srv.Url("/dark.zip"), zip);
  platform::ProcessResult a, b;
  {
    std::jthread first([&] { a = zarn({"tool", "ensure", "dark"}); });
    EXPECT_TRUE(testing::WaitUntil([&] { return asked.load(); })) << "the first process never downloaded";
    b = zarn({"tool", "ensure", "dark"});
  }
  EXPECT_EQ(a.exit_code, 0) << a.error_output;
  EXPECT_EQ(b.exit_code, 0) << b.error_output;
  EXPECT_EQ(a.output, b.output);
  EXPECT_EQ(srv.Hits("/dark.zip"), 1);
}

}  // namespace
}  // namespace zarn::cli
