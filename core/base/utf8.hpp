#pragma once
// UTF-8 and UTF-16 text from outside (script output, registry files).

#include <cstdint>
#include <string>
#include <string_view>

namespace zarn {

// One code point appended as UTF-8.
void AppendUtf8(std::string& out, uint32_t code_point);
// Well-formed UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool ValidUtf8(std::string_view s);
// UTF-16 bytes (no byte-order mark) as UTF-8; a lone surrogate reads as
// U+FFFD and an odd last byte is dropped.
std::string Utf16ToUtf8(std::string_view bytes, bool big_endian = false);

}  // namespace zarn
