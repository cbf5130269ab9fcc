// Folder listings with file identities for scans over many files: one
// getdents stream per folder and one fstatat relative to it per regular
// file, instead of a full path walk per file.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "core/platform/platform.hpp"
#include "core/platform/posix_util.hpp"

namespace zarn::platform {

using detail::ErrnoError;
using detail::RetryEintr;

namespace {

fs::file_type typeOf(mode_t mode) {
  if (S_ISREG(mode)) return fs::file_type::regular;
  if (S_ISDIR(mode)) return fs::file_type::directory;
  if (S_ISLNK(mode)) return fs::file_type::symlink;
  return fs::file_type::unknown;
}

fs::file_type typeOf(unsigned char d_type) {
  switch (d_type) {
    case DT_REG: return fs::file_type::regular;
    case DT_DIR: return fs::file_type::directory;
    case DT_LNK: return fs::file_type::symlink;
    case DT_UNKNOWN: return fs::file_type::none;  // ask stat
    default: return fs::file_type::unknown;
  }
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

Result<std::vector<DirEntryInfo>> ListDirWithIds(const fs::path& dir) {
  if (detail::HasNul(dir.native())) return Fail("path holds a NUL byte", ErrorKind::InvalidArgument);
  int fd = RetryEintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return Fail(ErrnoError("open", dir, errno));
  std::unique_ptr<DIR, DirCloser> d(::fdopendir(fd));
  if (!d) {
    int err = errno;
    ::close(fd);
    return Fail(ErrnoError("read", dir, err));
  }
  std::vector<DirEntryInfo> out;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno != 0) return Fail(ErrnoError("read", dir, errno));
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntryInfo info{std::string(name), typeOf(e->d_type), {}, 0};
    if (info.Type == fs::file_type::regular || info.Type == fs::file_type::none) {
      struct stat st {};
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
      info.Type = typeOf(st.st_mode);
      info.Id = FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
      info.Size = static_cast<int64_t>(st.st_size);
    }
    out.push_back(std::move(info));
  }
  return out;
}

Result<OpenDir> OpenDir::Open(const fs::path& dir) {
  if (detail::HasNul(dir.native())) return Fail("path holds a NUL byte", ErrorKind::InvalidArgument);
  int fd = RetryEintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return Fail(ErrnoError("open", dir, errno));
  return OpenDir(fd);
}

OpenDir::OpenDir(OpenDir&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

OpenDir& OpenDir::operator=(OpenDir&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

OpenDir::~OpenDir() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::vector<DirEntryInfo>> OpenDir::List() const {
  // The stream gets a descriptor of its own, so listing leaves this one
  // (and its position) alone.
  int fd = RetryEintr([&] { return ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return Fail(ErrnoError("open", ".", errno));
  std::unique_ptr<DIR, DirCloser> d(::fdopendir(fd));
  if (!d) {
    int err = errno;
    ::close(fd);
    return Fail(ErrnoError("read", ".", err));
  }
  std::vector<DirEntryInfo> out;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno != 0) return Fail(ErrnoError("read", ".", errno));
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    out.push_back(DirEntryInfo{std::string(name), typeOf(e->d_type), {}, 0});
  }
  return out;
}

Status OpenDir::ReadFile(const std::string& name, std::string& out, size_t limit) const {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos || detail::HasNul(name)) {
    return Fail("read " + name + ": not a file name", ErrorKind::InvalidArgument);
  }
  detail::UniqueFd fd(RetryEintr([&] { return ::openat(fd_, name.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd.Valid()) return Fail(ErrnoError("open", name, errno));
  // Most files fit the buffer a caller reuses: a read that leaves room has
  // reached the end of a regular file, and only a file that fills the
  // buffer costs a stat to learn its size and kind. The buffer is not
  // cleared first: the read overwrites it.
  const size_t first = std::min(std::max(out.capacity(), size_t{16384}), limit);
  ssize_t got = 0;
  int err = 0;
  out.resize_and_overwrite(first, [&](char* buf, size_t len) {
    got = RetryEintr([&] { return ::read(fd.Get(), buf, len); });
    err = errno;
    return got < 0 ? 0 : static_cast<size_t>(got);
  });
  if (got < 0) return Fail(ErrnoError("read", name, err));
  size_t used = out.size();
  if (used < first || used == limit) return {};
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Fail(ErrnoError("stat", name, errno));
  size_t bySize = S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) + 1 : 0;
  out.resize(std::min(std::max(bySize, used * 2), limit));
  while (used < limit) {
    if (used == out.size()) out.resize(std::min(out.size() * 2, limit));
    size_t want = out.size() - used;
    ssize_t n = RetryEintr([&] { return ::read(fd.Get(), out.data() + used, want); });
    if (n < 0) return Fail(ErrnoError("read", name, errno));
    used += static_cast<size_t>(n);
    if (n == 0) break;
  }
  out.resize(used);
  return {};
}

}  // namespace zarn::platform
