#pragma once
// A temporary file that becomes an object only once it is complete: on Linux
// an unnamed file (O_TMPFILE) given its name by one link, so a killed writer
// leaves nothing behind; elsewhere a ".tmp-" file renamed into place.
// Private to the store.

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <span>

#include "core/apperr/error.hpp"

namespace zarn::store::detail {

class TempFile {
 public:
  // An unnamed file in dir where the system offers one, else
  // "<dir>/.tmp-<16 hex>" created exclusively (never reusing a name).
  static Result<TempFile> Create(const std::filesystem::path& dir);
  ~TempFile();  // removes the file unless Commit succeeded
  TempFile(TempFile&& o) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;

  Status Write(std::span<const std::byte> data);
  // Forces the written bytes to the disk, so the name Commit gives them
  // never stands for bytes a power loss took away. Before Close.
  Status Sync();
  // Flushes the written bytes out of the process (a named file is closed;
  // an unnamed one stays open until Commit names it).
  Status Close();
  // Gives the file the name `object`. An object already there has the same
  // bytes (names are content hashes): an unnamed file leaves it in place, a
  // named one replaces it by rename.
  Status Commit(const std::filesystem::path& object);
  // The named file, or the folder of an unnamed one.
  const std::filesystem::path& Path() const { return path_; }

 private:
  TempFile(std::filesystem::path path, std::FILE* file, bool unnamed)
      : path_(std::move(path)), file_(file), unnamed_(unnamed) {}
  Status commitUnnamed(const std::filesystem::path& object);
  std::filesystem::path path_;
  std::FILE* file_ = nullptr;
  bool unnamed_ = false;
  bool committed_ = false;
};

}  // namespace zarn::store::detail
