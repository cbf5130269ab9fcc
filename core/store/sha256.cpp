/*
 * Wraps an OpenSSL digest context in a movable class and turns digests and random bytes into
 * lower-case hex. A hasher comes from Create, takes any number of Update calls and ends with one
 * HexDigest.
 */
#include "core/store/sha256.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <vector>

namespace zarn::store::detail {

namespace {
constexpr char kHex[] = "0123456789abcdef";

// The high four bits come first, so the byte 0x3f gives "3f".
std::string toHex(const unsigned char* data, size_t n) {
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 0xf];
  }
  return out;
}
}  // namespace

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  // Freeing a null context is allowed, so Create can drop an Impl whose context was never made.
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here rather than in the header because unique_ptr needs the complete Impl to destroy
// it.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Result<Sha256> Sha256::Create() {
  auto impl = std::make_unique<Impl>();
  impl->ctx = EVP_MD_CTX_new();
  if (!impl->ctx || EVP_DigestInit_ex(impl->ctx, EVP_sha256(), nullptr) != 1) {
    return Fail("sha256: cannot initialise digest");
  }
  return Sha256(std::move(impl));
}

void Sha256::Update(std::span<const std::byte> data) {
  if (!data.empty()) EVP_DigestUpdate(impl_->ctx, data.data(), data.size());
}

std::string Sha256::HexDigest() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, md.data(), &len);
  // OpenSSL sets len to 32 for SHA-256, so only that part of the larger buffer is written out.
  return toHex(md.data(), len);
}

std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) return "0000";
  return toHex(buf.data(), buf.size());
}

}  // namespace zarn::store::detail
