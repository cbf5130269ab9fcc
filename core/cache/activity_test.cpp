/*
 * Checks the activity log by writing rows and reading them back through the index, and checks the
 * subject texts as plain functions. Rows come either from RecordActivity or from direct SQL on
 * raw(), which lets a test choose timestamps and store details text that the index itself would
 * not write. Planted rows carry their number as the version, so a list of versions shows both
 * which rows came back and in what order.
 */
#include <gmock/gmock.h>

#include <fmt/format.h>

#include "core/cache/testutil.hpp"

namespace zarn::cache {
namespace {

using namespace zarn::cache::testing;

using ActivityTest = IndexFixture;

// Rows with chosen timestamps: minute i of one day, so row i is newer than
// row i-1 and ids follow the same order.
void plantRows(detail::Sqlite& db, int n, const std::string& pkg = "p") {
  // Prepared once for the loop; package, version and timestamp are bound per row, while details is
  // fixed as an empty object.
  auto ins = db.Prepare(
      "INSERT INTO activity_log (operation, package_name, version, status, timestamp, details) "
      "VALUES ('install', ?, ?, 'success', ?, '{}')");
  ASSERT_TRUE(ins);
  for (int i = 0; i < n; ++i) {
    // SQLite refuses new bindings on a statement that has been stepped until it is reset.
    ins->Reset();
    // Minutes carry over into hours: row 65 gets 01:05. All rows share one date and offset, so
    // text order is also time order.
    ASSERT_TRUE(ins->BindAll(pkg, std::to_string(i), fmt::format("2025-03-01T{:02}:{:02}:00+01:00", i / 60, i % 60)).Run());
  }
}

std::vector<std::string> versions(const std::vector<LogRecord>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.Version);
  return out;
}

// Matches the newest-first order of the readers: range(29, 10) is "29", "28" and so on to "10", 20
// entries.
std::vector<std::string> range(int from, int to) {  // from down to `to`, inclusive
  std::vector<std::string> out;
  for (int i = from; i >= to; --i) out.push_back(std::to_string(i));
  return out;
}

TEST_F(ActivityTest, RecordAndDetailsDecoding) {
  // No details argument, so the default null is passed.
  ASSERT_TRUE(idx->RecordActivity(kOpDoctor, "", "", kStatusFailed));
  ASSERT_TRUE(idx->RecordActivity(kOpUpgrade, "jq", "1.7", kStatusSuccess, Json{{"from", "1.6"}, {"to", "1.7"}}));
  auto db = raw();
  // Written with direct SQL to get invalid details text into the table. The year 2000 makes this
  // the oldest row, which the check on rows->back() relies on.
  ASSERT_TRUE(db.Exec("INSERT INTO activity_log (operation, package_name, version, status, timestamp, details) "
                      "VALUES ('bucket_add', 'x', '', 'failed', '2000-01-01T00:00:00Z', 'not json {');"));
  auto rows = idx->GetActivityLog("", 0);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  std::map<std::string, Json> byOp;
  for (const auto& r : *rows) byOp[r.Operation] = r.Details;
  EXPECT_EQ(byOp["doctor"], Json::object());
  EXPECT_EQ(byOp["upgrade"], (Json{{"from", "1.6"}, {"to", "1.7"}}));
  EXPECT_EQ(byOp["bucket_add"], Json::object());
  // Counts the stored text, not the decoded value: the bucket_add row also reads as {} but keeps
  // its invalid text, so doctor's row is the one match.
  EXPECT_EQ(count("SELECT COUNT(*) FROM activity_log WHERE details = '{}'"), 1) << "absent details are stored as {}";

  // The last row is the oldest, bucket_add. GetActivityLog leaves Id unset, and the JSON then has
  // no "id" key.
  Json j = ToJson(rows->back());
  EXPECT_FALSE(j.contains("id"));
  EXPECT_EQ(j["operation"], "bucket_add");
}

TEST_F(ActivityTest, PagedReader) {
  auto db = raw();
  plantRows(db, 70);
  struct Case {
    int64_t limit, offset;
    std::vector<std::string> want;
  } cases[] = {
      {20, 40, range(29, 10)},  // the 41st to 60th newest
      {0, 0, range(69, 0)},
      {5, 0, range(69, 65)},
      {0, 65, range(4, 0)},  // an offset without a limit
      {-3, -1, range(69, 0)},
      {10, 100, {}},
  };
  // The newest of the 70 rows is 69, so skipping 40 leaves 29 on top and taking 20 ends at 10.
  // Negative values act like 0, and an offset past the end gives an empty list rather than an
  // error.
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("limit {} offset {}", c.limit, c.offset));
    auto rows = idx->QueryActivityLog("", c.limit, c.offset);
    ASSERT_TRUE(rows) << rows.error().Message();
    EXPECT_EQ(versions(*rows), c.want);
    for (const auto& r : *rows) EXPECT_TRUE(r.Id.has_value());
  }
  // The start time is that of row 65. Offset 1 skips row 69 and limit 3 takes 68, 67 and 66.
  auto since = idx->QueryActivityLog("2025-03-01T01:05:00+01:00", 3, 1);
  EXPECT_EQ(versions(*since), range(68, 66));
}

TEST_F(ActivityTest, CountAndClearSinceAgree) {
  auto db = raw();
  plantRows(db, 30);
  // The rounds share one table, so each works on what the last one left. The second and third
  // times lie after row 29, the newest, and match nothing; the empty text clears the rest.
  for (std::string since : {"2025-03-01T00:20:00+01:00", "2025-03-01T00:29:30+01:00", "2030-01-01", ""}) {
    SCOPED_TRACE(since);
    // Must run before the clear, which removes the rows being counted.
    auto n = idx->CountActivityLog(since);
    auto cleared = idx->ClearActivityLogSince(since);
    ASSERT_TRUE(n && cleared);
    EXPECT_EQ(*n, *cleared);
    EXPECT_EQ(*idx->CountActivityLog(since), 0);
  }
  EXPECT_EQ(*idx->CountActivityLog(""), 0);
}

TEST_F(ActivityTest, ClearAndDeleteById) {
  auto db = raw();
  plantRows(db, 3);
  auto rows = *idx->QueryActivityLog("", 0, 0);
  // Newest first, the rows are 2, 1, 0, so index 1 is version "1".
  ASSERT_TRUE(idx->DeleteActivityLogByID(*rows[1].Id));
  // Deleting an id that does not exist is a success.
  ASSERT_TRUE(idx->DeleteActivityLogByID(987654));
  EXPECT_EQ(versions(*idx->QueryActivityLog("", 0, 0)), (std::vector<std::string>{"2", "0"}));
  ASSERT_TRUE(idx->ClearActivityLog());
  EXPECT_EQ(*idx->CountActivityLog(""), 0);
}

TEST_F(ActivityTest, FiltersByPackageWithOrWithoutLimit) {
  auto db = raw();
  plantRows(db, 4, "alpha");
  // Both packages get the same versions and timestamps from minute 0, so the package name is what
  // tells their rows apart.
  plantRows(db, 2, "beta");
  EXPECT_EQ(idx->GetActivityLog("alpha", 0)->size(), 4u);
  EXPECT_EQ(versions(*idx->GetActivityLog("alpha", 2)), range(3, 2));
  EXPECT_EQ(idx->GetActivityLog("", 0)->size(), 6u);
  EXPECT_TRUE(idx->GetActivityLog("gamma", 0)->empty());
}

TEST_F(ActivityTest, LogOutlivesPackageWhileHistoryDoesNot) {
  // install_history refers to packages by foreign key, so the package row has to exist before
  // AddInstalled writes its history row.
  ASSERT_TRUE(idx->Add("pkg", "1", {}, 0));
  ASSERT_TRUE(idx->AddInstalled("pkg", "1", "/d", 0));
  ASSERT_TRUE(idx->RecordActivity(kOpInstall, "pkg", "1", kStatusSuccess));
  ASSERT_TRUE(idx->Remove("pkg"));
  EXPECT_TRUE(idx->QueryInstallHistory("pkg", 0)->empty());
  EXPECT_EQ(idx->GetActivityLog("pkg", 0)->size(), 1u);
}

TEST(ActivityVocabulary, Subjects) {
  EXPECT_EQ(VersionLockSubject("git", "2.45.1"), "git@2.45.1");
  EXPECT_EQ(VersionLockSubject("git", ""), "git");
  struct Case {
    std::vector<std::string> names;
    const char* want;
  } lists[] = {{{}, ""}, {{"main"}, "main"}, {{"main", "extras", "games"}, "main (+2)"}};
  // The number counts the names after the first: three names give "+2".
  for (const auto& c : lists) EXPECT_EQ(BucketListSubject(c.names), c.want);
  struct UpdateCase {
    const char* selection;
    const char* want;
  } updates[] = {{"", "*"}, {"*", "*"}, {"extras", "extras"}, {"main, extras,games", "main (+2)"}, {" , ", "*"}};
  // Blanks around a name are dropped, and a list with no name left in it, such as " , ", counts as
  // all.
  for (const auto& c : updates) EXPECT_EQ(BucketUpdateSubject(c.selection), c.want) << c.selection;
}

}  // namespace
}  // namespace zarn::cache
