// zarn cache gc and zarn cache purge against a root laid out by the library.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "cli/clitest.hpp"
#include "core/apps/apps.hpp"
#include "core/cache/index.hpp"
#include "core/layout/layout.hpp"
#include "core/store/store.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::cli {
namespace {

using namespace std::chrono_literals;

// Each test starts from a root seeded through the library, and the zarn binary then runs against
// it. Two objects go into the store: `kept`, which the index entry for alpha references, and
// `orphan`, which nothing references. The tests compare byte counts exactly, so changing either
// text (13 and 6 bytes) changes the figures they expect.
struct CacheGcCli : ZarnCliTest {
  std::string kept, orphan;

  void SetUp() override {
    auto st = store::NewStore(layout::RootLayout(root).Store());
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->Prereqs());
    kept = st->Write(store::BytesReader("kept by alpha")).value();
    orphan = st->Write(store::BytesReader("orphan")).value();
    auto idx = cache::NewIndex(layout::RootLayout(root));
    ASSERT_TRUE(idx);
    ASSERT_TRUE((*idx)->Add("alpha", "1.0", {{kept, "alpha.exe"}}, 13));
  }
  // Opens a new Store for every query, so the answer doesn't depend on a handle opened before the
  // zarn process changed the files.
  bool Has(const std::string& key) { return store::Store(layout::RootLayout(root).Store()).Has(key); }
};

TEST_F(CacheGcCli, DryRunThenCleanup) {
  Json dry = zarnJson({"--json", "cache", "gc", "--dry-run"});
  EXPECT_EQ(dry, (Json{{"wouldRemove", 1}, {"wouldFreeBytes", 6}}));
  auto human = zarn({"cache", "gc", "--dry-run"});
  EXPECT_EQ(human.output, "Would remove 1 orphaned object, freeing 6 B (dry run: nothing deleted)\n");
  EXPECT_TRUE(Has(orphan));

  // Written only after the dry runs, which must count the orphan alone. The real run then finds
  // two files and 6 + 4 = 10 bytes.
  testing::WriteFile(layout::RootLayout(root).Store() / ".partial" / "x.part", "1234");
  auto run = zarn({"cache", "gc"});
  EXPECT_EQ(run.exit_code, 0) << run.error_output;
  EXPECT_EQ(run.output, "Removed 2 cache files, freed 10 B\n");
  EXPECT_EQ(run.error_output, "") << "no progress bar without a terminal";
  EXPECT_FALSE(Has(orphan));
  EXPECT_TRUE(Has(kept));
  // A second cleanup has nothing left to remove, which also shows that alpha's object doesn't
  // count as garbage.
  EXPECT_EQ(zarnJson({"cache", "gc", "--json"}), (Json{{"removed", 0}, {"freedBytes", 0}}));
}

TEST_F(CacheGcCli, Purge) {
  auto unknown = zarn({"cache", "purge", "ghost"});
  EXPECT_NE(unknown.exit_code, 0);
  EXPECT_EQ(unknown.error_output, "zarn: package not in cache index: ghost\n");

  auto run = zarn({"cache", "purge", "alpha"});
  EXPECT_EQ(run.exit_code, 0) << run.error_output;
  EXPECT_EQ(run.output, "Purged alpha from the cache: removed 1 object, freed 13 B\n");
  EXPECT_FALSE(Has(kept));
  EXPECT_TRUE(Has(orphan)) << "a purge deletes only the package's objects";
  // The first purge dropped alpha from the index, so repeating it fails just as an unknown name
  // does.
  auto again = zarn({"cache", "purge", "alpha", "--json"});
  EXPECT_NE(again.exit_code, 0);
}

TEST(CacheGcCliEmpty, NothingToCleanCreatesNothing) {
  // A local subclass with an empty TestBody can be created by hand, which gives the private HOME
  // without the seeding done by CacheGcCli::SetUp.
  struct Empty : ZarnCliTest {
    void TestBody() override {}
  } t;
  auto r = t.zarn({"cache", "gc"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, "Removed 0 cache files, freed 0 B\n");
  auto p = t.zarn({"cache", "purge", "x"});
  EXPECT_EQ(p.error_output, "zarn: package not in cache index: x\n");
  EXPECT_FALSE(std::filesystem::exists(t.root));
}

// Another process's install lease holds the cleanup back until it ends.
TEST_F(CacheGcCli, CleanupWaitsForAnotherProcessInstall) {
  store::Store st(layout::RootLayout(root).Store());
  auto lease = st.AcquireInstallLease();
  ASSERT_TRUE(lease);
  // Atomic because this thread reads it while the child may still be running. `result` is a plain
  // object and may be read only after join().
  std::atomic<bool> finished{false};
  platform::ProcessResult result;
  std::thread child([&] {
    result = zarn({"cache", "gc"});
    finished = true;
  });
  // Our lease holds the store's lock file open; a second descriptor on it is
  // zarn's, waiting for the lease to end.
  EXPECT_TRUE(zarn::testing::WaitUntil([&] { return zarn::testing::DescriptorsOpenOn(st.Path() / ".lock") >= 2; }))
      << "zarn cache gc never reached the store's lock";
  // This means something only after the wait above: before zarn reaches the lock, `finished` would
  // be false anyway. The checks made while the thread runs are EXPECT, since an ASSERT would
  // return and destroy a joinable std::thread, which ends the process.
  EXPECT_FALSE(finished) << "zarn cache gc ran while an install held the store";
  EXPECT_TRUE(Has(orphan));
  // Must come before join(): the child waits for this lease, so joining first would hang the test.
  lease->Release();
  child.join();
  EXPECT_EQ(result.exit_code, 0) << result.error_output;
  EXPECT_FALSE(Has(orphan));
}

}  // namespace
}  // namespace zarn::cli
