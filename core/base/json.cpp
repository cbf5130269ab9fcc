/*
 * Wraps the JSON library so that bad text or an unexpected type gives a result instead of an
 * exception. Both writers share the same settings apart from indentation, and the readers check a
 * value's type before taking it.
 */
#include "core/base/json.hpp"

namespace zarn {

std::string DumpJson(const Json& value) {
  // Invalid UTF-8 in a string is written as the replacement character; the library's default would
  // throw.
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string DumpJsonCompact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<Json> ParseJson(std::string_view text) {
  // With exceptions off, a failed parse returns a discarded value, so valid text is parsed only
  // once.
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) {
    // Re-run with exceptions only to obtain the position-bearing message.
    try {
      Json ignored = Json::parse(text);
      (void)ignored;
    } catch (const Json::exception& e) {  // parse_error, or out_of_range for a number
      return Fail(e.what());
    }
    return Fail("invalid JSON");
  }
  return j;
}

bool JsonIsEmpty(const Json& v, bool zero_is_empty) {
  if (v.is_null()) return true;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return v.empty();
  if (zero_is_empty) {
    if (v.is_boolean()) return !v.get<bool>();
    // Also covers unsigned numbers, which the library counts as integers.
    if (v.is_number_integer()) return v.get<int64_t>() == 0;
    if (v.is_number_float()) return v.get<double>() == 0.0;
  }
  // With zero_is_empty off, false and 0 reach this line and count as present.
  return false;
}

// A missing key, a wrong type and a real empty string all give the same result, so callers cannot
// tell them apart.
std::string JsonString(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

bool JsonBool(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace zarn
