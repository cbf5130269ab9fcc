// Snapshot documents from elsewhere, and the plans made from them.
#include "core/engine/internal/snapshot/snapshot.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "core/base/strings.hpp"

namespace zarn::snapshot {
namespace {

// A valid document to start from; each case changes one part of it.
Json validDoc() {
  return Json::parse(R"({
    "schemaVersion": 1, "kind": "zarnkit.environment-snapshot", "id": "abc", "createdAt": "2026-12-16T01:00:00Z",
    "device": {"deviceId": "d1", "os": "linux", "arch": "amd64"},
    "core": {
      "packages": [{"name": "git", "bucket": "main", "version": "2.44.0", "current": true, "versionLocked": true},
                   {"name": "vlc", "bucket": "extras", "version": "3.0"}],
      "buckets": [{"name": "main", "url": "https://github.com/example/main"},
                  {"name": "extras", "url": "git@github.com:example/extras.git"},
                  {"name": "local"}],
      "config": {"githubProxy": "https://mirror.example/", "downloadWorkers": 6, "bucketSyncMode": "auto"}
    }
  })");
}

TEST(SnapshotDocument, ReadsWhatItWritesAndChecksTypes) {
  auto s = ParseSnapshot(validDoc().dump());
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->Core.Packages[0], (PackageEntry{"git", "main", "2.44.0", true, true}));
  EXPECT_EQ(s->Core.Buckets[2], (BucketEntry{"local", ""}));
  EXPECT_EQ(s->Core.Config.DownloadWorkers, 6);
  // Written back, the document is the same, keys in their order.
  EXPECT_EQ(ToJson(*s), validDoc());
  EXPECT_EQ(ToJson(*s).begin().key(), "schemaVersion");

  // A missing kind and schema version are the first version's document.
  Json old = validDoc();
  old.erase("kind");
  old.erase("schemaVersion");
  EXPECT_TRUE(ParseSnapshot(old.dump()));
}

// Documents refused before anything is planned, each with the reason a
// user needs to find the fault. Everything here could come in a file from
// someone else.
TEST(SnapshotDocument, RefusesHostileAndMalformedDocuments) {
  struct Case {
    const char* what;
    const char* pointer;  // JSON pointer of the value to replace ("" = the whole document)
    const char* value;
    const char* error;
  };
  const Case cases[] = {
      {"null document", "", "null", "invalid environment snapshot format: snapshot is nil"},
      {"not an object", "", "[1]", "invalid environment snapshot format: the document is not a JSON object"},
      {"other kind", "/kind", R"("other.kind")", R"(unsupported kind "other.kind")"},
      {"schema 2", "/schemaVersion", "2", "invalid environment snapshot format: unsupported schemaVersion 2"},
      {"schema as text", "/schemaVersion", R"("1")", "schemaVersion must be an integer"},
      {"no device id", "/device/deviceId", R"("  ")", "invalid environment snapshot format"},
      {"package without name", "/core/packages/1/name", R"("")", "core.packages[1] name is required"},
      {"bucket without name", "/core/buckets/2/name", R"(" ")", "core.buckets[2] name is required"},
      {"name as number", "/core/packages/0/name", "7", "core.packages[0].name must be a string"},
      {"flag as text", "/core/packages/0/current", R"("yes")", "core.packages[0].current must be true or false"},
      {"packages not a list", "/core/packages", "{}", "core.packages must be an array"},
      {"name climbs", "/core/packages/0/name", R"("../../etc")", "core.packages[0]: unsafe path"},
      {"name with separator", "/core/packages/0/name", R"("a/b")", "contains a path separator"},
      {"version climbs", "/core/packages/0/version", R"("..")", "core.packages[0]: unsafe path"},
      {"version moves the split", "/core/packages/0/version", R"("1@2")", "is not a plain package reference"},
      {"name with @", "/core/packages/1/name", R"("vlc@9")", "is not a plain package reference"},
      {"package bucket climbs", "/core/packages/1/bucket", R"("..")", "core.packages[1]: invalid bucket name"},
      {"bucket name climbs", "/core/buckets/0/name", R"("..")", "core.buckets[0]: invalid bucket name"},
      {"bucket name as option", "/core/buckets/0/name", R"("-x")", "core.buckets[0]: invalid bucket name"},
      {"git option as URL", "/core/buckets/0/url", R"("--upload-pack=touch /tmp/p")",
       "core.buckets[0]: invalid repository URL"},
      {"git -c as URL", "/core/buckets/0/url", R"("-c core.sshCommand=sh")", "core.buckets[0]: invalid repository URL"},
      {"remote helper", "/core/buckets/0/url", R"("ext::sh -c touch% /tmp/p")", "transport \"ext\" is not allowed"},
      {"ssh host as option", "/core/buckets/1/url", R"("ssh://-oProxyCommand=sh/x")", "invalid repository URL"},
      {"control character", "/core/buckets/0/url", R"("https://h/x\n-c")", "control character"},
      {"proxy not http", "/core/config/githubProxy", R"("file:///etc/")", "is not an http or https address"},
      {"proxy with blank", "/core/config/githubProxy", R"("https://a.example/ x")", "blank or control character"},
      {"zero workers", "/core/config/downloadWorkers", "0", "must be a whole number greater than 0"},
      {"sync mode", "/core/config/bucketSyncMode", R"("sometimes")", "is not \"auto\" or \"manual\""},
      {"two current versions", "/core/packages/1", R"({"name": "GIT", "version": "1.0", "current": true})",
       "a second current version of \"GIT\""},
  };
  for (const auto& c : cases) {
    Json doc = validDoc();
    if (std::string(c.pointer).empty()) {
      doc = Json::parse(c.value);
    } else {
      doc[Json::json_pointer(c.pointer)] = Json::parse(c.value);
    }
    auto s = ParseSnapshot(doc.dump());
    ASSERT_FALSE(s) << c.what;
    EXPECT_NE(s.error().Message().find(c.error), std::string::npos) << c.what << ": " << s.error().Message();
    EXPECT_TRUE(IsInvalidFormat(s.error())) << c.what;
    EXPECT_TRUE(s.error().Is(ErrorKind::InvalidArgument)) << c.what;
  }
  auto text = ParseSnapshot("{\"kind\": ");
  ASSERT_FALSE(text);
  EXPECT_TRUE(StartsWith(text.error().Message(), "invalid environment snapshot format: ")) << text.error().Message();
}

// A snapshot built in memory gets the same checks as a file.
TEST(SnapshotDocument, ValidateChecksSnapshotsBuiltInMemory) {
  auto s = ParseSnapshot(validDoc().dump());
  ASSERT_TRUE(s);
  Snapshot bad = *s;
  bad.Core.Buckets[0].URL = "--upload-pack=x";
  EXPECT_FALSE(Validate(bad));
  bad = *s;
  bad.Core.Packages[0].Name = "..";
  EXPECT_FALSE(Validate(bad));
  bad = *s;
  bad.Kind = "";
  bad.SchemaVersion = 0;
  EXPECT_TRUE(Validate(bad));
}

TEST(SnapshotRules, InstallRefModeURLAndID) {
  EXPECT_EQ(InstallRef({" git ", "main", "2.0"}), "git@2.0");
  EXPECT_EQ(InstallRef({"git", "MAIN", ""}), "git");
  EXPECT_EQ(InstallRef({"vlc", " extras ", " 3.0 "}), "extras/vlc@3.0");
  EXPECT_EQ(InstallRef({"vlc", "", ""}), "vlc");

  EXPECT_EQ(NormalizeMode(" Reconcile "), "reconcile");
  EXPECT_EQ(NormalizeMode("anything"), "install-missing");
  EXPECT_EQ(NormalizeMode(""), "install-missing");

  KnownBucketLookup known = [](std::string_view n) -> std::optional<std::string> {
    if (n == "extras") return "https://github.com/known/extras";
    if (n == "blank") return "  ";
    return std::nullopt;
  };
  EXPECT_EQ(ResolveBucketURL("x", " https://h/r ", known).value(), "https://h/r");
  EXPECT_EQ(ResolveBucketURL("extras", "", known).value(), "https://github.com/known/extras");
  for (const char* name : {"nosuch", "blank"}) {
    auto r = ResolveBucketURL(name, "", known);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), fmt::format("bucket \"{}\" has no URL and is not a known bucket", name));
  }

  auto a = NewID(), b = NewID();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_TRUE(IsHex(*a) && ToLower(*a) == *a);
  EXPECT_NE(*a, *b);
}

TEST(SnapshotRules, StripURLCredentials) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://user:token@github.com/a/b", "https://github.com/a/b"},
      {"https://token@github.com/a/b", "https://github.com/a/b"},
      {"HTTP://u:p@h:8080/x?y=1", "HTTP://h:8080/x?y=1"},
      {"https://github.com/a/b@v1", "https://github.com/a/b@v1"},
      {"ssh://git:secret@host/x.git", "ssh://git@host/x.git"},
      {"ssh://git@host/x.git", "ssh://git@host/x.git"},
      {"git@github.com:a/b.git", "git@github.com:a/b.git"},
      {"/srv/git/main.git", "/srv/git/main.git"},
      {"file:///srv/git/main.git", "file:///srv/git/main.git"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(StripURLCredentials(in), want) << in;
}

CoreState state(std::vector<PackageEntry> packages, std::vector<BucketEntry> buckets = {}, ConfigState config = {}) {
  return {std::move(packages), std::move(buckets), std::move(config)};
}

TEST(SnapshotDiff, PlansExactlyTheMissingPieces) {
  CoreState live = state({{"git", "main", "2.0", true, false}, {"Node", "main", "20", true, false}},
                         {{"Main", "https://x/main"}}, {"https://old.example/", 4, "manual"});
  CoreState target = state(
      {
          {"zip", "main", "", false, false},        // no version, not installed: installed
          {"node", "main", "", false, false},       // no version, some version present: nothing
          {"git", "main", "2.0", false, false},     // that exact version present: nothing
          {"git", "main", "1.9", true, true},       // missing and current: install, then activate
          {" vlc ", "extras", "3.0", true, false},  // new and current
          {"node", "main", "20", true, false},      // current already: nothing
      },
      {{"main", ""}, {" extras ", " https://x/extras "}, {"EXTRAS", "dup"}}, {"https://old.example/", 8, "auto"});
  Plan p = Diff("install-missing", live, target);
  EXPECT_EQ(p.BucketsToAdd, (std::vector<BucketEntry>{{"extras", "https://x/extras"}}));
  EXPECT_EQ(p.PackagesToInstall, (std::vector<PackageEntry>{{"git", "main", "1.9", true, true},
                                                            {"vlc", "extras", "3.0", true, false},
                                                            {"zip", "main", "", false, false}}));
  EXPECT_EQ(p.PackagesToActivate,
            (std::vector<PackageEntry>{{"git", "main", "1.9", true, true}, {"vlc", "extras", "3.0", true, false}}));
  EXPECT_EQ(p.ConfigChanges,
            (std::vector<ConfigChange>{{"downloadWorkers", "4", "8"}, {"bucketSyncMode", "manual", "auto"}}));
  EXPECT_TRUE(p.BucketsToRemove.empty() && p.PackagesToRemove.empty());
  EXPECT_EQ(ToJson(p)["configChanges"][0], Json::parse(R"({"key": "downloadWorkers", "from": "4", "to": "8"})"));

  // The same state against itself plans nothing.
  EXPECT_TRUE(Diff("install-missing", live, live).Empty());
  EXPECT_EQ(ToJson(Diff("install-missing", live, live)), Json::object());
}

TEST(SnapshotDiff, SettingsChanges) {
  struct Case {
    ConfigState live, target;
    std::vector<ConfigChange> want;
  };
  const Case cases[] = {
      {{"https://m/", 4, "auto"}, {"", std::nullopt, ""}, {{"githubProxy", "https://m/", ""}}},  // cleared proxy
      {{"", std::nullopt, ""}, {"", 4, ""}, {{"downloadWorkers", "", "4"}}},                     // no live workers
      {{" https://m/ ", 4, "auto"}, {"https://m/", 4, " auto "}, {}},                            // trimmed alike
      {{"", std::nullopt, ""}, {"https://m/", std::nullopt, ""}, {{"githubProxy", "", "https://m/"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Diff("", state({}, {}, c.live), state({}, {}, c.target)).ConfigChanges, c.want) << c.target.GitHubProxy;
  }
}

TEST(SnapshotDiff, ReconcileListsRemovalsOnly) {
  CoreState live = state({{"b", "", "1", true, false}, {"a", "", "1", false, false}, {"A", "", "2", true, false}},
                         {{"zeta", ""}, {"Main", ""}, {"alpha", ""}});
  CoreState target = state({}, {{"main", ""}});
  Plan p = Diff(" RECONCILE", live, target);
  EXPECT_EQ(p.BucketsToRemove, (std::vector<std::string>{"alpha", "zeta"}));
  EXPECT_EQ(p.PackagesToRemove, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(Diff("install-missing", live, target).Empty());
}

}  // namespace
}  // namespace zarn::snapshot
