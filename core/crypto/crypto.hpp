#pragma once
// Digests and random bytes, in one place over OpenSSL's EVP interface (SHA-NI
// where the processor has it); OpenSSL stays out of every other header.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/apperr/error.hpp"

namespace zarn::crypto {

enum class Algo { Sha256, Sha1, Sha512, Md5 };

// Hexadecimal length of a digest: 64, 40, 128, 32.
size_t HexLength(Algo algo);

class Hasher {
 public:
  // Fails only when OpenSSL cannot set up a digest (out of memory).
  static Result<Hasher> Create(Algo algo = Algo::Sha256);
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;

  Algo Kind() const { return algo_; }
  void Update(std::span<const std::byte> data);
  void Update(std::string_view data) { Update(std::as_bytes(std::span(data.data(), data.size()))); }
  // Lower-case hexadecimal; the hasher is spent afterwards.
  std::string HexDigest();

 private:
  struct Impl;
  Hasher(Algo algo, std::unique_ptr<Impl> impl);
  Algo algo_;
  std::unique_ptr<Impl> impl_;
};

// Lower-case hex SHA-256 of `data`; empty only when OpenSSL fails.
std::string Sha256Hex(std::string_view data);
// Lower-case hex SHA-256 of a file's content.
Result<std::string> Sha256File(const std::filesystem::path& path);

// Bytes from OpenSSL's generator.
Status RandomBytes(std::span<std::byte> out);
// Lower-case hex of `bytes` random bytes; "0000" when the generator fails
// (for names that only need to differ, never for secrets).
std::string RandomHex(size_t bytes);

// Lower-case hex of raw bytes.
std::string ToHex(std::span<const std::byte> data);

}  // namespace zarn::crypto
