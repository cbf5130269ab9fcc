/*
 * Runs the cleanup and the purge against a real temporary root, then checks three things: the
 * returned totals, the files left on disk and the events sent. A test first puts objects into the
 * store, then adds the references that should or should not keep them (index rows, hard links,
 * copies, symbolic links), and only then starts the run. The expected sets are exact, so one file
 * too many or too few fails a test. The ledger tests need no root; they drive the progress counter
 * directly and read the events it sent.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "core/gc/gc_fixture.hpp"
#include "core/gc/internal.hpp"
#include "core/platform/platform.hpp"

namespace zarn::gc {
namespace {

using zarn::testing::ReadFile;
using zarn::testing::WriteFile;

// Only neighbouring repeats are merged, so a loop that reports the same key many times shows up
// once, while a key that returns after another step is listed again. This lets a test compare the
// order of steps without knowing how often each one reported.
std::vector<std::string> Keys(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (out.empty() || out.back() != e.key) out.push_back(e.key);
  }
  return out;
}

// The cleanup against a root holding every kind of reference and every kind
// of file that only looks like an object.
TEST_F(GcRoot, CleanupDeletesExactlyTheOrphans) {
  // The contents all differ, so each Put gives its own key. Apart from `recorded`, which has both
  // an index row and a hard link, an object gets at most one possible reference below, so a wrong
  // result points to one rule.
  const std::string recorded = Put("recorded by the index and installed");
  const std::string rowOnly = Put("recorded by the index only");
  const std::string linked = Put("hard-linked into an active install only");
  const std::string nested = Put("linked deep inside an active install");
  const std::string copied = Put("copied into an active install");
  const std::string inactive = Put("linked into an inactive version only");
  const std::string hidden = Put("linked as a hidden file");
  const std::string inHiddenDir = Put("linked inside a hidden folder");
  const std::string behindLink = Put("reachable only through a symbolic link");
  const std::string orphan = Put("nothing at all");

  Record("alpha", {{recorded, "alpha.exe"}});
  Record("beta", {{rowOnly, "beta.exe"}});  // beta has no install folder
  Link(recorded, "alpha", "1.0", "alpha.exe");
  Activate("alpha", "1.0");

  // Version 0.9 never becomes current, so this link does not count as a reference and the object
  // goes. The installed file shares the data on disk and stays readable, which is checked further
  // down.
  Link(inactive, "gamma", "0.9", "old.dll");
  Link(linked, "gamma", "2.0", "gamma.exe");
  Link(nested, "gamma", "2.0", "lib/deep/x.dll");
  // Same bytes as `copied` but a separate file on disk, so file identity cannot match it to the
  // object. The cleanup has to recognise it by content, and keeps the object.
  Copy("copied into an active install", "gamma", "2.0", "copy.txt");
  Link(hidden, "gamma", "2.0", ".hidden");
  Link(inHiddenDir, "gamma", "2.0", ".git/objects/o");
  // The outside file holds the same bytes as `behindLink`. If the scan followed the file link, the
  // folder link or the linked version folder of delta, it would find that content and keep the
  // object, so its deletion shows that none of them was followed.
  WriteFile(tmp / "outside" / "secret", "reachable only through a symbolic link");
  fs::create_symlink(tmp / "outside" / "secret", apps / "gamma" / "2.0" / "link-to-secret");
  fs::create_directory_symlink(tmp / "outside", apps / "gamma" / "2.0" / "dir-link");
  Activate("gamma", "2.0");
  // A version folder that is a link out of the apps folder is not entered.
  fs::create_directories(apps / "delta");
  fs::create_directory_symlink(tmp / "outside", apps / "delta" / "1.0");
  Activate("delta", "1.0");

  // Not objects: never deleted whatever they hold.
  const std::string rootObject = std::string(64, 'e');  // a full key directly in the root is an object
  // The name is not the hash of these bytes. The object still has to go, so the name alone decides
  // what counts as an object here.
  WriteFile(st.Path() / rootObject, "legacy root object");
  // Each name misses the form of an object path: temporary names, 64 digits spread over one folder
  // level too many (2 + 2 + 60), a name that is too short, capital letters, 63 digits instead of
  // 64, and a shard folder of three letters that are not hex digits.
  const std::set<std::string> lookalikes = {
      ".tmp-abc123", "ab/.tmp-xyz",        Obj(orphan) + ".tmp-12345678", "ab/cd/" + std::string(60, 'a'), "ab/short",
      "notakey",     std::string(64, 'A'), std::string(63, 'a'),          "zzz/" + std::string(62, 'b'),
  };
  for (const auto& f : lookalikes) WriteFile(st.Path() / f, "not an object");

  std::vector<Event> events;
  auto r = PurgeOrphanBlobs(Recorder(events), *idx, &st, apps);
  ASSERT_TRUE(r) << r.error().Message();

  // What must remain is the lookalikes, the store's lock file and the five objects with a valid
  // reference. Comparing whole sets also catches files that the run should not have created.
  std::set<std::string> want = lookalikes;
  want.insert(store::kLockFile.data());
  for (const auto& k : {recorded, rowOnly, linked, nested, copied}) want.insert(Obj(k));
  EXPECT_EQ(StoreFiles(), want);

  const std::vector<std::string> gone = {inactive, hidden, inHiddenDir, behindLink, orphan};
  // Five unreferenced keys plus the object placed directly in the store root make 6, the same
  // number the final event carries in `removed`.
  EXPECT_EQ(r->Removed, static_cast<int64_t>(gone.size()) + 1);
  // An object counts with its full size even when an installed hard link still holds the data, as
  // for the one linked into gamma 0.9. The total is therefore the size of the deleted objects, not
  // the disk space won back.
  int64_t bytes = std::string("legacy root object").size();
  for (const auto& k : {"linked into an inactive version only", "linked as a hidden file",
                        "linked inside a hidden folder", "reachable only through a symbolic link", "nothing at all"}) {
    bytes += std::string(k).size();
  }
  EXPECT_EQ(r->Freed, bytes);
  // Installed hard links keep their content when the object goes.
  EXPECT_EQ(ReadFile(apps / "gamma" / "0.9" / "old.dll"), "linked into an inactive version only");
  EXPECT_EQ(ReadFile(tmp / "outside" / "secret"), "reachable only through a symbolic link");

  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().key, "progress.gc.complete_freed");
  EXPECT_EQ(events.back().pct, 100);
  EXPECT_EQ(events.back().args["removed"], 6);

  // Running again finds nothing.
  events.clear();
  // The second run ends with another final key but still reaches 100, so a listener that waits for
  // 100 finishes in both cases.
  auto again = PurgeOrphanBlobs(Recorder(events), *idx, &st, apps);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Removed, 0);
  EXPECT_EQ(events.back().key, "progress.gc.no_orphans");
  EXPECT_EQ(events.back().pct, 100);
}

// A small run without an apps folder, event by event.
TEST_F(GcRoot, CleanupWithoutAppsReportsEachStep) {
  const std::string kept = Put("kept");
  Put("gone!");
  Record("alpha", {{kept, "a"}});
  Link(kept, "ignored", "1.0", "a");  // an apps folder not handed to the cleanup

  std::vector<Event> events;
  // The folder passed here does not exist. That is no error: the scan of installs is reported as
  // skipped and the index row alone keeps `kept`.
  auto r = PurgeOrphanBlobs(Recorder(events), *idx, &st, root / "no-apps");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Removed, 1);
  // "gone!" is 5 bytes long, which the final event shows as "5 B".
  EXPECT_EQ(r->Freed, 5);

  const std::string path = FriendlyDisplayPath(st.Path());
  std::vector<std::string> keys = Keys(events);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "progress.gc.prepare_store", "progress.gc.reading_index_refs", "progress.gc.index_ref_count",
                      "progress.gc.scan_apps_skipped", "progress.gc.scanning_store", "progress.gc.refs_collected",
                      "progress.gc.scan_store_start", "progress.gc.scan_store_complete", "progress.gc.orphans_found",
                      "progress.gc.deleting_orphans_batch", "progress.gc.complete_freed"}));
  // Returns the first event with the key. A missing key is recorded as a failure and gives an
  // empty event, so the remaining comparisons still run and report their own differences.
  auto find = [&](std::string_view key) {
    for (const auto& e : events) {
      if (e.key == key) return e;
    }
    ADD_FAILURE() << "no " << key;
    return Event{};
  };
  EXPECT_EQ(find("progress.gc.prepare_store").args, (Json{{"path", path}}));
  EXPECT_EQ(find("progress.gc.index_ref_count").args, (Json{{"count", 1}}));
  EXPECT_EQ(find("progress.gc.refs_collected").args, (Json{{"count", 1}}));
  // Both stored objects are scanned, and the one without an index row is the orphan.
  EXPECT_EQ(find("progress.gc.scan_store_complete").args, (Json{{"scanned", 2}, {"orphans", 1}}));
  EXPECT_EQ(find("progress.gc.orphans_found").args, (Json{{"count", 1}}));
  EXPECT_EQ(find("progress.gc.deleting_orphans_batch").args, (Json{{"current", 1}, {"total", 1}}));
  EXPECT_EQ(find("progress.gc.complete_freed").args, (Json{{"removed", 1}, {"freed", "5 B"}}));
  EXPECT_EQ(find("progress.gc.complete_freed").pct, 100);

  // 256 shard folders: the first, every 16th and the last are reported.
  int shards = 0;
  int prev = 0;
  for (const auto& e : events) {
    EXPECT_GE(e.pct, prev) << e.key << ": no work was added during this run's scan";
    prev = e.pct;
    if (e.key != "progress.gc.scanning_store") continue;
    ++shards;
    EXPECT_EQ(e.args["total"], 256);
    EXPECT_EQ(e.args["root"], path);
  }
  // The first folder plus 256 / 16 = 16 later ones makes 17 events. The other folders are scanned
  // without a report.
  EXPECT_EQ(shards, 17);
  // 257 * 100 / 258 is about 99.6. The fraction is cut off rather than rounded up, so 100 is not
  // shown while a unit is still open.
  EXPECT_EQ(find("progress.gc.refs_collected").pct, 99);  // 257 of 258 units
}

TEST_F(GcRoot, DryRunCountsWithoutDeleting) {
  Put("one");
  Put("three");
  // "one" and "three" have no reference, so the dry run must count 2 objects and 3 + 5 = 8 bytes.
  const auto before = StoreFiles();
  auto r = PurgeOrphanBlobs(Context::Background(), *idx, &st, apps, GCOptions{.DryRun = true});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Removed, 2);
  EXPECT_EQ(r->Freed, 8);
  // The whole file set is compared, so a dry run may neither delete an object nor leave a new file
  // in the store.
  EXPECT_EQ(StoreFiles(), before);
}

TEST_F(GcRoot, CleanupErrors) {
  // A null store comes back as an error result with a fixed message and must not be dereferenced.
  auto noStore = PurgeOrphanBlobs(Context::Background(), *idx, nullptr, apps);
  ASSERT_FALSE(noStore);
  EXPECT_EQ(noStore.error().Message(), "cas store is required");

  const std::string orphan = Put("orphan");
  std::stop_source stop;
  // The stop is requested before the call, so the outcome does not depend on timing: the run must
  // end as cancelled with the orphan still in place.
  stop.request_stop();
  auto cancelled = PurgeOrphanBlobs(Context().WithStop(stop.get_token()), *idx, &st, apps);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(ErrorKind::Cancelled));
  EXPECT_TRUE(st.Has(orphan));
}

// An install folder that cannot be listed fails the run; nothing is deleted.
TEST_F(GcRoot, UnlistableInstallFolderFailsTheCleanup) {
  const std::string orphan = Put("orphan");
  // No `current` link is made for this version, and the run is still expected to fail on its
  // unreadable subfolder.
  Link(Put("x"), "locked", "1.0", "sub/x");
  // A folder that cannot be read may hold references. Going on without it could delete objects
  // that an install still uses, so the whole run has to stop.
  fs::permissions(apps / "locked" / "1.0" / "sub", fs::perms::none);
  // Root may list a folder whatever its permission bits say, so the failure this test needs cannot
  // be produced there.
  if (::access((apps / "locked" / "1.0" / "sub").c_str(), R_OK) == 0) GTEST_SKIP() << "running as root";
  auto unreadable = PurgeOrphanBlobs(Context::Background(), *idx, &st, apps);
  // Restored before the first ASSERT, which returns from the test when it fails and would leave a
  // folder that cannot be listed or emptied.
  fs::permissions(apps / "locked" / "1.0" / "sub", fs::perms::owner_all);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(st.Has(orphan));
}

// ---- the purge ----

TEST_F(GcRoot, PurgeDeletesWhatNothingElseUses) {
  // Only two of alpha's objects may go. `own` has no other user, and `copiedElsewhere` exists in
  // gamma as a separate file with its own data. The others are held by beta's index row, by
  // gamma's hard link and by alpha's own install. A copy keeps its object in the cleanup above but
  // not in a purge.
  const std::string own = Put("only alpha");
  const std::string shared = Put("alpha and beta");
  const std::string linkedElsewhere = Put("linked into gamma");
  const std::string copiedElsewhere = Put("copied into gamma");
  const std::string installed = Put("alpha's own install");
  // KeyOf hashes without storing, so this is a well-formed key with no object behind it. The row
  // must neither fail the purge nor add to the removed count.
  const std::string missing = KeyOf("never stored");
  Record("alpha",
         {{own, "a"}, {shared, "b"}, {linkedElsewhere, "c"}, {copiedElsewhere, "d"}, {installed, "e"}, {missing, "f"}});
  Record("beta", {{shared, "b"}});
  Link(installed, "alpha", "1.0", "e");
  Activate("alpha", "1.0");
  Link(linkedElsewhere, "gamma", "3.0", "c");
  Copy("copied into gamma", "gamma", "3.0", "d");
  Activate("gamma", "3.0");

  std::vector<Event> events;
  auto r = PurgePackage(Recorder(events), *idx, &st, apps, "alpha");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Removed, 2);
  // 10 bytes for "only alpha" and 17 for "copied into gamma" give the 27 that the final event
  // shows as "27 B".
  EXPECT_EQ(r->Freed, static_cast<int64_t>(std::string("only alpha").size() + std::string("copied into gamma").size()));
  EXPECT_EQ(StoreFiles(),
            (std::set<std::string>{std::string(store::kLockFile), Obj(shared), Obj(linkedElsewhere), Obj(installed)}));
  // The purge drops alpha's index row but leaves its install alone. From here on only the
  // installed hard link refers to the object of `installed`.
  EXPECT_FALSE(idx->Get("alpha"));
  EXPECT_TRUE(idx->Get("beta"));
  EXPECT_EQ(ReadFile(apps / "gamma" / "3.0" / "d"), "copied into gamma");

  // alpha is installed: its own folder is scanned first, then the others.
  auto keys = Keys(events);
  auto has = [&](std::string_view k) { return std::find(keys.begin(), keys.end(), k) != keys.end(); };
  EXPECT_TRUE(has("progress.purge.scanning_install"));
  EXPECT_TRUE(has("progress.gc.apps_scan_complete"));
  EXPECT_TRUE(has("progress.purge.scanning_other_installs"));
  EXPECT_EQ(keys.front(), "progress.purge.prepare");
  EXPECT_EQ(events.back().key, "progress.purge.complete_freed");
  EXPECT_EQ(events.back().args, (Json{{"removed", 2}, {"freed", "27 B"}}));
  EXPECT_EQ(events.back().pct, 100);
}

TEST_F(GcRoot, PurgeOutcomes) {
  const std::string a = Put("shared one");
  const std::string b = Put("shared two");
  // Each of alpha's two objects is held by a different package, so purging alpha finds nothing to
  // delete although no single package shares both.
  Record("alpha", {{a, "a"}, {b, "b"}});
  Record("beta", {{a, "a"}});
  Record("gamma", {{b, "b"}});
  // A key that is not a store key must never turn into a path.
  WriteFile(tmp / "victim", "keep me");
  // Neither string is a valid key, so the purge has to pass over both, drop the rows and still
  // succeed with 0 removed.
  Record("evil", {{"../../victim", "x"}, {"", "y"}});

  struct Case {
    std::string name;
    std::string finalKey;
    Json finalArgs;
  };
  const Case cases[] = {
      {"alpha", "progress.purge.complete_nothing", Json{{"name", "alpha"}}},
      {"evil", "progress.purge.complete_nothing", Json{{"name", "evil"}}},
  };
  auto before = StoreFiles();
  before.insert(std::string(store::kLockFile));  // made by the first purge
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Event> events;
    auto r = PurgePackage(Recorder(events), *idx, &st, apps, c.name);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Removed, 0);
    // A purge that deletes no file still has to remove the package's index entry.
    EXPECT_FALSE(idx->Get(c.name)) << "index rows stay";
    EXPECT_EQ(events.back().key, c.finalKey);
    EXPECT_EQ(events.back().args, c.finalArgs);
    EXPECT_EQ(events.back().pct, 100);
  }
  // Checked once after both purges: the file set from before plus the lock file, so neither run
  // deleted or added anything else.
  EXPECT_EQ(StoreFiles(), before);
  EXPECT_EQ(ReadFile(tmp / "victim"), "keep me");
  EXPECT_TRUE(idx->Get("beta"));

  // A package without an index entry is an error, not an empty success, so a mistyped name is not
  // mistaken for a finished purge.
  auto unknown = PurgePackage(Context::Background(), *idx, &st, apps, "ghost");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "package not in cache index: ghost");
}

// The package is not installed: every other install is checked, by identity.
TEST_F(GcRoot, PurgeOfAnUninstalledPackageChecksOtherInstalls) {
  const std::string linked = Put("linked by delta");
  const std::string alone = Put("alone");
  Record("alpha", {{linked, "l"}, {alone, "x"}});
  // delta has no index row, so this hard link is the only thing that can save the object once
  // alpha's row is gone.
  Link(linked, "delta", "1.0", "l");
  Activate("delta", "1.0");
  fs::create_directories(apps / "alpha" / "0.1");  // an empty version: not installed

  std::vector<Event> events;
  auto r = PurgePackage(Recorder(events), *idx, &st, apps, "alpha");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Removed, 1);
  EXPECT_TRUE(st.Has(linked));
  EXPECT_FALSE(st.Has(alone));
  auto keys = Keys(events);
  EXPECT_NE(std::find(keys.begin(), keys.end(), "progress.purge.scanning_other_installs"), keys.end());
  // This event belongs to the scan of the package's own install, as in the purge test above. Its
  // absence shows that alpha was treated as not installed.
  EXPECT_EQ(std::find(keys.begin(), keys.end(), "progress.gc.apps_scan_complete"), keys.end());
}

// ---- the ledger ----

TEST(Ledger, PercentRisesWithWorkAndStepsBackOnlyForNewWork) {
  std::vector<Event> events;
  // The reporter keeps a reference to `events` and the ledger one to `ctx`, so they have to be
  // declared in this order and outlive the ledger.
  Context ctx = Recording(events);
  detail::Ledger l(ctx);
  l.Report("p", "k");  // nothing planned: 0
  l.AddPlanned(10);
  l.Complete(5);
  l.Report("p", "k");  // 50
  // 6 of 10 would be 60, but Info repeats the last value sent, so the step below still carries 50.
  l.Complete(1);
  l.Info("p", "k");  // no recompute: still 50
  l.AddPlanned(10);  // 6 of 20: steps back to 30
  l.Report("p", "k");
  l.Complete(100);  // more done than planned counts as all
  l.Report("p", "k");
  l.AddPlanned(1);  // 21 planned, all done: still 100
  l.Finish("p", "k");
  std::vector<int> seen;
  for (const auto& e : events) {
    // Calls made without arguments must send an empty object rather than null, so a reader can
    // look up keys without a check.
    EXPECT_TRUE(e.args.is_object());
    seen.push_back(e.pct);
  }
  // One value for each of the six reporting calls. The only drop, from 50 to 30, follows the newly
  // planned work.
  EXPECT_EQ(seen, (std::vector<int>{0, 50, 50, 30, 100, 100}));

  Context none;
  detail::Ledger quiet(none);
  quiet.AddPlanned(5);
  quiet.Complete(5);
  quiet.Report("p", "k");  // no reporter: nothing happens, nothing breaks
  // Without a reporter the ledger does not even count, so Done stays 0 after Complete(5). Its
  // counters cannot be used for anything but progress.
  EXPECT_EQ(quiet.Done(), 0);
}

// Reports from many workers arrive in percent order.
TEST(Ledger, ConcurrentReportsNeverRunBackwards) {
  std::vector<Event> events;
  Context ctx = Recording(events);
  detail::Ledger l(ctx);
  // Four workers with 1000 steps each finish exactly the planned 4000 units. The reporter appends
  // to `events` without a lock, so the test also depends on the ledger sending one report at a
  // time.
  l.AddPlanned(4000);
  {
    // The threads join when this block ends, so the checks below read `events` after the last
    // write.
    std::vector<std::jthread> workers;
    for (int w = 0; w < 4; ++w) {
      workers.emplace_back([&] {
        for (int i = 0; i < 1000; ++i) {
          l.Complete(1);
          l.Report("scan", "k");
        }
      });
    }
  }
  // Every call sends an event, even when the percentage has not changed. 4000 events share at most
  // 101 values, so the order check has to accept equal neighbours.
  ASSERT_EQ(events.size(), 4000u);
  EXPECT_TRUE(
      std::is_sorted(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.pct < b.pct; }));
  // Each worker completes its unit before reporting it, so by the time the last report is sent all
  // 4000 units are done.
  EXPECT_EQ(events.back().pct, 100);
}

TEST(FriendlyDisplayPath, ShortensPathsInsideHome) {
  auto home = platform::HomeDir();
  ASSERT_TRUE(home);
  struct Case {
    fs::path in;
    std::string want;
  };
  // The third case is a sibling folder whose path merely starts with the same characters. With a
  // home of /home/u, the path /home/ux/store must stay as it is and not become ~x/store, so the
  // match has to end at a folder boundary. Relative paths and paths elsewhere come back unchanged.
  const Case cases[] = {
      {*home / ".zarn" / "store", "~/.zarn/store"},
      {*home, "~"},
      {fs::path(home->string() + "x") / "store", fs::path(home->string() + "x").string() + "/store"},
      {"/elsewhere/store", "/elsewhere/store"},
      {"relative/store", "relative/store"},
  };
  for (const auto& c : cases) EXPECT_EQ(FriendlyDisplayPath(c.in), c.want) << c.in;
}

TEST(Ledger, StepsCarryTheCatalogText) {
  std::vector<Event> events;
  Context ctx = Recording(events);
  detail::Ledger l(ctx);
  // The same key gives two texts: `current` 0 selects the preparing sentence with just the total,
  // a later count the one with 3/10.
  l.Info("delete", "progress.purge.deleting_file", Json{{"current", 0}, {"total", 10}});
  l.Info("delete", "progress.purge.deleting_file", Json{{"current", 3}, {"total", 10}});
  // No work was ever planned on this ledger, yet Finish must still report 100.
  l.Finish("complete", "progress.gc.complete_freed", Json{{"removed", 2}, {"freed", "1.0 KiB"}});
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].message, "Preparing to delete unreferenced cache files (10 total)...");
  EXPECT_EQ(events[1].message, "Deleting unreferenced cache files (3/10)...");
  EXPECT_EQ(events[2].message, "Removed 2 junk items, freed 1.0 KiB");
  EXPECT_EQ(events[2].pct, 100);
}

}  // namespace
}  // namespace zarn::gc
