#pragma once
// Size and duration texts shown in progress and results.

#include <chrono>
#include <cstdint>
#include <string>

namespace zarn::humanize {

// "%d B" below 1 KiB, else one decimal and a binary unit: "1.5 MiB".
std::string Size(int64_t bytes);
// "%d ms" below a second, "%.1f s" below a minute, else "%dm %ds".
std::string Duration(std::chrono::nanoseconds d);

}  // namespace zarn::humanize
