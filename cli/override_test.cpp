// zarn cat and zarn override against a real bucket clone.
#include <gtest/gtest.h>

#include "cli/clitest.hpp"
#include "tests/support/gitrepo.hpp"

namespace zarn::cli {
namespace {

using zarn::testing::GitRemote;
using zarn::testing::ManifestJSON;
namespace fs = std::filesystem;

// Each test gets its own fixture object, so each starts from a new remote holding one manifest,
// tool 1.0, added as bucket "main" and with no override set.
struct OverrideCli : ZarnCliTest {
  void SetUp() override {
    zarn::testing::IsolateGit();
    remote = std::make_unique<GitRemote>(home / "remotes", "main");
    remote->Commit({{"bucket/tool.json", ManifestJSON("1.0", "a tool")}});
    // A failed ASSERT here makes gtest skip the test body, so no test runs against a bucket that
    // was not added.
    auto added = zarn({"bucket", "add", "main", remote->URL()});
    ASSERT_EQ(added.exit_code, 0) << added.error_output;
  }
  // Runs the command anew on each call, so a result saved before an override or bucket change does
  // not follow it.
  Json cat() { return zarnJson({"cat", "tool"}); }
  std::unique_ptr<GitRemote> remote;
};

TEST_F(OverrideCli, DownloadOverrideAppliesUntilTheBucketChanges) {
  EXPECT_EQ(cat()["version"], "1.0");
  // A SHA-256 is 64 hex digits, so 64 b's is well formed; the test never asks for the file itself.
  std::string hash = "sha256:" + std::string(64, 'b');
  auto set = zarn({"override", "set", "tool", "--url", "https://mirror.example/tool.zip", "--hash", hash});
  ASSERT_EQ(set.exit_code, 0) << set.error_output;
  Json effective = cat();
  EXPECT_EQ(effective["url"], "https://mirror.example/tool.zip");
  EXPECT_EQ(effective["hash"], hash);

  Json list = zarnJson({"--json", "override", "list"});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["ref"], "tool");
  EXPECT_EQ(list[0]["stale"], false);

  // A new bucket manifest makes the override stale: the bucket's URL is used.
  remote->Commit({{"bucket/tool.json", ManifestJSON("1.1", "a tool")}});
  // The commit changes only the remote; cat sees 1.1 once the update has pulled it into the local
  // clone.
  ASSERT_EQ(zarn({"bucket", "update"}).exit_code, 0);
  effective = cat();
  EXPECT_EQ(effective["version"], "1.1");
  EXPECT_NE(effective["url"], "https://mirror.example/tool.zip");
  // A stale override stops applying but stays in the list until it is cleared.
  EXPECT_EQ(zarnJson({"--json", "override", "list"})[0]["stale"], true);

  ASSERT_EQ(zarn({"override", "clear", "tool"}).exit_code, 0);
  EXPECT_EQ(zarn({"override", "list"}).output, "No overrides.\n");
}

TEST_F(OverrideCli, ManifestOverrideIsCheckedLikeABucketManifest) {
  std::string hash(64, 'c');
  fs::path good = home / "good.json";
  // The raw string is closed and reopened around the hash. It is given bare here, without the
  // "sha256:" prefix used with --hash above.
  zarn::testing::WriteFile(good, R"({"version": "2.0", "url": "https://e.example/t.zip", "hash": ")" + hash + R"("})");
  ASSERT_EQ(zarn({"override", "set", "tool", "--manifest", good.string()}).exit_code, 0);
  EXPECT_EQ(cat()["version"], "2.0");

  struct Case {
    const char* text;
    const char* reason;
  };
  // Each row pairs a refused manifest with a piece of text its error must contain.
  const Case hostile[] = {
      {R"({"version": "2", "url": "https://e.example/t.zip", "hash": "HASH", "bin": "../../evil"})",
       "path traversal"},
      {R"({"version": "../2", "url": "https://e.example/t.zip", "hash": "HASH"})", "version"},
      {R"({"version": "2", "url": "https://e.example/t.zip", "hash": "md5:123"})", "hash"},
      {R"({"version": "2"})", "url"},
      {"not json", "invalid manifest JSON"},
  };
  for (const auto& c : hostile) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    // Rows with HASH get 64 c's, so the hash is well formed and the refusal comes from the bin or
    // version under test.
    if (auto at = text.find("HASH"); at != std::string::npos) text.replace(at, 4, hash);
    fs::path bad = home / "bad.json";
    zarn::testing::WriteFile(bad, text);
    auto r = zarn({"override", "set", "tool", "--manifest", bad.string()});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.error_output.find(c.reason), std::string::npos) << r.error_output;
    EXPECT_EQ(cat()["version"], "2.0");  // the good override stays
  }

  // Giving both kinds, or neither, is a usage error.
  EXPECT_EQ(zarn({"override", "set", "tool"}).exit_code, 2);
  // Both arguments would pass alone; only the combination earns status 2.
  EXPECT_EQ(zarn({"override", "set", "tool", "--url", "https://e.example/x", "--manifest", good.string()}).exit_code, 2);

  ASSERT_EQ(zarn({"override", "clear", "tool", "--manifest"}).exit_code, 0);
  EXPECT_EQ(cat()["version"], "1.0");
}

TEST_F(OverrideCli, CatOfAnUnknownPackageFails) {
  auto r = zarn({"cat", "nope"});
  // Status 3 means not found, as opposed to 2 for a usage error.
  EXPECT_EQ(r.exit_code, 3) << r.error_output;
}

}  // namespace
}  // namespace zarn::cli
