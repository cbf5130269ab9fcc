// Hard links with copy fallback, directory links (junctions) and file
// identity on Windows.
#include <windows.h>
// windows.h first: winioctl.h needs its types.
#include <winioctl.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "core/platform/exchange.hpp"
#include "core/platform/platform.hpp"
#include "core/platform/win_util.hpp"

namespace zarn::platform {

using detail::U8;
using detail::UniqueHandle;
using detail::WinError;

namespace {

// Errors after which a copy can stand in for a hard link.
bool LinkRefused(DWORD code) {
  return code == ERROR_NOT_SAME_DEVICE || code == ERROR_INVALID_FUNCTION || code == ERROR_NOT_SUPPORTED ||
         code == ERROR_TOO_MANY_LINKS;
}

// Copies src into a temporary file beside dst, then moves it into place.
Status CopyInto(const fs::path& src, const fs::path& dst, bool no_replace) {
  DWORD attrs = ::GetFileAttributesW(src.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return Fail(WinError("open", src));
  if (attrs & FILE_ATTRIBUTE_DIRECTORY)
    return Fail("copy " + U8(src) + ": not a regular file", ErrorKind::InvalidArgument);
  fs::path tmp = detail::TempPathBeside(dst);
  if (!::CopyFileW(src.c_str(), tmp.c_str(), TRUE)) return Fail(WinError("copy", src, tmp));
  // A read-only copy could not be replaced later; the mode is applied after.
  ::SetFileAttributesW(tmp.c_str(), FILE_ATTRIBUTE_NORMAL);
  DWORD flags = MOVEFILE_WRITE_THROUGH | (no_replace ? 0 : MOVEFILE_REPLACE_EXISTING);
  if (!::MoveFileExW(tmp.c_str(), dst.c_str(), flags)) {
    DWORD code = ::GetLastError();
    ::DeleteFileW(tmp.c_str());
    return Fail(WinError("copy", src, dst, code));
  }
  if (attrs & FILE_ATTRIBUTE_READONLY) ::SetFileAttributesW(dst.c_str(), FILE_ATTRIBUTE_READONLY);
  return {};
}

// The reparse data of a junction or symbolic link (the layout the I/O
// control codes use; MinGW's headers leave it to the driver kit).
struct ReparseBuffer {
  ULONG ReparseTag;
  USHORT ReparseDataLength;
  USHORT Reserved;
  USHORT SubstituteNameOffset;
  USHORT SubstituteNameLength;
  USHORT PrintNameOffset;
  USHORT PrintNameLength;
  // Symbolic links carry a ULONG of flags here; junctions do not.
};
constexpr size_t kMountHeader = offsetof(ReparseBuffer, SubstituteNameOffset);
constexpr size_t kMountFixed = sizeof(ReparseBuffer);

// "\??\C:\x" names the target the way the object manager needs it.
std::wstring NtName(const fs::path& abs) {
  std::wstring s = abs.native();
  if (s.rfind(L"\\\\?\\", 0) == 0) s = s.substr(4);
  return L"\\??\\" + s;
}

Status CreateJunction(const fs::path& link, const fs::path& target) {
  if (!::CreateDirectoryW(link.c_str(), nullptr)) return Fail(WinError("create", link));
  UniqueHandle h(::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  std::wstring sub = NtName(target);
  std::wstring print = target.native();
  size_t names = (sub.size() + 1 + print.size() + 1) * sizeof(wchar_t);
  std::vector<std::byte> buf(kMountFixed + names);
  auto* rb = reinterpret_cast<ReparseBuffer*>(buf.data());
  rb->ReparseTag = IO_REPARSE_TAG_MOUNT_POINT;
  rb->ReparseDataLength = static_cast<USHORT>(buf.size() - kMountHeader);
  rb->SubstituteNameOffset = 0;
  rb->SubstituteNameLength = static_cast<USHORT>(sub.size() * sizeof(wchar_t));
  rb->PrintNameOffset = static_cast<USHORT>((sub.size() + 1) * sizeof(wchar_t));
  rb->PrintNameLength = static_cast<USHORT>(print.size() * sizeof(wchar_t));
  std::byte* path_buf = buf.data() + kMountFixed;
  std::memcpy(path_buf, sub.c_str(), (sub.size() + 1) * sizeof(wchar_t));
  std::memcpy(path_buf + rb->PrintNameOffset, print.c_str(), (print.size() + 1) * sizeof(wchar_t));
  DWORD ret = 0;
  if (!h.Valid() || !::DeviceIoControl(h.Get(), FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()),
                                       nullptr, 0, &ret, nullptr)) {
    DWORD code = ::GetLastError();
    h.Reset();
    ::RemoveDirectoryW(link.c_str());
    return Fail(WinError("junction", link, target, code));
  }
  return {};
}

// Whether `link` is now a reparse point: some systems report success for a
// link they never made.
bool IsReparsePoint(const fs::path& p) {
  DWORD a = ::GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT);
}

Result<BY_HANDLE_FILE_INFORMATION> FileInfo(const fs::path& path, bool follow_links) {
  UniqueHandle h = follow_links
                       ? UniqueHandle(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr))
                       : detail::OpenNoFollow(path);
  if (!h.Valid()) return Fail(WinError("stat", path));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.Get(), &info)) return Fail(WinError("stat", path));
  return info;
}

}  // namespace

Status CopyFile(const fs::path& src, const fs::path& dst) { return CopyInto(src, dst, false); }

Result<LinkOutcome> HardLinkOrCopy(const fs::path& src, const fs::path& dst) {
  if (::CreateHardLinkW(dst.c_str(), src.c_str(), nullptr)) return LinkOutcome::Linked;
  DWORD code = ::GetLastError();
  if (!LinkRefused(code)) return Fail(WinError("link", src, dst, code));
  if (auto st = CopyInto(src, dst, true); !st) return Fail(st.error());
  return LinkOutcome::Copied;
}

Status CreateDirLink(const fs::path& link, const fs::path& target) {
  std::error_code ec;
  fs::path abs = fs::absolute(target, ec);
  if (ec) return Fail(WinError("absolute", target, static_cast<DWORD>(ec.value())));
  abs = abs.lexically_normal().make_preferred();
  if (::GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES) {
    return Fail(WinError("junction", link, abs, ERROR_ALREADY_EXISTS));
  }
  auto junction = CreateJunction(link, abs);
  if (junction) return {};
  // Where junctions are refused (some file systems), a directory symbolic
  // link; it needs developer mode or the privilege to create.
  DWORD flags = SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (::CreateSymbolicLinkW(link.c_str(), abs.c_str(), flags) && IsReparsePoint(link)) return {};
  return Fail(junction.error());
}

Status RemoveDirLink(const fs::path& link) {
  DWORD a = ::GetFileAttributesW(link.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) {
    DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
    return Fail(WinError("stat", link, code));
  }
  if (!(a & FILE_ATTRIBUTE_REPARSE_POINT) && !(a & FILE_ATTRIBUTE_DIRECTORY)) {
    return Fail("remove " + U8(link) + ": not a directory link", ErrorKind::InvalidArgument);
  }
  // RemoveDirectoryW on a junction or directory link removes the link
  // itself; a real folder only goes when it is empty.
  BOOL ok = (a & FILE_ATTRIBUTE_DIRECTORY) ? ::RemoveDirectoryW(link.c_str()) : ::DeleteFileW(link.c_str());
  if (!ok) {
    DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
    return Fail(WinError("remove", link, code));
  }
  return {};
}

Result<fs::path> ReadDirLink(const fs::path& link) {
  UniqueHandle h = detail::OpenNoFollow(link);
  if (!h.Valid()) return Fail(WinError("readlink", link));
  std::vector<std::byte> buf(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD got = 0;
  if (!::DeviceIoControl(h.Get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, buf.data(), static_cast<DWORD>(buf.size()), &got,
                         nullptr)) {
    DWORD code = ::GetLastError();
    if (code == ERROR_NOT_A_REPARSE_POINT) {
      return Fail("readlink " + U8(link) + ": not a directory link", ErrorKind::InvalidArgument);
    }
    return Fail(WinError("readlink", link, code));
  }
  const auto* rb = reinterpret_cast<const ReparseBuffer*>(buf.data());
  size_t names_at = kMountFixed;
  if (rb->ReparseTag == IO_REPARSE_TAG_SYMLINK) {
    names_at += sizeof(ULONG);
  } else if (rb->ReparseTag != IO_REPARSE_TAG_MOUNT_POINT) {
    return Fail("readlink " + U8(link) + ": not a directory link", ErrorKind::InvalidArgument);
  }
  // The print name is the plain path; the substitute name has the "\??\"
  // prefix of the object manager.
  const std::byte* names = buf.data() + names_at;
  const bool has_print = rb->PrintNameLength > 0;
  size_t off = has_print ? rb->PrintNameOffset : rb->SubstituteNameOffset;
  size_t len = has_print ? rb->PrintNameLength : rb->SubstituteNameLength;
  if (names_at + off + len > got) return Fail("readlink " + U8(link) + ": malformed link data");
  std::wstring target(len / sizeof(wchar_t), L'\0');
  std::memcpy(target.data(), names + off, len);
  if (target.rfind(L"\\??\\", 0) == 0) target = target.substr(4);
  return fs::path(target);
}

bool IsDirLink(const fs::path& path) { return IsReparsePoint(path); }

Result<FileId> GetFileId(const fs::path& path, bool follow_links) {
  auto info = FileInfo(path, follow_links);
  if (!info) return Fail(info.error());
  return FileId{info->dwVolumeSerialNumber, (uint64_t{info->nFileIndexHigh} << 32) | info->nFileIndexLow};
}

Result<uint64_t> HardLinkCount(const fs::path& path) {
  auto info = FileInfo(path, true);
  if (!info) return Fail(info.error());
  return uint64_t{info->nNumberOfLinks};
}

// No single call swaps two names here (MoveFileEx cannot replace a folder).
Status ExchangePaths(const fs::path& a, const fs::path& b) {
  return Fail("exchange " + a.string() + " and " + b.string() + ": not supported here", ErrorKind::InvalidArgument);
}

}  // namespace zarn::platform
