// Installs and cleanup running at the same time: an install holds a lease
// from writing its objects until they are referenced, so the cleanup never
// deletes an object between those two moments.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/gc/gc_fixture.hpp"

namespace zarn::gc {
namespace {

using namespace std::chrono_literals;

TEST_F(GcRoot, InstallsBesideCleanupLoseNothing) {
  constexpr int kInstalls = 120;
  std::atomic<bool> writing{true};
  std::atomic<int> cleanups{0};
  std::mutex failMu;
  std::vector<std::string> failures;
  auto fail = [&](std::string what) {
    std::lock_guard lock(failMu);
    failures.push_back(std::move(what));
  };
  std::vector<std::pair<std::string, std::string>> recorded;  // package, key

  std::jthread cleaner([&] {
    while (writing) {
      auto r = PurgeOrphanBlobs(Context::Background(), *idx, &st, apps);
      if (!r) {
        fail("cleanup: " + r.error().Message());
        return;
      }
      ++cleanups;
    }
  });

  for (int i = 0; i < kInstalls; ++i) {
    const std::string pkg = "pkg" + std::to_string(i);
    auto lease = st.AcquireInstallLease();
    ASSERT_TRUE(lease) << lease.error().Message();
    auto key = st.Write(store::BytesReader("payload " + std::to_string(i)));
    ASSERT_TRUE(key);
    // The time an install spends between fetching and recording: the window
    // a cleanup must not slip into, kept open on purpose.
    std::this_thread::sleep_for(1ms);
    if (i % 2 == 0) {
      if (auto l = st.Link(*key, apps / pkg / "1.0" / "file.bin"); !l) {
        fail(pkg + " link: " + l.error().Message());
      } else if (auto c = apps::LinkCurrent(apps / pkg, "1.0"); !c) {
        fail(pkg + " current: " + c.error().Message());
      }
    } else if (auto a = idx->Add(pkg, "1.0", {{*key, "file.bin"}}, 1); !a) {
      fail(pkg + " record: " + a.error().Message());
    } else {
      recorded.emplace_back(pkg, *key);
    }
    lease->Release();
    std::this_thread::yield();  // give the cleaner a gap
  }
  writing = false;
  cleaner.join();

  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_GT(cleanups.load(), 0);
  for (const auto& [pkg, key] : recorded) EXPECT_TRUE(st.Has(key)) << pkg << " lost its object";
  for (int i = 0; i < kInstalls; i += 2) {
    EXPECT_EQ(zarn::testing::ReadFile(apps / ("pkg" + std::to_string(i)) / "1.0" / "file.bin"),
              "payload " + std::to_string(i));
  }
  // Nothing is an orphan now: a last cleanup removes nothing.
  auto last = PurgeOrphanBlobs(Context::Background(), *idx, &st, apps);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Removed, 0);
}

// A purge waits for an install in progress before it reads references.
TEST_F(GcRoot, PurgeWaitsForInstallLeases) {
  const std::string k = Put("shared later");
  Record("old", {{k, "f"}});
  auto lease = st.AcquireInstallLease();
  ASSERT_TRUE(lease);

  std::atomic<bool> done{false};
  std::jthread purger([&] {
    auto r = PurgePackage(Context::Background(), *idx, &st, apps, "old");
    EXPECT_TRUE(r) << r.error().Message();
    done = true;
  });
  // A purge given a deadline runs out of it, which proves the lease kept it
  // waiting throughout (and gives the thread above time to reach its wait).
  auto timed = PurgePackage(Context().WithTimeout(50ms), *idx, &st, apps, "old");
  ASSERT_FALSE(timed) << "the purge ran while an install held a lease";
  EXPECT_TRUE(timed.error().Is(ErrorKind::DeadlineExceeded)) << timed.error().Message();
  EXPECT_FALSE(done) << "the purge ran while an install held a lease";
  // The install records the same object before letting go.
  ASSERT_TRUE(idx->Add("new", "1.0", {{k, "f"}}, 1));
  lease->Release();
  purger.join();
  EXPECT_TRUE(st.Has(k));
}

}  // namespace
}  // namespace zarn::gc
