#pragma once
// A temporary file in the store root that becomes an object only by rename.
// Private to the store.

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <span>

#include "core/apperr/error.hpp"

namespace zarn::store::detail {

class TempFile {
 public:
  // Creates "<dir>/.tmp-<16 hex>" exclusively (never reusing a name).
  static Result<TempFile> Create(const std::filesystem::path& dir);
  ~TempFile();  // removes the file unless Commit succeeded
  TempFile(TempFile&& o) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;

  Status Write(std::span<const std::byte> data);
  // Flushes the written bytes out of the process and closes the file.
  Status Close();
  // Renames the closed file onto `object`, replacing what is there.
  Status Commit(const std::filesystem::path& object);
  const std::filesystem::path& Path() const { return path_; }

 private:
  TempFile(std::filesystem::path path, std::FILE* file) : path_(std::move(path)), file_(file) {}
  std::filesystem::path path_;
  std::FILE* file_ = nullptr;
  bool committed_ = false;
};

}  // namespace zarn::store::detail
