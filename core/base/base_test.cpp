/*
 * Checks the base helpers against literal results: JSON output and parsing, time formats, string
 * escaping, Context cancellation, ParallelFor and the worker-count rules. The parallel tests count
 * calls in atomics because callbacks may run on several threads. The local time test changes TZ
 * for the whole process and clears it at its end. Where timing or the machine decides a value, the
 * tests check only a bound.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "core/base/context.hpp"
#include "core/base/parallel.hpp"
#include "core/base/json.hpp"
#include "core/base/strings.hpp"
#include "core/base/timefmt.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn {
namespace {

// zeta is inserted before alpha, so output sorted by key would fail.
TEST(Json, DumpKeepsOrderAndIndentsByTwo) {
  Json j = Json::object();
  j["zeta"] = 1;
  j["alpha"] = Json::array({"a"});
  EXPECT_EQ(DumpJson(j), "{\n  \"zeta\": 1,\n  \"alpha\": [\n    \"a\"\n  ]\n}");
  EXPECT_EQ(DumpJsonCompact(j), R"({"zeta":1,"alpha":["a"]})");
}

// The values cover every branch of SetIfNotEmpty: bool, number, Json, and std::empty for the
// string and the vector. Each is tried empty first, and the object must stay without keys.
TEST(Json, SetIfNotEmptyOmitsEmptyValues) {
  Json j = Json::object();
  SetIfNotEmpty(j, "s", std::string());
  SetIfNotEmpty(j, "n", int64_t(0));
  SetIfNotEmpty(j, "b", false);
  SetIfNotEmpty(j, "v", std::vector<std::string>{});
  SetIfNotEmpty(j, "o", Json::object());
  EXPECT_TRUE(j.empty());
  SetIfNotEmpty(j, "s", std::string("x"));
  SetIfNotEmpty(j, "n", int64_t(2));
  SetIfNotEmpty(j, "b", true);
  EXPECT_EQ(DumpJsonCompact(j), R"({"s":"x","n":2,"b":true})");
}

TEST(Json, ParseErrorIsAnErrorNotAThrow) {
  // A number out of a double's range is the library's other kind of error.
  for (const char* text : {"{\"a\": ", "{\"a\": 1e999}"}) {
    auto r = ParseJson(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_FALSE(r.error().Message().empty()) << text;
  }
  EXPECT_TRUE(ParseJson("[1]").has_value());
}

TEST(Time, FormatsAndParses) {
  // The quarter second shows both formats: FormatUTC drops the fraction, and FormatUTCNano prints
  // .25 without trailing zeros.
  SysTime t = SysTime(std::chrono::seconds(1700000000)) + std::chrono::milliseconds(250);
  EXPECT_EQ(FormatUTC(t), "2023-11-14T22:13:20Z");
  EXPECT_EQ(FormatUTCNano(t), "2023-11-14T22:13:20.25Z");
  // 23:13:20.25 at +01:00 is 22:13:20.25 UTC, so parsing must subtract the offset to get back to
  // t.
  auto back = ParseRFC3339("2023-11-14T23:13:20.25+01:00");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, t);
  // In turn: empty, a date alone, month 13, no zone, and text after a complete time.
  for (const char* bad : {"", "2023-11-14", "2023-13-14T00:00:00Z", "2023-11-14T22:13:20", "2023-11-14T22:13:20Zjunk"}) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
}

TEST(Time, LocalCarriesNumericOffset) {
#ifdef _WIN32
  // The Windows C runtime takes an offset in TZ, not a zone name.
  _putenv("TZ=IST-05:30");
  _tzset();
#else
  setenv("TZ", "Asia/Kolkata", 1);
  // The C library reads TZ again here; the change to the environment alone may not take effect.
  tzset();
#endif
  SysTime t = SysTime(std::chrono::seconds(1700000000));
  // 22:13:20 UTC plus 5:30 is 03:43:20 on the next day, so this covers the change of date and an
  // offset with minutes.
  EXPECT_EQ(FormatLocal(t), "2023-11-15T03:43:20+05:30");
  auto back = ParseRFC3339(FormatLocal(t));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, t);
#ifdef _WIN32
  _putenv("TZ=");
  _tzset();
#else
  unsetenv("TZ");
  // Clears the zone so that later tests do not run in Indian time.
  tzset();
#endif
}

TEST(Strings, QuoteEscapes) {
  // The newline has a short escape, while byte 1 has none and becomes \x01.
  EXPECT_EQ(Quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
  EXPECT_EQ(Trim("  x y \t\n"), "x y");
  // Two separators in a row keep the empty piece between them.
  EXPECT_EQ(Split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
}

TEST(Strings, EscapeControlsForTerminals) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text, tab\there", "plain text, tab\there"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {"line\rover\nnext\x7f", "line\\x0dover\\x0anext\\x7f"},
      {"\xc2\x9b" "31m and \xc2\x85", "\\u009b31m and \\u0085"},  // C1 as UTF-8
      {"\x9b" "31m", "\\x9b31m"},                                // a bare C1 byte
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa6 \xc2\xa0", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa6 \xc2\xa0"},
      {"\xe0\x82\x9b \xc0\x9b \xe2\x82", "\\xe0\\x82\\x9b \\xc0\\x9b \\xe2\\x82"},  // overlong, cut short
      {"C:\\path\\x1b", "C:\\path\\x1b"},  // a backslash is text
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.in), c.want) << c.in;
}

TEST(Context, StopAndDeadline) {
  std::stop_source src;
  // The context holds a token of src, so the later request is seen without making a new context.
  Context ctx = Context::Background().WithStop(src.get_token());
  EXPECT_FALSE(ctx.Done());
  src.request_stop();
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_TRUE(ctx.Err()->Is(ErrorKind::Cancelled));

  Context d = Context::Background().WithTimeout(std::chrono::milliseconds(1));
  // The millisecond may not have passed yet, so the test waits for Done instead of checking at
  // once.
  ASSERT_TRUE(testing::WaitUntil([&] { return d.Done(); }));
  ASSERT_TRUE(d.Err().has_value());
  EXPECT_TRUE(d.Err()->Is(ErrorKind::DeadlineExceeded));
  // A later deadline never extends an earlier one.
  EXPECT_TRUE(d.WithTimeout(std::chrono::hours(1)).Done());
}

TEST(ParallelFor, RunsEveryIndexOnceAndReturnsTheFirstError) {
  // One worker, a few, and many; every index must be visited exactly once whatever the number.
  for (int workers : {1, 3, 64}) {
    std::vector<std::atomic<int>> hits(500);
    auto all = ParallelFor(Context::Background(), hits.size(), workers, [&](size_t i) { ++hits[i]; });
    ASSERT_TRUE(all);
    for (const auto& h : hits) EXPECT_EQ(h.load(), 1) << workers << " workers";
  }
  std::atomic<int> ran{0};
  auto failed = ParallelFor(Context::Background(), 10000, 4, [&](size_t i) -> Status {
    ++ran;
    if (i == 7) return Fail("item 7 broke");
    return {};
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "item 7 broke");
  // Calls already running on other workers may still finish, so the exact count varies; only a
  // full run is ruled out.
  EXPECT_LT(ran.load(), 10000) << "no new work after a failure";
  // Zero items is a success, not an error.
  EXPECT_TRUE(ParallelFor(Context::Background(), 0, 4, [](size_t) {}));
}

TEST(ParallelFor, StopsAtCancellation) {
  std::stop_source stop;
  std::atomic<int> ran{0};
  auto r = ParallelFor(Context::Background().WithStop(stop.get_token()), 10000, 2, [&](size_t i) {
    ++ran;
    // The stop comes from inside a callback, and the result must be a Cancelled error although no
    // item failed.
    if (i == 3) stop.request_stop();
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::Cancelled));
  EXPECT_LT(ran.load(), 10000);
}

TEST(WorkerRules, EachPurposeSizesItsPool) {
  struct FileCase {
    size_t jobs;
    int cpus, want;
  };
  // With 4 CPUs the result is 4 at 1000 jobs, 8 at 1001 and 16 at 5001. Few jobs limit the pool (3
  // jobs on 16 CPUs give 3), 32 CPUs stay at 32 with 1200 jobs, and a CPU count of 0 still gives
  // workers.
  for (const auto& c : std::vector<FileCase>{{0, 8, 1},
                                             {1, 8, 1},
                                             {2, 1, 2},
                                             {3, 16, 3},
                                             {500, 4, 4},
                                             {1000, 4, 4},
                                             {1001, 4, 8},
                                             {1200, 32, 32},
                                             {5001, 4, 16},
                                             {6000, 0, 4}}) {
    EXPECT_EQ(FileWorkers(c.jobs, c.cpus), c.want) << c.jobs << " jobs on " << c.cpus;
  }
  struct NetCase {
    int setting;
    size_t jobs;
    int want;
  };
  // The setting is an upper limit and the job count another: 4 with 3 jobs gives 3. A zero or
  // negative setting, or no jobs, still gives 1.
  for (const auto& c : std::vector<NetCase>{{4, 0, 1}, {4, 1, 1}, {4, 3, 3}, {4, 10, 4}, {0, 10, 1}, {-2, 10, 1}}) {
    EXPECT_EQ(NetworkWorkers(c.setting, c.jobs), c.want) << c.setting << " for " << c.jobs;
  }
  // One worker per folder, at least 1 and at most 32.
  for (auto [jobs, want] : std::vector<std::pair<size_t, int>>{{0, 1}, {1, 1}, {20, 20}, {32, 32}, {256, 32}}) {
    EXPECT_EQ(FolderWorkers(jobs), want) << jobs;
  }
  // Without an argument the result depends on the machine, so only the minimum is fixed.
  EXPECT_GE(CpuWorkers(), 1);
  EXPECT_EQ(CpuWorkers(1), 1);
  EXPECT_EQ(CpuWorkers(0), 1);
}

}  // namespace
}  // namespace zarn
