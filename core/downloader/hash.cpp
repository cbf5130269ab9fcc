#include "core/downloader/hash.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <stdexcept>
#include <vector>

#include "core/base/strings.hpp"

namespace zarn::downloader {

std::optional<HashAlgo> ParseHashAlgo(std::string_view name) {
  std::string n = ToLower(name);
  if (n.empty() || n == "sha256" || n == "sha2") return HashAlgo::Sha256;
  if (n == "sha1") return HashAlgo::Sha1;
  if (n == "sha512") return HashAlgo::Sha512;
  if (n == "md5") return HashAlgo::Md5;
  return std::nullopt;
}

bool IsSha256Family(std::string_view name) { return ParseHashAlgo(name) == HashAlgo::Sha256; }

std::string_view HashAlgoName(HashAlgo algo) {
  switch (algo) {
    case HashAlgo::Sha256: return "sha256";
    case HashAlgo::Sha1: return "sha1";
    case HashAlgo::Sha512: return "sha512";
    case HashAlgo::Md5: return "md5";
  }
  return "";
}

size_t HexDigestLength(HashAlgo algo) {
  switch (algo) {
    case HashAlgo::Sha256: return 64;
    case HashAlgo::Sha1: return 40;
    case HashAlgo::Sha512: return 128;
    case HashAlgo::Md5: return 32;
  }
  return 0;
}

struct Digest::Impl {
  EVP_MD_CTX* ctx = nullptr;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

namespace {
const EVP_MD* evpFor(HashAlgo algo) {
  switch (algo) {
    case HashAlgo::Sha256: return EVP_sha256();
    case HashAlgo::Sha1: return EVP_sha1();
    case HashAlgo::Sha512: return EVP_sha512();
    case HashAlgo::Md5: return EVP_md5();
  }
  return nullptr;
}
}  // namespace

Digest::Digest(HashAlgo algo) : algo_(algo), impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  // Only allocation can fail here; that is not something to recover from.
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, evpFor(algo), nullptr) != 1) throw std::bad_alloc();
}

Digest::~Digest() = default;
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;

void Digest::Update(std::span<const std::byte> data) { EVP_DigestUpdate(impl_->ctx, data.data(), data.size()); }

std::string Digest::HexDigest() {
  static constexpr char kDigits[] = "0123456789abcdef";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(impl_->ctx, md, &len);
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    out += kDigits[md[i] >> 4];
    out += kDigits[md[i] & 0xf];
  }
  return out;
}

zarn::Result<std::optional<HashAlgo>> ManifestHashWriter(std::string_view algo, std::string_view value) {
  if (Trim(value).empty()) return std::optional<HashAlgo>();
  auto parsed = ParseHashAlgo(algo);
  if (!parsed) return Fail("unsupported hash algorithm: " + std::string(algo), ErrorKind::InvalidArgument);
  if (*parsed == HashAlgo::Sha256) return std::optional<HashAlgo>();
  return parsed;
}

std::string RandomHex(size_t bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::vector<unsigned char> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(bytes)) != 1) {
    // Names only need to differ; exclusive creation catches a clash.
    auto t = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (size_t i = 0; i < bytes; ++i) buf[i] = static_cast<unsigned char>(t >> (8 * (i % 8)));
  }
  std::string out;
  for (unsigned char c : buf) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

}  // namespace zarn::downloader
