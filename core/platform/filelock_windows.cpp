// Advisory whole-file locks on LockFileEx. Each FileLock opens its own
// handle, so two locks in one process conflict as two processes' locks do;
// the system drops the lock when the handle is closed or the process ends.
#ifdef _WIN32
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/platform/platform.hpp"

namespace zarn::platform {

namespace {

Error lastError(std::string_view op, const fs::path& path) {
  DWORD code = ::GetLastError();
  std::string text(op);
  text += ' ';
  text += path.string();
  text += ": error " + std::to_string(code);
  ErrorKind kind = code == ERROR_ACCESS_DENIED    ? ErrorKind::Permission
                   : code == ERROR_PATH_NOT_FOUND ? ErrorKind::NotExist
                                                  : ErrorKind::Generic;
  return Error(std::move(text), kind);
}

// A lock file that is a link or junction is refused, never followed (as
// O_NOFOLLOW does on POSIX): a planted link must not point the lock, and
// the file it creates, somewhere else.
Result<HANDLE> openLockFile(const fs::path& path) {
  HANDLE h =
      ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(lastError("open", path));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) {
    Error err = lastError("stat", path);
    ::CloseHandle(h);
    return Fail(std::move(err));
  }
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) {
    ::CloseHandle(h);
    return Fail("open " + path.string() + ": a link or folder, not a lock file", ErrorKind::Permission);
  }
  return h;
}

// True when granted, false when held elsewhere.
Result<bool> tryLock(HANDLE h, FileLock::Mode mode, const fs::path& path) {
  OVERLAPPED ov{};
  DWORD flags = LOCKFILE_FAIL_IMMEDIATELY;
  if (mode == FileLock::Mode::Exclusive) flags |= LOCKFILE_EXCLUSIVE_LOCK;
  if (::LockFileEx(h, flags, 0, MAXDWORD, MAXDWORD, &ov)) return true;
  if (::GetLastError() == ERROR_LOCK_VIOLATION) return false;
  return Fail(lastError("lock", path));
}

}  // namespace

Result<std::optional<FileLock>> FileLock::TryAcquire(const fs::path& path, Mode mode) {
  auto h = openLockFile(path);
  if (!h) return Fail(h.error());
  auto got = tryLock(*h, mode, path);
  if (!got || !*got) {
    ::CloseHandle(*h);
    if (!got) return Fail(got.error());
    return std::optional<FileLock>();
  }
  return std::optional<FileLock>(FileLock(reinterpret_cast<intptr_t>(*h)));
}

Result<FileLock> FileLock::Acquire(const fs::path& path, Mode mode, const Context& ctx) {
  if (auto done = ctx.Err()) return Fail(std::move(*done));
  auto h = openLockFile(path);
  if (!h) return Fail(h.error());
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    auto got = tryLock(*h, mode, path);
    if (got && *got) return FileLock(reinterpret_cast<intptr_t>(*h));
    std::optional<Error> err = !got ? std::optional<Error>(got.error()) : ctx.Err();
    if (err) {
      ::CloseHandle(*h);
      return Fail(std::move(*err));
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

void FileLock::Release() {
  if (handle_ == kNoHandle) return;
  ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = kNoHandle;
}

}  // namespace zarn::platform
#endif  // _WIN32
