// The parts of the crypto module every platform shares; the digests and
// the random source are crypto_openssl.cpp (POSIX) or crypto_bcrypt.cpp.
#include "core/crypto/crypto.hpp"

#include <array>
#include <fstream>
#include <vector>

namespace zarn::crypto {

// Two characters a byte, so SHA-1's 20 bytes give 40. The Windows HexDigest halves this to size
// its output, so a wrong length here breaks the digest too.
size_t HexLength(Algo algo) {
  switch (algo) {
    case Algo::Sha1:
      return 40;
    case Algo::Sha512:
      return 128;
    case Algo::Md5:
      return 32;
    case Algo::Sha256:
      break;
  }
  return 64;
}

// High half first: 0xAF becomes "af", and 0x05 keeps its zero as "05".
std::string ToHex(std::span<const std::byte> data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(data.size() * 2, '0');
  for (size_t i = 0; i < data.size(); ++i) {
    auto b = static_cast<unsigned char>(data[i]);
    out[2 * i] = kHex[b >> 4];
    out[2 * i + 1] = kHex[b & 0xf];
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  auto h = Hasher::Create();
  if (!h) return {};
  h->Update(data);
  return h->HexDigest();
}

Result<std::string> Sha256File(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Error::FromErrno("open " + path.string(), errno));
  auto h = Hasher::Create();
  if (!h) return Fail(h.error());
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually comes up short and sets the fail state, yet gcount still holds its
    // bytes; testing the stream instead would leave the file's tail out of the digest.
    if (in.gcount() > 0) h->Update(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
  }
  // Reaching the end sets eof and fail but not bad, so only a real read error stops here.
  if (in.bad()) return Fail("read " + path.string() + ": I/O error");
  return h->HexDigest();
}

std::string RandomHex(size_t bytes) {
  std::vector<std::byte> buf(bytes);
  if (!RandomBytes(buf)) return "0000";
  return ToHex(buf);
}

}  // namespace zarn::crypto
