// Packed objects: the version 2 index (fan-out table, sorted names, 4-byte
// offsets with a table of large ones) leads to an entry of the pack, which is
// inflated and, for a delta, applied to its base. Packs are files on disk that
// anything may have damaged, so every size and offset is checked before use.
#include "core/git/packfiles.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

#include "core/base/strings.hpp"
#include "core/crypto/crypto.hpp"

namespace zarn::git::detail {
namespace {

// git writes chains of at most 4095 deltas; a longer one is damage or a loop
// of REF_DELTA bases.
constexpr size_t kMaxDeltaDepth = 4096;
// The deltas of one chain are held at once until their base is found.
constexpr size_t kMaxChainBytes = size_t{64} << 20;

enum EntryType { kCommit = 1, kTree = 2, kBlob = 3, kTag = 4, kOfsDelta = 6, kRefDelta = 7 };

uint32_t be32(const unsigned char* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

uint64_t be64(const unsigned char* p) { return uint64_t{be32(p)} << 32 | be32(p + 4); }

std::string rawId(std::string_view hex) {
  std::string raw(hex.size() / 2, '\0');
  for (size_t i = 0; i < raw.size(); ++i) {
    auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    raw[i] = static_cast<char>(nib(hex[2 * i]) << 4 | nib(hex[2 * i + 1]));
  }
  return raw;
}

const char* typeName(int type) {
  switch (type) {
    case kCommit:
      return "commit";
    case kTree:
      return "tree";
    case kBlob:
      return "blob";
    default:
      return "tag";
  }
}

// A file read at offsets; a read past its end fails rather than coming short.
class RandomFile {
 public:
  bool Open(const fs::path& path) {
    in_.open(path, std::ios::binary);
    if (!in_) return false;
    in_.seekg(0, std::ios::end);
    auto end = in_.tellg();
    if (end < 0) return false;
    size_ = static_cast<uint64_t>(end);
    return true;
  }
  uint64_t Size() const { return size_; }
  bool ReadAt(uint64_t off, void* buf, size_t n) {
    if (off > size_ || n > size_ - off) return false;
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(off));
    in_.read(static_cast<char*>(buf), static_cast<std::streamsize>(n));
    return in_.gcount() == static_cast<std::streamsize>(n);
  }

 private:
  std::ifstream in_;
  uint64_t size_ = 0;
};

class Pack {
 public:
  Pack(fs::path idx, size_t hash_len) : idx_path_(std::move(idx)), hash_len_(hash_len) {}

  Status Open() {
    if (!idx_.Open(idx_path_)) return fail("cannot open the index");
    unsigned char head[8 + 256 * 4];
    if (!idx_.ReadAt(0, head, sizeof head)) return fail("index cut short");
    if (std::memcmp(head, "\377tOc", 4) != 0 || be32(head + 4) != 2) return fail("not a version 2 index");
    uint32_t prev = 0;
    for (size_t i = 0; i < 256; ++i) {
      fanout_[i] = be32(head + 8 + 4 * i);
      if (fanout_[i] < prev) return fail("index fan-out out of order");
      prev = fanout_[i];
    }
    count_ = fanout_[255];
    // Names, CRCs and offsets, then the large offsets, then two checksums.
    uint64_t fixed = sizeof head + uint64_t{count_} * (hash_len_ + 8) + 2 * hash_len_;
    if (idx_.Size() < fixed || (idx_.Size() - fixed) % 8 != 0) return fail("index size does not match its count");
    large_count_ = (idx_.Size() - fixed) / 8;
    fs::path packPath = idx_path_;
    packPath.replace_extension(".pack");
    if (!pack_.Open(packPath)) return fail("cannot open the pack");
    unsigned char ph[12];
    if (!pack_.ReadAt(0, ph, sizeof ph) || std::memcmp(ph, "PACK", 4) != 0 ||
        (be32(ph + 4) != 2 && be32(ph + 4) != 3)) {
      return fail("not a pack");
    }
    if (be32(ph + 8) != count_) return fail("pack and index disagree on the object count");
    return {};
  }

  // Where the object starts in the pack; nothing when this pack lacks it.
  Result<std::optional<uint64_t>> Find(std::string_view raw) {
    auto first = static_cast<unsigned char>(raw[0]);
    uint32_t lo = first == 0 ? 0 : fanout_[first - 1], hi = fanout_[first];
    if (lo == hi) return std::optional<uint64_t>();
    std::string names(size_t{hi - lo} * hash_len_, '\0');
    const uint64_t namesAt = 8 + 256 * 4;
    if (!idx_.ReadAt(namesAt + uint64_t{lo} * hash_len_, names.data(), names.size())) return fail("index cut short");
    uint32_t a = 0, b = hi - lo;
    while (a < b) {
      uint32_t mid = a + (b - a) / 2;
      int c = std::memcmp(names.data() + size_t{mid} * hash_len_, raw.data(), hash_len_);
      if (c == 0) return offsetOf(lo + mid);
      if (c < 0) {
        a = mid + 1;
      } else {
        b = mid;
      }
    }
    return std::optional<uint64_t>();
  }

  struct Entry {
    int type = 0;
    uint64_t size = 0;     // inflated size
    uint64_t data_at = 0;  // where the deflated data starts
    uint64_t base_at = 0;  // OFS_DELTA: the base's offset in this pack
    std::string base_id;   // REF_DELTA: the base's raw name
  };

  Result<Entry> ReadEntry(uint64_t at) {
    // The header is a few bytes: type and size, then a delta's base.
    unsigned char buf[64];
    if (at < 12 || at >= pack_.Size()) return fail("object offset outside the pack");
    size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof buf, pack_.Size() - at));
    if (!pack_.ReadAt(at, buf, n)) return fail("cannot read the pack");
    size_t p = 0;
    Entry e;
    unsigned char c = buf[p++];
    e.type = (c >> 4) & 7;
    e.size = c & 15;
    for (int shift = 4; c & 0x80; shift += 7) {
      if (p >= n || shift > 57) return fail("bad object header");
      c = buf[p++];
      e.size |= uint64_t{c & 0x7fu} << shift;
    }
    if (e.type == kOfsDelta) {
      if (p >= n) return fail("bad delta header");
      c = buf[p++];
      uint64_t back = c & 0x7f;
      while (c & 0x80) {
        if (p >= n || back >= (uint64_t{1} << 56)) return fail("bad delta header");
        c = buf[p++];
        back = ((back + 1) << 7) | (c & 0x7f);
      }
      if (back == 0 || back > at) return fail("delta base outside the pack");
      e.base_at = at - back;
    } else if (e.type == kRefDelta) {
      if (p + hash_len_ > n) return fail("bad delta header");
      e.base_id.assign(reinterpret_cast<const char*>(buf + p), hash_len_);
      p += hash_len_;
    } else if (e.type < kCommit || e.type > kTag) {
      return fail("unknown object type " + std::to_string(e.type));
    }
    e.data_at = at + p;
    return e;
  }

  // Exactly `size` bytes from the zlib stream at `at`, read in pieces so a
  // lying size or stream costs no more than the limit.
  Result<std::string> Inflate(uint64_t at, uint64_t size) {
    if (size > kMaxPackedObject) return fail("object larger than " + std::to_string(kMaxPackedObject >> 20) + " MiB");
    // One byte of room more than promised shows a stream that is longer.
    std::string out(static_cast<size_t>(size) + 1, '\0');
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return fail("zlib failed");
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    unsigned char chunk[16384];
    int rc = Z_OK;
    while (rc != Z_STREAM_END && zs.avail_out > 0) {
      if (zs.avail_in == 0) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof chunk, pack_.Size() - std::min(at, pack_.Size())));
        if (n == 0 || !pack_.ReadAt(at, chunk, n)) break;
        at += n;
        zs.next_in = chunk;
        zs.avail_in = static_cast<uInt>(n);
      }
      rc = inflate(&zs, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) break;
    }
    bool whole = rc == Z_STREAM_END && zs.total_out == size;
    inflateEnd(&zs);
    if (!whole) return fail("damaged object data");
    out.resize(static_cast<size_t>(size));
    return out;
  }

  std::string Name() const { return idx_path_.filename().string(); }

 private:
  Result<std::optional<uint64_t>> offsetOf(uint32_t i) {
    unsigned char b[8];
    const uint64_t offsetsAt = 8 + 256 * 4 + uint64_t{count_} * (hash_len_ + 4);
    if (!idx_.ReadAt(offsetsAt + uint64_t{i} * 4, b, 4)) return fail("index cut short");
    uint32_t small = be32(b);
    if (!(small & 0x80000000u)) return std::optional<uint64_t>(small);
    uint32_t k = small & 0x7fffffffu;
    if (k >= large_count_) return fail("large offset outside the index");
    if (!idx_.ReadAt(offsetsAt + uint64_t{count_} * 4 + uint64_t{k} * 8, b, 8)) return fail("index cut short");
    return std::optional<uint64_t>(be64(b));
  }

  std::unexpected<Error> fail(const std::string& why) const {
    return Fail("pack " + idx_path_.stem().string() + ": " + why);
  }

  fs::path idx_path_;
  size_t hash_len_;
  RandomFile idx_, pack_;
  std::array<uint32_t, 256> fanout_{};
  uint32_t count_ = 0;
  uint64_t large_count_ = 0;
};

// Reads a delta's base-128 size.
bool deltaSize(std::string_view d, size_t& p, uint64_t& out) {
  out = 0;
  for (int shift = 0;; shift += 7) {
    if (p >= d.size() || shift > 63) return false;
    auto c = static_cast<unsigned char>(d[p++]);
    out |= uint64_t{c & 0x7fu} << shift;
    if (!(c & 0x80)) return true;
  }
}

Result<std::string> applyDelta(const std::string& base, std::string_view delta) {
  size_t p = 0;
  uint64_t src = 0, dst = 0;
  if (!deltaSize(delta, p, src) || !deltaSize(delta, p, dst)) return Fail("bad delta");
  if (src != base.size()) return Fail("delta does not fit its base");
  if (dst > kMaxPackedObject) return Fail("delta result too large");
  std::string out;
  out.reserve(static_cast<size_t>(dst));
  while (p < delta.size()) {
    auto cmd = static_cast<unsigned char>(delta[p++]);
    if (cmd & 0x80) {
      // Copy from the base: offset and size bytes present per flag bit.
      uint64_t off = 0, len = 0;
      for (int i = 0; i < 7; ++i) {
        if (!(cmd & (1 << i))) continue;
        if (p >= delta.size()) return Fail("bad delta");
        uint64_t byte = static_cast<unsigned char>(delta[p++]);
        if (i < 4) {
          off |= byte << (8 * i);
        } else {
          len |= byte << (8 * (i - 4));
        }
      }
      if (len == 0) len = 0x10000;
      if (off > base.size() || len > base.size() - off || len > dst - out.size()) return Fail("bad delta copy");
      out.append(base, static_cast<size_t>(off), static_cast<size_t>(len));
    } else if (cmd != 0) {
      if (cmd > delta.size() - p || cmd > dst - out.size()) return Fail("bad delta insert");
      out.append(delta.substr(p, cmd));
      p += cmd;
    } else {
      return Fail("bad delta");
    }
  }
  if (out.size() != dst) return Fail("delta result has the wrong size");
  return out;
}

class PackSet {
 public:
  PackSet(const fs::path& objects_dir, size_t hash_len) {
    std::error_code ec;
    std::vector<fs::path> idxs;
    for (fs::directory_iterator it(objects_dir / "pack", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (it->path().extension() == ".idx") idxs.push_back(it->path());
    }
    std::sort(idxs.begin(), idxs.end());
    for (auto& p : idxs) {
      auto pack = std::make_unique<Pack>(std::move(p), hash_len);
      if (auto st = pack->Open(); !st) {
        if (!damage_) damage_ = st.error();
        continue;
      }
      packs_.push_back(std::move(pack));
    }
  }

  struct Where {
    Pack* pack;
    uint64_t at;
  };

  // The pack and offset holding `raw`; NotExist (or the damage seen while
  // looking) when none does.
  Result<Where> Locate(std::string_view raw, std::string_view hex) {
    std::optional<Error> damage = damage_;
    for (auto& pack : packs_) {
      auto at = pack->Find(raw);
      if (!at) {
        if (!damage) damage = at.error();
        continue;
      }
      if (*at) return Where{pack.get(), **at};
    }
    if (damage) return Fail(*damage);
    return Fail("object " + std::string(hex) + " is in no pack", ErrorKind::NotExist);
  }

 private:
  std::vector<std::unique_ptr<Pack>> packs_;
  std::optional<Error> damage_;
};

Result<PackedObject> readChain(PackSet& packs, PackSet::Where w) {
  // Walk down to a whole object, holding the deltas met on the way.
  std::vector<std::string> deltas;
  size_t held = 0;
  Pack::Entry e;
  for (;;) {
    auto entry = w.pack->ReadEntry(w.at);
    if (!entry) return Fail(entry.error());
    e = std::move(*entry);
    if (e.type != kOfsDelta && e.type != kRefDelta) break;
    if (deltas.size() >= kMaxDeltaDepth) return Fail("pack " + w.pack->Name() + ": delta chain too deep");
    auto delta = w.pack->Inflate(e.data_at, e.size);
    if (!delta) return Fail(delta.error());
    held += delta->size();
    if (held > kMaxChainBytes) return Fail("pack " + w.pack->Name() + ": delta chain too large");
    deltas.push_back(std::move(*delta));
    if (e.type == kOfsDelta) {
      w.at = e.base_at;
      continue;
    }
    auto base = packs.Locate(e.base_id, "delta base");
    if (!base) return Fail(base.error());
    w = *base;
  }
  auto data = w.pack->Inflate(e.data_at, e.size);
  if (!data) return Fail(data.error());
  PackedObject obj{static_cast<ObjectType>(e.type), std::move(*data)};
  for (auto it = deltas.rbegin(); it != deltas.rend(); ++it) {
    auto next = applyDelta(obj.data, *it);
    if (!next) return FailWrap("pack " + w.pack->Name(), next.error());
    obj.data = std::move(*next);
  }
  return obj;
}

}  // namespace

Result<PackedObject> ReadPackedObject(const fs::path& objects_dir, std::string_view id) {
  if ((id.size() != 40 && id.size() != 64) || !IsHex(id)) return Fail("bad object name " + std::string(id));
  PackSet packs(objects_dir, id.size() / 2);
  auto where = packs.Locate(rawId(id), id);
  if (!where) return Fail(where.error());
  auto obj = readChain(packs, *where);
  if (!obj) return obj;
  // The name is the digest of the content: anything else is damage that
  // zlib's own check let through.
  auto hasher = crypto::Hasher::Create(id.size() == 40 ? crypto::Algo::Sha1 : crypto::Algo::Sha256);
  if (!hasher) return Fail(hasher.error());
  hasher->Update(std::string(typeName(static_cast<int>(obj->type))) + " " + std::to_string(obj->data.size()) +
                 std::string(1, '\0'));
  hasher->Update(obj->data);
  if (hasher->HexDigest() != ToLower(id)) return Fail("object " + std::string(id) + " in a pack is damaged");
  return obj;
}

}  // namespace zarn::git::detail
