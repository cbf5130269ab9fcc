// The file writer over stdio streams, and temporary files that become named
// files by one link (unnamed files) or one rename.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "core/platform/platform.hpp"
#include "core/platform/posix_util.hpp"

namespace zarn::platform {

namespace {

Error streamError(std::string_view op, const fs::path& path, int err) {
  return Error::FromErrno(std::string(op) + " " + path.string(), err ? err : EIO);
}

Result<std::FILE*> createNamed(const fs::path& path) {
  errno = 0;
  std::FILE* f = std::fopen(path.c_str(), "wbx");
  if (!f) return Fail(streamError("create", path, errno));
  return f;
}

// An unnamed file needs kernel and file-system support; nothing when the
// system has none, so the caller makes a named one instead.
Result<std::FILE*> createUnnamed(const fs::path& dir) {
#ifdef O_TMPFILE
  int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd >= 0) {
    std::FILE* f = ::fdopen(fd, "wb");
    if (!f) {
      int err = errno;
      ::close(fd);
      return Fail(Error::FromErrno("open temporary file in " + dir.string(), err));
    }
    return f;
  }
  // These say the folder itself is unusable; a named file would fail too.
  if (errno == ENOENT || errno == EACCES || errno == ENOSPC || errno == EROFS || errno == EDQUOT) {
    return Fail(Error::FromErrno("create temporary file in " + dir.string(), errno));
  }
#else
  (void)dir;
#endif
  return static_cast<std::FILE*>(nullptr);
}

// Another writer may make the same folder at the same moment: what counts
// is that it exists afterwards.
bool ensureParent(const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  return fs::is_directory(target.parent_path(), ec);
}

}  // namespace

Result<FileWriter> FileWriter::Open(const fs::path& path, Mode mode) {
  errno = 0;
  std::FILE* f = nullptr;
  switch (mode) {
    case Mode::Truncate: f = std::fopen(path.c_str(), "wb"); break;
    case Mode::Exclusive: f = std::fopen(path.c_str(), "wbx"); break;
    case Mode::Keep:
      f = std::fopen(path.c_str(), "r+b");
      if (!f && errno == ENOENT) f = std::fopen(path.c_str(), "wb");
      break;
    case Mode::Existing: f = std::fopen(path.c_str(), "r+b"); break;
  }
  if (!f) return Fail(streamError("open", path, errno));
  // Callers write large blocks; stdio's own buffer would only add a copy.
  std::setvbuf(f, nullptr, _IONBF, 0);
  return FileWriter(path, f, false, false);
}

Result<FileWriter> FileWriter::CreateTemp(const fs::path& dir, std::string_view prefix) {
  auto unnamed = createUnnamed(dir);
  if (!unnamed) return Fail(unnamed.error());
  std::FILE* f = *unnamed;
  fs::path path = dir;
  // 64 random bits make a clash unlikely; exclusive creation makes a clash
  // an error instead of two writers sharing one file.
  for (int attempt = 0; !f; ++attempt) {
    path = dir / (std::string(prefix) + detail::RandomSuffix() + detail::RandomSuffix());
    auto made = createNamed(path);
    if (made) {
      f = *made;
      break;
    }
    if (!made.error().Is(ErrorKind::Exist) || attempt >= 8) return Fail(made.error());
  }
  std::setvbuf(f, nullptr, _IONBF, 0);
  return FileWriter(std::move(path), f, true, *unnamed != nullptr);
}

FileWriter::FileWriter(FileWriter&& o) noexcept
    : path_(std::move(o.path_)),
      file_(std::exchange(o.file_, nullptr)),
      temp_(std::exchange(o.temp_, false)),
      unnamed_(o.unnamed_),
      published_(o.published_) {}

FileWriter::~FileWriter() {
  if (file_) std::fclose(file_);
  // An unnamed file vanishes with its descriptor.
  if (temp_ && !published_ && !unnamed_ && !path_.empty()) {
    std::error_code ec;
    fs::remove(path_, ec);
  }
}

Status FileWriter::Seek(int64_t offset) {
  errno = 0;
  if (fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0) return Fail(streamError("seek", path_, errno));
  return {};
}

Status FileWriter::Write(std::span<const std::byte> data) {
  if (data.empty()) return {};
  errno = 0;
  if (std::fwrite(data.data(), 1, data.size(), file_) != data.size()) return Fail(streamError("write", path_, errno));
  return {};
}

Status FileWriter::Close(Durable durable) {
  if (!file_) return {};
  if (durable == Durable::Yes) {
    if (auto st = SyncFile(file_); !st) return Fail(Error::Wrap("sync " + path_.string(), st.error()));
  }
  errno = 0;
  int flushed = std::fflush(file_);
  int err = errno;
  if (unnamed_) {
    if (flushed != 0) return Fail(Error::FromErrno("flush temporary file in " + path_.string(), err ? err : EIO));
    return {};
  }
  int closed = std::fclose(file_);
  if (closed != 0 && !err) err = errno;
  file_ = nullptr;
  if (flushed != 0 || closed != 0) return Fail(streamError("close", path_, err));
  return {};
}

Status FileWriter::publishUnnamed(const fs::path& target) {
#ifdef __linux__
  // Linking the descriptor itself needs a recent kernel or privilege; the
  // /proc path works everywhere /proc is mounted. Remember which one works.
  static std::atomic<bool> empty_path_works{true};
  if (empty_path_works.load(std::memory_order_relaxed)) {
    if (::linkat(::fileno(file_), "", AT_FDCWD, target.c_str(), AT_EMPTY_PATH) == 0) return {};
    if (errno == EEXIST) return {};
    if (errno != EPERM && errno != ENOENT && errno != EINVAL) {
      return Fail(Error::FromErrno("link " + target.string(), errno));
    }
    if (errno == ENOENT && !fs::exists(target.parent_path())) {
      return Fail(Error::FromErrno("link " + target.string(), ENOENT));
    }
    empty_path_works = false;
  }
  std::string self = "/proc/self/fd/" + std::to_string(::fileno(file_));
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
  if (errno == EEXIST) return {};
  return Fail(Error::FromErrno("link " + target.string(), errno));
#else
  (void)target;
  return Fail("unnamed temporary files are not supported here");
#endif
}

Status FileWriter::Publish(const fs::path& target) {
  if (!temp_) return Fail("publish " + path_.string() + ": not a temporary file", ErrorKind::InvalidArgument);
  if (unnamed_) {
    if (!file_) return Fail("publish temporary file in " + path_.string() + ": already published");
    auto st = publishUnnamed(target);
    if (!st && st.error().Is(ErrorKind::NotExist) && ensureParent(target)) st = publishUnnamed(target);
    std::fclose(file_);
    file_ = nullptr;
    if (!st) return st;
    published_ = true;
    return {};
  }
  std::error_code ec;
  fs::rename(path_, target, ec);
  if (ec == std::errc::no_such_file_or_directory && ensureParent(target)) fs::rename(path_, target, ec);
  if (ec) return Fail(Error::FromErrno("rename " + path_.string(), ec.value()));
  published_ = true;
  return {};
}

}  // namespace zarn::platform
