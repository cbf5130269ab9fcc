#pragma once
// Private helpers of the Windows platform layer. The one place where text
// crosses between the library's UTF-8 strings and the system's UTF-16 calls,
// plus handle ownership and error texts. Not part of the public interface.

#include <windows.h>
// The platform layer has a CopyFile of its own; windows.h makes the name a
// macro for CopyFileW.
#undef CopyFile

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "core/apperr/error.hpp"

namespace zarn::platform::detail {

// UTF-8 <-> UTF-16. Invalid input is replaced (U+FFFD), never cut short.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);
// A path's text in UTF-8, for messages and for the library's strings
// (path::string() would use the ANSI code page and throw on other names).
inline std::string U8(const std::filesystem::path& p) { return Narrow(p.native()); }

// Owns one handle; closes it once. INVALID_HANDLE_VALUE and null are empty.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  ~UniqueHandle() { Reset(); }
  UniqueHandle(UniqueHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) {
      Reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  HANDLE Get() const { return h_; }
  bool Valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE Release() { return std::exchange(h_, nullptr); }
  void Reset(HANDLE h = nullptr) {
    if (Valid()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

// The error kind callers branch on for a system error code.
ErrorKind KindOf(DWORD code);
// "op path: <system text>" with the kind mapped from the code.
Error WinError(std::string_view op, const std::filesystem::path& path, DWORD code = ::GetLastError());
Error WinError(std::string_view op, const std::filesystem::path& a, const std::filesystem::path& b,
               DWORD code = ::GetLastError());

// Eight lower-case hex digits from the system's random source, for
// temporary names beside a target.
std::string RandomSuffix();
// "<dir>/<name>.tmp-<suffix>" beside `target`.
std::filesystem::path TempPathBeside(const std::filesystem::path& target);

// Whether a string can cross into a C API without being cut at a NUL byte.
inline bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Opens a file or folder by name for attribute queries, never following a
// final link or junction. Empty when it cannot be opened (GetLastError set).
UniqueHandle OpenNoFollow(const std::filesystem::path& path, DWORD access = FILE_READ_ATTRIBUTES);

}  // namespace zarn::platform::detail
