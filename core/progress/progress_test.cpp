#include "core/progress/progress.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace zarn::progress {
namespace {

using namespace std::chrono_literals;

struct Emission {
  int64_t done;
  int64_t total;
  std::string message;
};

TEST(ThrottledProgress, DropsOnlyQuickRepeatsOfAKnownPercent) {
  std::vector<Emission> got;
  ThrottledProgress t(
      [&](int64_t d, int64_t total, std::string_view m) {
        got.push_back({d, total, std::string(m)});
      },
      1h);
  struct Step {
    int64_t done, total;
    bool passes;
  };
  // Within the interval: same percent and bytes is dropped; any change of
  // either passes; an unknown total always passes.
  for (const Step& s : {Step{0, 1000, true}, Step{0, 1000, false}, Step{5, 1000, true}, Step{5, 1000, false},
                        Step{10, 1000, true}, Step{7, 0, true}, Step{7, 0, true}, Step{1000, 1000, true}}) {
    size_t before = got.size();
    t.Report(s.done, s.total, "f.zip");
    EXPECT_EQ(got.size() - before, s.passes ? 1u : 0u) << s.done << "/" << s.total;
  }
  t.Flush();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().done, 1000);
  EXPECT_EQ(got[got.size() - 2].done, 1000);  // Flush repeats the last one
}

TEST(ThrottledProgress, PassesRepeatsOnceTheIntervalIsOver) {
  int calls = 0;
  ThrottledProgress t([&](int64_t, int64_t, std::string_view) { ++calls; }, 20ms);
  t.Report(5, 10, "");
  t.Report(5, 10, "");
  // Time passing is what is tested: the interval must be over.
  std::this_thread::sleep_for(30ms);
  t.Report(5, 10, "");
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace zarn::progress
