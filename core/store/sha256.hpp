#pragma once
// SHA-256 over OpenSSL's EVP interface (SHA-NI where the processor has it).
// Private to the store: OpenSSL stays out of public headers.

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "core/apperr/error.hpp"

namespace zarn::store::detail {

class Sha256 {
 public:
  // Fails only when OpenSSL cannot set up a digest (out of memory).
  static Result<Sha256> Create();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void Update(std::span<const std::byte> data);
  // The digest as 64 lower-case hex characters; the hasher is done after it.
  std::string HexDigest();

 private:
  struct Impl;
  explicit Sha256(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Lower-case hex of random bytes from OpenSSL's generator; "0000" when it
// cannot deliver.
std::string RandomHex(size_t bytes);

}  // namespace zarn::store::detail
