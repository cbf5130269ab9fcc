/*
 * Runs the installed-package calls of Index against a fixture database and a fixture apps folder.
 * Most tests first call Add, because AddInstalled needs the packages row, and then read the result
 * back through the index's own queries. Where a test needs rows that the public calls would not
 * write, it inserts them through the raw connection. The sync and prune tests also lay out version
 * folders, since there the outcome depends on the disk as much as on the tables.
 */
#include <gmock/gmock.h>

#include "core/cache/testutil.hpp"
#include "core/platform/platform.hpp"

namespace zarn::cache {
namespace {

using namespace zarn::cache::testing;
using ::testing::HasSubstr;

using InstalledTest = IndexFixture;

// No Add comes first, so it is the history insert that fails, at a point where the installed row
// has already been written inside the same transaction.
TEST_F(InstalledTest, AddInstalledNeedsPackageRow) {
  auto added = idx->AddInstalled("orphan", "1.0", "/apps/orphan/1.0", 5);
  ASSERT_FALSE(added);
  EXPECT_THAT(added.error().Message(), HasSubstr("FOREIGN KEY constraint failed"));
  EXPECT_FALSE(idx->GetInstalled("orphan")) << "the installed row is rolled back with the history row";
  EXPECT_EQ(count("SELECT COUNT(*) FROM install_history"), 0);
}

TEST_F(InstalledTest, AddInstalledRecordsRowAndHistory) {
  ASSERT_TRUE(idx->Add("tool", "3.1", {{keyOf("t"), "t.exe"}}, 9));
  // The raw string keeps single backslashes, which JSON must escape in the history details and
  // restore on reading.
  const std::string dir = R"(C:\Users\me\.zarn\apps\tool\3.1)";
  ASSERT_TRUE(idx->AddInstalled("tool", "3.1", dir, 9, Json{{"versionLocked", true}, {"note", "kept"}}));
  auto p = idx->GetInstalled("tool");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Name, "tool");
  EXPECT_EQ(p->Version, "3.1");
  EXPECT_EQ(p->InstallDir, dir);
  EXPECT_EQ(p->Size, 9);
  EXPECT_EQ(p->Metadata, (Json{{"versionLocked", true}, {"note", "kept"}}));
  // The time is taken inside the call, so it can only be compared within a tolerance.
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - p->InstallTime), std::chrono::seconds(5));

  auto hist = idx->QueryInstallHistory("tool", 0);
  ASSERT_TRUE(hist);
  ASSERT_EQ(hist->size(), 1u);
  EXPECT_EQ((*hist)[0].Operation, "install");
  EXPECT_EQ((*hist)[0].Status, "success");
  EXPECT_EQ((*hist)[0].Details, (Json{{"install_dir", dir}})) << "backslashes survive JSON encoding";

  // An array is neither null nor an object, so it is refused although the package exists.
  EXPECT_FALSE(idx->AddInstalled("tool", "3.1", dir, 9, Json::array()));
}

TEST_F(InstalledTest, StoredRowsDecodeLeniently) {
  ASSERT_TRUE(idx->Add("a", "1", {}, 0));
  ASSERT_TRUE(idx->Add("b", "1", {}, 0));
  auto db = raw();
  // These values go around AddInstalled, which writes the current time and refuses metadata that
  // is not an object. They cover a NULL size, a time with an offset, a time that is no date, and
  // metadata that is broken, null or an array.
  ASSERT_TRUE(
      db.Exec("INSERT INTO installed_packages VALUES ('a', '1', '/a', '2024-01-02T03:04:05+01:00', NULL, 'not json');"
              "INSERT INTO installed_packages VALUES ('b', '1', '/b', 'yesterday', 4, 'null');"
              "INSERT INTO installed_packages VALUES ('c', '1', '/c', '2025-01-02T03:04:05Z', 4, '[1]');"));
  auto list = idx->ListInstalled();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  // As text, "yesterday" sorts above the digits, and "2025" above "2024", which gives b, c, a.
  EXPECT_EQ((*list)[0].Name, "b") << "text order, descending";
  EXPECT_EQ((*list)[0].InstallTime, SysTime{}) << "unparsable time is the zero time";
  EXPECT_EQ((*list)[1].Name, "c");
  EXPECT_EQ((*list)[2].Name, "a");
  EXPECT_EQ((*list)[2].InstallTime, *ParseRFC3339("2024-01-02T03:04:05+01:00"));
  EXPECT_EQ((*list)[2].Size, 0);
  for (const auto& p : *list) EXPECT_EQ(p.Metadata, Json::object()) << p.Name;
}

// Covers the error for a package that is not installed, then a lock and unlock around an unrelated
// key that must come through both.
TEST_F(InstalledTest, VersionLocking) {
  auto missing = idx->SetVersionLocked("nope", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "package nope is not installed");

  ASSERT_TRUE(idx->Add("app", "1", {}, 0));
  ASSERT_TRUE(idx->AddInstalled("app", "1", "/d", 0, Json{{"pinnedBy", "me"}}));
  ASSERT_TRUE(idx->SetVersionLocked("app", true));
  EXPECT_EQ(idx->GetInstalled("app")->Metadata, (Json{{"pinnedBy", "me"}, {"versionLocked", true}}));
  ASSERT_TRUE(idx->SetVersionLocked("app", false));
  EXPECT_EQ(idx->GetInstalled("app")->Metadata, (Json{{"pinnedBy", "me"}}));
}

TEST_F(InstalledTest, RemoveInstalledWritesToHistoryOrActivityLog) {
  ASSERT_TRUE(idx->Add("kept", "2", {}, 0));
  ASSERT_TRUE(idx->AddInstalled("kept", "2", "/k", 0));
  ASSERT_TRUE(idx->RemoveInstalled("kept"));
  auto hist = *idx->QueryInstallHistory("kept", 0);
  // AddInstalled wrote one row and RemoveInstalled the other; the newest comes first, so index 0
  // is the uninstall.
  ASSERT_EQ(hist.size(), 2u);
  EXPECT_EQ(hist[0].Operation, "uninstall");
  EXPECT_EQ(hist[0].Version, "2");
  EXPECT_EQ(hist[0].Details, Json::object());
  EXPECT_EQ(*idx->CountActivityLog(""), 0);

  ASSERT_TRUE(idx->Add("gone", "5", {}, 0));
  ASSERT_TRUE(idx->AddInstalled("gone", "5", "/g", 0));
  ASSERT_TRUE(idx->Remove("gone"));  // drops the installed row as well
  // Remove has deleted the packages row, so the count in RemoveInstalled is 0 and the record goes
  // to the activity log. The call succeeds even though no installed row is left to delete.
  ASSERT_TRUE(idx->RemoveInstalled("gone"));
  auto log = *idx->GetActivityLog("gone", 0);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Operation, "uninstall");
  EXPECT_EQ(log[0].Version, "") << "no installed row was left to read the version from";
}

TEST_F(InstalledTest, StartupSyncAgainstAppsFolder) {
  // On disk: "kept" 1.0 and 2.0 and "fresh" 3.0 finished (install.json),
  // "hollow" 1.0 empty, "unfinished" 1.0 with its files but no install.json
  // (an install killed before its shims were made).
  layVersion("kept", "1.0", {{"a.txt", "a"}, {"install.json", "{}"}});
  layVersion("kept", "2.0", {{"b.txt", "b"}, {"install.json", "{}"}});
  fs::create_directories(layout.Apps() / "hollow" / "1.0");
  layVersion("fresh", "3.0", {{"bin/f.exe", "f"}, {"install.json", "{}"}});
  layVersion("unfinished", "1.0", {{"bin/u.exe", "u"}});

  ASSERT_TRUE(idx->Add("kept", "2.0", {}, 20));
  ASSERT_TRUE(idx->Add("hollow", "1.0", {}, 0));
  ASSERT_TRUE(idx->Add("fresh", "3.0", {}, 30));
  ASSERT_TRUE(idx->Add("unfinished", "1.0", {}, 10));
  // Joined unchecked, this pair would climb one level up and then into a folder called apps.
  ASSERT_TRUE(idx->Add("..", "apps", {}, 0));  // a name that must never become a path
  auto db = raw();
  // Sets the tables at odds with the disk: kept is installed as 1.0 while packages says 2.0, fresh
  // has no recorded time, and vanished has neither a folder nor a packages row.
  ASSERT_TRUE(
      db.Exec("UPDATE packages SET installed = '' WHERE name = 'fresh';"
              "INSERT INTO installed_packages VALUES ('kept', '1.0', '/old', '2020-01-01T00:00:00Z', 1, "
              "'{\"versionLocked\":true}');"
              "INSERT INTO installed_packages VALUES ('hollow', '1.0', '/h', '2020-01-01T00:00:00Z', 1, '{}');"
              "INSERT INTO installed_packages VALUES ('vanished', '9', '/v', '2020-01-01T00:00:00Z', 1, '{}');"));

  ASSERT_TRUE(idx->SyncInstalledFromPackages());

  EXPECT_FALSE(idx->GetInstalled("hollow")) << "empty version folder";
  EXPECT_FALSE(idx->GetInstalled("vanished"));
  EXPECT_FALSE(idx->GetInstalled("unfinished")) << "its install never wrote its record";
  EXPECT_FALSE(idx->GetInstalled(".."));
  auto kept = idx->GetInstalled("kept");
  ASSERT_TRUE(kept);
  // The folder of 1.0 still has content, so the first pass keeps the row and its lock. The second
  // pass then replaces it with 2.0, the folder under Apps() instead of /old, and size 20 instead
  // of 1.
  EXPECT_EQ(kept->Version, "2.0");
  EXPECT_EQ(kept->InstallDir, (layout.Apps() / "kept" / "2.0").string());
  EXPECT_EQ(kept->Size, 20);
  EXPECT_EQ(kept->Metadata, (Json{{"versionLocked", true}})) << "earlier metadata is kept";
  auto fresh = idx->GetInstalled("fresh");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->Metadata, Json::object());
  EXPECT_NE(fresh->InstallTime, SysTime{}) << "an empty recorded time becomes now";
}

TEST_F(InstalledTest, PruneDropsRowsWithoutActiveVersion) {
  // No install.json is laid here: pruning needs an active version, not a finished install record.
  layVersion("alive", "1.0", {{"x", "x"}});
  fs::create_directories(layout.Apps() / "dead" / "1.0");
  for (const char* name : {"alive", "dead", "missing"}) ASSERT_TRUE(idx->Add(name, "1.0", {}, 0));
  // The recorded /x plays no part, because pruning derives each folder from the package name.
  for (const char* name : {"alive", "dead", "missing"}) ASSERT_TRUE(idx->AddInstalled(name, "1.0", "/x", 0));
  auto n = idx->PruneUninstalledPackages();
  ASSERT_TRUE(n);
  // dead has only an empty version folder and missing has no folder at all.
  EXPECT_EQ(*n, 2);
  ASSERT_EQ(idx->ListInstalled()->size(), 1u);
  EXPECT_EQ(idx->ListInstalled()->front().Name, "alive");
  // A second run finds nothing to drop and takes the early return.
  EXPECT_EQ(*idx->PruneUninstalledPackages(), 0);
}

}  // namespace
}  // namespace zarn::cache
