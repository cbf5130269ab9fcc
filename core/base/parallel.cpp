#include "core/base/parallel.hpp"

#include <algorithm>
#include <atomic>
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

int CpuWorkers(int cap) {
  int cpus = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return std::clamp(cpus, 1, std::max(cap, 1));
}

}  // namespace zarn
