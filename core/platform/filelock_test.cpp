#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/platform/platform.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::platform {
namespace {

using namespace std::chrono_literals;
using Mode = FileLock::Mode;
using testing::TempDir;

// Whether a second lock of `second` mode is granted while one of `first`
// mode is held, and after it is released.
TEST(FileLock, ConflictsInsideOneProcess) {
  struct Case {
    Mode first, second;
    bool granted;
  };
  const Case cases[] = {
      {Mode::Shared, Mode::Shared, true},
      {Mode::Shared, Mode::Exclusive, false},
      {Mode::Exclusive, Mode::Shared, false},
      {Mode::Exclusive, Mode::Exclusive, false},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.first) << " then " << int(c.second));
    auto held = FileLock::Acquire(tmp / ".lock", c.first);
    ASSERT_TRUE(held) << held.error().Message();
    auto second = FileLock::TryAcquire(tmp / ".lock", c.second);
    ASSERT_TRUE(second) << second.error().Message();
    EXPECT_EQ(second->has_value(), c.granted);
    second->reset();
    held->Release();
    EXPECT_FALSE(held->Held());
    auto after = FileLock::TryAcquire(tmp / ".lock", c.second);
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->has_value()) << "released lock still blocks";
  }
}

TEST(FileLock, WaitsForTheHolderAndHonoursCancellation) {
  TempDir tmp;
  auto held = FileLock::Acquire(tmp / ".lock", Mode::Exclusive);
  ASSERT_TRUE(held);

  std::stop_source stop;
  std::atomic<bool> finished{false};
  std::thread waiter([&] {
    auto r = FileLock::Acquire(tmp / ".lock", Mode::Shared, Context().WithStop(stop.get_token()));
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_TRUE(r.error().Is(ErrorKind::Cancelled)) << r.error().Message();
    }
    finished = true;
  });
  // The waiter opens the lock file for itself: a second descriptor on it
  // means it is trying, and must be kept waiting. Where open handles cannot
  // be seen (Windows), only the outcome is checked.
  auto trying = [&] {
    int n = testing::DescriptorsOpenOn(tmp / ".lock");
    return n < 0 || n >= 2;
  };
  EXPECT_TRUE(testing::WaitUntil(trying));
  EXPECT_FALSE(finished) << "a shared lock was granted beside an exclusive one";
  stop.request_stop();
  waiter.join();

  std::atomic<bool> got{false};
  std::thread waiter2([&] {
    auto r = FileLock::Acquire(tmp / ".lock", Mode::Exclusive);
    EXPECT_TRUE(r);
    got = true;
  });
  EXPECT_TRUE(testing::WaitUntil(trying));
  EXPECT_FALSE(got);
  held->Release();
  waiter2.join();
  EXPECT_TRUE(got);

  auto late = FileLock::Acquire(tmp / ".lock", Mode::Shared, Context().WithTimeout(-1s));
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrorKind::DeadlineExceeded)) << late.error().Message();
}

TEST(FileLock, RefusesALinkedLockFile) {
  TempDir tmp;
  if (auto why = testing::SymlinkProblem(tmp.path()); !why.empty()) GTEST_SKIP() << why;
  testing::WriteFile(tmp / "elsewhere", "x");
  fs::create_symlink(tmp / "elsewhere", tmp / ".lock");
  EXPECT_FALSE(FileLock::Acquire(tmp / ".lock", Mode::Shared));
  EXPECT_FALSE(FileLock::Acquire(tmp / "missing-dir" / ".lock", Mode::Shared));
}

}  // namespace
}  // namespace zarn::platform
