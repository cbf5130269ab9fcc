#pragma once
// The one worker pool: runs fn(i) for i in [0, count) on up to `workers`
// threads (the caller's thread among them). Stops handing out work once the
// context is done or a call has failed, and returns the first error (the
// context's error when it ended the run). Calls for different i may run at
// once; fn must be safe for that.

#include <cstddef>
#include <functional>
#include <type_traits>

#include "core/apperr/error.hpp"
#include "core/base/context.hpp"

namespace zarn {

namespace detail {
Status ParallelFor(const Context& ctx, size_t count, int workers, const std::function<Status(size_t)>& fn);
}  // namespace detail

// fn returns Status, or nothing when it cannot fail.
template <class F>
Status ParallelFor(const Context& ctx, size_t count, int workers, F&& fn) {
  if constexpr (std::is_void_v<std::invoke_result_t<F&, size_t>>) {
    return detail::ParallelFor(ctx, count, workers, [&fn](size_t i) -> Status {
      fn(i);
      return {};
    });
  } else {
    return detail::ParallelFor(ctx, count, workers, [&fn](size_t i) -> Status { return fn(i); });
  }
}

// Worker counts per purpose, so each kind of work is sized one way.
// Work bound by the processors (parsing, inflating, hashing): the
// processors, at least 1, at most `cap`.
int CpuWorkers(int cap = 16);
// Many small file operations (stat, link, adopt, scan a file each), which
// wait on the file system more than on the processors: c processors give c
// workers up to 1000 jobs, 2c up to 5000 and 4c beyond; at least 2, at most
// 32, never more than the jobs; 1 for a single job.
int FileWorkers(size_t jobs);
int FileWorkers(size_t jobs, int cpus);
// A folder per job (listing or walking a whole folder), where the time goes
// to waiting on the file system: up to 32 at once whatever the processors,
// never more than the jobs, at least 1.
int FolderWorkers(size_t jobs);
// Network transfers: the user's setting (download workers), at least 1,
// never more than the jobs.
int NetworkWorkers(int setting, size_t jobs);

}  // namespace zarn
