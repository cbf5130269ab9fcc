#include "core/crypto/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <fstream>
#include <vector>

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
      break;
  }
  return EVP_sha256();
}

}  // namespace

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

struct Hasher::Impl {
  EVP_MD_CTX* ctx = nullptr;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Hasher::Hasher(Algo algo, std::unique_ptr<Impl> impl) : algo_(algo), impl_(std::move(impl)) {}
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

Result<Hasher> Hasher::Create(Algo algo) {
  auto impl = std::make_unique<Impl>();
  impl->ctx = EVP_MD_CTX_new();
  if (!impl->ctx || EVP_DigestInit_ex(impl->ctx, mdOf(algo), nullptr) != 1) {
    return Fail("digest: cannot initialise");
  }
  return Hasher(algo, std::move(impl));
}

void Hasher::Update(std::span<const std::byte> data) {
  if (!data.empty()) EVP_DigestUpdate(impl_->ctx, data.data(), data.size());
}

std::string Hasher::HexDigest() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, md.data(), &len);
  return ToHex(std::as_bytes(std::span(md.data(), len)));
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
    if (in.gcount() > 0) h->Update(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
  }
  if (in.bad()) return Fail("read " + path.string() + ": I/O error");
  return h->HexDigest();
}

Status RandomBytes(std::span<std::byte> out) {
  if (out.empty()) return {};
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size())) != 1) {
    return Fail("random source unavailable");
  }
  return {};
}

std::string RandomHex(size_t bytes) {
  std::vector<std::byte> buf(bytes);
  if (!RandomBytes(buf)) return "0000";
  return ToHex(buf);
}

}  // namespace zarn::crypto
