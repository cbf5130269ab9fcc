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

// Runs `take` on a thread and reports whether it finished within `wait`.
template <class F>
bool FinishesWithin(std::jthread& t, std::atomic<bool>& done, F take, std::chrono::milliseconds wait) {
  t = std::jthread([&done, take] {
    take();
    done = true;
  });
  auto until = std::chrono::steady_clock::now() + wait;
  while (!done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  return done;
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
  std::jthread t;
  EXPECT_FALSE(FinishesWithin(t, cleaned, [&] { ASSERT_TRUE(b.AcquireCleanupLock()); }, 100ms))
      << "cleanup ran while installs held leases";
  l1->Release();
  nested->Release();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(cleaned) << "cleanup ran while one lease was still held";
  other->Release();
  t.join();
  EXPECT_TRUE(cleaned);

  // And the other way round: a lease waits for a cleanup in progress.
  auto clean = a.AcquireCleanupLock();
  ASSERT_TRUE(clean);
  std::atomic<bool> leased{false};
  std::jthread t2;
  EXPECT_FALSE(FinishesWithin(t2, leased, [&] { ASSERT_TRUE(b.AcquireInstallLease()); }, 100ms));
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
  std::jthread t;
  EXPECT_FALSE(FinishesWithin(t, done, [&] {
    auto r = st.AcquireCleanupLock(Context().WithStop(stop.get_token()));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrorKind::Cancelled)) << r.error().Message();
  }, 60ms));
  stop.request_stop();
  t.join();

  auto timed = st.AcquireCleanupLock(Context().WithTimeout(30ms));
  ASSERT_FALSE(timed);
  EXPECT_TRUE(timed.error().Is(ErrorKind::DeadlineExceeded));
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
