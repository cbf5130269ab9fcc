// The file writer on Windows: stdio streams over handles opened with the
// share modes the library needs (readers and renames while writing), and
// temporary files that become named files by one rename.
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "core/platform/platform.hpp"
#include "core/platform/win_util.hpp"

namespace zarn::platform {

using detail::U8;
using detail::WinError;

namespace {

// A stream on a handle opened with `disposition`; the stream owns it.
Result<std::FILE*> OpenStream(const fs::path& path, DWORD disposition, std::string_view op) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(WinError(op, path));
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    return Fail(Error::FromErrno(std::string(op) + " " + U8(path), EMFILE));
  }
  std::FILE* f = ::_fdopen(fd, "r+b");
  if (!f) {
    ::_close(fd);
    return Fail(Error::FromErrno(std::string(op) + " " + U8(path), errno ? errno : EMFILE));
  }
  // Callers write large blocks; stdio's own buffer would only add a copy.
  std::setvbuf(f, nullptr, _IONBF, 0);
  return f;
}

Error StreamError(std::string_view op, const fs::path& path, int err) {
  return Error::FromErrno(std::string(op) + " " + U8(path), err ? err : EIO);
}

// Another writer may make the same folder at the same moment: what counts
// is that it exists afterwards.
bool EnsureParent(const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  return fs::is_directory(target.parent_path(), ec);
}

}  // namespace

Result<FileWriter> FileWriter::Open(const fs::path& path, Mode mode) {
  DWORD disposition = CREATE_ALWAYS;
  switch (mode) {
    case Mode::Truncate: disposition = CREATE_ALWAYS; break;
    case Mode::Exclusive: disposition = CREATE_NEW; break;
    case Mode::Keep: disposition = OPEN_ALWAYS; break;
    case Mode::Existing: disposition = OPEN_EXISTING; break;
  }
  auto f = OpenStream(path, disposition, "open");
  if (!f) return Fail(f.error());
  return FileWriter(path, *f, false, false);
}

Result<FileWriter> FileWriter::CreateTemp(const fs::path& dir, std::string_view prefix) {
  // No unnamed files here: a named one, removed again unless published.
  for (int attempt = 0;; ++attempt) {
    fs::path path = dir / detail::Widen(std::string(prefix) + detail::RandomSuffix() + detail::RandomSuffix());
    auto made = OpenStream(path, CREATE_NEW, "create");
    if (made) return FileWriter(std::move(path), *made, true, false);
    if (!made.error().Is(ErrorKind::Exist) || attempt >= 8) return Fail(made.error());
  }
}

FileWriter::FileWriter(FileWriter&& o) noexcept
    : path_(std::move(o.path_)),
      file_(std::exchange(o.file_, nullptr)),
      temp_(std::exchange(o.temp_, false)),
      unnamed_(o.unnamed_),
      published_(o.published_) {}

FileWriter::~FileWriter() {
  if (file_) std::fclose(file_);
  if (temp_ && !published_ && !path_.empty()) ::DeleteFileW(path_.c_str());
}

Status FileWriter::Seek(int64_t offset) {
  errno = 0;
  if (::_fseeki64(file_, offset, SEEK_SET) != 0) return Fail(StreamError("seek", path_, errno));
  return {};
}

Status FileWriter::Write(std::span<const std::byte> data) {
  if (data.empty()) return {};
  errno = 0;
  if (std::fwrite(data.data(), 1, data.size(), file_) != data.size()) return Fail(StreamError("write", path_, errno));
  return {};
}

Status FileWriter::Close(Durable durable) {
  if (!file_) return {};
  if (durable == Durable::Yes) {
    if (auto st = SyncFile(file_); !st) return Fail(Error::Wrap("sync " + U8(path_), st.error()));
  }
  errno = 0;
  int flushed = std::fflush(file_);
  int err = errno;
  int closed = std::fclose(file_);
  if (closed != 0 && !err) err = errno;
  file_ = nullptr;
  if (flushed != 0 || closed != 0) return Fail(StreamError("close", path_, err));
  return {};
}

Status FileWriter::publishUnnamed(const fs::path&) { return Fail("unnamed temporary files are not supported here"); }

Status FileWriter::Publish(const fs::path& target) {
  if (!temp_) return Fail("publish " + U8(path_) + ": not a temporary file", ErrorKind::InvalidArgument);
  // A file already there holds the same bytes (names are contents), so
  // replacing it is harmless; it may be open for reading, which the rename
  // allows as long as readers share deletion.
  auto move = [&] { return ::MoveFileExW(path_.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) != 0; };
  bool ok = move();
  if (!ok && ::GetLastError() == ERROR_PATH_NOT_FOUND && EnsureParent(target)) ok = move();
  if (!ok) return Fail(WinError("rename", path_, target));
  published_ = true;
  return {};
}

}  // namespace zarn::platform
