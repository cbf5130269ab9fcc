// Removal of files and trees that may be read-only, without following links.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/platform.hpp"
#include "core/platform/posix_util.hpp"

namespace zarn::platform {

using detail::ErrnoError;
using detail::RetryEintr;
using detail::UniqueFd;

namespace {

constexpr mode_t kOwnerDirBits = S_IRUSR | S_IWUSR | S_IXUSR;

// Errors that another process or a read-only entry may cause for a while.
bool Retryable(int err) { return err == EACCES || err == EPERM || err == EBUSY; }

// Entry names of an open directory, collected before any is removed.
bool ListNames(int dir_fd, std::vector<std::string>& names) {
  int dup_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return false;
  DIR* dir = ::fdopendir(dup_fd);
  if (!dir) {
    ::close(dup_fd);
    return false;
  }
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  int err = errno;
  ::closedir(dir);
  errno = err;
  return err == 0;
}

// Walks one tree below an open parent. Keeps going after an error so that as
// much as possible is gone; the first error is kept.
class TreeRemover {
 public:
  std::optional<Error> first_error;
  int first_errno = 0;

  void Remove(int parent_fd, const char* name, const fs::path& shown) {
    struct stat st {};
    if (::fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) Note("lstat", shown, errno);
      return;
    }
    if (S_ISDIR(st.st_mode)) {
      RemoveDir(parent_fd, name, st, shown);
      return;
    }
    // Links, files, sockets, devices: the entry itself goes, never a target.
    if (::unlinkat(parent_fd, name, 0) != 0 && errno != ENOENT) Note("unlink", shown, errno);
  }

 private:
  void Note(std::string_view op, const fs::path& p, int err) {
    if (first_error) return;
    first_error = ErrnoError(op, p, err);
    first_errno = err;
  }

  // Opens a directory entry without following a link; a directory we cannot
  // read gets its owner bits back first.
  UniqueFd OpenDir(int parent_fd, const char* name, const struct stat& st) {
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd fd(RetryEintr([&] { return ::openat(parent_fd, name, kFlags); }));
    if (!fd.Valid() && errno == EACCES && ::fchmodat(parent_fd, name, (st.st_mode | kOwnerDirBits) & 07777, 0) == 0) {
      fd.Reset(RetryEintr([&] { return ::openat(parent_fd, name, kFlags); }));
    }
    return fd;
  }

  void RemoveDir(int parent_fd, const char* name, const struct stat& st, const fs::path& shown) {
    UniqueFd fd = OpenDir(parent_fd, name, st);
    if (!fd.Valid()) {
      if (errno != ENOENT) Note("open", shown, errno);
      return;
    }
    struct stat own {};
    // A read-only folder keeps its entries; make it writable by its owner.
    if (::fstat(fd.Get(), &own) == 0 && (own.st_mode & kOwnerDirBits) != kOwnerDirBits) {
      ::fchmod(fd.Get(), (own.st_mode | kOwnerDirBits) & 07777);
    }
    std::vector<std::string> names;
    if (!ListNames(fd.Get(), names)) {
      Note("readdir", shown, errno);
      return;
    }
    for (const std::string& child : names) Remove(fd.Get(), child.c_str(), shown / child);
    fd.Reset();
    if (::unlinkat(parent_fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) Note("rmdir", shown, errno);
  }
};

std::string WithoutTrailingSlash(const fs::path& path) {
  std::string s = path.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

Status ClearReadOnly(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(ErrnoError("lstat", path, errno));
  // A link has no mode of its own here, and its target is not ours to change.
  if (S_ISLNK(st.st_mode)) return {};
  mode_t want = st.st_mode | S_IWUSR;
  if (S_ISDIR(st.st_mode)) want |= S_IXUSR;
  if (want == st.st_mode) return {};
  if (::chmod(path.c_str(), want & 07777) != 0) return Fail(ErrnoError("chmod", path, errno));
  return {};
}

Status RemoveFile(const fs::path& path) {
  constexpr int kAttempts = 3;
  int err = 0;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (::unlink(path.c_str()) == 0) return {};
    err = errno;
    if (err == ENOENT) return {};
    if (!Retryable(err) || attempt == kAttempts) break;
    (void)ClearReadOnly(path);
    std::this_thread::sleep_for(std::chrono::milliseconds(50 * attempt));
  }
  return Fail(ErrnoError("remove", path, err));
}

Status RemoveAll(const fs::path& path) {
  std::string target = WithoutTrailingSlash(path);
  if (target.empty() || target == "/") return Fail("remove tree: refusing path \"" + target + "\"", ErrorKind::InvalidArgument);
  constexpr int kAttempts = 5;
  for (int attempt = 1;; ++attempt) {
    TreeRemover remover;
    remover.Remove(AT_FDCWD, target.c_str(), target);
    if (!remover.first_error) return {};
    if (!Retryable(remover.first_errno) || attempt == kAttempts) return Fail(std::move(*remover.first_error));
    std::this_thread::sleep_for(std::chrono::milliseconds(100 * attempt));
  }
}

}  // namespace zarn::platform
