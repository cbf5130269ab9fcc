/*
 * Runs indexed jobs on a short-lived set of threads and works out how many threads each kind of
 * work gets. The threads share one counter that hands out indexes, a stop flag and the first
 * error, which a mutex guards. The sizing functions are plain arithmetic on a job count, a
 * processor count or a setting.
 */
#include "core/base/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace zarn {

Status detail::ParallelFor(const Context& ctx, size_t count, int workers, const std::function<Status(size_t)>& fn) {
  if (count == 0) return ctx.Check();
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::optional<Error> first;
  auto fail = [&](Error err) {
    std::lock_guard lock(mu);
    if (!first) first = std::move(err);
    stop = true;
  };
  auto work = [&] {
    // Relaxed order is enough: the flag merely ends the loops early, and the error is read after
    // the threads have joined.
    while (!stop.load(std::memory_order_relaxed)) {
      if (auto done = ctx.Err()) {
        fail(std::move(*done));
        return;
      }
      size_t i = next.fetch_add(1);
      if (i >= count) return;
      if (auto st = fn(i); !st) {
        fail(std::move(st.error()));
        return;
      }
    }
  };
  // `count` is at least 1 here, so the clamp's bounds stay in order.
  size_t n = std::clamp<size_t>(static_cast<size_t>(std::max(workers, 1)), 1, count);
  {
    std::vector<std::jthread> pool;
    pool.reserve(n - 1);
    for (size_t w = 1; w < n; ++w) pool.emplace_back(work);
    work();
  }
  if (first) return std::unexpected(std::move(*first));
  return {};
}

namespace {
int processors() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }
}  // namespace

int CpuWorkers(int cap) { return std::clamp(processors(), 1, std::max(cap, 1)); }

int FileWorkers(size_t jobs) { return FileWorkers(jobs, processors()); }

int FileWorkers(size_t jobs, int cpus) {
  if (jobs <= 1) return 1;
  int64_t c = std::max(cpus, 1);
  // With 4 processors 3000 jobs get 8 workers; with 16, 6000 jobs ask for 64 and get 32.
  int64_t n = jobs <= 1000 ? c : jobs <= 5000 ? 2 * c : 4 * c;
  n = std::clamp<int64_t>(n, 2, 32);
  return static_cast<int>(std::min<size_t>(static_cast<size_t>(n), jobs));
}

int FolderWorkers(size_t jobs) { return static_cast<int>(std::clamp<size_t>(jobs, 1, 32)); }

int NetworkWorkers(int setting, size_t jobs) {
  if (jobs <= 1) return 1;
  return static_cast<int>(std::min<size_t>(static_cast<size_t>(std::max(setting, 1)), jobs));
}

}  // namespace zarn
