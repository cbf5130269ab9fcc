/*
 * Supplies the POSIX layer with descriptor closing, errno-based errors, temporary names and byte
 * transfer between descriptors, plus a few path, argument and terminal functions of the public
 * interface. CopyFd lets the kernel copy and can fall back to a read loop, which sends its blocks
 * through WriteAll. The transfer functions leave the descriptors open and report failure as a bare
 * false, so the cause has to be read from errno at once.
 */
#include "core/platform/posix_util.hpp"

#include <sys/ioctl.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cstdio>

#include "core/platform/platform.hpp"

namespace zarn::platform::detail {

void UniqueFd::Reset(int fd) {
  // close() must not be retried on EINTR on Linux: the descriptor is gone.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// err arrives by value because building the prefix allocates, which may change errno before
// FromErrno runs.
Error ErrnoError(std::string_view op, const std::filesystem::path& path, int err) {
  std::string prefix(op);
  prefix += ' ';
  prefix += path.native();
  return Error::FromErrno(prefix, err);
}

Error ErrnoError(std::string_view op, const std::filesystem::path& a, const std::filesystem::path& b, int err) {
  std::string prefix(op);
  prefix += ' ';
  prefix += a.native();
  prefix += ' ';
  prefix += b.native();
  return Error::FromErrno(prefix, err);
}

std::string RandomSuffix() {
  std::array<unsigned char, 4> bytes{};
  ssize_t n = RetryEintr([&] { return ::getrandom(bytes.data(), bytes.size(), 0); });
  if (n != static_cast<ssize_t>(bytes.size())) return "0000";
  char text[9];
  // Two digits per byte make eight characters and the ninth slot holds the terminator: bytes 0a ff
  // 00 10 give "0aff0010".
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2], bytes[3]);
  return text;
}

std::filesystem::path TempPathBeside(const std::filesystem::path& target) {
  std::string name = target.filename().native();
  name += ".tmp-";
  name += RandomSuffix();
  return target.parent_path() / name;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = RetryEintr([&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

namespace {

bool CopyByReadWrite(int in, int out) {
  std::array<char, 1 << 16> buf;
  for (;;) {
    ssize_t n = RetryEintr([&] { return ::read(in, buf.data(), buf.size()); });
    if (n < 0) return false;
    if (n == 0) return true;
    if (!WriteAll(out, std::string_view(buf.data(), static_cast<size_t>(n)))) return false;
  }
}

}  // namespace

bool CopyFd(int in, int out) {
  constexpr size_t kChunk = size_t{1} << 30;
  bool copied_any = false;
  for (;;) {
    // Null offsets make the kernel use and advance the descriptors' own positions, so each round
    // continues where the last ended.
    ssize_t n = RetryEintr([&] { return ::copy_file_range(in, nullptr, out, nullptr, kChunk, 0); });
    if (n == 0) return true;
    if (n > 0) {
      copied_any = true;
      continue;
    }
    // Older kernels and some file systems refuse; the plain loop always works.
    bool unsupported = errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP;
    // Falling back is allowed only while nothing has been copied; an error after that fails the
    // whole copy.
    if (!unsupported || copied_any) return false;
    return CopyByReadWrite(in, out);
  }
}

}  // namespace zarn::platform::detail

namespace zarn::platform {

std::string PathToUtf8(const fs::path& p) { return p.native(); }
fs::path PathFromUtf8(std::string_view s) { return fs::path(std::string(s)); }
std::FILE* OpenFileStream(const fs::path& path, const char* mode) { return std::fopen(path.c_str(), mode); }

std::vector<std::string> ProgramArguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

std::optional<int> StderrTerminalWidth() {
  winsize ws{};
  // A terminal that reports zero columns counts as unknown width.
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return std::nullopt;
}

}  // namespace zarn::platform
