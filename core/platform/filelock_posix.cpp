// Advisory whole-file locks on flock(2). flock locks belong to the open file
// description, so each FileLock opens the file itself: two locks in one
// process then conflict exactly as locks of two processes do. The lock is
// dropped by the kernel when the holder dies, so a crashed process never
// leaves the file locked.
#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/platform/platform.hpp"
#include "core/platform/posix_util.hpp"

namespace zarn::platform {

using detail::ErrnoError;
using detail::RetryEintr;
using detail::UniqueFd;

namespace {

Result<UniqueFd> openLockFile(const fs::path& path) {
  if (detail::HasNul(path.native())) return Fail("lock file path holds a NUL byte", ErrorKind::InvalidArgument);
  UniqueFd fd(RetryEintr([&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644); }));
  if (!fd.Valid()) return Fail(ErrnoError("open", path, errno));
  return fd;
}

int flockOp(FileLock::Mode mode) { return mode == FileLock::Mode::Shared ? LOCK_SH : LOCK_EX; }

// True when granted, false when held elsewhere; errno is set on an error.
Result<bool> tryLock(int fd, FileLock::Mode mode, const fs::path& path) {
  if (RetryEintr([&] { return ::flock(fd, flockOp(mode) | LOCK_NB); }) == 0) return true;
  if (errno == EWOULDBLOCK) return false;
  return Fail(ErrnoError("lock", path, errno));
}

}  // namespace

Result<std::optional<FileLock>> FileLock::TryAcquire(const fs::path& path, Mode mode) {
  auto fd = openLockFile(path);
  if (!fd) return Fail(fd.error());
  auto got = tryLock(fd->Get(), mode, path);
  if (!got) return Fail(got.error());
  if (!*got) return std::optional<FileLock>();
  return std::optional<FileLock>(FileLock(fd->Release()));
}

Result<FileLock> FileLock::Acquire(const fs::path& path, Mode mode, const Context& ctx) {
  if (auto done = ctx.Err()) return Fail(std::move(*done));
  auto fd = openLockFile(path);
  if (!fd) return Fail(fd.error());
  // A blocking flock cannot be interrupted by the context, so poll with a
  // growing pause: quick for short holds, cheap for long ones.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    auto got = tryLock(fd->Get(), mode, path);
    if (!got) return Fail(got.error());
    if (*got) return FileLock(fd->Release());
    if (auto done = ctx.Err()) return Fail(std::move(*done));
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

void FileLock::Release() {
  if (handle_ == kNoHandle) return;
  // Closing the only descriptor of the open file releases the lock.
  UniqueFd fd(static_cast<int>(handle_));
  handle_ = kNoHandle;
}

}  // namespace zarn::platform
