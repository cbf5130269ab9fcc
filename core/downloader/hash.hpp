#pragma once
// Manifest hash algorithms and the digests computed while a payload streams.
// SHA-256 is the store key itself; SHA-1, SHA-512 and MD5 need a second
// digest fed from the same bytes.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/apperr/error.hpp"
#include "core/crypto/crypto.hpp"

namespace zarn::downloader {

using HashAlgo = crypto::Algo;

// Lower-cased names: "", "sha256" and "sha2" are SHA-256; "sha1", "sha512",
// "md5" the others; anything else is unknown.
std::optional<HashAlgo> ParseHashAlgo(std::string_view name);
bool IsSha256Family(std::string_view name);
std::string_view HashAlgoName(HashAlgo algo);
// Hexadecimal length of a digest: 64, 40, 128, 32.
size_t HexDigestLength(HashAlgo algo);

class Digest {
 public:
  explicit Digest(HashAlgo algo);
  ~Digest();
  Digest(Digest&&) noexcept;
  Digest& operator=(Digest&&) noexcept;

  HashAlgo Algo() const { return algo_; }
  void Update(std::span<const std::byte> data);
  // Lower-case hexadecimal; the digest is spent afterwards.
  std::string HexDigest();

 private:
  struct Impl;
  HashAlgo algo_;
  std::unique_ptr<Impl> impl_;
};

// The second digest a task's manifest hash needs: none for the SHA-256 family
// or an empty value; "unsupported hash algorithm: <name>" for unknown names.
zarn::Result<std::optional<HashAlgo>> ManifestHashWriter(std::string_view algo, std::string_view value);

// Lower-case hex of random bytes, for spool file names.
using crypto::RandomHex;

}  // namespace zarn::downloader
