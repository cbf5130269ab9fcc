// The zip central-directory reader and the member reader behind parallel
// ingest: the directory is parsed from the input, then every member it
// accepts is read to its end (sizes and CRC-32 checked by the reader).

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <span>

#include "core/archmember/zipraw.hpp"
#include "fuzz/scratch.hpp"

using namespace zarn;

namespace {

int memoryFile(const uint8_t* data, size_t size) {
  int fd = memfd_create("zip", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  for (size_t done = 0; done < size;) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = memoryFile(data, size);
  auto entries = archmember::detail::ReadCentralDirectory(fd, size);
  if (entries) {
    std::array<std::byte, 16 * 1024> buf;
    for (const auto& e : *entries) {
      if (!archmember::detail::RawReadable(e)) continue;
      auto reader = archmember::detail::OpenRawMember(fd, e, size);
      if (!reader) continue;
      uint64_t total = 0;
      for (;;) {
        auto n = (*reader)(std::span<std::byte>(buf));
        if (!n || *n == 0) break;
        total += *n;
        if (total > e.size) std::abort();  // never more than the recorded size
      }
    }
  }
  close(fd);
  return 0;
}
