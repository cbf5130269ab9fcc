// Environment, host identity and program lookup on Windows.
#include <cwctype>

#include "core/platform/platform.hpp"
#include "core/platform/win_util.hpp"

namespace zarn::platform {

using detail::Narrow;
using detail::Widen;

namespace {

// No execute permission is consulted: whatever exists and is not a folder counts, and a failed
// attribute query counts as no file.
bool IsFile(const fs::path& p) {
  DWORD a = ::GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// Lexically normal, '\' separators, no trailing separator (a root keeps its
// own), and folded to upper case the way the file system compares names.
std::wstring Comparable(const fs::path& p) {
  // "C:/Tools/x/../Bin/" becomes "C:\Tools\Bin\" here, then loses its last separator and is
  // upper-cased, so it equals "c:\tools\bin". The loop spares the three characters of "C:\", since
  // "C:" alone means the current folder on that drive.
  std::wstring s = p.lexically_normal().make_preferred().native();
  while (s.size() > 1 && s.back() == L'\\' && !(s.size() == 3 && s[1] == L':')) s.pop_back();
  if (!s.empty()) {
    ::CharUpperBuffW(s.data(), static_cast<DWORD>(s.size()));
  }
  return s;
}

}  // namespace

bool PathsEqual(const fs::path& a, const fs::path& b) { return Comparable(a) == Comparable(b); }

std::string_view HostOS() { return "windows"; }

std::string_view HostArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#else
  return "unknown";
#endif
}

std::optional<std::string> GetEnv(std::string_view name) {
  if (name.empty() || name.find('=') != std::string_view::npos || detail::HasNul(name)) return std::nullopt;
  std::wstring key = Widen(name);
  std::wstring buf(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    // The result has two meanings: the length without the terminator when the value fits, or the
    // size needed with it when it does not. A value of 300 characters first returns 301, the
    // buffer grows to 301, and the next call returns 300. Looping also copes with a value that
    // grows between calls.
    DWORD n = ::GetEnvironmentVariableW(key.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      // Zero stands for both a missing variable and an empty value, and only the last error
      // separates them; it is cleared before each call so a stale code cannot mislead.
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < buf.size()) {
      buf.resize(n);
      return Narrow(buf);
    }
    buf.resize(n);
  }
}

Result<fs::path> HomeDir() {
  auto home = GetEnv("USERPROFILE");
  if (!home || home->empty()) return Fail("%USERPROFILE% is not defined", ErrorKind::NotExist);
  return fs::path(Widen(*home));
}

std::optional<fs::path> FindExecutable(std::string_view name, std::optional<std::string> path_list) {
  if (name.empty() || detail::HasNul(name)) return std::nullopt;
  fs::path file(Widen(name));
  if (file.extension().empty()) file += Widen(kExeSuffix);
  // Also true for "C:tool", whose parent is the drive name, so such a name is tested as given and
  // not searched for.
  if (file.has_parent_path() || file.is_absolute()) {
    if (IsFile(file)) return file;
    return std::nullopt;
  }
  if (!path_list) path_list = GetEnv("PATH");
  if (!path_list) return std::nullopt;
  std::string_view rest = *path_list;
  while (true) {
    size_t sep = rest.find(kPathListSep);
    std::string_view entry = rest.substr(0, sep);
    // An empty or relative entry would search the current folder.
    fs::path dir(Widen(entry));
    // Absolute needs both a drive or share and a root, so "\tools" and "C:tools", which depend on
    // the current drive or folder, are skipped too.
    if (!entry.empty() && dir.is_absolute()) {
      fs::path candidate = dir / file;
      if (IsFile(candidate)) return candidate;
    }
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 1);
  }
  return std::nullopt;
}

std::string HostName() {
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
  if (!::GetComputerNameW(buf, &n)) return {};
  // The call has replaced the buffer size in n with the name's length, terminator excluded.
  return Narrow(std::wstring_view(buf, n));
}

}  // namespace zarn::platform
