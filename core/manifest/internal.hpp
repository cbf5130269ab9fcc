#pragma once
// Helpers shared by the manifest's own .cpp files.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"

namespace zarn::manifest {
struct Manifest;
}

namespace zarn::manifest::detail {

// The member `key` of an object, or null when `obj` is not an object or
// lacks the key.
const Json* Member(const Json* obj, std::string_view key);
inline const Json* Member(const Json& obj, std::string_view key) { return Member(&obj, key); }

// A string gives itself, an array its string elements; empty texts and
// other values are dropped.
std::vector<std::string> StringList(const Json* value);
inline std::vector<std::string> StringList(const Json& value) { return StringList(&value); }

// A string member, or "" for anything else.
std::string StringMember(const Json* obj, std::string_view key);

// The type name used in "unsupported ... type" errors.
std::string TypeName(const Json& value);

// A block with a URL, an extract folder or a hash.
bool BlockUsable(const Json* block);

// The first of the arm64, 64bit, 32bit blocks (usable or not) that
// satisfies `has`, or null.
const Json* FirstBlockWith(const Manifest& m, const std::function<bool(const Json&)>& has);

}  // namespace zarn::manifest::detail
