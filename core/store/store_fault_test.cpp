// Kills a writing process at random points, many times over, and checks
// that no object in the store holds bytes other than those its key names.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <random>
#include <thread>

#include "core/store/store.hpp"
#include "tests/support/process.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::store {
namespace {

constexpr int kRounds = 80;

TEST(StoreFault, KilledWritersNeverLeaveWrongObjects) {
  zarn::testing::TempDir tmp;
  auto store = NewStore(tmp / "store");
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Prereqs());

  std::mt19937 rng(::testing::UnitTest::GetInstance()->random_seed());
  for (int round = 0; round < kRounds; ++round) {
    const fs::path started = tmp / ("started-" + std::to_string(round));
    zarn::testing::BackgroundProcess writer(
        {ZARN_STORE_FAULT_WRITER, store->Path().string(), std::to_string(rng()), started.string()});
    ASSERT_TRUE(writer.Started());
    ASSERT_TRUE(zarn::testing::WaitUntil([&] { return fs::exists(started); }))
        << "writer failed before its first object";
    // The pause is the fault being tested: the kill lands at a random point
    // of whatever the writer is doing by then.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30000));
    writer.Signal(SIGKILL);
    ASSERT_EQ(writer.Wait(), 128 + SIGKILL) << "writer stopped by itself in round " << round;
  }

  // Every file below a shard must be a complete object named by its hash;
  // only ".tmp-" files in the root may be left over.
  size_t objects = 0;
  size_t temps = 0;
  for (const auto& e : fs::recursive_directory_iterator(store->Path())) {
    if (!e.is_regular_file()) continue;
    fs::path rel = e.path().lexically_relative(store->Path());
    if (!rel.has_parent_path()) {
      EXPECT_TRUE(rel.string().starts_with(kTempPrefix)) << rel;
      ++temps;
      continue;
    }
    std::string key = rel.parent_path().string() + rel.filename().string();
    ASSERT_TRUE(ValidKey(key)) << rel;
    auto hash = Store::HashForPath(e.path());
    ASSERT_TRUE(hash);
    EXPECT_EQ(*hash, key) << "object " << rel << " does not match its key";
    ++objects;
  }
  EXPECT_GT(objects, 0u) << "the writer never got to store anything";
  RecordProperty("objects", static_cast<int>(objects));
  RecordProperty("leftover_temps", static_cast<int>(temps));
}

}  // namespace
}  // namespace zarn::store
