// The install/cleanup lock: an in-process reader/writer lock per store
// folder, then a file lock on <store>/.lock for other processes.
//
// The in-process side is a counter under a condition variable rather than a
// std::shared_mutex: waits must end when the context is cancelled, and a
// thread may take a lease while it already holds one (the install pipeline
// and the downloader under it both take one).

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "core/store/store.hpp"

namespace zarn::store {

namespace detail {

namespace {

struct RwState {
  std::mutex mu;
  std::condition_variable cv;
  int readers = 0;
  bool writer = false;
};

// One state per store folder for the life of the process, so every Store
// value naming the same folder shares it.
std::shared_ptr<RwState> stateFor(const fs::path& root) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<RwState>> states;
  std::error_code ec;
  fs::path canon = fs::weakly_canonical(root, ec);
  std::string key = (ec ? fs::absolute(root, ec) : canon).lexically_normal().string();
  std::lock_guard lock(mu);
  auto& s = states[key];
  if (!s) s = std::make_shared<RwState>();
  return s;
}

}  // namespace

struct LockHold {
  std::shared_ptr<RwState> state;
  bool exclusive = false;
  platform::FileLock file;

  ~LockHold() {
    file.Release();
    {
      std::lock_guard lock(state->mu);
      if (exclusive) {
        state->writer = false;
      } else {
        --state->readers;
      }
    }
    state->cv.notify_all();
  }
};

void LockHoldDeleter::operator()(LockHold* h) const { delete h; }

}  // namespace detail

Result<detail::LockHoldPtr> Store::acquireLock(bool exclusive, const Context& ctx) const {
  if (auto done = ctx.Err()) return Fail(std::move(*done));
  auto state = detail::stateFor(root_);
  {
    std::unique_lock lock(state->mu);
    auto blocked = [&] { return state->writer || (exclusive && state->readers > 0); };
    while (blocked()) {
      // Wake now and then to notice a cancelled context.
      state->cv.wait_for(lock, std::chrono::milliseconds(20));
      if (!blocked()) break;
      if (auto done = ctx.Err()) return Fail(std::move(*done));
    }
    if (exclusive) {
      state->writer = true;
    } else {
      ++state->readers;
    }
  }
  // From here the hold releases the in-process side on every path.
  detail::LockHoldPtr hold(new detail::LockHold{state, exclusive, {}});
  auto mode = exclusive ? platform::FileLock::Mode::Exclusive : platform::FileLock::Mode::Shared;
  auto file = platform::FileLock::Acquire(root_ / std::string(kLockFile), mode, ctx);
  if (!file) return FailWrap("lock store", file.error());
  hold->file = std::move(*file);
  return hold;
}

Result<InstallLease> Store::AcquireInstallLease(const Context& ctx) const {
  auto h = acquireLock(false, ctx);
  if (!h) return Fail(h.error());
  return InstallLease(std::move(*h));
}

Result<CleanupLock> Store::AcquireCleanupLock(const Context& ctx) const {
  auto h = acquireLock(true, ctx);
  if (!h) return Fail(h.error());
  return CleanupLock(std::move(*h));
}

}  // namespace zarn::store
