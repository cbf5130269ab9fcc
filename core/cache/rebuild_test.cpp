/*
 * Checks how install folders become package records, from the hidden-name rule through the scan of
 * one folder to a rebuild of the whole index. The index tests lay version folders under a
 * temporary root, put objects in the store and compare the resulting maps by content key. Rows
 * planted before a rebuild show afterwards what was replaced, kept or pruned. Store links are made
 * before the scan, which reads file identities as they stand at that moment.
 */
#include <gmock/gmock.h>

#include <mutex>

#include "core/apps/apps.hpp"
#include "core/cache/testutil.hpp"
#include "core/platform/platform.hpp"
#include "core/progress/event.hpp"

namespace zarn::cache {
namespace {

using namespace zarn::cache::testing;

// "dir/" loses its slash and is judged as "dir"; in "a.b/c" the dot belongs to a parent and does
// not count.
TEST(ScanRules, HiddenInstallPaths) {
  struct Case {
    const char* rel;
    bool hidden;
  } cases[] = {{"", true},           {".git", true},          {"sub/.keep", true},    {"sub\\.keep", true},
               {"bin/tool.exe", false}, {".hidden/file", false}, {"a.b/c", false},     {"dir/", false}};
  for (const auto& c : cases) EXPECT_EQ(IsHiddenInstallPath(c.rel), c.hidden) << '"' << c.rel << '"';
}


using RebuildTest = IndexFixture;

// Scans the same folder twice, with an identity map and without one.
TEST_F(RebuildTest, ScanInstallDirUsesIdentityThenContent) {
  const std::string linkedKey = *st->Write(store::BytesReader("linked payload"));
  // install.json is written by zarn in place, not a payload from the store;
  // a file of that name deeper down is the package's own.
  fs::path dir = layVersion("p", "1", {{"copy1.txt", "same"}, {"sub/copy2.txt", "same"}, {".hidden", "h"},
                                       {"sub/.cache", "c"}, {"other.bin", "other"}, {"install.json", "{}"},
                                       {"sub/install.json", "own"}});
  ASSERT_TRUE(st->Link(linkedKey, dir / "bin" / "linked.exe"));
  // If the link were followed, this content would add an entry to both maps and break the exact
  // comparisons.
  WriteFile(tmp / "outside", "outside secret");
  // Where links cannot be made (Wine), the scan is checked without one.
  if (zarn::testing::SymlinkProblem(tmp.path()).empty()) fs::create_symlink(tmp / "outside", dir / "escape.lnk");

  // The identity map says which object the linked file is; give it a marker
  // key to prove the file is recognised without being read.
  store::IdentityMap ids;
  // Hashing the file would give linkedKey, so finding the marker in the result shows that the map
  // was used.
  const std::string marker(64, 'e');
  ids[*platform::GetFileId(dir / "bin" / "linked.exe")] = marker;

  auto scan = ScanInstallDir(dir, *st, &ids);
  EXPECT_EQ(scan.Files, (FileMap{{marker, "bin/linked.exe"},
                                 {keyOf("same"), "sub/copy2.txt"},  // the later path wins
                                 {keyOf("other"), "other.bin"},
                                 {keyOf("own"), "sub/install.json"}}));
  EXPECT_EQ(scan.Paths, (PathMap{{"bin/linked.exe", marker},
                                 {"copy1.txt", keyOf("same")},
                                 {"sub/copy2.txt", keyOf("same")},
                                 {"other.bin", keyOf("other")},
                                 {"sub/install.json", keyOf("own")}}));
  // Distinct objects only: the marker is not in the store, so the file's own
  // size stands in for it.
  EXPECT_EQ(scan.Size, int64_t(std::string("linked payload").size() + 4 + 5 + 3));

  // Without a map the linked file is hashed, which must lead to the same key the store gave it.
  auto plain = ScanInstallDir(dir, *st, nullptr);
  EXPECT_EQ(plain.Files.count(linkedKey), 1u);
}

TEST_F(RebuildTest, NeedsStoreAndLeavesTablesWithoutApps) {
  auto none = idx->Rebuild(Context::Background(), nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "cas store is required");

  ASSERT_TRUE(idx->Add("keep", "1", {{keyOf("k"), "k"}}, 1));
  // No version folder was laid, so Rebuild returns 0 before it reaches the DELETE.
  auto n = idx->Rebuild(Context::Background(), &*st);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 0);
  EXPECT_TRUE(idx->Get("keep")) << "no apps folder: tables untouched";
}

TEST_F(RebuildTest, ReplacesRecordsFromActiveVersions) {
  if (auto why = zarn::testing::DirLinkProblem(tmp.path()); !why.empty()) GTEST_SKIP() << why;
  // git: two versions, current -> 2.0; dots: only dot-files; old row: stale.
  fs::path v1 = layVersion("git", "1.0", {{"old.exe", "old"}});
  // Two files share "doc", to get two path rows but a single file row.
  fs::path v2 = layVersion("git", "2.0", {{"git.exe", "git two"}, {"share/doc.txt", "doc"}, {"share/copy.txt", "doc"}});
  ASSERT_TRUE(apps::LinkCurrent(layout.Apps() / "git", "2.0"));
  layVersion("dots", "1.0", {{".env", "x"}, {".config", "y"}});
  layVersion("solo", "0.1", {{"solo.exe", "solo"}});
  // The same bytes as the git.exe laid above, so identity and hashing agree on the key.
  const std::string linked = *st->Write(store::BytesReader("git two"));
  ASSERT_TRUE(st->Link(linked, v2 / "git.exe"));

  // One planted package has no folder at all, the other an outdated version, to cover both removal
  // and replacement.
  ASSERT_TRUE(idx->Add("stale", "9", {{keyOf("s"), "s"}}, 1));
  ASSERT_TRUE(idx->Add("git", "0.5", {{keyOf("g"), "g"}}, 1));
  ASSERT_TRUE(idx->AddInstalled("git", "0.5", "/g", 1));
  ASSERT_TRUE(idx->AddInstalled("stale", "9", "/s", 1));

  // Reports come from the scan's worker threads, so the map needs its own lock.
  std::mutex mu;
  std::map<std::string, std::pair<std::string, int64_t>> reports;
  auto rep = std::make_shared<progress::CallbackReporter>([&](const progress::ProgressEvent& ev) {
    std::lock_guard lock(mu);
    reports[ev.Package] = {ev.Item, ev.Bytes};
  });
  auto n = idx->Rebuild(Context::Background().WithReporter(rep), &*st);
  ASSERT_TRUE(n) << n.error().Message();
  // git and solo count; dots holds nothing but dot-files and gets neither a row nor a report.
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(reports, (std::map<std::string, std::pair<std::string, int64_t>>{{"git", {"2.0", 2}}, {"solo", {"0.1", 1}}}));

  auto all = idx->List();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all["git"].Version, "2.0");
  // share/copy.txt sorts before share/doc.txt, so the later name stays with the shared key.
  EXPECT_EQ(all["git"].Files, (FileMap{{linked, "git.exe"}, {keyOf("doc"), "share/doc.txt"}}));
  EXPECT_EQ(all["git"].Paths,
            (PathMap{{"git.exe", linked}, {"share/copy.txt", keyOf("doc")}, {"share/doc.txt", keyOf("doc")}}));
  EXPECT_EQ(all["git"].Installed, all["solo"].Installed) << "one timestamp for the whole rebuild";
  EXPECT_FALSE(idx->Get("dots"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM install_history"), 0) << "history went with the old rows";
  EXPECT_TRUE(idx->GetInstalled("git"));
  EXPECT_FALSE(idx->GetInstalled("stale")) << "installed rows without a folder are pruned";
  (void)v1;
}

}  // namespace
}  // namespace zarn::cache
