#pragma once
// Time texts: engine records use UTC RFC 3339 with whole seconds; the cache
// index uses local time with a numeric offset; events carry fractional seconds.

#include <chrono>
#include <string>
#include <string_view>

#include "core/apperr/error.hpp"

namespace zarn {

using SysTime = std::chrono::system_clock::time_point;

std::string FormatUTC(SysTime t);         // 2026-12-15T02:45:14Z
std::string FormatUTCNano(SysTime t);     // 2026-12-15T02:45:14.123456789Z (trailing zeros dropped)
std::string FormatLocal(SysTime t);       // 2026-12-15T03:45:14+01:00
// Accepts "Z" or a numeric offset and optional fractional seconds.
Result<SysTime> ParseRFC3339(std::string_view text);

}  // namespace zarn
