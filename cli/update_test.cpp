// zarn update and zarn switch end to end: a bucket whose remote gains new
// versions, one of them broken, one package held.
#include <gtest/gtest.h>

#include "cli/install_fixture.hpp"

namespace zarn::cli {
namespace {

struct UpdateCli : InstallCli {
  // A package `name` at `version` whose command says name+version.
  Json package(const std::string& name, const std::string& version) {
    auto [url, hash] = serve("/" + name + "-" + version + ".zip", archive("zip", {{name + ".sh", script(name + version)}}));
    return {{"version", version}, {"url", url}, {"hash", hash}, {"bin", name + ".sh"}};
  }
  std::string current(const std::string& name) { return fs::read_symlink(root / "apps" / name / "current").filename().string(); }
};

TEST_F(UpdateCli, UpdateAllGoesOnPastAFailureAndPassesHeldPackages) {
  publish({{"a", package("a", "1.0")}, {"b", package("b", "1.0")}, {"c", package("c", "1.0")}});
  ASSERT_EQ(zarn({"install", "a", "b", "c"}).exit_code, 0);
  ASSERT_EQ(zarn({"hold", "c"}).exit_code, 0);

  // The remote gains 2.0 of each; b's download is missing. The local bucket
  // does not know yet: --bucket-refresh fetches it.
  Json broken = package("b", "2.0");
  broken["url"] = srv.Url("/missing/b-2.0.zip");
  std::map<std::string, std::string> files;
  for (const auto& [name, m] : std::map<std::string, Json>{{"a", package("a", "2.0")}, {"b", broken}, {"c", package("c", "2.0")}}) {
    files["bucket/" + name + ".json"] = m.dump(2);
  }
  bucket->Commit(files);

  auto r = zarn({"update", "--all", "--bucket-refresh"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.output.find("a: updated 1.0 -> 2.0"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("c: held at 1.0, 2.0 available"), std::string::npos) << r.output;
  EXPECT_NE(r.error_output.find("b: failed: "), std::string::npos) << r.error_output;
  EXPECT_EQ(shim("a").output, "a2.0\n");
  // The failed one still works at its old version, shims included.
  EXPECT_EQ(shim("b").output, "b1.0\n");
  EXPECT_EQ(current("b"), "1.0");
  EXPECT_EQ(shim("c").output, "c1.0\n");

  auto again = zarn({"--json", "update", "--all"});
  EXPECT_NE(again.exit_code, 0);
  auto j = ParseJson(again.output);
  ASSERT_TRUE(j) << again.output;
  std::map<std::string, std::string> status;
  for (const auto& rec : *j) status[rec["name"].get<std::string>()] = rec["status"].get<std::string>();
  EXPECT_EQ(status, (std::map<std::string, std::string>{{"a", "current"}, {"b", "failed"}, {"c", "locked"}}));

  // Named packages only; an unknown name fails without stopping the rest.
  ASSERT_EQ(zarn({"unhold", "c"}).exit_code, 0);
  auto named = zarn({"update", "c", "nosuch"});
  EXPECT_NE(named.exit_code, 0);
  EXPECT_NE(named.output.find("c: updated 1.0 -> 2.0"), std::string::npos) << named.output;
  EXPECT_NE(named.error_output.find("nosuch: failed: not installed"), std::string::npos) << named.error_output;
  EXPECT_NE(zarn({"update"}).exit_code, 0);  // names or --all
}

// A package whose manifest left its bucket cannot be said to be current:
// update and status say it was not checked, and why.
TEST_F(UpdateCli, PackageWhoseManifestIsGoneIsNotCalledCurrent) {
  publish({{"gone", package("gone", "1.0")}, {"kept", package("kept", "1.0")}});
  ASSERT_EQ(zarn({"install", "gone", "kept"}).exit_code, 0);
  fs::remove(root / "buckets/main/bucket/gone.json");
  const std::string why = "manifest not found in bucket main";

  auto named = zarn({"update", "gone", "kept"});
  EXPECT_NE(named.exit_code, 0);
  EXPECT_EQ(named.error_output, "gone: could not check: " + why + "\n");
  EXPECT_EQ(named.output, "kept: already current (1.0)\n");
  auto j = ParseJson(zarn({"--json", "update", "gone"}).output);
  ASSERT_TRUE(j);
  EXPECT_EQ(*j, (Json::array({{{"name", "gone"}, {"status", "unchecked"}, {"from", "1.0"}, {"error", why}}})));
  // Under --all the others go on and the run is not failed for it.
  auto all = zarn({"update", "--all"});
  EXPECT_EQ(all.exit_code, 0) << all.error_output;
  EXPECT_EQ(all.error_output, "gone: could not check: " + why + "\n");

  auto status = zarnJson({"--json", "status"});
  EXPECT_EQ(status["unchecked"], (Json::array({{{"name", "gone"},
                                               {"installedVersion", "1.0"},
                                               {"bucket", "main"},
                                               {"reason", why}}})));
  auto screen = zarn({"status"});
  EXPECT_EQ(screen.output.find("Everything is up to date"), std::string::npos) << screen.output;
  EXPECT_NE(screen.output.find("Not checked (1):\n  gone  1.0  could not check: " + why), std::string::npos)
      << screen.output;
}

TEST_F(UpdateCli, SwitchBetweenVersionsKeptSideBySide) {
  publish({{"p", package("p", "1.0")}});
  ASSERT_EQ(zarn({"install", "p"}).exit_code, 0);
  publish({{"p", package("p", "2.0")}});
  ASSERT_EQ(zarn({"update", "p"}).exit_code, 0);
  EXPECT_EQ(shim("p").output, "p2.0\n");
  int hits = srv.Hits("/p-1.0.zip");

  auto r = zarn({"switch", "p", "1.0"});
  ASSERT_EQ(r.exit_code, 0) << r.error_output;
  EXPECT_EQ(r.output, "Switched p from 2.0 to 1.0\n");
  EXPECT_EQ(shim("p").output, "p1.0\n");
  EXPECT_EQ(current("p"), "1.0");
  EXPECT_EQ(srv.Hits("/p-1.0.zip"), hits);  // nothing downloaded

  auto bad = zarn({"switch", "p", "9.9"});
  EXPECT_NE(bad.exit_code, 0);
  EXPECT_EQ(shim("p").output, "p1.0\n");
  auto history = zarnJson({"--json", "history"});
  int switches = 0;
  for (const auto& h : history) {
    if (h.value("operation", "") == "version_switch") ++switches;
  }
  EXPECT_EQ(switches, 2);  // the switch and the failed one
}

}  // namespace
}  // namespace zarn::cli
