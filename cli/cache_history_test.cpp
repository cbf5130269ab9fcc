// Runs the real zarn binary against a temporary HOME: `zarn cache list` and
// `zarn history` read what the library recorded.

#include <gtest/gtest.h>

#include "core/base/json.hpp"
#include "core/cache/index.hpp"
#include "core/platform/platform.hpp"
#include "cli/clitest.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::cli {
namespace {


using CacheHistoryCli = ZarnCliTest;

// The existence check comes last so that it covers all three reads, the table, the text history
// and the JSON history.
TEST_F(CacheHistoryCli, NothingRecordedYetCreatesNothing) {
  auto list = zarn({"cache", "list"});
  EXPECT_EQ(list.exit_code, 0);
  EXPECT_EQ(list.output, "No cached packages.\n");
  auto hist = zarn({"history"});
  EXPECT_EQ(hist.output, "No activity recorded.\n");
  EXPECT_EQ(zarnJson({"history", "--json"}), Json::array());
  EXPECT_FALSE(std::filesystem::exists(root)) << "reading must not create the root";
}

TEST_F(CacheHistoryCli, ListsCachedPackages) {
  {
    // The inner block ends this handle's life before zarn starts, so the command reads what was
    // recorded on disk.
    auto idx = cache::NewIndex(layout::RootLayout(root));
    ASSERT_TRUE(idx);
    // The keys are made-up 64-character strings with no objects behind them, as listing needs only
    // the index. The size 3 << 20 is 3145728 bytes, or 3 MiB.
    ASSERT_TRUE((*idx)->Add("zstd", "1.5.6", {{std::string(64, 'a'), "zstd.exe"}, {std::string(64, 'b'), "README"}}, 3 << 20));
    ASSERT_TRUE((*idx)->Add("7zip", "24.08", {{std::string(64, 'c'), "7z.exe"}}, 1536));
  }
  Json j = zarnJson({"--json", "cache", "list"});
  ASSERT_EQ(j.size(), 2u);
  // Packages come out sorted by name, not in the order added: "7zip" sorts before "zstd".
  EXPECT_EQ(j[0]["name"], "7zip");
  EXPECT_EQ(j[0]["fileCount"], 1);
  EXPECT_EQ(j[1]["name"], "zstd");
  EXPECT_EQ(j[1]["version"], "1.5.6");
  EXPECT_EQ(j[1]["size"], 3 << 20);
  EXPECT_EQ(j[1]["fileCount"], 2);
  EXPECT_TRUE(j[1]["installed"].get<std::string>().starts_with("20"));

  auto human = zarn({"cache", "list"});
  EXPECT_EQ(human.exit_code, 0);
  EXPECT_TRUE(human.output.starts_with("NAME  VERSION  FILES  SIZE     RECORDED\n7zip  24.08    1      1.5 KiB  "))
      << human.output;
  // The totals add up both packages: 1 + 2 files, and 1536 + 3145728 = 3147264 bytes, which rounds
  // to 3.0 MiB.
  EXPECT_NE(human.output.find("\n2 packages, 3 files, 3.0 MiB\n"), std::string::npos) << human.output;
}

TEST_F(CacheHistoryCli, HistoryPages) {
  {
    auto idx = cache::NewIndex(layout::RootLayout(root));
    ASSERT_TRUE(idx);
    // Records pkg0 to pkg4, oldest first; the failed bucket add that follows is the sixth and
    // newest record.
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE((*idx)->RecordActivity(cache::kOpInstall, "pkg" + std::to_string(i), "1." + std::to_string(i),
                                         cache::kStatusSuccess));
    }
    ASSERT_TRUE((*idx)->RecordActivity(cache::kOpBucketAdd, "extras", "", cache::kStatusFailed,
                                       Json{{"error", "clone failed"}}));
  }
  // History runs newest first, so offset 1 skips the bucket add and the two-row page holds pkg4
  // and pkg3.
  Json page = zarnJson({"history", "--limit", "2", "--offset", "1", "--json"});
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0]["package_name"], "pkg4");
  EXPECT_EQ(page[1]["package_name"], "pkg3");
  EXPECT_TRUE(page[0].contains("id"));
  // A limit of 0 means no limit: skipping 4 of the 6 records leaves 2.
  EXPECT_EQ(zarnJson({"history", "--offset", "4", "--limit", "0", "--json"}).size(), 2u) << "offset without a limit";

  // The single row is the newest record, and its last column shows the "error" text from the
  // recorded details.
  auto human = zarn({"history", "--limit", "1"});
  EXPECT_EQ(human.exit_code, 0);
  EXPECT_TRUE(human.output.starts_with("ID  TIME")) << human.output;
  EXPECT_NE(human.output.find("bucket_add  extras"), std::string::npos) << human.output;
  EXPECT_NE(human.output.find("failed  clone failed\n"), std::string::npos) << human.output;

  // A negative limit must be refused, not treated as "no limit" the way 0 is.
  auto bad = zarn({"history", "--limit", "-1"});
  EXPECT_NE(bad.exit_code, 0);
}

}  // namespace
}  // namespace zarn::cli
