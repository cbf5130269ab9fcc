// Whole-file reads and writes.

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/platform/platform.hpp"
#include "core/platform/posix_util.hpp"

namespace zarn::platform {

using detail::ErrnoError;
using detail::RetryEintr;
using detail::UniqueFd;

namespace {

// Writes, flushes and reads whole files over raw descriptors, turning errno into a Status or
// Result. AtomicWriteFile fills a temporary file beside the target through FillTemp, closes it and
// renames it over the target; a durable write then flushes the folder with SyncDir. WriteFile and
// WriteNewFile work on the target itself, so a reader can see them half done. UniqueFd closes
// descriptors on early returns, while the successful write paths release theirs and check close().
mode_t ModeBits(fs::perms mode) { return static_cast<mode_t>(mode) & 07777; }

// A bare name such as "notes.txt" has an empty parent, and an empty path cannot be opened, so "."
// stands in for it.
fs::path DirOf(const fs::path& path) {
  fs::path dir = path.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

// Writes, applies the mode and flushes the open temporary file; errno or 0.
int FillTemp(int fd, std::string_view data, fs::perms mode, bool sync) {
  if (!detail::WriteAll(fd, data)) return errno;
  // Comes after the data, since a write can clear set-user-ID bits; until here the file keeps the
  // 0600 it was created with. Unlike the mode given to open(), this one is not reduced by the
  // umask.
  if (::fchmod(fd, ModeBits(mode)) != 0) return errno;
  if (sync && RetryEintr([&] { return ::fsync(fd); }) != 0) return errno;
  return 0;
}

}  // namespace

Status AtomicWriteFile(const fs::path& path, std::string_view data, fs::perms mode, Durable durable) {
  if (path.filename().empty()) return Fail("write " + path.native() + ": no file name", ErrorKind::InvalidArgument);
  fs::path tmp = detail::TempPathBeside(path);
  UniqueFd fd(RetryEintr([&] { return ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); }));
  if (!fd.Valid()) return Fail(ErrnoError("create", tmp, errno));
  const bool sync = durable == Durable::Yes;
  int err = FillTemp(fd.Get(), data, mode, sync);
  // Release() gives up ownership so that the descriptor is not closed twice. The close precedes
  // the rename because some file systems report a failed write at this point, and the old target
  // must then stay.
  if (!err && ::close(fd.Release()) != 0) err = errno;
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err) {
    fd.Reset();
    ::unlink(tmp.c_str());
    return Fail(ErrnoError("write", path, err));
  }
  if (sync) (void)SyncDir(DirOf(path));  // makes the rename itself durable
  return {};
}

Status SyncFile(std::FILE* file) {
  if (std::fflush(file) != 0) return Fail(ErrnoError("flush", "open file", errno));
  // The data and the length needed to read it back; timestamps can wait.
  if (RetryEintr([&] { return ::fdatasync(::fileno(file)); }) != 0) return Fail(ErrnoError("sync", "open file", errno));
  return {};
}

Status SyncFile(const fs::path& path) {
  // Any descriptor of the file will do: the kernel writes back every dirty
  // page of it, whoever wrote them.
  UniqueFd fd(RetryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd.Valid()) return Fail(ErrnoError("open", path, errno));
  if (RetryEintr([&] { return ::fdatasync(fd.Get()); }) != 0) return Fail(ErrnoError("sync", path, errno));
  return {};
}

// A new or renamed entry is part of the folder's own data, so flushing the file alone does not
// make its name durable.
Status SyncDir(const fs::path& dir) {
  UniqueFd fd(RetryEintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!fd.Valid()) return Fail(ErrnoError("open", dir, errno));
  if (RetryEintr([&] { return ::fsync(fd.Get()); }) != 0) return Fail(ErrnoError("sync", dir, errno));
  return {};
}

// Truncates an existing file in place, which keeps its permissions and its other hard links;
// `mode` counts just when open() creates the file, and then less the umask.
Status WriteFile(const fs::path& path, std::string_view data, fs::perms mode) {
  UniqueFd fd(RetryEintr(
      [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, ModeBits(mode)); }));
  if (!fd.Valid()) return Fail(ErrnoError("open", path, errno));
  if (!detail::WriteAll(fd.Get(), data)) return Fail(ErrnoError("write", path, errno));
  if (::close(fd.Release()) != 0) return Fail(ErrnoError("close", path, errno));
  return {};
}

Status WriteNewFile(const fs::path& path, std::string_view data, fs::perms mode) {
  UniqueFd fd(RetryEintr([&] {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, ModeBits(mode));
  }));
  if (!fd.Valid()) return Fail(ErrnoError("create", path, errno));
  if (!detail::WriteAll(fd.Get(), data)) return Fail(ErrnoError("write", path, errno));
  if (::close(fd.Release()) != 0) return Fail(ErrnoError("close", path, errno));
  return {};
}

Result<fs::path> MakeTempDir(const fs::path& parent, std::string_view prefix) {
  if (detail::HasNul(prefix) || prefix.find('/') != std::string_view::npos) {
    return Fail("temporary folder prefix " + std::string(prefix) + ": not a plain name", ErrorKind::InvalidArgument);
  }
  // mkdtemp() needs the six X's at the end and overwrites them in place, so the string must be
  // writable and holds the real path afterwards.
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).native();
  // mkdtemp retries names until its own mkdir (mode 0700) succeeds.
  if (::mkdtemp(pattern.data()) == nullptr) return Fail(ErrnoError("create temporary folder in", parent, errno));
  return fs::path(pattern);
}

// Returns at most `limit` bytes; a longer file is cut there without an error. The buffer starts
// one byte above the reported size, so finding the end needs no growth: 100 bytes under a limit of
// 1000 get a buffer of 101, one read delivers 100 and the next returns 0. With a limit of 40 the
// loop ends once 40 bytes are in.
Result<std::string> ReadFile(const fs::path& path, size_t limit) {
  UniqueFd fd(RetryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd.Valid()) return Fail(ErrnoError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Fail(ErrnoError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return Fail(ErrnoError("read", path, EISDIR));
  std::string out;
  // The size is a hint only: files such as those under /proc report 0.
  size_t hint = st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 4096;
  out.resize(std::min(hint, limit));
  size_t used = 0;
  while (used < limit) {
    if (used == out.size()) out.resize(std::min(out.size() * 2, limit));
    ssize_t n = RetryEintr([&] { return ::read(fd.Get(), out.data() + used, out.size() - used); });
    if (n < 0) return Fail(ErrnoError("read", path, errno));
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  out.resize(used);
  return out;
}

// False covers an empty folder as well as a path that is missing, unreadable or not a folder.
bool DirHasEntries(const fs::path& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return false;
  bool found = false;
  while (dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace zarn::platform
