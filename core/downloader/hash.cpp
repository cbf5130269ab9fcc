/*
 * Maps manifest algorithm names to crypto algorithms and back, and keeps the incremental hasher
 * behind a pointer. A digest takes its algorithm at construction, then Update calls in byte order,
 * then one HexDigest. ManifestHashWriter uses the same name parsing to decide whether a download
 * needs a digest beside SHA-256.
 */
#include "core/downloader/hash.hpp"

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

// An unknown name parses to an empty optional, which equals no algorithm, so "crc32" gives false
// here rather than an error.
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

size_t HexDigestLength(HashAlgo algo) { return crypto::HexLength(algo); }

struct Digest::Impl {
  explicit Impl(crypto::Hasher h) : hasher(std::move(h)) {}
  crypto::Hasher hasher;
};

namespace {
crypto::Hasher hasherFor(HashAlgo algo) {
  auto h = crypto::Hasher::Create(algo);
  // Only allocation can fail here; that is not something to recover from.
  if (!h) throw std::bad_alloc();
  return std::move(*h);
}
}  // namespace

Digest::Digest(HashAlgo algo) : algo_(algo), impl_(std::make_unique<Impl>(hasherFor(algo))) {}

// Defaulted here because Impl is complete only in this file, and unique_ptr needs the full type to
// delete it. A moved-from Digest holds a null impl_ and must not be updated or read.
Digest::~Digest() = default;
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;

void Digest::Update(std::span<const std::byte> data) { impl_->hasher.Update(data); }

std::string Digest::HexDigest() { return impl_->hasher.HexDigest(); }

zarn::Result<std::optional<HashAlgo>> ManifestHashWriter(std::string_view algo, std::string_view value) {
  // The value is tested before the name, so an unknown algorithm with a blank value succeeds with
  // no second digest.
  if (Trim(value).empty()) return std::optional<HashAlgo>();
  auto parsed = ParseHashAlgo(algo);
  if (!parsed) return Fail("unsupported hash algorithm: " + std::string(algo), ErrorKind::InvalidArgument);
  if (*parsed == HashAlgo::Sha256) return std::optional<HashAlgo>();
  return parsed;
}

}  // namespace zarn::downloader
