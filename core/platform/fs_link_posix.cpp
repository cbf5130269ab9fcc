// Hard links with copy fallback, directory links and file identity.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "core/platform/exchange.hpp"
#include "core/platform/platform.hpp"
#include "core/platform/posix_util.hpp"

namespace zarn::platform {

using detail::ErrnoError;
using detail::RetryEintr;
using detail::UniqueFd;

namespace {

// Errors after which a copy can stand in for a hard link.
bool LinkRefused(int err) {
  // EXDEV means two file systems, EMLINK a full link count, and EPERM is what Linux gives where a
  // file system has no hard links. EEXIST and ENOENT are left out, so they reach the caller
  // instead of starting a copy.
  return err == EXDEV || err == EPERM || err == EMLINK || err == EOPNOTSUPP || err == ENOSYS;
}

// Moves `from` to `to`; with `no_replace` an existing `to` is an error
// (EEXIST). File systems without RENAME_NOREPLACE get a link + unlink, which
// is just as exclusive where links work.
int RenameFile(const fs::path& from, const fs::path& to, bool no_replace) {
  if (!no_replace) return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // These three say that the flag or the call is not supported; other errors, EEXIST among them,
  // are the real answer and end the attempt.
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  if (!LinkRefused(errno)) return errno;
  // Neither exclusive form works here: check, then rename.
  struct stat st {};
  // lstat() also finds a symbolic link whose target is missing, so such a link counts as an
  // existing `to`.
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Copies src into a temporary file beside dst, then moves it into place.
Status CopyInto(const fs::path& src, const fs::path& dst, bool no_replace) {
  UniqueFd in(RetryEintr([&] { return ::open(src.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!in.Valid()) return Fail(ErrnoError("open", src, errno));
  struct stat st {};
  if (::fstat(in.Get(), &st) != 0) return Fail(ErrnoError("stat", src, errno));
  if (!S_ISREG(st.st_mode)) return Fail("copy " + src.native() + ": not a regular file", ErrorKind::InvalidArgument);

  fs::path tmp = detail::TempPathBeside(dst);
  UniqueFd out(RetryEintr([&] { return ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); }));
  if (!out.Valid()) return Fail(ErrnoError("create", tmp, errno));
  int err = 0;
  if (!detail::CopyFd(in.Get(), out.Get())) err = errno;
  // The copy stays at 0600 until its content is complete, then takes the source's permission bits
  // without the umask: st_mode 0100755 masked with 07777 gives 0755.
  if (!err && ::fchmod(out.Get(), st.st_mode & 07777) != 0) err = errno;
  if (!err && ::close(out.Release()) != 0) err = errno;
  if (!err) err = RenameFile(tmp, dst, no_replace);
  if (err) {
    ::unlink(tmp.c_str());
    return Fail(ErrnoError("copy", src, dst, err));
  }
  return {};
}

}  // namespace

Status CopyFile(const fs::path& src, const fs::path& dst) { return CopyInto(src, dst, false); }

Result<LinkOutcome> HardLinkOrCopy(const fs::path& src, const fs::path& dst) {
  if (::link(src.c_str(), dst.c_str()) == 0) return LinkOutcome::Linked;
  int err = errno;
  if (!LinkRefused(err)) return Fail(ErrnoError("link", src, dst, err));
  // link() fails when `dst` exists, so the copy is told not to replace it either; both routes
  // treat an existing name as an error.
  if (auto st = CopyInto(src, dst, true); !st) return Fail(st.error());
  return LinkOutcome::Copied;
}

Status CreateDirLink(const fs::path& link, const fs::path& target) {
  std::error_code ec;
  // A relative target would be resolved from the link's own folder, not the current one, so it is
  // made absolute first. From /work, "../lib" becomes "/work/../lib" and then "/lib"; the ".." is
  // dropped by text alone, without looking at links on the way.
  fs::path abs = fs::absolute(target, ec);
  if (ec) return Fail(ErrnoError("absolute", target, ec.value()));
  abs = abs.lexically_normal();
  if (::symlink(abs.c_str(), link.c_str()) != 0) return Fail(ErrnoError("symlink", abs, link, errno));
  return {};
}

Status RemoveDirLink(const fs::path& link) {
  struct stat st {};
  if (::lstat(link.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Fail(ErrnoError("lstat", link, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    // rmdir() refuses a folder that still has entries, so a real folder with content at this path
    // survives and the caller gets an error.
    if (::rmdir(link.c_str()) != 0) return Fail(ErrnoError("rmdir", link, errno));
    return {};
  }
  if (!S_ISLNK(st.st_mode))
    return Fail("remove " + link.native() + ": not a directory link", ErrorKind::InvalidArgument);
  // unlink() on a symbolic link removes the link and never looks at its target.
  if (::unlink(link.c_str()) != 0 && errno != ENOENT) return Fail(ErrnoError("unlink", link, errno));
  return {};
}

Result<fs::path> ReadDirLink(const fs::path& link) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return Fail(ErrnoError("readlink", link, errno));
    // readlink() adds no terminator and cuts a long target without an error, so a full buffer may
    // hold a cut one. A target of exactly 256 bytes fails this test and is read again into 512
    // bytes, where it fits.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return fs::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

// Looks at the link itself, so a symbolic link to a file or to nothing is true as well; a path
// that cannot be examined is false.
bool IsDirLink(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Device and inode together identify a file, so two hard links to it compare equal. Without
// `follow_links`, a symbolic link yields its own identity and not its target's.
Result<FileId> GetFileId(const fs::path& path, bool follow_links) {
  struct stat st {};
  int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return Fail(ErrnoError("stat", path, errno));
  return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

Result<uint64_t> HardLinkCount(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(ErrnoError("stat", path, errno));
  return static_cast<uint64_t>(st.st_nlink);
}

Status ExchangePaths(const fs::path& a, const fs::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return {};
  // Saved at once, because building the message below allocates memory and may change errno.
  int err = errno;
  if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
    return Fail("exchange " + a.native() + " and " + b.native() + ": not supported here", ErrorKind::InvalidArgument);
  }
  return Fail(ErrnoError("exchange", a, b, err));
}

}  // namespace zarn::platform
