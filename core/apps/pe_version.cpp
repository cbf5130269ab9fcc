// A small reader for the version resource of PE files (Windows executables
// and libraries). Installed programs are Windows binaries whatever the host,
// so this reads the file format itself instead of asking the OS.

#include <array>
#include <cstring>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "core/apps/apps.hpp"

namespace zarn::apps {
namespace {

constexpr uint32_t kRtVersion = 16;
constexpr uint32_t kFixedFileInfoSignature = 0xFEEF04BD;
constexpr int kMaxResourceDepth = 3;

struct Section {
  uint32_t va, vsize, raw_off, raw_size;
};

class PeFile {
 public:
  explicit PeFile(const fs::path& p) : in_(p, std::ios::binary) {}
  bool open() const { return static_cast<bool>(in_); }

  // Reads exactly n bytes at an absolute offset. An earlier short read leaves the stream in a
  // failed state in which seekg does nothing, so the flags are cleared first; a range that runs
  // past the end returns false.
  bool read(uint64_t off, void* dst, size_t n) {
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(off));
    in_.read(static_cast<char*>(dst), static_cast<std::streamsize>(n));
    return static_cast<size_t>(in_.gcount()) == n;
  }
  template <class T>
  bool get(uint64_t off, T& v) {
    // Builds the value from single bytes, lowest first, so the result does not depend on the
    // host's byte order: 4D 5A gives 0x5A4D. A failed read leaves v as it was.
    std::array<unsigned char, sizeof(T)> b{};
    if (!read(off, b.data(), b.size())) return false;
    v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(b[i]) << (8 * i));
    return true;
  }

  std::vector<Section> sections;

  // File offset of an RVA range, when a section holds all of it.
  std::optional<uint64_t> offsetOf(uint32_t rva, uint32_t len) const {
    for (const auto& s : sections) {
      // The range must fit both the section's span in memory and its bytes on disk, since a tail
      // beyond raw_size has no file bytes. Sums are 64 bits wide so they cannot wrap. With va
      // 0x1000, raw_off 0x200 and raw_size 0x100, RVA 0x1058 of length 92 ends at 0xB4 within the
      // section and maps to 0x258.
      uint32_t span = std::max(s.vsize, s.raw_size);
      if (rva >= s.va && static_cast<uint64_t>(rva) + len <= static_cast<uint64_t>(s.va) + span &&
          static_cast<uint64_t>(rva - s.va) + len <= s.raw_size) {
        return static_cast<uint64_t>(s.raw_off) + (rva - s.va);
      }
    }
    return std::nullopt;
  }

 private:
  std::ifstream in_;
};

struct ResourceDir {
  uint32_t rva;
  uint32_t size;
};

// Locates the resource directory (data directory 2) and the section table.
std::optional<ResourceDir> readHeaders(PeFile& pe) {
  uint16_t mz = 0;
  uint32_t peOff = 0, sig = 0;
  // The order matters: the offset stored at 0x3C has to be read before the "PE" signature can be
  // looked up there.
  if (!pe.get(0, mz) || mz != 0x5A4D || !pe.get(0x3C, peOff) || !pe.get(peOff, sig) || sig != 0x00004550) return {};
  uint16_t nsec = 0, optSize = 0, magic = 0;
  uint64_t coff = peOff + 4;
  if (!pe.get(coff + 2, nsec) || !pe.get(coff + 16, optSize)) return {};
  uint64_t opt = coff + 20;
  if (!pe.get(opt, magic)) return {};
  uint64_t ddOff;
  uint32_t ndd = 0;
  // PE32+ has wider fields, which push the data directories 16 bytes further than in PE32; in both
  // forms their count sits just before them.
  if (magic == 0x10b) {
    ddOff = opt + 96;
    if (!pe.get(opt + 92, ndd)) return {};
  } else if (magic == 0x20b) {
    ddOff = opt + 112;
    if (!pe.get(opt + 108, ndd)) return {};
  } else {
    return {};
  }
  // Entries are 8 bytes each, so entry 2 starts at +16 and the first three need 24 bytes inside
  // the optional header.
  if (ndd <= 2 || ddOff + 3 * 8 > opt + optSize) return {};
  ResourceDir rd{};
  if (!pe.get(ddOff + 16, rd.rva) || !pe.get(ddOff + 20, rd.size)) return {};
  uint64_t secOff = opt + optSize;
  for (uint16_t i = 0; i < nsec && i < 96; ++i) {
    Section s{};
    uint64_t o = secOff + 40ull * i;
    if (!pe.get(o + 8, s.vsize) || !pe.get(o + 12, s.va) || !pe.get(o + 16, s.raw_size) || !pe.get(o + 20, s.raw_off))
      return {};
    pe.sections.push_back(s);
  }
  if (rd.rva == 0 || rd.size == 0) return {};
  return rd;
}

// Walks type → name → language, taking the RT_VERSION type and then the
// first entry at each lower level; returns the data entry's RVA and size.
std::optional<std::pair<uint32_t, uint32_t>> findVersionData(PeFile& pe, const ResourceDir& rd) {
  // Offsets inside the resource tree count from this base and are not RVAs, so one mapping serves
  // the whole walk.
  auto base = pe.offsetOf(rd.rva, 16);
  if (!base) return {};
  uint64_t dir = *base;
  for (int depth = 0; depth < kMaxResourceDepth; ++depth) {
    uint16_t named = 0, ids = 0;
    if (!pe.get(dir + 12, named) || !pe.get(dir + 14, ids)) return {};
    uint32_t count = static_cast<uint32_t>(named) + ids;
    std::optional<uint32_t> next;
    for (uint32_t i = 0; i < count && i < 4096; ++i) {
      uint32_t id = 0, off = 0;
      uint64_t e = dir + 16 + 8ull * i;
      if (!pe.get(e, id) || !pe.get(e + 4, off)) return {};
      // A set high bit means the entry is identified by a name, which cannot be the numeric
      // version type.
      if (depth == 0 && ((id & 0x80000000u) || id != kRtVersion)) continue;
      next = off;
      break;
    }
    if (!next) return {};
    // Here the high bit tells a subdirectory from a data entry: 0x80000018 is a directory at base
    // + 0x18.
    bool isDir = (*next & 0x80000000u) != 0;
    uint32_t rel = *next & 0x7FFFFFFFu;
    if (rel >= rd.size) return {};
    uint64_t target = *base + rel;
    // The first two levels must lead to directories and the last to data, so a tree that points
    // back at itself still ends after three steps.
    if (depth < kMaxResourceDepth - 1) {
      if (!isDir) return {};
      dir = target;
      continue;
    }
    if (isDir) return {};
    uint32_t dataRva = 0, dataSize = 0;
    if (!pe.get(target, dataRva) || !pe.get(target + 4, dataSize)) return {};
    return std::make_pair(dataRva, dataSize);
  }
  return {};
}

}  // namespace

Result<std::string> ReadFileVersion(const fs::path& path) {
  fs::path clean = path.lexically_normal();
  std::error_code ec;
  auto st = fs::status(clean, ec);
  if (ec) return Fail(Error::FromErrno("open " + clean.string(), ec.value()));
  // Tested before opening, because opening a named pipe for reading could block.
  if (st.type() != fs::file_type::regular) return Fail("open " + clean.string() + ": not a regular file");
  PeFile pe(clean);
  if (!pe.open()) return Fail("open " + clean.string() + ": cannot read file");
  auto noInfo = [&] { return Fail("no version info: " + clean.string()); };
  auto rd = readHeaders(pe);
  if (!rd) return noInfo();
  auto data = findVersionData(pe, *rd);
  if (!data || data->second == 0) return noInfo();
  auto off = pe.offsetOf(data->first, data->second);
  if (!off) return noInfo();
  // VS_VERSIONINFO: wLength, wValueLength, wType, L"VS_VERSION_INFO\0", pad to 4, VS_FIXEDFILEINFO.
  uint16_t valueLen = 0;
  if (!pe.get(*off + 2, valueLen)) return noInfo();
  constexpr uint64_t kKeyEnd = 6 + 2 * 16;  // header + 16 UTF-16 units including the terminator
  // Rounds 38 up to 40, where the fixed block starts; the 16 bytes required after it reach to the
  // end of ls.
  uint64_t fixed = *off + ((kKeyEnd + 3) & ~uint64_t(3));
  uint32_t signature = 0, ms = 0, ls = 0;
  if (valueLen == 0 || fixed + 16 > *off + data->second || !pe.get(fixed, signature) ||
      signature != kFixedFileInfoSignature || !pe.get(fixed + 8, ms) || !pe.get(fixed + 12, ls)) {
    return Fail("empty fixed file info: " + clean.string());
  }
  // Each word holds two 16-bit parts, high half first: ms 0x00180008 gives 24.8.
  return fmt::format("{}.{}.{}.{}", ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF);
}

}  // namespace zarn::apps
