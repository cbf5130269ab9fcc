// zarn export, diff and import end to end: one root set up by the real
// binary (two buckets from local git remotes, packages over loopback HTTP),
// written to a snapshot and applied to a second, empty HOME.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/install_fixture.hpp"

namespace zarn::cli {
namespace {

// Two machines in one test: zarn() works on the first HOME, elsewhere() on the second, and the
// snapshot file is what passes between them.
struct SnapshotCli : InstallCli {
  // Null until setUpFirstRoot() creates it; publishExtras() needs it set.
  std::unique_ptr<testing::GitRemote> extras;
  testing::TempDir other;  // the second machine's HOME
  fs::path file = home / "snap.json";

  // A one-script package; other versions derive from autoupdate, with the
  // hash from a file beside each payload.
  Json manifest(const std::string& name, const std::string& version, Json extra = Json::object()) {
    // The payload and its hash file are put on the server first, so the addresses in the manifest
    // can be fetched as soon as it is published.
    serveVersion(name, version);
    std::string at = "/" + name + "-";
    // For app 1.0 the payload is /app-1.0.sh, and the "#/app.sh" ending gives it the name that bin
    // uses for every version. "$version" stays as literal text in the autoupdate addresses.
    Json m = {{"version", version},
              {"description", name + " tool"},
              {"url", srv.Url(at + version + ".sh") + "#/" + name + ".sh"},
              {"hash", crypto::Sha256Hex(script(name + version))},
              {"bin", name + ".sh"},
              {"autoupdate",
               {{"url", srv.Url(at + "$version.sh") + "#/" + name + ".sh"},
                {"hash", {{"url", srv.Url(at + "$version.sh.sha256")}}}}}};
    // Merged last, so extra can add top-level keys or replace those set above.
    m.update(extra);
    return m;
  }
  // The script's text contains name and version, so every version has its own hash; the file
  // beside it holds just the digest.
  void serveVersion(const std::string& name, const std::string& version) {
    std::string path = "/" + name + "-" + version + ".sh";
    serve(path, script(name + version));
    srv.ServePayload(path + ".sha256", crypto::Sha256Hex(script(name + version)));
  }
  void publishExtras(const std::map<std::string, Json>& manifests) {
    std::map<std::string, std::string> files;
    // The commit takes paths inside the repository: "tool" becomes bucket/tool.json.
    for (const auto& [name, m] : manifests) files["bucket/" + name + ".json"] = m.dump(2);
    extras->Commit(files);
  }

  // A failed ASSERT returns from this helper only; the calling test goes on with the failure
  // recorded.
  void ok(std::vector<std::string> args) {
    auto r = zarn(args);
    ASSERT_EQ(r.exit_code, 0) << args[0] << ": " << r.output << r.error_output;
  }
  platform::ProcessResult elsewhere(std::vector<std::string> args) {
    args.insert(args.begin(), ZARN_BIN);
    return testing::Run(std::move(args), {.env = {{"HOME", other.path().string()}}});
  }
  Json elsewhereJson(std::vector<std::string> args) {
    auto r = elsewhere(args);
    EXPECT_EQ(r.exit_code, 0) << r.output << r.error_output;
    auto j = ParseJson(r.output);
    EXPECT_TRUE(j) << r.output;
    // Output that does not parse gives a null value, so the caller's comparison fails instead of
    // reading an empty result.
    return j ? *j : Json();
  }

  // The first machine: app 1.0 (held) needing lib, tool 1.0 and 2.0 from
  // extras with 1.0 current, six download workers and a mirror.
  void setUpFirstRoot() {
    extras = std::make_unique<testing::GitRemote>(home / "remotes", "extras");
    // Installing app brings lib in as its dependency, so lib has no install command of its own
    // below.
    publish({{"app", manifest("app", "1.0", {{"depends", "main/lib"}})}, {"lib", manifest("lib", "1.0")}});
    publishExtras({{"tool", manifest("tool", "1.0")}});
    ok({"bucket", "add", "extras", extras->URL()});
    ok({"install", "main/app"});
    ok({"install", "extras/tool"});
    // Replaces the same manifest file, so the bucket now offers 2.0 while 1.0 is still installed.
    // The bucket update that follows must come before the next install, or the root would not know
    // of 2.0.
    publishExtras({{"tool", manifest("tool", "2.0")}});
    ok({"bucket", "update"});
    ok({"install", "extras/tool"});
    // Makes the older version current again, so the tests can tell the current version from the
    // newest and from the one installed last.
    ok({"switch", "tool", "1.0"});
    ok({"hold", "app"});
    ok({"config", "set", "download_workers", "6"});
    ok({"config", "set", "github_proxy", "https://mirror.example/gh/"});
  }
};

// What `zarn list` says, less what differs between machines by nature.
Json comparable(Json list) {
  // The list is taken by value, so the caller's copy keeps its fields. Erasing a key that an entry
  // lacks does nothing.
  for (auto& p : list) {
    for (const char* key : {"installedAt", "path", "installPath", "currentPath"}) p.erase(key);
  }
  return list;
}

TEST_F(SnapshotCli, ExportThenImportIntoAnEmptyHomeGivesTheSameList) {
  setUpFirstRoot();
  auto exported = zarn({"export", file.string(), "--notes", "laptop"});
  ASSERT_EQ(exported.exit_code, 0) << exported.error_output;
  // The four versions are app 1.0, lib 1.0, tool 1.0 and tool 2.0; the buckets are main and
  // extras.
  EXPECT_EQ(exported.output, fmt::format("Exported 4 package versions and 2 buckets to {}\n", file.string()));
  Json doc = Json::parse(ReadFile(file));
  EXPECT_EQ(doc["kind"], "zarnkit.environment-snapshot");
  EXPECT_EQ(doc["notes"], "laptop");
  // A flag appears only when it is true: tool 2.0 has no "current", and app alone has
  // "versionLocked". Array order counts in this comparison, key order does not.
  EXPECT_EQ(doc["core"]["packages"], Json::parse(R"([
      {"name": "app", "bucket": "main", "version": "1.0", "current": true, "versionLocked": true},
      {"name": "lib", "bucket": "main", "version": "1.0", "current": true},
      {"name": "tool", "bucket": "extras", "version": "1.0", "current": true},
      {"name": "tool", "bucket": "extras", "version": "2.0"}])"));
  EXPECT_EQ(doc["core"]["config"],
            Json::parse(R"({"githubProxy": "https://mirror.example/gh/", "downloadWorkers": 6})"));

  // A new mirror needs a yes; without a terminal that is --yes, and nothing
  // is changed (the second HOME does not even get a root).
  auto refused = elsewhere({"import", file.string()});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_EQ(refused.error_output,
            "zarn: the snapshot changes github_proxy to \"https://mirror.example/gh/\"; nothing was changed: check "
            "the address and run again with --yes to apply it\n");
  // The planned change goes to standard output even when the import is refused; the reason goes to
  // standard error.
  EXPECT_NE(refused.output.find("  github_proxy: (none) -> \"https://mirror.example/gh/\"\n"), std::string::npos)
      << refused.output;
  // A dry run needs no --yes, because it applies nothing.
  auto dry = elsewhere({"import", file.string(), "--dry-run"});
  EXPECT_EQ(dry.exit_code, 0) << dry.error_output;
  EXPECT_NE(dry.output.find("Dry run: nothing changed.\n"), std::string::npos) << dry.output;
  EXPECT_FALSE(fs::exists(other / ".zarn"));

  auto imported = elsewhere({"import", file.string(), "--yes"});
  ASSERT_EQ(imported.exit_code, 0) << imported.output << imported.error_output;
  // The order matters: buckets are added before the packages that come from them, and tool 1.0 is
  // made current only after both versions are installed, since installing 2.0 last would leave
  // that one active.
  EXPECT_NE(imported.output.find("Added bucket extras\nAdded bucket main\nSet github_proxy\nSet download_workers\n"
                                 "Installed app@1.0\nHeld app\nInstalled lib@1.0\nInstalled extras/tool@1.0\n"
                                 "Installed extras/tool@2.0\nMade tool@1.0 current\n"),
            std::string::npos)
      << imported.output;

  Json listed = zarnJson({"--json", "list"});
  // One entry per package, not per version: app, lib and tool.
  ASSERT_EQ(listed.size(), 3u) << listed.dump();
  EXPECT_EQ(comparable(elsewhereJson({"--json", "list"})), comparable(listed)) << listed.dump();
  // Compared without comparable(), so these lists must match in every field on both machines.
  EXPECT_EQ(elsewhereJson({"--json", "list", "--all-versions"}), zarnJson({"--json", "list", "--all-versions"}));
  EXPECT_EQ(elsewhereJson({"--json", "config", "list"}), zarnJson({"--json", "config", "list"}));
  EXPECT_EQ(elsewhereJson({"--json", "diff", file.string()}), Json::object());
  auto nothing = elsewhere({"diff", file.string()});
  // The first line is cut off and the rest compared whole, so one unexpected line fails the test.
  EXPECT_EQ(nothing.output.substr(nothing.output.find('\n') + 1),
            "  notes: laptop\nNothing to do: this root has everything the snapshot lists.\n");
}

// A root that already has part of the snapshot is shown exactly the rest.
TEST_F(SnapshotCli, DiffShowsExactlyTheMissingPieces) {
  setUpFirstRoot();
  ok({"export", file.string()});
  // The second root gets the same main bucket, lib and worker count as the first. What remains for
  // the diff is the extras bucket, app, both tool versions and the mirror.
  ASSERT_EQ(elsewhere({"bucket", "add", "main", bucket->URL()}).exit_code, 0);
  ASSERT_EQ(elsewhere({"install", "main/lib"}).exit_code, 0);
  ASSERT_EQ(elsewhere({"config", "set", "download_workers", "6"}).exit_code, 0);

  // A version to install that is also current is listed twice: app 1.0 and tool 1.0 are in both
  // package lists, tool 2.0 only in the first. The doubled braces are fmt escapes; the single pair
  // takes the bucket's address.
  EXPECT_EQ(elsewhereJson({"--json", "diff", file.string()}), Json::parse(fmt::format(R"({{
      "bucketsToAdd": [{{"name": "extras", "url": "{}"}}],
      "packagesToInstall": [
        {{"name": "app", "bucket": "main", "version": "1.0", "current": true, "versionLocked": true}},
        {{"name": "tool", "bucket": "extras", "version": "1.0", "current": true}},
        {{"name": "tool", "bucket": "extras", "version": "2.0"}}],
      "packagesToActivate": [
        {{"name": "app", "bucket": "main", "version": "1.0", "current": true, "versionLocked": true}},
        {{"name": "tool", "bucket": "extras", "version": "1.0", "current": true}}],
      "configChanges": [{{"key": "githubProxy", "to": "https://mirror.example/gh/"}}]}})",
                                                                                      extras->URL())));
  auto human = elsewhere({"diff", file.string()});
  ASSERT_EQ(human.exit_code, 0) << human.error_output;
  EXPECT_NE(human.output.find(
                fmt::format("Buckets to add (1):\n  extras  {}\n"
                            "Settings to change (1):\n  github_proxy: (none) -> \"https://mirror.example/gh/\"\n"
                            "Packages to install (3):\n  app@1.0 (current, held)\n"
                            "  extras/tool@1.0 (current)\n  extras/tool@2.0\n"
                            "Versions to make current (2):\n  app 1.0 (held)\n  tool 1.0\n",
                            extras->URL())),
            std::string::npos)
      << human.output;
}

// Documents from elsewhere that are refused before anything is touched.
TEST_F(SnapshotCli, HostileSnapshotsChangeNothing) {
  // Every case changes a single field of this document.
  const Json base = Json::parse(R"({"schemaVersion": 1, "kind": "zarnkit.environment-snapshot",
      "device": {"deviceId": "d"}, "core": {"packages": [{"name": "app", "version": "1.0"}],
      "buckets": [{"name": "main", "url": "/srv/main.git"}]}})");
  // Values are JSON text, so strings carry their own quotes and 2 is a number. An address that
  // begins with '-' could be read by git as an option, and a name with ".." would lead out of its
  // folder once joined to a path.
  const std::pair<const char*, const char*> cases[] = {
      {"/core/buckets/0/url", R"("--upload-pack=touch /tmp/zarn-owned")"},
      {"/core/buckets/0/url", R"("-c")"},
      {"/core/packages/0/name", R"("../../escape")"},
      {"/kind", R"("something.else")"},
      {"/schemaVersion", "2"},
  };
  for (const auto& [pointer, value] : cases) {
    // A fresh copy for each case, so earlier changes do not add up.
    Json doc = base;
    doc[Json::json_pointer(pointer)] = Json::parse(value);
    WriteFile(file, doc.dump());
    // With --yes given, the refusal cannot come from the question about changed settings; it has
    // to come from reading the document.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"import", file.string(), "--yes"},
                                                 std::vector<std::string>{"diff", file.string()}}) {
      auto r = elsewhere(args);
      EXPECT_EQ(r.exit_code, 2) << args[0] << " " << pointer << " " << value;
      EXPECT_TRUE(r.error_output.starts_with("zarn: " + file.string() + ": invalid environment snapshot format"))
          << r.error_output;
      // Exactly one newline: the whole error stays on a single line.
      EXPECT_EQ(std::count(r.error_output.begin(), r.error_output.end(), '\n'), 1) << r.error_output;
    }
  }
  // Checked once after all cases, as none of them may create the second root.
  EXPECT_FALSE(fs::exists(other / ".zarn"));
  auto missing = elsewhere({"import", (home / "nosuch.json").string()});
  EXPECT_EQ(missing.exit_code, 3) << missing.error_output;
  // Exporting from a HOME without a root counts as "not found" as well.
  EXPECT_EQ(elsewhere({"export", file.string()}).exit_code, 3);
}

}  // namespace
}  // namespace zarn::cli
