#pragma once
// JSON as the system writes it: key order kept, two-space indentation,
// and helpers for the many "omitted when empty" keys.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/apperr/error.hpp"

namespace zarn {

using Json = nlohmann::ordered_json;

// Two-space indented text without a trailing newline.
std::string DumpJson(const Json& value);
// Single-line text.
std::string DumpJsonCompact(const Json& value);
Result<Json> ParseJson(std::string_view text);

// True for null, "", [], {} (and false / 0 when `zero_is_empty`).
bool JsonIsEmpty(const Json& value, bool zero_is_empty = true);

template <class T>
void SetIfNotEmpty(Json& obj, std::string_view key, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    if (value) obj[std::string(key)] = value;
  } else if constexpr (std::is_arithmetic_v<T>) {
    if (value != 0) obj[std::string(key)] = value;
  } else if constexpr (std::is_same_v<T, Json>) {
    if (!JsonIsEmpty(value)) obj[std::string(key)] = value;
  } else {
    if (!std::empty(value)) obj[std::string(key)] = value;
  }
}

// Typed reads that treat a missing or wrongly typed value as absent.
std::string JsonString(const Json& obj, std::string_view key);
bool JsonBool(const Json& obj, std::string_view key);

}  // namespace zarn
