/*
 * Checks the cache index as its callers see it: opening, legacy import, package and installed
 * records, lookups by object key, and concurrent use. Tests change the index through its methods
 * and read it back through the same object, after reopen(), or with SQL through raw() and count()
 * where the tables themselves matter. Schema creation and legacy import run while the index opens,
 * so tests of those drop idx, prepare the files on disk and then reopen.
 */
#include <gmock/gmock.h>

#include <latch>
#include <mutex>
#include <thread>

#include "core/base/log.hpp"
#include "core/cache/testutil.hpp"

namespace zarn::cache {
namespace {

using namespace zarn::cache::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Captures log lines for the life of the object.
struct LogCapture {
  std::vector<std::string> lines;
  // Guards lines inside the sink, in case log calls come from several threads.
  std::mutex mu;
  LogCapture() {
    // The sink keeps a pointer to this object, so it must be unset before the object goes; the
    // destructor does that.
    log::SetSink([this](log::Level, std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    });
  }
  ~LogCapture() { log::SetSink(nullptr); }
};

using IndexTest = IndexFixture;

TEST_F(IndexTest, FreshRootGetsSchemaAndReopeningChangesNothing) {
  // Lists the schema as "type:name" over a fresh connection. SQLite's own objects, such as
  // sqlite_sequence for the AUTOINCREMENT ids, are filtered out, and sorting by the joined text
  // puts indexes before tables.
  auto schema = [&] {
    std::vector<std::string> names;
    auto db = raw();
    auto q = db.Prepare("SELECT type || ':' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY 1");
    // Stops on an error as well as after the last row; a failed step would show up as missing
    // names.
    for (auto r = q->Step(); r && *r; r = q->Step()) names.push_back(q->Text(0));
    return names;
  };
  EXPECT_THAT(schema(), ElementsAre("index:idx_activity_log_timestamp", "index:idx_install_history_operation",
                                    "index:idx_install_history_package", "index:idx_packages_installed",
                                    "table:activity_log", "table:install_history", "table:installed_packages",
                                    "table:package_file_paths", "table:package_files", "table:packages"));
  ASSERT_TRUE(idx->Add("git", "2.45", {{keyOf("a"), "bin/git.exe"}}, 10));
  reopen();
  // Four indexes and six tables, as listed above.
  EXPECT_EQ(schema().size(), 10u);
  ASSERT_TRUE(idx->Get("git"));
  // WAL mode is stored in the database file, so a new connection that never set it still reports
  // it.
  auto db = raw();
  auto q = db.Prepare("PRAGMA journal_mode");
  ASSERT_TRUE(q->Step().value());
  EXPECT_EQ(q->Text(0), "wal");
}

TEST(IndexOpen, CacheDirThatCannotBeMade) {
  TempDir tmp;
  layout::RootLayout root(tmp.path());
  // A plain file in the folder's place makes create_directories fail, before any database is
  // opened.
  WriteFile(root.Cache(), "a file where the folder should be");
  auto idx = NewIndex(root);
  ASSERT_FALSE(idx);
  EXPECT_THAT(idx.error().Message(), ::testing::StartsWith("failed to create cache dir: "));
}

// Two programs starting at once both open a root that has no database yet:
// switching the new file to WAL and creating the schema take its write
// lock, and the other opener must wait for it rather than fail with
// "database is locked". Each round races fresh connections on a fresh root.
TEST(IndexOpen, FirstOpensRacingEachOtherAllSucceed) {
  constexpr int kRounds = 20, kOpeners = 4;
  TempDir tmp;
  std::vector<std::string> failures;
  for (int round = 0; round < kRounds; ++round) {
    // Each round needs its own root, since the race is over a database that does not exist yet.
    layout::RootLayout root(tmp / std::to_string(round));
    std::latch start(kOpeners);
    std::mutex mu;
    std::vector<std::unique_ptr<Index>> opened;
    {
      // The threads join when this vector is destroyed at the end of the inner block, while the
      // latch, the mutex and `opened` are still alive.
      std::vector<std::jthread> openers;
      for (int i = 0; i < kOpeners; ++i) {
        openers.emplace_back([&] {
          // Holds each thread until all four have arrived, so that the opens overlap as much as
          // possible.
          start.arrive_and_wait();
          auto idx = NewIndex(root);
          // Taken after NewIndex returns; locking earlier would run the opens one by one and
          // remove the race. It guards both result vectors.
          std::lock_guard lock(mu);
          if (idx) {
            // Keeps the connection open until the round ends, so no opener closes the database
            // while another is still opening it.
            opened.push_back(std::move(*idx));
          } else {
            failures.push_back(idx.error().Message());
          }
        });
      }
    }
  }
  // Comparing the messages rather than a count makes a failed run print the errors themselves.
  EXPECT_THAT(failures, ::testing::IsEmpty());
}

TEST_F(IndexTest, LegacyJsonIsImportedOnceAndMovedAside) {
  // The fixture's index was opened without a legacy file; it is closed here so that the next open
  // finds one.
  idx.reset();
  const std::string k1 = keyOf("one"), k2 = keyOf("two");
  WriteFile(layout.LegacyCacheIndex(), R"({"packages": {
    "7zip": {"version": "24.08", "installed": "2024-09-01T10:00:00+02:00",
             "files": {")" + k1 + R"(": "7z.exe", ")" + k2 + R"(": "docs/readme.txt"}, "size": 1234},
    "jq": {"version": "1.7", "installed": "2024-09-02T10:00:00+02:00", "files": {}, "size": 0}}})");
  // Has to exist before reopen(), because the import logs its line while the index opens.
  LogCapture logs;
  reopen();
  auto e = idx->Get("7zip");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Version, "24.08");
  EXPECT_EQ(e->Installed, "2024-09-01T10:00:00+02:00");
  EXPECT_EQ(e->Size, 1234);
  EXPECT_EQ(e->Files, (FileMap{{k1, "7z.exe"}, {k2, "docs/readme.txt"}}));
  // A package with an empty "files" object is still imported.
  EXPECT_TRUE(idx->Get("jq"));
  EXPECT_FALSE(fs::exists(layout.LegacyCacheIndex()));
  EXPECT_TRUE(fs::exists(legacyBak()));
  EXPECT_THAT(logs.lines, ElementsAre("Migrated cache index from JSON to SQLite"));
}

TEST_F(IndexTest, CorruptLegacyJsonStaysAndWarns) {
  // Each text fails at a later stage than the one before: parsing, the root check, the "packages"
  // check, an entry's version, and an entry's file path.
  const char* corrupt[] = {
      "{\"packages\": {\"a\": ",                                         // cut short
      "[1, 2, 3]",                                                        // not an object
      R"({"packages": [{"version": "1"}]})",                              // packages not a map
      R"({"packages": {"a": {"version": 3}}})",                           // wrong type
      R"({"packages": {"a": {"version": "1", "files": {"k": 5}}}})",      // path not text
  };
  for (const char* text : corrupt) {
    SCOPED_TRACE(text);
    // Closes the index of the round before; the file that round left behind is then overwritten
    // with the next text.
    idx.reset();
    WriteFile(layout.LegacyCacheIndex(), text);
    // A new capture each round, so the expected count is one line and not a running total.
    LogCapture logs;
    reopen();
    ASSERT_EQ(logs.lines.size(), 1u);
    EXPECT_THAT(logs.lines[0], ::testing::StartsWith("Warning: failed to migrate from JSON: "));
    // The import gives up before its rename, so the file is unchanged and can be tried again at
    // the next open.
    EXPECT_EQ(ReadFile(layout.LegacyCacheIndex()), text);
    EXPECT_FALSE(fs::exists(legacyBak()));
  }
}

TEST_F(IndexTest, AddReplacesFilesAndCascadesHistory) {
  const std::string a = keyOf("a"), b = keyOf("b"), c = keyOf("c");
  ASSERT_TRUE(idx->Add("pkg", "1.0", {{a, "a.txt"}, {b, "b.txt"}}, 2));
  ASSERT_TRUE(idx->AddInstalled("pkg", "1.0", "/apps/pkg/1.0", 2));
  // The history row comes from AddInstalled.
  EXPECT_EQ(idx->QueryInstallHistory("pkg", 0)->size(), 1u);

  // The new file list shares nothing with the old one, so keeping a or b would show that the lists
  // were merged.
  ASSERT_TRUE(idx->Add("pkg", "2.0", {{c, "c.txt"}}, 1));
  auto e = idx->Get("pkg");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Version, "2.0");
  EXPECT_EQ(e->Files, (FileMap{{c, "c.txt"}}));
  EXPECT_TRUE(idx->QueryInstallHistory("pkg", 0)->empty()) << "replacing the row drops its history";
  EXPECT_TRUE(idx->GetInstalled("pkg")) << "the installed row is not tied to packages";
}

// Files of identical content are each a path of the version; package_files
// keeps its one row per object, which older versions and gc read.
TEST_F(IndexTest, EveryPathOfOneContentIsKept) {
  const std::string same = keyOf("same"), tool = keyOf("tool");
  // Three paths but two objects: a/same.txt and b/same.txt have the same key.
  const PathMap paths = {{"a/same.txt", same}, {"b/same.txt", same}, {"tool.sh", tool}};
  ASSERT_TRUE(idx->AddPaths("pkg", "1.0", paths, 8));
  // Forces the paths to be read from the database file by a new connection.
  reopen();
  auto e = idx->Get("pkg");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Paths, paths);
  // Of the two paths for one object, Files holds the first in byte order, a/same.txt.
  EXPECT_EQ(e->Files, (FileMap{{same, "a/same.txt"}, {tool, "tool.sh"}}));
  EXPECT_EQ(idx->List()["pkg"].Paths, paths);
  EXPECT_EQ(count("SELECT COUNT(*) FROM package_files"), 2);
  EXPECT_THAT(*idx->DistinctFileHashes(), ::testing::UnorderedElementsAre(same, tool));

  // An older zarn rewrites package_files alone: its record is the one read.
  {
    // The three rows in package_file_paths stay behind and no longer fit package_files. Reading
    // them would bring back paths that the newer record does not have.
    auto db = raw();
    const std::string sql = "DELETE FROM package_files WHERE package_name = 'pkg';"
                            "INSERT INTO package_files VALUES ('pkg', '" + tool + "', 'bin/tool.sh')";
    ASSERT_TRUE(db.Exec(sql.c_str()));
  }
  EXPECT_EQ(idx->Get("pkg")->Paths, (PathMap{{"bin/tool.sh", tool}}));
  // List must reach the same answer as Get.
  EXPECT_EQ(idx->List()["pkg"].Paths, (PathMap{{"bin/tool.sh", tool}}));

  // Puts the three paths back, so that the next Add has several to replace.
  ASSERT_TRUE(idx->AddPaths("pkg", "1.0", paths, 8));
  ASSERT_TRUE(idx->Add("pkg", "2.0", {{tool, "tool.sh"}}, 4));
  EXPECT_EQ(idx->Get("pkg")->Paths, (PathMap{{"tool.sh", tool}})) << "a new record replaces every path";
  ASSERT_TRUE(idx->Remove("pkg"));
  // Counts the rows directly, since Get on a removed package could not show leftovers.
  EXPECT_EQ(count("SELECT COUNT(*) FROM package_file_paths"), 0);
}

// A database from before the paths were kept opens, and its records read
// with the one path per object they have.
TEST_F(IndexTest, ADatabaseWithoutPathsOpensAsBefore) {
  idx.reset();
  // The -wal and -shm files belong to the old database and must go with it; a leftover log must
  // not meet the new file made below.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(layout.CacheIndexDB().string() + suffix);
  const std::string k = keyOf("same");
  {
    auto db = raw();
    // Creates two tables and leaves package_file_paths out; the schema step of the next open adds
    // it and keeps the rows already there.
    const std::string sql = R"sql(
      CREATE TABLE packages (name TEXT PRIMARY KEY, version TEXT NOT NULL, installed TEXT NOT NULL,
                             size INTEGER NOT NULL);
      CREATE TABLE package_files (package_name TEXT NOT NULL, hash TEXT NOT NULL, filename TEXT NOT NULL,
                                  PRIMARY KEY (package_name, hash),
                                  FOREIGN KEY (package_name) REFERENCES packages(name) ON DELETE CASCADE);
      INSERT INTO packages VALUES ('old', '1.0', '2024-09-01T10:00:00+02:00', 4);)sql"
                            "INSERT INTO package_files VALUES ('old', '" + k + "', 'a/same.txt');";
    ASSERT_TRUE(db.Exec(sql.c_str()));
  }
  reopen();
  auto e = idx->Get("old");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Files, (FileMap{{k, "a/same.txt"}}));
  // No path rows exist for this package, so Paths is Files turned round.
  EXPECT_EQ(e->Paths, (PathMap{{"a/same.txt", k}}));
  EXPECT_EQ(idx->List()["old"].Paths, e->Paths);
  // The added table takes new records: one object now has two paths.
  ASSERT_TRUE(idx->AddPaths("old", "1.0", {{"a/same.txt", k}, {"b/same.txt", k}}, 4));
  EXPECT_EQ(idx->Get("old")->Paths.size(), 2u);
}

TEST_F(IndexTest, RemoveCascadesAndDropsInstalledRow) {
  ASSERT_TRUE(idx->Add("pkg", "1.0", {{keyOf("a"), "a"}}, 1));
  ASSERT_TRUE(idx->AddInstalled("pkg", "1.0", "/d", 1));
  ASSERT_TRUE(idx->Remove("pkg"));
  EXPECT_FALSE(idx->Get("pkg"));
  // installed_packages has no foreign key to packages, so no cascade reaches this row; Remove has
  // to delete it itself.
  EXPECT_FALSE(idx->GetInstalled("pkg"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM package_files"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM install_history"), 0);
  // Removing an unknown package succeeds.
  EXPECT_TRUE(idx->Remove("never-there"));
}

TEST_F(IndexTest, SetActiveVersion) {
  // An unknown package gives NotExist, and the count below shows that no row was created for it.
  auto missing = idx->SetActiveVersion("ghost", "1.0");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::NotExist));
  EXPECT_EQ(count("SELECT COUNT(*) FROM packages"), 0);

  const std::string a = keyOf("a");
  ASSERT_TRUE(idx->Add("pkg", "1.0", {{a, "a"}}, 1));
  ASSERT_TRUE(idx->AddInstalled("pkg", "1.0", "/apps/pkg/1.0", 1));
  // Changes the version in both the packages and the installed row, but leaves the files and the
  // install folder as they were.
  ASSERT_TRUE(idx->SetActiveVersion("pkg", "0.9"));
  EXPECT_EQ(idx->Get("pkg")->Version, "0.9");
  EXPECT_EQ(idx->Get("pkg")->Files, (FileMap{{a, "a"}})) << "files describe what was recorded";
  EXPECT_EQ(idx->GetInstalled("pkg")->Version, "0.9");
  EXPECT_EQ(idx->GetInstalled("pkg")->InstallDir, "/apps/pkg/1.0");
  // This variant also moves the installed row to the given folder.
  ASSERT_TRUE(idx->SetActiveVersionInstallDir("pkg", "1.1", "/apps/pkg/1.1"));
  EXPECT_EQ(idx->GetInstalled("pkg")->InstallDir, "/apps/pkg/1.1");
}

TEST_F(IndexTest, ListingsAndCounts) {
  const std::string a = keyOf("a"), b = keyOf("b"), c = keyOf("c");
  // SQL's SUM over no rows is NULL, which has to come back as 0.
  EXPECT_EQ(*idx->SumInstalledSize(), 0);
  EXPECT_TRUE(idx->List().empty());
  ASSERT_TRUE(idx->Add("one", "1", {{a, "x/a"}, {b, "b"}}, 100));
  // Object b is in both packages, so counts per package see it twice and the distinct list once: 2
  // + 2 = 4 against 3.
  ASSERT_TRUE(idx->Add("two", "2", {{b, "b"}, {c, "c"}}, 50));
  ASSERT_TRUE(idx->Add("empty", "3", {}, 0));

  auto brief = idx->ListPackages();
  // Three entries: a package without files is listed too.
  ASSERT_EQ(brief.size(), 3u);
  EXPECT_TRUE(brief["one"].Files.empty());
  EXPECT_EQ(brief["one"].Size, 100);
  auto full = idx->List();
  EXPECT_EQ(full["one"].Files, (FileMap{{a, "x/a"}, {b, "b"}}));
  EXPECT_TRUE(full["empty"].Files.empty());

  // "empty" has no file rows and is missing from the result instead of having a 0.
  EXPECT_EQ(*idx->PackageFileCounts(), (std::map<std::string, int64_t>{{"one", 2}, {"two", 2}}));
  EXPECT_EQ(*idx->ListPackageVersions(), (std::map<std::string, std::string>{{"empty", "3"}, {"one", "1"}, {"two", "2"}}));
  EXPECT_EQ(*idx->CountPackages(), 3);
  EXPECT_EQ(*idx->SumInstalledSize(), 150);
  auto files = idx->GetFilesForPackage("two");
  // The order of the returned keys is not checked; both sides are sorted before they are compared.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{std::min(b, c), std::max(b, c)}));
  auto hashes = *idx->DistinctFileHashes();
  EXPECT_EQ(hashes.size(), 3u);

  EXPECT_EQ(*idx->IndexedFileCountForPackages({}), 0);
  // The unknown name adds nothing and is no error: 2 + 2 + 0.
  EXPECT_EQ(*idx->IndexedFileCountForPackages({"one", "two", "nope"}), 4);
  // Taken as a package name, this text matches nothing. Pasted into the statement, it would match
  // every row.
  EXPECT_EQ(*idx->IndexedFileCountForPackages({"one') OR 1=1 --"}), 0);
}

TEST_F(IndexTest, PackagesSharingHashes) {
  const std::string a = keyOf("a"), b = keyOf("b"), c = keyOf("c");
  ASSERT_TRUE(idx->Add("zeta", "1", {{a, "a"}}, 1));
  ASSERT_TRUE(idx->Add("Alpha", "1", {{a, "a"}, {b, "b"}}, 1));
  // Holds all three keys, so it would appear in each result with a match unless it is excluded.
  ASSERT_TRUE(idx->Add("me", "1", {{a, "a"}, {b, "b"}, {c, "c"}}, 1));
  ASSERT_TRUE(idx->Add("beta", "1", {{c, "c"}}, 1));
  struct Case {
    std::vector<std::string> keys;
    std::string exclude;
    std::vector<std::string> want;
  } cases[] = {
      {{"", ""}, "me", {}},
      {{a, b}, "me", {"Alpha", "zeta"}},  // byte order: upper case first
      {{c, ""}, "me", {"beta"}},
      {{a}, "", {"Alpha", "me", "zeta"}},
      {{"' OR ''='"}, "me", {}},
  };
  // Empty keys match nothing, and an empty exclude leaves nobody out, so "me" appears in that
  // result.
  for (const auto& tc : cases) EXPECT_EQ(idx->PackagesSharingHashes(tc.keys, tc.exclude), tc.want);
}

TEST_F(IndexTest, Reusable) {
  // Writing the object yields its key; `absent` below is a key whose object is not written to the
  // store.
  const std::string present = *st->Write(store::BytesReader("present"));
  const std::string absent = keyOf("absent");
  ASSERT_TRUE(idx->Add("ok", "1.0", {{present, "p"}}, 7));
  ASSERT_TRUE(idx->Add("nofiles", "1.0", {}, 0));
  ASSERT_TRUE(idx->Add("gap", "1.0", {{present, "p"}, {absent, "a"}}, 7));
  struct Case {
    const char* name;
    const char* version;
    bool want;
  } cases[] = {{"ok", "1.0", true}, {"ok", "1.0.0", false}, {"nofiles", "1.0", false},
               {"gap", "1.0", false}, {"unknown", "1.0", false}};
  // The version has to match as text, so "1.0.0" is not "1.0". An entry without files is never
  // reusable, and one missing object is enough to refuse "gap".
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.name) + "@" + tc.version);
    EXPECT_EQ(idx->Reusable(tc.name, tc.version, *st).has_value(), tc.want);
  }
}

TEST_F(IndexTest, ClearAllKeepsActivityLog) {
  ASSERT_TRUE(idx->Add("pkg", "1", {{keyOf("a"), "a"}}, 1));
  ASSERT_TRUE(idx->AddInstalled("pkg", "1", "/d", 1));
  ASSERT_TRUE(idx->RecordActivity(kOpInstall, "pkg", "1", kStatusSuccess));
  ASSERT_TRUE(idx->ClearAll());
  EXPECT_EQ(*idx->CountPackages(), 0);
  EXPECT_TRUE(idx->ListInstalled()->empty());
  // History goes with the package rows, while the activity log keeps its one entry.
  EXPECT_EQ(count("SELECT COUNT(*) FROM install_history"), 0);
  EXPECT_EQ(*idx->CountActivityLog(""), 1);
}

TEST_F(IndexTest, OutsideTextNeverChangesTheStatement) {
  const std::string evil = "x'); DROP TABLE packages; --";
  // The text serves as name, version and file path, so each of these values has to be passed as a
  // bound value.
  ASSERT_TRUE(idx->Add(evil, evil, {{keyOf("a"), evil}}, 1));
  auto e = idx->Get(evil);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Version, evil);
  EXPECT_EQ(e->Files.begin()->second, evil);
  ASSERT_TRUE(idx->RecordActivity(evil, evil, evil, evil));
  EXPECT_EQ(idx->GetActivityLog(evil, 0)->size(), 1u);
  // The packages table still exists and holds exactly the one row added above.
  EXPECT_EQ(*idx->CountPackages(), 1);
}

// Several threads of one process share the connection; a second process
// (here a second connection) waits on the busy timeout instead of failing.
TEST_F(IndexTest, ConcurrentWritersInAndAcrossConnections) {
  // A second index on the same root has its own mutex and connection, so the two meet at SQLite's
  // file lock, as two processes would.
  auto other = NewIndex(layout);
  ASSERT_TRUE(other);
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < 4; ++t) {
      // Threads 1 and 3 use the second index, 0 and 2 the fixture's. Each index is thus shared by
      // two threads while both write to one file.
      Index* target = t % 2 ? other->get() : idx.get();
      // t and target are captured by value because they change or end with each turn of the loop,
      // while the thread runs on.
      ts.emplace_back([&, t, target] {
        for (int i = 0; i < 25; ++i) {
          // Names such as "p2-7" are unique across threads, so no Add replaces another's row and 4
          // × 25 gives the 100 expected below.
          std::string name = "p" + std::to_string(t) + "-" + std::to_string(i);
          if (!target->Add(name, "1", {{keyOf(name), "f"}}, 1)) ++failures;
          if (!target->RecordActivity(kOpInstall, name, "1", kStatusSuccess)) ++failures;
          if (!target->Get(name)) ++failures;
        }
      });
    }
  }
  // The threads have joined at the end of the block above, so these counts are final.
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(*idx->CountPackages(), 100);
  EXPECT_EQ(*idx->CountActivityLog(""), 100);
}

}  // namespace
}  // namespace zarn::cache
