/*
 * Exercises CacheMaintenance on the GcRoot fixture's store, index and install folders. Each test
 * builds its own state with the fixture helpers, runs maintenance calls in sequence, and checks
 * both the returned counts and what is left behind. The order inside a test matters: later
 * expectations count on what earlier calls removed, such as a second purge of the same package
 * failing.
 */
#include "core/gc/maintenance.hpp"

#include <gtest/gtest.h>

#include "core/archmember/archmember.hpp"
#include "core/downloader/downloader.hpp"
#include "core/gc/gc_fixture.hpp"

namespace zarn::gc {
namespace {

using zarn::testing::WriteFile;

// Partial downloads, orphans and stale member indexes go in one run, and the
// counts of all three are summed.
TEST_F(GcRoot, CacheCleanupClearsPartialsOrphansAndStaleIndexes) {
  const std::string archive = Put("an archive that stays");
  const std::string member = Put("its member");
  Record("kept", {{archive, "a.zip"}, {member, "m"}});
  ASSERT_TRUE(archmember::SaveZipMemberIndex(st.Path(), archive, {{"m", member}}, 10));
  // The text is hashed but not stored, so this member index describes an archive the store lacks.
  // That is what makes it stale, although its member object exists.
  const std::string vanished = KeyOf("an archive gone long ago");
  ASSERT_TRUE(archmember::SaveZipMemberIndex(st.Path(), vanished, {{"m", member}}, 10));
  WriteFile(st.Path() / ".partial" / "download.part", "12345");
  WriteFile(st.Path() / ".partial" / "download.part.json", "{}");
  Put("orphan");

  auto filesOf = [&](const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  };
  const auto indexesBefore = filesOf(archmember::ZipIndexDir(st.Path()));
  // Two indexes before and one after show that a single index went; resolving the one for the
  // stored archive then shows which one survived.
  ASSERT_EQ(indexesBefore.size(), 2u);

  downloader::Downloader dl(st, downloader::Options{});
  CacheMaintenance m(layout, *idx, st, &dl);
  std::vector<Event> events;
  auto r = m.RunCacheGC(Recorder(events));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_GE(r->RemovedBlobs,
            4);  // two partial files, one orphan, one stale index
  EXPECT_TRUE(filesOf(st.Path() / ".partial").empty());
  EXPECT_EQ(filesOf(archmember::ZipIndexDir(st.Path())).size(), 1u);
  EXPECT_TRUE(archmember::ResolveZipMemberIndex(st, archive));
  EXPECT_TRUE(st.Has(archive));
  EXPECT_TRUE(st.Has(member));
  EXPECT_FALSE(st.Has(KeyOf("orphan")));

  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().key, "progress.gc.clearing_partials");
  EXPECT_EQ(events.front().pct, 0);
  EXPECT_EQ(events.back().key, "progress.gc.clearing_sidecars");
  // The last deletion event is pinned at 99 percent, not 100.
  EXPECT_EQ(events.back().pct, 99);
  EXPECT_EQ(events.back().phase, "delete");

  // Without a downloader only orphans are looked at.
  WriteFile(st.Path() / ".partial" / "other.part", "x");
  // The first run already took the orphan, so nothing is left to count and the new partial file
  // must survive.
  CacheMaintenance bare(layout, *idx, st);
  auto r2 = bare.RunCacheGC();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->RemovedBlobs, 0);
  EXPECT_TRUE(fs::exists(st.Path() / ".partial" / "other.part"));
}

TEST_F(GcRoot, CacheIndexListingSummaryAndClearing) {
  Record("zeta", {{Put("z1"), "a"}, {Put("z2"), "b"}});
  Record("Alpha", {{Put("a1"), "a"}});
  Record("beta", {{Put("b1"), "a"}});
  CacheMaintenance m(layout, *idx, st);

  auto list = m.ListCachePackages();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Name, "Alpha");  // byte order: capitals first
  EXPECT_EQ(list[2].Name, "zeta");
  EXPECT_EQ(list[2].FileCount, 2);
  EXPECT_EQ(list[2].Version, "1.0");
  auto sum = m.Summary();
  EXPECT_EQ(sum.PackageCount, 3);
  EXPECT_EQ(sum.TotalFiles, 4);
  // The four stored texts have two characters each, eight in all, so the expected 3 is not the sum
  // of their lengths.
  EXPECT_EQ(sum.TotalSize, 3);

  // A name without a row is neither counted nor an error: three names go in, two are removed.
  auto cleared = m.ClearCacheIndex({"beta", "ghost", "zeta"});
  EXPECT_EQ(cleared.Removed, 2);
  EXPECT_FALSE(cleared.Err);
  EXPECT_EQ(m.Summary().PackageCount, 1);

  // The result describes what was cleared, here the one remaining row; clearing an empty index
  // succeeds with zero.
  auto all = m.ClearAllCacheIndex();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->PackageCount, 1);
  EXPECT_EQ(m.Summary().PackageCount, 0);
  auto none = m.ClearAllCacheIndex();
  ASSERT_TRUE(none);
  EXPECT_EQ(none->PackageCount, 0);
}

TEST_F(GcRoot, PurgeAndRebuildThroughMaintenance) {
  const std::string k = Put("installed file");
  // No row is recorded here, so the package enters the index through the rebuild below.
  Link(k, "tool", "2.1", "tool.exe");
  Activate("tool", "2.1");
  CacheMaintenance m(layout, *idx, st);

  std::vector<std::string> seen;
  auto rep = std::make_shared<progress::CallbackReporter>([&](const progress::ProgressEvent& ev) {
    seen.push_back(ev.Package + " " + ev.Item + " " + std::to_string(ev.Bytes));
  });
  auto n = m.RebuildCacheIndex(Context::Background().WithReporter(rep));
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(seen, std::vector<std::string>{"tool 2.1 1"});

  // Still installed: the purge drops the row but the object stays.
  auto p = m.PurgeCachePackage("tool");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->RemovedBlobs, 0);
  EXPECT_TRUE(st.Has(k));
  EXPECT_TRUE(m.ListCachePackages().empty());
  // The first purge removed the row, and a name without a row is an error here, unlike in
  // ClearCacheIndex.
  EXPECT_FALSE(m.PurgeCachePackage("tool"));
}

}  // namespace
}  // namespace zarn::gc
