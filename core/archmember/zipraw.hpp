#pragma once
// A zip's central directory read once, and member data read with positioned
// reads and inflated by zlib: any number of workers share one descriptor
// with no per-worker parse of the directory. Only what this reader fully
// understands takes this path (one disk, stored or deflated members, no
// encryption); everything else stays with libzip. Private to archmember.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/apperr/error.hpp"
#include "core/store/store.hpp"

namespace zarn::archmember::detail {

struct RawEntry {
  uint64_t local_offset = 0;
  uint64_t compressed = 0;
  uint64_t size = 0;
  uint32_t crc = 0;
  uint16_t method = 0;
  uint16_t flags = 0;
};

// The central directory in stored order; nothing when the archive uses
// anything this reader does not handle.
std::optional<std::vector<RawEntry>> ReadCentralDirectory(int fd, uint64_t file_size);
// Whether the entry's data can be read here (stored or deflated, not
// encrypted).
bool RawReadable(const RawEntry& e);
// The entry's uncompressed bytes; never more than its recorded size, and a
// short or corrupt member (size or CRC-32 wrong) fails at its end.
Result<store::Reader> OpenRawMember(int fd, const RawEntry& e, uint64_t file_size);

}  // namespace zarn::archmember::detail
