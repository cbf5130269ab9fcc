#include "core/store/tempfile.hpp"

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#ifdef __linux__
#include <fcntl.h>
#include <unistd.h>
#endif

#include "core/platform/platform.hpp"
#include "core/crypto/crypto.hpp"
#include "core/store/store.hpp"

namespace zarn::store::detail {

namespace fs = std::filesystem;

namespace {

Result<std::FILE*> createNamed(const fs::path& path) {
  errno = 0;
  std::FILE* f = std::fopen(path.c_str(), "wbx");
  if (!f) return Fail(Error::FromErrno("create " + path.string(), errno ? errno : EIO));
  return f;
}

fs::path tempName(const fs::path& dir) { return dir / (std::string(kTempPrefix) + crypto::RandomHex(8)); }

}  // namespace

Result<TempFile> TempFile::Create(const fs::path& dir) {
  std::FILE* f = nullptr;
  fs::path path;
  bool unnamed = false;
#ifdef __linux__
  // Unnamed files need kernel and file-system support; without it the named
  // form below does the same job.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd >= 0) {
    f = ::fdopen(fd, "wb");
    if (!f) {
      int err = errno;
      ::close(fd);
      return Fail(Error::FromErrno("open temporary file in " + dir.string(), err));
    }
    path = dir;
    unnamed = true;
  } else if (errno == ENOENT || errno == EACCES || errno == ENOSPC || errno == EROFS || errno == EDQUOT) {
    return Fail(Error::FromErrno("create temporary file in " + dir.string(), errno));
  }
#endif
  // 64 random bits make a clash unlikely; "x" (exclusive create) makes a
  // clash an error instead of two writers sharing one file.
  for (int attempt = 0; !f; ++attempt) {
    path = tempName(dir);
    auto made = createNamed(path);
    if (made) {
      f = *made;
      break;
    }
    if (!made.error().Is(ErrorKind::Exist) || attempt >= 8) return Fail(made.error());
  }
  // Chunks are large; stdio's own buffer would only add a copy.
  std::setvbuf(f, nullptr, _IONBF, 0);
  return TempFile(std::move(path), f, unnamed);
}

TempFile::TempFile(TempFile&& o) noexcept
    : path_(std::move(o.path_)),
      file_(std::exchange(o.file_, nullptr)),
      unnamed_(o.unnamed_),
      committed_(std::exchange(o.committed_, true)) {}

TempFile::~TempFile() {
  if (file_) std::fclose(file_);
  // An unnamed file vanishes with its descriptor.
  if (!committed_ && !unnamed_ && !path_.empty()) {
    std::error_code ec;
    fs::remove(path_, ec);
  }
}

Status TempFile::Write(std::span<const std::byte> data) {
  if (data.empty()) return {};
  errno = 0;
  if (std::fwrite(data.data(), 1, data.size(), file_) != data.size()) {
    return Fail(Error::FromErrno("write " + path_.string(), errno ? errno : EIO));
  }
  return {};
}

Status TempFile::Sync() {
  if (!file_) return Fail("sync " + path_.string() + ": file already closed");
  return platform::SyncFile(file_);
}

Status TempFile::Close() {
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
  if (flushed != 0 || closed != 0) return Fail(Error::FromErrno("close " + path_.string(), err ? err : EIO));
  return {};
}

Status TempFile::commitUnnamed(const fs::path& object) {
#ifdef __linux__
  // Linking the descriptor itself needs a recent kernel or privilege; the
  // /proc path works everywhere /proc is mounted. Remember which one works.
  static std::atomic<bool> empty_path_works{true};
  if (empty_path_works.load(std::memory_order_relaxed)) {
    if (::linkat(::fileno(file_), "", AT_FDCWD, object.c_str(), AT_EMPTY_PATH) == 0) return {};
    if (errno == EEXIST) return {};
    if (errno != EPERM && errno != ENOENT && errno != EINVAL) return Fail(Error::FromErrno("link " + object.string(), errno));
    if (errno == ENOENT && !fs::exists(object.parent_path())) return Fail(Error::FromErrno("link " + object.string(), ENOENT));
    empty_path_works = false;
  }
  std::string self = "/proc/self/fd/" + std::to_string(::fileno(file_));
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, object.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
  // An object under this name holds the same bytes: keep it, so files
  // already linked to it keep sharing its storage.
  if (errno == EEXIST) return {};
  return Fail(Error::FromErrno("link " + object.string(), errno));
#else
  (void)object;
  return Fail("unnamed temporary files are not supported here");
#endif
}

Status TempFile::Commit(const fs::path& object) {
  // A missing shard folder is made on first use.
  // Another writer may make the same folder at the same moment: what
  // counts is that it exists afterwards.
  auto ensureParent = [&] {
    std::error_code ec;
    fs::create_directories(object.parent_path(), ec);
    return fs::is_directory(object.parent_path(), ec);
  };
  if (unnamed_) {
    auto st = commitUnnamed(object);
    if (!st && st.error().Is(ErrorKind::NotExist) && ensureParent()) st = commitUnnamed(object);
    std::fclose(file_);
    file_ = nullptr;
    if (!st) return st;
    committed_ = true;
    return {};
  }
  std::error_code ec;
  fs::rename(path_, object, ec);
  if (ec == std::errc::no_such_file_or_directory && ensureParent()) fs::rename(path_, object, ec);
  if (ec) return Fail(Error::FromErrno("rename " + path_.string(), ec.value()));
  committed_ = true;
  return {};
}

}  // namespace zarn::store::detail
