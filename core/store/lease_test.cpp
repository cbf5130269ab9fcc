#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/store/store.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::store {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Whether a lock taken with a deadline ran out of time: proof that the
// caller was kept waiting throughout, where getting the lock would mean it
// was granted beside a conflicting one. The waits below also give a thread
// started just before them the time to reach its own wait.
template <class Lock>
bool KeptWaiting(const Result<Lock>& taken) {
  return !taken && taken.error().Is(ErrorKind::DeadlineExceeded);
}

TEST(StoreLease, LeasesShareAndCleanupExcludes) {
  TempDir tmp;
  Store a(tmp / "store");
  Store b(tmp / "store/");  // another value naming the same folder
  fs::create_directories(a.Path());

  auto l1 = a.AcquireInstallLease();
  ASSERT_TRUE(l1) << l1.error().Message();
  auto nested = a.AcquireInstallLease();  // same thread, while held
  ASSERT_TRUE(nested);
  auto other = b.AcquireInstallLease();
  ASSERT_TRUE(other);
  EXPECT_TRUE(fs::exists(a.Path() / ".lock"));

  std::atomic<bool> cleaned{false};
  std::jthread t([&] {
    EXPECT_TRUE(b.AcquireCleanupLock());
    cleaned = true;
  });
  EXPECT_TRUE(KeptWaiting(a.AcquireCleanupLock(Context().WithTimeout(50ms))));
  EXPECT_FALSE(cleaned) << "cleanup ran while installs held leases";
  l1->Release();
  nested->Release();
  EXPECT_TRUE(KeptWaiting(a.AcquireCleanupLock(Context().WithTimeout(50ms))));
  EXPECT_FALSE(cleaned) << "cleanup ran while one lease was still held";
  other->Release();
  t.join();
  EXPECT_TRUE(cleaned);

  // And the other way round: a lease waits for a cleanup in progress.
  auto clean = a.AcquireCleanupLock();
  ASSERT_TRUE(clean);
  std::atomic<bool> leased{false};
  std::jthread t2([&] {
    EXPECT_TRUE(b.AcquireInstallLease());
    leased = true;
  });
  EXPECT_TRUE(KeptWaiting(a.AcquireInstallLease(Context().WithTimeout(50ms))));
  EXPECT_FALSE(leased) << "a lease was granted during a cleanup";
  clean->Release();
  t2.join();
  EXPECT_TRUE(leased);
}

TEST(StoreLease, WaitingEndsWithTheContext) {
  TempDir tmp;
  Store st(tmp / "store");
  fs::create_directories(st.Path());
  auto lease = st.AcquireInstallLease();
  ASSERT_TRUE(lease);

  std::stop_source stop;
  std::atomic<bool> done{false};
  std::jthread t([&] {
    auto r = st.AcquireCleanupLock(Context().WithStop(stop.get_token()));
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_TRUE(r.error().Is(ErrorKind::Cancelled)) << r.error().Message();
    }
    done = true;
  });
  // A deadline ends a wait as cancellation does.
  EXPECT_TRUE(KeptWaiting(st.AcquireCleanupLock(Context().WithTimeout(30ms))));
  EXPECT_FALSE(done);
  stop.request_stop();
  t.join();

  lease->Release();
  // A failed wait leaves nothing behind: cleanup and leases work again.
  EXPECT_TRUE(st.AcquireCleanupLock());
  EXPECT_TRUE(st.AcquireInstallLease());
}

TEST(StoreLease, MissingStoreFolderFails) {
  TempDir tmp;
  Store st(tmp / "nowhere");
  auto r = st.AcquireCleanupLock();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("lock store"), std::string::npos) << r.error().Message();
  // The in-process side was given back.
  fs::create_directories(st.Path());
  EXPECT_TRUE(st.AcquireInstallLease());
}

}  // namespace
}  // namespace zarn::store
