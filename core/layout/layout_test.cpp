/*
 * Checks where a root keeps its files and how its mutexes are shared. One test creates the
 * directories on disk and tries the joins that can be refused, one compares the fixed place names
 * without touching the disk, and the last compares mutex addresses and then counts under
 * contention. The lock test relies on mutexes being found by purpose and normalised path, not
 * owned by the layout object that hands them out.
 */
#include "core/layout/layout.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/platform/platform.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::layout {
namespace {

TEST(RootLayout, EnsureDirsAndCheckedJoins) {
  testing::TempDir home;
  RootLayout root = RootLayout::ForHome(home.path());
  ASSERT_TRUE(root.EnsureDirs().has_value());
  for (const char* d : {"store/00", "store/7f", "store/ff", "cache", "buckets", "shims", "shims-meta"}) {
    EXPECT_TRUE(fs::is_directory(home / ".zarn" / d)) << d;
  }
#ifndef _WIN32  // no mode bits there
  // The mask keeps the nine ordinary permission bits, so a setgid or sticky bit on the directory
  // cannot fail the comparison.
  EXPECT_EQ(fs::status(home / ".zarn/store/ab").permissions() & fs::perms::all, fs::perms(0755));
#endif
  EXPECT_EQ(root.VersionDir("git", "2.44").value(), home / ".zarn/apps/git/2.44");
  // Joined unchecked, this version would climb from apps/git to .zarn/x, outside apps, so the join
  // must return an error.
  EXPECT_FALSE(root.VersionDir("git", "../../x").has_value());
  EXPECT_FALSE(root.PersistDir("..").has_value());
  EXPECT_FALSE(root.BucketDir("a/b").has_value());
}

// The names on disk are what existing roots hold: every module gets them
// from here, so a change here would strand every installed root.
TEST(RootLayout, PlacesKeepTheirNames) {
  RootLayout root("/r");
  struct Case {
    fs::path got;
    std::string want;
  } cases[] = {
      {root.Store(), "/r/store"},
      {root.StorePartial(), "/r/store/.partial"},
      {root.Cache(), "/r/cache"},
      {root.CacheIndexDB(), "/r/cache/index.db"},
      {root.LegacyCacheIndex(), "/r/cache-index.json"},
      {root.Buckets(), "/r/buckets"},
      {root.Shims(), "/r/shims"},
      {root.ShimsMeta(), "/r/shims-meta"},
      {root.Apps(), "/r/apps"},
      {root.Persist(), "/r/persist"},
      {root.PersistDir("git").value(), "/r/persist/git"},
      {root.BucketDir("main").value(), "/r/buckets/main"},
      {root.ShimStub(), "/r/shim" + std::string(platform::kExeSuffix)},
      {root.EnvStore(), "/r/env.json"},
      {root.EnvStoreLock(), "/r/env.json.lock"},
      {root.EnvScript(), "/r/env.sh"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got.lexically_normal(), fs::path(c.want).lexically_normal());
}

// Two layouts of one root (and a path spelled another way) share their
// mutexes; other roots and other purposes do not.
TEST(RootLayout, OneLockTablePerRoot) {
  testing::TempDir home;
  RootLayout a(home / "r");
  // The detour through x and the trailing separator must both vanish in normalisation, or the two
  // spellings would get two mutexes.
  RootLayout b(home / "x" / ".." / "r" / "");
  EXPECT_EQ(&a.Mutex("config", "config.json"), &b.Mutex("config", "config.json"));
  EXPECT_EQ(&a.Mutex("config", "config.json"), &PathMutex("config", home / "r" / "config.json"));
  EXPECT_NE(&a.Mutex("config", "config.json"), &a.Mutex("repo", "config.json"));
  EXPECT_NE(&a.Mutex("config", "config.json"), &RootLayout(home / "s").Mutex("config", "config.json"));

  int counter = 0;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 1000; ++i) {
          // The temporary layout is gone once this statement ends while the guard still holds the
          // mutex, so the mutex has to outlive it.
          std::lock_guard lock(RootLayout(home / "r").Mutex("count"));
          ++counter;
        }
      });
    }
  }
  // The jthreads joined when the inner scope closed, so this read needs no lock: 8 threads times
  // 1000 increments.
  EXPECT_EQ(counter, 8000);
}

}  // namespace
}  // namespace zarn::layout
