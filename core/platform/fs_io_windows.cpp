// Whole-file reads and writes, temporary folders and durability on Windows.
#include <io.h>

#include <algorithm>

#include "core/platform/platform.hpp"
#include "core/platform/win_util.hpp"

namespace zarn::platform {

using detail::U8;
using detail::UniqueHandle;
using detail::WinError;

namespace {

// Writes, flushes and reads whole files through Win32 handles, and makes uniquely named temporary
// folders. AtomicWriteFile fills an unshared temporary file beside the target, flushes it if asked
// to, and moves it over the target. WriteFile and WriteNewFile go through WriteWith, which works
// on the target itself; the creation disposition decides whether an existing file is overwritten
// or refused. The `::` before WriteFile and ReadFile matters: inside this namespace the bare names
// find the functions defined here, not the Win32 calls.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool WriteAll(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    // The Win32 call takes a 32-bit length, so larger data goes out in pieces of at most 1 GiB:
    // 2.5 GiB takes writes of 1, 1 and 0.5.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD done = 0;
    if (!::WriteFile(h, data.data(), chunk, &done, nullptr)) return false;
    data.remove_prefix(done);
  }
  return true;
}

// Windows keeps one read-only attribute where POSIX has mode bits: a mode
// without the owner's write bit makes a read-only file.
void ApplyMode(const fs::path& path, fs::perms mode) {
  if ((mode & fs::perms::owner_write) == fs::perms::none) ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY);
}

Status WriteWith(const fs::path& path, std::string_view data, fs::perms mode, DWORD disposition, std::string_view op) {
  UniqueHandle h(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, disposition,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.Valid()) return Fail(WinError(op, path));
  // Has to be read before another Win32 call changes it: when CREATE_ALWAYS succeeds over an
  // existing file, the last error is ERROR_ALREADY_EXISTS. An overwritten file therefore does not
  // get `mode`, as with open() on POSIX.
  bool created = ::GetLastError() != ERROR_ALREADY_EXISTS;
  if (!WriteAll(h.Get(), data)) return Fail(WinError("write", path));
  h.Reset();
  if (created) ApplyMode(path, mode);
  return {};
}

}  // namespace

Status AtomicWriteFile(const fs::path& path, std::string_view data, fs::perms mode, Durable durable) {
  if (path.filename().empty()) return Fail("write " + U8(path) + ": no file name", ErrorKind::InvalidArgument);
  fs::path tmp = detail::TempPathBeside(path);
  UniqueHandle h(::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.Valid()) return Fail(WinError("create", tmp));
  DWORD code = 0;
  if (!WriteAll(h.Get(), data)) code = ::GetLastError();
  if (!code && durable == Durable::Yes && !::FlushFileBuffers(h.Get())) code = ::GetLastError();
  // The handle was opened without sharing, so the move below, and the delete after an error, would
  // fail with a sharing violation while it is open.
  h.Reset();
  DWORD flags = MOVEFILE_REPLACE_EXISTING | (durable == Durable::Yes ? MOVEFILE_WRITE_THROUGH : 0);
  if (!code && !::MoveFileExW(tmp.c_str(), path.c_str(), flags)) {
    code = ::GetLastError();
    // A read-only file is replaced as on POSIX, where the attribute guards
    // the content and not the name.
    DWORD attrs = ::GetFileAttributesW(path.c_str());
    // Access denied has other causes too, such as a folder at the target, so the move is tried
    // again just when the read-only attribute was set and could be cleared.
    if (code == ERROR_ACCESS_DENIED && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY) &&
        ::SetFileAttributesW(path.c_str(), attrs & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
      code = ::MoveFileExW(tmp.c_str(), path.c_str(), flags) ? 0 : ::GetLastError();
    }
  }
  if (code) {
    ::DeleteFileW(tmp.c_str());
    return Fail(WinError("write", path, code));
  }
  // Comes last because DeleteFileW refuses read-only files: set earlier, the attribute would block
  // the removal of the temporary file after a failed move.
  ApplyMode(path, mode);
  return {};
}

Status SyncFile(std::FILE* file) {
  if (std::fflush(file) != 0) return Fail(Error::FromErrno("flush open file", errno));
  // The C runtime still owns this handle; it is borrowed for the flush and must not be closed
  // here.
  auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(file)));
  if (h == INVALID_HANDLE_VALUE || !::FlushFileBuffers(h)) return Fail(WinError("sync", "open file"));
  return {};
}

Status SyncFile(const fs::path& path) {
  // Flushing needs a handle opened for writing; any one writes back the
  // file's cached data, whoever wrote it.
  UniqueHandle h(::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!h.Valid()) return Fail(WinError("open", path));
  if (!::FlushFileBuffers(h.Get())) return Fail(WinError("sync", path));
  return {};
}

// NTFS journals its names itself: nothing to do for a folder.
Status SyncDir(const fs::path&) { return {}; }

Status WriteFile(const fs::path& path, std::string_view data, fs::perms mode) {
  return WriteWith(path, data, mode, CREATE_ALWAYS, "open");
}

Status WriteNewFile(const fs::path& path, std::string_view data, fs::perms mode) {
  // CREATE_NEW fails on anything already there, a link or junction included.
  return WriteWith(path, data, mode, CREATE_NEW, "create");
}

Result<fs::path> MakeTempDir(const fs::path& parent, std::string_view prefix) {
  // A separator would put the folder somewhere other than directly in `parent`, and a colon has
  // its own meaning in Windows paths, for drives and streams.
  if (detail::HasNul(prefix) || prefix.find_first_of("/\\:") != std::string_view::npos) {
    return Fail("temporary folder prefix " + std::string(prefix) + ": not a plain name", ErrorKind::InvalidArgument);
  }
  // The new folder inherits the parent's permissions: under the user's
  // profile or temporary folder, that is the user alone.
  for (int attempt = 0;; ++attempt) {
    fs::path dir = parent / detail::Widen(std::string(prefix) + detail::RandomSuffix());
    if (::CreateDirectoryW(dir.c_str(), nullptr)) return dir;
    DWORD code = ::GetLastError();
    // A name collision gets a fresh random suffix, up to 17 tries in all (attempts 0 to 16); other
    // errors, such as a missing parent, end the loop at once.
    if (code != ERROR_ALREADY_EXISTS || attempt >= 16) return Fail(WinError("create temporary folder in", parent, code));
  }
}

Result<std::string> ReadFile(const fs::path& path, size_t limit) {
  // Without FILE_FLAG_BACKUP_SEMANTICS, CreateFileW reports a folder as plain access denied, so
  // folders are caught first. A failed attribute query is left for the open below to report.
  DWORD attrs = ::GetFileAttributesW(path.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    return Fail("read " + U8(path) + ": is a directory");
  }
  UniqueHandle h(::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.Valid()) return Fail(WinError("open", path));
  LARGE_INTEGER size{};
  size_t hint = ::GetFileSizeEx(h.Get(), &size) && size.QuadPart > 0 ? static_cast<size_t>(size.QuadPart) + 1 : 4096;
  std::string out;
  out.resize(std::min(hint, limit));
  size_t used = 0;
  while (used < limit) {
    if (used == out.size()) out.resize(std::min(out.size() * 2, limit));
    DWORD want = static_cast<DWORD>(std::min<size_t>(out.size() - used, 1u << 30));
    DWORD got = 0;
    if (!::ReadFile(h.Get(), out.data() + used, want, &got, nullptr)) return Fail(WinError("read", path));
    // A successful read of zero bytes marks the end of the file; the reported size just sets the
    // first buffer, so a file that grows meanwhile is still read up to `limit`.
    if (got == 0) break;
    used += got;
  }
  out.resize(used);
  return out;
}

bool DirHasEntries(const fs::path& path) {
  WIN32_FIND_DATAW fd;
  HANDLE h = ::FindFirstFileExW((path / L"*").c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool found = false;
  // The first entry arrives with the search handle, so it is tested before FindNextFileW is
  // called. An ordinary empty folder still yields "." and "..", which do not count.
  do {
    std::wstring_view n = fd.cFileName;
    if (n != L"." && n != L"..") {
      found = true;
      break;
    }
  } while (::FindNextFileW(h, &fd));
  ::FindClose(h);
  return found;
}

}  // namespace zarn::platform
