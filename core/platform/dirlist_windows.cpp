// Folder listings with file identities on Windows: one handle on the folder
// and a few calls that return many entries with their file ids and sizes
// each, instead of opening every file.
#include <utility>
#include <vector>

#include "core/platform/platform.hpp"
#include "core/platform/win_util.hpp"

namespace zarn::platform {

using detail::UniqueHandle;
using detail::WinError;

namespace {

// The reparse test must come first, because a junction or directory link carries both bits:
// attributes 0x410 (0x400 reparse, 0x10 directory) give symlink, not directory. Any other kind of
// reparse point is reported as symlink too.
fs::file_type TypeOf(DWORD attrs) {
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return fs::file_type::symlink;
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return fs::file_type::directory;
  return fs::file_type::regular;
}

}  // namespace

Result<std::vector<DirEntryInfo>> ListDirWithIds(const fs::path& dir) {
  // CreateFileW needs FILE_FLAG_BACKUP_SEMANTICS to open a folder, but with it a plain file opens
  // as well, hence the attribute check below.
  UniqueHandle h(::CreateFileW(dir.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.Valid()) return Fail(WinError("open", dir));
  BY_HANDLE_FILE_INFORMATION self{};
  if (!::GetFileInformationByHandle(h.Get(), &self)) return Fail(WinError("stat", dir));
  if (!(self.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return Fail(WinError("open", dir, ERROR_DIRECTORY));

  std::vector<DirEntryInfo> out;
  std::vector<std::byte> buf(64 * 1024);
  // The restart class begins at the first entry. The loop then switches to the continuing class,
  // or each call would return the first batch again.
  FILE_INFO_BY_HANDLE_CLASS cls = FileIdBothDirectoryRestartInfo;
  for (;;) {
    if (!::GetFileInformationByHandleEx(h.Get(), cls, buf.data(), static_cast<DWORD>(buf.size()))) {
      DWORD code = ::GetLastError();
      if (code == ERROR_NO_MORE_FILES) break;
      return Fail(WinError("read", dir, code));
    }
    cls = FileIdBothDirectoryInfo;
    // Records vary in length and are chained: NextEntryOffset counts from the current record, and
    // 0 marks the last one in this batch.
    for (size_t off = 0;;) {
      const auto* e = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buf.data() + off);
      // FileNameLength is in bytes and the name has no terminator, so 10 bytes make a view of 5
      // characters.
      std::wstring_view name(e->FileName, e->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") {
        DirEntryInfo info{detail::Narrow(name), TypeOf(e->FileAttributes), {}, 0};
        if (info.Type == fs::file_type::regular) {
          // Records carry no volume, so the serial comes from the folder's own handle. Folders and
          // links keep an empty id and size 0.
          info.Id = FileId{self.dwVolumeSerialNumber, static_cast<uint64_t>(e->FileId.QuadPart)};
          info.Size = e->EndOfFile.QuadPart;
        }
        out.push_back(std::move(info));
      }
      if (e->NextEntryOffset == 0) break;
      off += e->NextEntryOffset;
    }
  }
  return out;
}

}  // namespace zarn::platform

namespace zarn::platform {

Result<OpenDir> OpenDir::Open(const fs::path& dir) {
  UniqueHandle h(::CreateFileW(dir.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.Valid()) return Fail(WinError("open", dir));
  BY_HANDLE_FILE_INFORMATION self{};
  if (!::GetFileInformationByHandle(h.Get(), &self)) return Fail(WinError("stat", dir));
  if (!(self.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return Fail(WinError("open", dir, ERROR_DIRECTORY));
  // Ownership of the handle passes to the new object, whose destructor closes it.
  return OpenDir(h.Release(), dir);
}

OpenDir::OpenDir(OpenDir&& o) noexcept : handle_(std::exchange(o.handle_, nullptr)), dir_(std::move(o.dir_)) {}

OpenDir& OpenDir::operator=(OpenDir&& o) noexcept {
  // On self-move, old would close the very handle that stays in handle_.
  if (this != &o) {
    UniqueHandle old(handle_);
    handle_ = std::exchange(o.handle_, nullptr);
    dir_ = std::move(o.dir_);
  }
  return *this;
}

OpenDir::~OpenDir() { UniqueHandle close(handle_); }

// A listing of its own each time (as on POSIX), so concurrent readers of
// this folder never share an enumeration position.
Result<std::vector<DirEntryInfo>> OpenDir::List() const { return ListDirWithIds(dir_); }

// A colon is refused because it can name a drive or an alternate data stream. The buffer is
// replaced only on success; a failed read leaves its former contents.
Status OpenDir::ReadFile(const std::string& name, std::string& out, size_t limit) const {
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\:") != std::string::npos ||
      detail::HasNul(name)) {
    return Fail("read " + name + ": not a file name", ErrorKind::InvalidArgument);
  }
  // The qualifier picks the namespace function; a bare ReadFile would find this member.
  auto text = platform::ReadFile(dir_ / detail::Widen(name), limit);
  if (!text) return Fail(text.error());
  out = std::move(*text);
  return {};
}

}  // namespace zarn::platform
