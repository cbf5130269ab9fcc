// SHA-256 digests as 64 lower-case hexadecimal characters.

#include "core/crypto/crypto.hpp"
#include "core/manifest/manifest.hpp"

namespace zarn::manifest {

std::string HashBytes(std::string_view bytes) { return crypto::Sha256Hex(bytes); }

Result<std::string> HashFile(const std::filesystem::path& path) { return crypto::Sha256File(path); }

}  // namespace zarn::manifest
