// Digests and random bytes on OpenSSL's EVP interface.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>

#include "core/crypto/crypto.hpp"

namespace zarn::crypto {
namespace {

const EVP_MD* mdOf(Algo algo) {
  switch (algo) {
    case Algo::Sha1:
      return EVP_sha1();
    case Algo::Sha512:
      return EVP_sha512();
    case Algo::Md5:
      return EVP_md5();
    case Algo::Sha256:
      // Sha256 leaves the switch and shares the return below, so a value outside the four cases
      // also gets SHA-256.
      break;
  }
  return EVP_sha256();
}

}  // namespace

struct Hasher::Impl {
  EVP_MD_CTX* ctx = nullptr;
  // EVP_MD_CTX_free accepts null, so an Impl whose allocation failed is destroyed the same way.
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Hasher::Hasher(Algo algo, std::unique_ptr<Impl> impl) : algo_(algo), impl_(std::move(impl)) {}
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

Result<Hasher> Hasher::Create(Algo algo) {
  auto impl = std::make_unique<Impl>();
  impl->ctx = EVP_MD_CTX_new();
  // The null test must come first. On either failure impl goes out of scope and frees whatever was
  // allocated.
  if (!impl->ctx || EVP_DigestInit_ex(impl->ctx, mdOf(algo), nullptr) != 1) {
    return Fail("digest: cannot initialise");
  }
  return Hasher(algo, std::move(impl));
}

void Hasher::Update(std::span<const std::byte> data) {
  if (!data.empty()) EVP_DigestUpdate(impl_->ctx, data.data(), data.size());
}

// Finalises the context, so call it once, after the last Update.
std::string Hasher::HexDigest() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, md.data(), &len);
  // Only the first len bytes belong to the digest: SHA-1 fills 20 of them, giving 40 hex digits.
  return ToHex(std::as_bytes(std::span(md.data(), len)));
}

Status RandomBytes(std::span<std::byte> out) {
  if (out.empty()) return {};
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size())) != 1) {
    return Fail("random source unavailable");
  }
  return {};
}

}  // namespace zarn::crypto
