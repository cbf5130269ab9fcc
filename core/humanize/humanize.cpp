/*
 * Formats byte counts and durations as short text, choosing the unit by magnitude.
 */
#include "core/humanize/humanize.hpp"

#include <fmt/format.h>

namespace zarn::humanize {

std::string Size(int64_t bytes) {
  // Negative counts also take this branch, so -2048 gives "-2048 B".
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr char kUnits[] = "KMGTPE";
  double v = static_cast<double>(bytes);
  int i = -1;
  // Divide until below 1024, so 1536 reads "1.5 KiB" and 1 GiB reads "1.0 GiB".
  while (v >= 1024 && i < 5) {
    v /= 1024;
    ++i;
  }
  return fmt::format("{:.1f} {}iB", v, kUnits[i]);
}

std::string Duration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d < seconds(1)) return fmt::format("{} ms", duration_cast<milliseconds>(d).count());
  // The unit is chosen before rounding, so 59.96 s prints "60.0 s", not "1m 0s".
  if (d < minutes(1)) return fmt::format("{:.1f} s", duration<double>(d).count());
  auto total = duration_cast<seconds>(d).count();
  return fmt::format("{}m {}s", total / 60, total % 60);
}

}  // namespace zarn::humanize
