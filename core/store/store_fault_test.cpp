// Kills a writing process at random points, many times over, and checks
// that no object in the store holds bytes other than those its key names.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "core/store/store.hpp"
#include "tests/support/testsupport.hpp"

extern char** environ;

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
    std::string dir = store->Path().string();
    std::string seed = std::to_string(rng());
    char* argv[] = {const_cast<char*>(ZARN_STORE_FAULT_WRITER), dir.data(), seed.data(), nullptr};
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, ZARN_STORE_FAULT_WRITER, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    ASSERT_EQ(spawned, 0);
    char started = 0;
    ASSERT_EQ(read(fds[0], &started, 1), 1) << "writer failed before its first object";
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30000));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer stopped by itself in round " << round << " (status " << status << ")";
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
