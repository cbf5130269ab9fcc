/*
 * Finds a zip's central directory by searching the tail of the file, turns it into RawEntry
 * records, and streams one member at a time through a store::Reader. Reads go through pread with
 * their own offset, so they neither use nor move the descriptor's position. Directory parsing
 * answers nullopt for a layout it does not handle, while opening or reading a member returns an
 * error. OpenRawMember inflates method 8 and copies any other method as stored, so ask RawReadable
 * first. On Windows the same three functions simply decline.
 */
#include "core/archmember/zipraw.hpp"

#ifndef _WIN32

#include <fmt/format.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

namespace zarn::archmember::detail {

namespace {

constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr uint32_t kLocator64Sig = 0x07064b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kLocalSig = 0x04034b50;
// A directory larger than this is left to libzip.
constexpr uint64_t kMaxDirectory = 256ULL << 20;
constexpr size_t kChunk = 64 * 1024;

// Bytes are combined one by one, so neither host byte order nor alignment matters: 50 4b gives
// 0x4b50.
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const unsigned char* p) { return le16(p) | (static_cast<uint32_t>(le16(p + 2)) << 16); }
uint64_t le64(const unsigned char* p) { return le32(p) | (static_cast<uint64_t>(le32(p + 4)) << 32); }

// pread may return fewer bytes than asked, so the loop goes on until n is used up. End of file
// returns 0 without setting errno; it counts as failure here, and callers fall back to EIO when
// errno is 0.
bool preadAll(int fd, void* buf, size_t n, uint64_t off) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t got = ::pread(fd, p, n, static_cast<off_t>(off));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
    off += static_cast<uint64_t>(got);
  }
  return true;
}

struct Directory {
  uint64_t entries = 0, size = 0, offset = 0;
};

// Yields the directory's place only if it ends exactly where the end records begin.
std::optional<Directory> findDirectory(int fd, uint64_t file_size) {
  if (file_size < 22) return std::nullopt;
  // The end record has 22 fixed bytes and a comment of at most 65535, so it must start within the
  // last 65557 bytes.
  uint64_t tail = std::min<uint64_t>(file_size, 22 + 65535);
  std::vector<unsigned char> buf(tail);
  if (!preadAll(fd, buf.data(), buf.size(), file_size - tail)) return std::nullopt;
  // The condition tests i before lowering it, so the first candidate is size - 22 and the last is
  // 0. A 22-byte file starts with i = 1 and is tried once, at 0.
  for (size_t i = buf.size() - 22 + 1; i-- > 0;) {
    const unsigned char* e = buf.data() + i;
    if (le32(e) != kEndSig) continue;
    // The comment must end exactly at the end of the file.
    if (i + 22 + le16(e + 20) != buf.size()) continue;
    if (le16(e + 4) != 0 || le16(e + 6) != 0 || le16(e + 8) != le16(e + 10)) return std::nullopt;  // spanned
    Directory d{le16(e + 10), le32(e + 12), le32(e + 16)};
    uint64_t end_pos = file_size - tail + i;
    // A field at its maximum means the real value is in the zip64 record. A count of exactly 65535
    // without a zip64 locator is therefore declined.
    if (d.entries == 0xffff || d.size == 0xffffffff || d.offset == 0xffffffff) {
      if (end_pos < 20) return std::nullopt;
      unsigned char loc[20];
      // The locator is the 20 bytes right before the end record; its bytes 8 to 15 give the
      // position of the zip64 end record.
      if (!preadAll(fd, loc, sizeof loc, end_pos - 20) || le32(loc) != kLocator64Sig) return std::nullopt;
      uint64_t rec = le64(loc + 8);
      unsigned char z[56];
      if (rec + sizeof z > file_size || !preadAll(fd, z, sizeof z, rec) || le32(z) != kEnd64Sig) return std::nullopt;
      if (le32(z + 16) != 0 || le32(z + 20) != 0 || le64(z + 24) != le64(z + 32)) return std::nullopt;
      d = {le64(z + 32), le64(z + 40), le64(z + 48)};
      // In a zip64 archive the directory is followed by this record, so the check below must
      // measure against it and not against the ordinary end record.
      end_pos = rec;
    }
    // Data in front of the archive (a self-extractor stub) would shift every
    // offset: such archives are left to libzip.
    if (d.offset + d.size != end_pos || d.size > kMaxDirectory) return std::nullopt;
    return d;
  }
  return std::nullopt;
}

}  // namespace

// Loads the directory in one read, bounded by kMaxDirectory, and walks the declared number of
// headers. One malformed header discards the whole list; an archive with no entries gives an empty
// list, not nullopt.
std::optional<std::vector<RawEntry>> ReadCentralDirectory(int fd, uint64_t file_size) {
  auto dir = findDirectory(fd, file_size);
  if (!dir) return std::nullopt;
  std::vector<unsigned char> cd(dir->size);
  if (!cd.empty() && !preadAll(fd, cd.data(), cd.size(), dir->offset)) return std::nullopt;
  std::vector<RawEntry> out;
  // The count comes straight from the file, so it must not decide the allocation alone. Beyond the
  // cap the vector grows as headers are really found.
  out.reserve(std::min<uint64_t>(dir->entries, 1 << 20));
  size_t pos = 0;
  for (uint64_t i = 0; i < dir->entries; ++i) {
    // The 46 fixed bytes must be present before any field is read.
    if (pos + 46 > cd.size() || le32(&cd[pos]) != kCentralSig) return std::nullopt;
    const unsigned char* h = &cd[pos];
    RawEntry e;
    e.flags = le16(h + 8);
    e.method = le16(h + 10);
    e.crc = le32(h + 16);
    e.compressed = le32(h + 20);
    e.size = le32(h + 24);
    size_t name = le16(h + 28), extra = le16(h + 30), comment = le16(h + 32);
    if (le16(h + 34) != 0 && le16(h + 34) != 0xffff) return std::nullopt;  // another disk
    e.local_offset = le32(h + 42);
    if (pos + 46 + name + extra + comment > cd.size()) return std::nullopt;
    // Zip64 sizes and offset, in this order, for the fields marked 0xffffffff.
    const unsigned char* x = h + 46 + name;
    // Each extra block is a 2-byte id, a 2-byte length and the data. Fewer than 4 bytes left at
    // the end are ignored, but a block running past the extra area fails.
    for (size_t k = 0; k + 4 <= extra;) {
      uint16_t id = le16(x + k), len = le16(x + k + 2);
      if (k + 4 + len > extra) return std::nullopt;
      if (id == 0x0001) {
        const unsigned char* v = x + k + 4;
        size_t left = len;
        // Only marked fields have a value in the block. If just local_offset is 0xffffffff, the
        // first 8 bytes are the offset, so v must not advance for skipped fields.
        for (uint64_t* field : {&e.size, &e.compressed, &e.local_offset}) {
          if (*field != 0xffffffff) continue;
          if (left < 8) return std::nullopt;
          *field = le64(v);
          v += 8;
          left -= 8;
        }
      }
      k += 4 + len;
    }
    out.push_back(e);
    pos += 46 + name + extra + comment;
  }
  return out;
}

bool RawReadable(const RawEntry& e) { return (e.method == 0 || e.method == 8) && (e.flags & 1) == 0; }

namespace {

// Progress of one open member. The descriptor is borrowed and must stay open while the reader is
// in use; calls on one reader change this state and must not overlap.
struct RawState {
  int fd = -1;
  uint64_t pos = 0, end = 0;  // compressed bytes still to read
  RawEntry entry;
  uint64_t produced = 0;
  uLong crc = crc32(0, nullptr, 0);
  bool finished = false;
  // Set only after inflateInit2 succeeds, so the destructor ends only a stream that was set up.
  bool inflating = false;
  z_stream zs{};
  std::vector<unsigned char> in;
  ~RawState() {
    if (inflating) inflateEnd(&zs);
  }

  // Size is compared before the checksum, so a truncated member reports its byte counts instead of
  // a mismatch.
  Status checkEnd() {
    if (produced != entry.size) {
      return Fail(fmt::format("read: unexpected end after {} of {} bytes", produced, entry.size));
    }
    if (static_cast<uint32_t>(crc) != entry.crc) return Fail("read: CRC-32 mismatch");
    return {};
  }

  // Counts and checksums uncompressed bytes. With a declared size of 10 and 8 already produced,
  // another 4 make 12 and fail before they are reported to the caller.
  Result<size_t> account(unsigned char* out, size_t n) {
    produced += n;
    if (produced > entry.size) return Fail(fmt::format("member is larger than its declared {} bytes", entry.size));
    crc = crc32(crc, out, static_cast<uInt>(n));
    return n;
  }

  Result<size_t> readStored(std::span<std::byte> buf) {
    // One call reads at most 1 MiB. The caller's buffer is never empty here, so n == 0 means that
    // the stored data is used up.
    size_t n = static_cast<size_t>(std::min<uint64_t>({buf.size(), end - pos, kChunk * 16}));
    if (n == 0) {
      finished = true;
      if (auto st = checkEnd(); !st) return Fail(st.error());
      return size_t{0};
    }
    if (!preadAll(fd, buf.data(), n, pos)) return Fail(Error::FromErrno("read zip", errno ? errno : EIO));
    pos += n;
    return account(reinterpret_cast<unsigned char*>(buf.data()), n);
  }

  Result<size_t> readDeflated(std::span<std::byte> buf) {
    auto* out = reinterpret_cast<unsigned char*>(buf.data());
    // The cap keeps the size within zlib's 32-bit uInt.
    size_t room = std::min<size_t>(buf.size(), 1u << 30);
    for (;;) {
      // Refill only when zlib has consumed everything, because next_in points into this same
      // buffer.
      if (zs.avail_in == 0 && pos < end) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(in.size(), end - pos));
        if (!preadAll(fd, in.data(), n, pos)) return Fail(Error::FromErrno("read zip", errno ? errno : EIO));
        pos += n;
        zs.next_in = in.data();
        zs.avail_in = static_cast<uInt>(n);
      }
      zs.next_out = out;
      zs.avail_out = static_cast<uInt>(room);
      int rc = inflate(&zs, Z_NO_FLUSH);
      size_t got = room - zs.avail_out;
      // The stream may end together with its last output. Those bytes are returned first, and the
      // next read runs the final check.
      if (rc == Z_STREAM_END) finished = true;
      // Z_BUF_ERROR without output means that inflate can make no progress: the compressed bytes
      // ran out before the stream ended.
      if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && got > 0)) {
        if (rc == Z_BUF_ERROR) return Fail(fmt::format("read: unexpected end after {} of {} bytes", produced, entry.size));
        return Fail(fmt::format("read: inflate: {}", zs.msg ? zs.msg : "corrupt data"));
      }
      // Input can be consumed without producing output. Then the loop continues, since returning 0
      // would look like the end of the member.
      if (got > 0) return account(out, got);
      if (finished) {
        if (auto st = checkEnd(); !st) return Fail(st.error());
        return size_t{0};
      }
    }
  }
};

}  // namespace

// The local header is read because its name and extra lengths may differ from the directory's.
// With offset 1000, name 8 and extra 28, data starts at 1000 + 30 + 8 + 28 = 1066.
Result<store::Reader> OpenRawMember(int fd, const RawEntry& e, uint64_t file_size) {
  unsigned char local[30];
  if (e.local_offset + sizeof local > file_size || !preadAll(fd, local, sizeof local, e.local_offset) ||
      le32(local) != kLocalSig) {
    return Fail("open zip member: bad local header");
  }
  uint64_t data = e.local_offset + sizeof local + le16(local + 26) + le16(local + 28);
  // data is checked first, so the subtraction cannot wrap.
  if (data > file_size || e.compressed > file_size - data) return Fail("open zip member: data beyond the archive");
  // Copies of the reader share this one state, and the last to go ends the stream. It must also
  // stay at one address, because zlib keeps a pointer back to its z_stream.
  auto s = std::make_shared<RawState>();
  s->fd = fd;
  s->pos = data;
  s->end = data + e.compressed;
  s->entry = e;
  if (e.method == 8) {
    // Negative window bits select raw deflate: zip members carry no zlib header or trailer.
    if (inflateInit2(&s->zs, -MAX_WBITS) != Z_OK) return Fail("open zip member: inflate setup failed");
    s->inflating = true;
    s->in.resize(kChunk);
  }
  return store::Reader([s](std::span<std::byte> buf) -> Result<size_t> {
    if (buf.empty()) return size_t{0};
    // Reads after the end repeat the check, so a bad member keeps failing instead of turning into
    // a normal end.
    if (s->finished) {
      if (auto st = s->checkEnd(); !st) return Fail(st.error());
      return size_t{0};
    }
    return s->inflating ? s->readDeflated(buf) : s->readStored(buf);
  });
}

}  // namespace zarn::archmember::detail

#else  // _WIN32: every archive goes through libzip there.

namespace zarn::archmember::detail {
std::optional<std::vector<RawEntry>> ReadCentralDirectory(int, uint64_t) { return std::nullopt; }
bool RawReadable(const RawEntry&) { return false; }
Result<store::Reader> OpenRawMember(int, const RawEntry&, uint64_t) { return Fail("not supported"); }
}  // namespace zarn::archmember::detail

#endif
