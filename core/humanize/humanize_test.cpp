/*
 * Pins the exact text of Size and Duration with tables of inputs, several placed right where the
 * unit changes.
 */
#include "core/humanize/humanize.hpp"

#include <gtest/gtest.h>

namespace zarn::humanize {
namespace {

TEST(Humanize, Sizes) {
  struct Case {
    int64_t in;
    const char* want;
  } cases[] = {
      {0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KiB"}, {1536, "1.5 KiB"},
      {1024 * 1024 - 1, "1024.0 KiB"}, {5 * 1024 * 1024, "5.0 MiB"}, {int64_t(3) << 40, "3.0 TiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(Size(c.in), c.want) << c.in;
}

// 1900 microseconds gives "1 ms" because milliseconds are truncated.
TEST(Humanize, Durations) {
  using namespace std::chrono;
  struct Case {
    nanoseconds in;
    const char* want;
  } cases[] = {
      {milliseconds(0), "0 ms"}, {microseconds(1900), "1 ms"}, {milliseconds(999), "999 ms"},
      {milliseconds(1000), "1.0 s"}, {milliseconds(12345), "12.3 s"}, {seconds(60), "1m 0s"}, {seconds(135), "2m 15s"},
  };
  for (const auto& c : cases) EXPECT_EQ(Duration(c.in), c.want) << c.want;
}

}  // namespace
}  // namespace zarn::humanize
