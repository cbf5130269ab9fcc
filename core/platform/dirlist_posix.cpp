// Folder listings with file identities for scans over many files: one
// getdents stream per folder and one fstatat relative to it per regular
// file, instead of a full path walk per file.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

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

}  // namespace zarn::platform
