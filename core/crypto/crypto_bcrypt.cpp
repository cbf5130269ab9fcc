// Digests and random bytes on Windows' CNG (BCrypt), which ships with the
// system: no crypto library to carry in the Windows build.
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <array>
#include <vector>

#include "core/crypto/crypto.hpp"

namespace zarn::crypto {
namespace {

const wchar_t* algIdOf(Algo algo) {
  switch (algo) {
    case Algo::Sha1:
      return BCRYPT_SHA1_ALGORITHM;
    case Algo::Sha512:
      return BCRYPT_SHA512_ALGORITHM;
    case Algo::Md5:
      return BCRYPT_MD5_ALGORITHM;
    case Algo::Sha256:
      break;
  }
  return BCRYPT_SHA256_ALGORITHM;
}

// One provider per algorithm for the whole process: opening one is the
// costly step, and an open provider is safe to share between threads.
BCRYPT_ALG_HANDLE providerOf(Algo algo) {
  static const std::array<BCRYPT_ALG_HANDLE, 4> providers = [] {
    std::array<BCRYPT_ALG_HANDLE, 4> p{};
    for (Algo a : {Algo::Sha256, Algo::Sha1, Algo::Sha512, Algo::Md5}) {
      BCRYPT_ALG_HANDLE h = nullptr;
      if (BCryptOpenAlgorithmProvider(&h, algIdOf(a), nullptr, 0) >= 0) p[static_cast<size_t>(a)] = h;
    }
    return p;
  }();
  return providers[static_cast<size_t>(algo)];
}

}  // namespace

struct Hasher::Impl {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~Impl() {
    if (hash) BCryptDestroyHash(hash);
  }
};

Hasher::Hasher(Algo algo, std::unique_ptr<Impl> impl) : algo_(algo), impl_(std::move(impl)) {}
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

Result<Hasher> Hasher::Create(Algo algo) {
  auto impl = std::make_unique<Impl>();
  BCRYPT_ALG_HANDLE alg = providerOf(algo);
  if (!alg || BCryptCreateHash(alg, &impl->hash, nullptr, 0, nullptr, 0, 0) < 0) {
    return Fail("digest: cannot initialise");
  }
  return Hasher(algo, std::move(impl));
}

void Hasher::Update(std::span<const std::byte> data) {
  // BCryptHashData takes at most 4 GiB a call.
  constexpr size_t kChunk = size_t{1} << 30;
  while (!data.empty()) {
    size_t n = std::min(data.size(), kChunk);
    BCryptHashData(impl_->hash, reinterpret_cast<PUCHAR>(const_cast<std::byte*>(data.data())), static_cast<ULONG>(n), 0);
    data = data.subspan(n);
  }
}

std::string Hasher::HexDigest() {
  std::array<unsigned char, 64> md{};
  ULONG len = static_cast<ULONG>(HexLength(algo_) / 2);
  if (BCryptFinishHash(impl_->hash, md.data(), len, 0) < 0) return {};
  return ToHex(std::as_bytes(std::span(md.data(), len)));
}

Status RandomBytes(std::span<std::byte> out) {
  constexpr size_t kChunk = size_t{1} << 30;
  while (!out.empty()) {
    size_t n = std::min(out.size(), kChunk);
    if (BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(n),
                        BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0) {
      return Fail("random source unavailable");
    }
    out = out.subspan(n);
  }
  return {};
}

}  // namespace zarn::crypto
