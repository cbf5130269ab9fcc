#pragma once
// Resolving an autoupdate hash specification to a digest (private).

#include <string>

#include "core/apperr/error.hpp"
#include "core/base/context.hpp"
#include "core/base/json.hpp"
#include "core/manifest/manifest.hpp"

namespace zarn::manifest {

// A literal template, or an object naming a hash file ("url") and an
// optional pattern ("regex", else "find") whose first group is the digest.
Result<std::string> ResolveHashSpec(const Json& spec, const Variables& vars, const Context& ctx);
// The digest in a fetched hash file's text: the first group of the object's pattern,
// or the whole text when it is a bare digest. `url` only names the file in
// errors.
Result<std::string> HashFromText(const Json& spec, const Variables& vars, const std::string& text,
                                 const std::string& url);

// Trimmed, lower-cased, without one leading "sha256:", "sha1:", "md5:" or
// "sha512:".
std::string NormalizeHash(std::string_view hash);

}  // namespace zarn::manifest
