#pragma once
// Private helpers of the POSIX platform layer: descriptor ownership, errno
// texts, random suffixes. Not part of the public interface.

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "core/apperr/error.hpp"

namespace zarn::platform::detail {

// Owns one file descriptor; closes it once.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// "op path: strerror" with the kind mapped from errno.
Error ErrnoError(std::string_view op, const std::filesystem::path& path, int err);
Error ErrnoError(std::string_view op, const std::filesystem::path& a, const std::filesystem::path& b, int err);

// Eight lower-case hex digits from the kernel's random source ("0000" when
// it cannot be read), for temporary names beside a target.
std::string RandomSuffix();
// "<dir>/<name>.tmp-<suffix>" beside `target`.
std::filesystem::path TempPathBeside(const std::filesystem::path& target);

// Writes all of `data`, retrying short writes and EINTR; errno on failure.
bool WriteAll(int fd, std::string_view data);

// Copies the remaining content of `in` to `out` (kernel copy where possible).
bool CopyFd(int in, int out);

// Whether a string can cross into a C API without being cut at a NUL byte.
inline bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

template <class F>
auto RetryEintr(F f) {
  for (;;) {
    auto r = f();
    if (!(r == -1 && errno == EINTR)) return r;
  }
}

}  // namespace zarn::platform::detail
