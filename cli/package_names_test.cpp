// Package names as manifests and users write them, end to end: a bare name
// found in whichever added bucket holds it, the bucket it came from kept
// for later updates, and one package whatever the case of its name.
#include <gtest/gtest.h>

#include "cli/install_fixture.hpp"

namespace zarn::cli {
namespace {

struct PackageNames : InstallCli {
  std::map<std::string, std::unique_ptr<testing::GitRemote>> remotes;

  void SetUp() override {
    InstallCli::SetUp();
    // main is out of reach, as offline: a clone of it fails at once.
    WriteFile(root / "config.json",
              Json{{"known_bucket_urls", {{"main", (home / "offline" / "main.git").string()}}}}.dump());
  }

  // Commits the manifests to bucket `name`'s remote and adds or pulls it.
  void publishTo(const std::string& name, const std::map<std::string, Json>& manifests) {
    if (name == "main") return publish(manifests);
    auto& remote = remotes[name];
    if (!remote) remote = std::make_unique<testing::GitRemote>(home / "remotes", name);
    std::map<std::string, std::string> files;
    for (const auto& [n, m] : manifests) files["bucket/" + n + ".json"] = m.dump(2);
    remote->Commit(files);
    auto r = fs::exists(root / "buckets" / name) ? zarn({"bucket", "update", name})
                                                 : zarn({"bucket", "add", name, remote->URL()});
    ASSERT_EQ(r.exit_code, 0) << r.error_output;
  }

  // A package whose command says name+version.
  Json package(const std::string& name, const std::string& version, std::vector<std::string> depends = {}) {
    auto [url, hash] = serve("/" + name + "-" + version + ".sh", script(name + version));
    Json m = {{"version", version}, {"url", url + "#/" + name + ".sh"}, {"hash", hash}, {"bin", name + ".sh"}};
    if (!depends.empty()) m["depends"] = depends;
    return m;
  }

  std::string recordedBucket(const std::string& name, const std::string& version) {
    auto rec = ParseJson(ReadFile(root / "apps" / name / version / "install.json"));
    return rec && rec->contains("bucket") ? (*rec)["bucket"].get<std::string>() : "";
  }

  std::vector<std::string> appDirs() {
    std::vector<std::string> out;
    for (const auto& d : fs::directory_iterator(root / "apps")) out.push_back(d.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Without main, a bare name in "depends" (or typed by the user) is the
// package of an added bucket: the dependent's own first, then the others.
TEST_F(PackageNames, BareNamesResolveInTheAddedBucketsWithoutMain) {
  publishTo("extras", {{"app", package("app", "1.0", {"ffmpeg"})},
                       {"ffmpeg", package("ffmpeg", "1.0")},
                       {"lib", package("lib", "1.0")}});
  publishTo("tools", {{"lib", package("lib", "2.0")},
                      {"gadget", package("gadget", "1.0", {"lib"})},
                      {"solo", package("solo", "1.0", {"ffmpeg"})},
                      {"lost", package("lost", "1.0", {"nowhere"})}});
  struct Case {
    std::string ref, package;
    std::vector<std::string> depends;
  };
  const std::vector<Case> cases = {
      {"app", "extras/app", {"extras/ffmpeg"}},
      {"gadget", "tools/gadget", {"tools/lib"}},  // its own bucket's lib, though extras sorts first
      {"tools/solo", "tools/solo", {"extras/ffmpeg"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    auto plan = zarnJson({"--json", "plan", c.ref});
    EXPECT_EQ(plan["package"], c.package);
    std::vector<std::string> deps;
    for (const auto& d : plan["depends"]) deps.push_back(d["ref"].get<std::string>());
    EXPECT_EQ(deps, c.depends);
  }
  auto text = zarn({"plan", "app"});
  EXPECT_NE(text.output.find("Dependencies to install, in order:\n  extras/ffmpeg\n"), std::string::npos)
      << text.output << text.error_output;

  auto installed = zarn({"install", "app"});
  ASSERT_EQ(installed.exit_code, 0) << installed.error_output;
  EXPECT_EQ(shim("app").output, "app1.0\n");
  EXPECT_EQ(shim("ffmpeg").output, "ffmpeg1.0\n");
  EXPECT_FALSE(fs::exists(root / "buckets" / "main"));

  // Only a name no added bucket holds sends the install to main, which
  // cannot be reached here.
  auto lost = zarn({"install", "lost"});
  EXPECT_NE(lost.exit_code, 0);
  EXPECT_NE(lost.error_output.find("clone bucket \"main\""), std::string::npos) << lost.error_output;
  EXPECT_FALSE(fs::exists(root / "apps" / "lost"));
}

// A bare name that main lacks installs from the bucket that has it, and
// that bucket is the one later updates look at.
TEST_F(PackageNames, BareNameFromAnotherBucketIsUpdatedFromThatBucket) {
  ASSERT_EQ(zarn({"config", "set", "script_interpreter", ZARN_FAKE_PWSH}).exit_code, 0);
  publishTo("main", {{"other", package("other", "1.0")}});
  Json tool = package("tool", "1.0");
  tool["post_install"] = Json::array({"Write-Host $bucket"});
  publishTo("extras", {{"tool", tool}});
  fs::path log = home / "pwsh-log";
  auto r = zarnWith({"install", "tool"}, {{"ZARN_FAKE_PWSH_LOG", log.string()}});
  ASSERT_EQ(r.exit_code, 0) << r.error_output;
  EXPECT_EQ(recordedBucket("tool", "1.0"), "extras");
  EXPECT_NE(ReadFile(log / "0.script").find("$bucket = 'extras'; "), std::string::npos) << ReadFile(log / "0.script");

  publishTo("extras", {{"tool", package("tool", "2.0")}});
  auto status = zarnJson({"--json", "status"});
  ASSERT_EQ(status["updates"].size(), 1u) << status.dump();
  EXPECT_EQ(status["updates"][0]["name"], "tool");
  EXPECT_EQ(status["updates"][0]["latestVersion"], "2.0");
  EXPECT_EQ(status["updates"][0]["bucket"], "extras");

  auto up = zarn({"update", "tool"});
  ASSERT_EQ(up.exit_code, 0) << up.output << up.error_output;
  EXPECT_NE(up.output.find("tool: updated 1.0 -> 2.0"), std::string::npos) << up.output;
  EXPECT_EQ(shim("tool").output, "tool2.0\n");
  EXPECT_EQ(recordedBucket("tool", "2.0"), "extras");
}

// "FZF" is the installed fzf for every command; the bucket's spelling names
// the folder and what is shown.
TEST_F(PackageNames, NamesDifferingOnlyInCaseAreOnePackage) {
  publishTo("main", {{"fzf", package("fzf", "1.0")}});
  auto first = zarn({"install", "FZF"});
  ASSERT_EQ(first.exit_code, 0) << first.error_output;
  EXPECT_NE(first.output.find("Installed fzf 1.0"), std::string::npos) << first.output;
  auto again = zarn({"install", "Fzf"});
  ASSERT_EQ(again.exit_code, 0) << again.error_output;
  EXPECT_NE(again.output.find("fzf 1.0 is already installed"), std::string::npos) << again.output;
  EXPECT_EQ(appDirs(), std::vector<std::string>{"fzf"});

  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"list", "FZF"}, "fzf"},
      {{"versions", "FZF"}, "1.0 (active)"},
      {{"hold", "FZF"}, "fzf is held at 1.0"},
      {{"update", "FZF"}, "fzf: held at 1.0"},
      {{"unhold", "FZF"}, "fzf is no longer held"},
      {{"update", "FZF"}, "fzf: already current (1.0)"},
      {{"reset", "FZF"}, "Reset fzf to 1.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = zarn(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.error_output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
  }

  publishTo("main", {{"fzf", package("fzf", "2.0")}});
  auto up = zarn({"update", "FZF"});
  EXPECT_NE(up.output.find("fzf: updated 1.0 -> 2.0"), std::string::npos) << up.output << up.error_output;
  // Uninstall takes one version at a time: the active one, then 1.0.
  auto gone = zarn({"uninstall", "FZF"});
  ASSERT_EQ(gone.exit_code, 0) << gone.error_output;
  EXPECT_NE(gone.output.find("Uninstalled fzf 2.0"), std::string::npos) << gone.output;
  EXPECT_EQ(appDirs(), std::vector<std::string>{"fzf"});
  auto last = zarn({"uninstall", "Fzf@1.0"});
  ASSERT_EQ(last.exit_code, 0) << last.error_output;
  EXPECT_NE(last.output.find("Uninstalled fzf 1.0"), std::string::npos) << last.output;
  EXPECT_TRUE(appDirs().empty());
  EXPECT_FALSE(fs::exists(root / "shims" / "fzf"));
}

}  // namespace
}  // namespace zarn::cli
