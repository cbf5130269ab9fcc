#include "core/store/tempfile.hpp"

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "core/store/sha256.hpp"
#include "core/store/store.hpp"

namespace zarn::store::detail {

namespace fs = std::filesystem;

Result<TempFile> TempFile::Create(const fs::path& dir) {
  // 64 random bits make a clash unlikely; "x" (exclusive create) makes a
  // clash an error instead of two writers sharing one file.
  for (int attempt = 0;; ++attempt) {
    fs::path path = dir / (std::string(kTempPrefix) + RandomHex(8));
    errno = 0;
    std::FILE* f = std::fopen(path.c_str(), "wbx");
    if (f) {
      // Chunks are large; stdio's own buffer would only add a copy.
      std::setvbuf(f, nullptr, _IONBF, 0);
      return TempFile(std::move(path), f);
    }
    int err = errno;
    if (err != EEXIST || attempt >= 8) return Fail(Error::FromErrno("create " + path.string(), err ? err : EIO));
  }
}

TempFile::TempFile(TempFile&& o) noexcept
    : path_(std::move(o.path_)), file_(std::exchange(o.file_, nullptr)), committed_(std::exchange(o.committed_, true)) {}

TempFile::~TempFile() {
  if (file_) std::fclose(file_);
  if (!committed_ && !path_.empty()) {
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

Status TempFile::Close() {
  errno = 0;
  int flushed = std::fflush(file_);
  int err = errno;
  int closed = std::fclose(file_);
  if (closed != 0 && !err) err = errno;
  file_ = nullptr;
  if (flushed != 0 || closed != 0) return Fail(Error::FromErrno("close " + path_.string(), err ? err : EIO));
  return {};
}

Status TempFile::Commit(const fs::path& object) {
  std::error_code ec;
  fs::rename(path_, object, ec);
  if (ec) return Fail(Error::FromErrno("rename " + path_.string(), ec.value()));
  committed_ = true;
  return {};
}

}  // namespace zarn::store::detail
