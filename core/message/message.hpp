#pragma once
// The English message catalog. Every user-facing text the engine produces is
// named by a dotted key with named arguments, so interfaces can translate by
// key; the English text here is the fall-back and the text of record.
//
// The catalog is one sorted table (`Catalog()`), so the desktop interface's
// translation files can be generated from it or checked against it. Texts use
// named placeholders: "{name}" takes a text argument, "{name:d}" a number.

#include <span>
#include <string>
#include <string_view>

#include "core/base/json.hpp"

namespace zarn::message {

// When a variant text replaces the main text. A condition holds when:
enum class Cond {
  None,     // unused slot
  Empty,    // the text argument is empty (missing or not a string counts)
  Below,    // the number argument is below `bound`
  AtLeast,  // the number argument is at least `bound`
  Equals,   // the number argument equals `bound`
};

struct Rule {
  std::string_view arg;
  Cond cond = Cond::None;
  long long bound = 0;
};

struct Entry {
  std::string_view key;
  std::string_view text;
  // Used instead of `text` when every rule with a condition holds.
  std::string_view variant = {};
  Rule when = {};
  Rule and_when = {};
};

// Arguments: a JSON object from name to value (null behaves like {}).
using Args = Json;

// The whole catalog, sorted by key.
std::span<const Entry> Catalog();
// The entry for a key (exact, case-sensitive), or null.
const Entry* Find(std::string_view key);
// The English text of the key with its arguments; an unknown key is returned
// unchanged.
std::string FormatEN(std::string_view key, const Args& args = Args());

}  // namespace zarn::message
