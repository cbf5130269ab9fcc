// Removal of files and trees that may be read-only or held open for a
// moment (virus scanners, indexers), without following links or junctions.
#include <chrono>
#include <thread>
#include <vector>

#include "core/platform/platform.hpp"
#include "core/platform/win_util.hpp"

namespace zarn::platform {

using detail::WinError;

namespace {

// Errors that another process or a read-only entry may cause for a while.
bool Retryable(DWORD code) {
  return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION ||
         code == ERROR_DIR_NOT_EMPTY;  // a child's deletion still pending
}

bool Missing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

void DropReadOnly(const fs::path& p, DWORD attrs) {
  if (attrs & FILE_ATTRIBUTE_READONLY) ::SetFileAttributesW(p.c_str(), attrs & ~DWORD{FILE_ATTRIBUTE_READONLY});
}

// Walks one tree. Keeps going after an error so that as much as possible is
// gone; the first error is kept.
class TreeRemover {
 public:
  std::optional<Error> first_error;
  DWORD first_code = 0;

  void Remove(const fs::path& p) {
    DWORD a = ::GetFileAttributesW(p.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) {
      if (!Missing(::GetLastError())) Note("stat", p, ::GetLastError());
      return;
    }
    DropReadOnly(p, a);
    if ((a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT)) {
      for (const auto& child : Names(p)) Remove(p / child);
    }
    // A junction or directory link is removed as a folder; its target is
    // never entered.
    BOOL ok = (a & FILE_ATTRIBUTE_DIRECTORY) ? ::RemoveDirectoryW(p.c_str()) : ::DeleteFileW(p.c_str());
    if (!ok && !Missing(::GetLastError())) Note("remove", p, ::GetLastError());
  }

 private:
  void Note(std::string_view op, const fs::path& p, DWORD code) {
    if (first_error) return;
    first_error = WinError(op, p, code);
    first_code = code;
  }

  std::vector<std::wstring> Names(const fs::path& dir) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW fd;
    HANDLE h = ::FindFirstFileExW((dir / L"*").c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
    if (h == INVALID_HANDLE_VALUE) {
      if (!Missing(::GetLastError())) Note("list", dir, ::GetLastError());
      return names;
    }
    do {
      std::wstring_view n = fd.cFileName;
      if (n != L"." && n != L"..") names.emplace_back(n);
    } while (::FindNextFileW(h, &fd));
    ::FindClose(h);
    return names;
  }
};

bool IsRootOrEmpty(const fs::path& path) {
  if (path.empty()) return true;
  fs::path n = path.lexically_normal();
  return n == n.root_path() || n.relative_path().empty();
}

}  // namespace

Status ClearReadOnly(const fs::path& path) {
  DWORD a = ::GetFileAttributesW(path.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return Fail(WinError("stat", path));
  // A link's own attribute is not what callers mean, and its target is not
  // ours to change.
  if (a & FILE_ATTRIBUTE_REPARSE_POINT) return {};
  if (!(a & FILE_ATTRIBUTE_READONLY)) return {};
  if (!::SetFileAttributesW(path.c_str(), a & ~DWORD{FILE_ATTRIBUTE_READONLY})) return Fail(WinError("chmod", path));
  return {};
}

Status RemoveFile(const fs::path& path) {
  constexpr int kAttempts = 3;
  DWORD code = 0;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (::DeleteFileW(path.c_str())) return {};
    code = ::GetLastError();
    if (Missing(code)) return {};
    if (!Retryable(code) || attempt == kAttempts) break;
    (void)ClearReadOnly(path);
    if (code != ERROR_ACCESS_DENIED) std::this_thread::sleep_for(std::chrono::milliseconds(50 * attempt));
  }
  return Fail(WinError("remove", path, code));
}

Status RemoveAll(const fs::path& path) {
  if (IsRootOrEmpty(path)) {
    return Fail("remove tree: refusing path \"" + detail::U8(path) + "\"", ErrorKind::InvalidArgument);
  }
  constexpr int kAttempts = 5;
  for (int attempt = 1;; ++attempt) {
    TreeRemover remover;
    remover.Remove(path);
    if (!remover.first_error) return {};
    if (!Retryable(remover.first_code) || attempt == kAttempts) return Fail(std::move(*remover.first_error));
    std::this_thread::sleep_for(std::chrono::milliseconds(100 * attempt));
  }
}

}  // namespace zarn::platform
