/*
 * Connects Win32 with the UTF-8 strings, Error values and C streams used elsewhere in the program.
 * Widen and Narrow carry text across the UTF-16 boundary, and the path, argument and message
 * functions are built on them. KindOf sorts system error codes into ErrorKind; WinError attaches
 * that kind to a readable message, while OpenFileStream turns it into errno.
 */
#include "core/platform/win_util.hpp"

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "core/platform/platform.hpp"

namespace zarn::platform::detail {

// The first call measures, the second fills; "é" is 2 bytes in and 1 unit out. Empty input returns
// early because the API rejects a length of 0. The length is passed explicitly, so embedded NULs
// survive and no terminator is counted. With flags 0, malformed bytes are replaced instead of
// causing a failure.
std::wstring Widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// Works in two calls like Widen. An unpaired surrogate, which a Windows file name may hold, is
// replaced, so such a name does not survive a round trip.
std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

ErrorKind KindOf(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_DIRECTORY:  // a file where a folder was expected
      return ErrorKind::NotExist;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
    case ERROR_DIR_NOT_EMPTY:
      return ErrorKind::Exist;
    // StartDetached relies on this kind: when Spawn fails with Permission, it tries again without
    // breaking away from the job.
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_PRIVILEGE_NOT_HELD:
      return ErrorKind::Permission;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
      return ErrorKind::InvalidArgument;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ErrorKind::DiskFull;
    default:
      return ErrorKind::Generic;
  }
}

namespace {

std::string SystemText(DWORD code) {
  wchar_t* buf = nullptr;
  // The system allocates the buffer, which is why LocalFree follows. Inserts are ignored because
  // no arguments are supplied for placeholders in the text.
  DWORD n =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n && buf) text = Narrow(std::wstring_view(buf, n));
  if (buf) ::LocalFree(buf);
  // System messages usually end in a full stop and a line break, which would not fit inside a
  // longer message.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

}  // namespace

// WinError("chdir", dir, ERROR_DIRECTORY) gives "chdir", the path, a colon and the system's text,
// with kind NotExist.
Error WinError(std::string_view op, const std::filesystem::path& path, DWORD code) {
  std::string text(op);
  text += ' ';
  text += U8(path);
  text += ": ";
  text += SystemText(code);
  return Error(std::move(text), KindOf(code));
}

Error WinError(std::string_view op, const std::filesystem::path& a, const std::filesystem::path& b, DWORD code) {
  std::string text(op);
  text += ' ';
  text += U8(a);
  text += ' ';
  text += U8(b);
  text += ": ";
  text += SystemText(code);
  return Error(std::move(text), KindOf(code));
}

std::string RandomSuffix() {
  // MinGW's random_device reads the system's generator (rand_s).
  static thread_local std::random_device rd;
  unsigned v = rd();
  // Eight hex digits and the terminator; 255 becomes "000000ff".
  char text[9];
  std::snprintf(text, sizeof text, "%08x", v);
  return text;
}

// Stays in the target's folder so that a later rename does not cross volumes. "a.txt" becomes
// "a.txt.tmp-" plus eight hex digits. Only the name is made; nothing is created or checked for
// existence.
std::filesystem::path TempPathBeside(const std::filesystem::path& target) {
  std::wstring name = target.filename().native();
  name += L".tmp-";
  name += Widen(RandomSuffix());
  return target.parent_path() / name;
}

// The reparse-point flag opens a link itself and not what it points to; the backup flag is what
// allows a directory to be opened.
UniqueHandle OpenNoFollow(const std::filesystem::path& path, DWORD access) {
  return UniqueHandle(::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                    nullptr));
}

}  // namespace zarn::platform::detail

namespace zarn::platform {

std::string PathToUtf8(const fs::path& p) { return detail::Narrow(p.native()); }
fs::path PathFromUtf8(std::string_view s) { return fs::path(detail::Widen(s)); }

// Takes the arguments from the UTF-16 command line, since argv has passed through the code page
// and may have lost characters. argv serves only when the parsing fails.
std::vector<std::string> ProgramArguments(int argc, char** argv) {
  ::SetConsoleOutputCP(CP_UTF8);
  int n = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (!wide) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(detail::Narrow(wide[i]));
  ::LocalFree(wide);
  return out;
}

std::optional<int> StderrTerminalWidth() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  // Fails when standard error is redirected to a file or pipe, so there is no width then.
  if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_ERROR_HANDLE), &info)) return std::nullopt;
  // Both edges are inclusive: 0 to 119 is 120 columns.
  int cols = info.srWindow.Right - info.srWindow.Left + 1;
  return cols > 0 ? std::optional<int>(cols) : std::nullopt;
}

// Accepts exactly "rb", "wb", "wbx", "ab" and "r+b"; other spellings give EINVAL. On failure it
// returns null.
std::FILE* OpenFileStream(const fs::path& path, const char* mode) {
  std::string_view m = mode;
  DWORD access = GENERIC_READ, disposition = OPEN_EXISTING;
  int flags = _O_BINARY;
  if (m == "rb") {
    flags |= _O_RDONLY;
  } else if (m == "wb" || m == "wbx") {
    access = GENERIC_WRITE;
    // CREATE_NEW fails if the file exists, while CREATE_ALWAYS empties it.
    disposition = m == "wbx" ? CREATE_NEW : CREATE_ALWAYS;
    flags |= _O_WRONLY;
  } else if (m == "ab") {
    // Append access without general write access makes the system place each write at the end of
    // the file.
    access = FILE_APPEND_DATA;
    disposition = OPEN_ALWAYS;
    flags |= _O_WRONLY | _O_APPEND;
  } else if (m == "r+b") {
    access = GENERIC_READ | GENERIC_WRITE;
    flags |= _O_RDWR;
  } else {
    errno = EINVAL;
    return nullptr;
  }
  // Sharing as POSIX files behave: others may read, write, rename and
  // delete the file while it is open.
  HANDLE h = ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    switch (detail::KindOf(::GetLastError())) {
      case ErrorKind::NotExist:
        errno = ENOENT;
        break;
      case ErrorKind::Exist:
        errno = EEXIST;
        break;
      case ErrorKind::Permission:
        errno = EACCES;
        break;
      case ErrorKind::DiskFull:
        errno = ENOSPC;
        break;
      default:
        errno = EIO;
        break;
    }
    return nullptr;
  }
  // On success the descriptor owns the handle, so from here on closing the descriptor closes both.
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), flags);
  if (fd < 0) {
    ::CloseHandle(h);
    errno = EMFILE;
    return nullptr;
  }
  // CREATE_NEW has already enforced the "x", so the stream gets plain "wb".
  std::FILE* f = ::_fdopen(fd, m == "wbx" ? "wb" : mode);
  if (!f) ::_close(fd);
  return f;
}

}  // namespace zarn::platform
