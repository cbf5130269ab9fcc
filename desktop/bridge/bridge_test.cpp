/*
 * Exercises the method table, the event list, the engine slot and the worker count through their
 * public calls. The table tests share one set of sample methods and compare exact error texts, so
 * rewording a message in the bridge breaks them. The slot and settings tests work under a
 * temporary directory, using a real engine and a real settings file.
 */
#include "desktop/bridge/bridge.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/config/config.hpp"
#include "core/engine/engine.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::bridge {
namespace {

using zarn::testing::TempDir;
using zarn::testing::WriteFile;

// Between them the samples cover each kind of argument ArgAs converts, an empty argument list, a
// null result and a handler that fails by itself.
Table sampleTable() {
  Table t;
  t.Bind<std::string, int64_t, bool>("Mix", [](std::string s, int64_t n, bool b) -> Result<Json> {
    return Json{{"s", s}, {"n", n}, {"b", b}};
  });
  t.Bind<>("Nothing", []() -> Result<Json> { return nullptr; });
  t.Bind<Json>("Echo", [](Json v) -> Result<Json> { return v; });
  t.Bind<std::string>("Refuse", [](std::string s) -> Result<Json> { return Fail("refused " + s); });
  return t;
}

TEST(Table, CallsConvertArgumentsAndReturnResultsOrErrors) {
  Table t = sampleTable();
  auto mix = t.Call("Mix", Json::parse(R"(["a", 7, true])"));
  ASSERT_TRUE(mix) << mix.error().Message();
  EXPECT_EQ(*mix, Json::parse(R"({"s": "a", "n": 7, "b": true})"));
  // A method without a result still succeeds, and its value is JSON null.
  EXPECT_EQ(*t.Call("Nothing", Json::array()), nullptr);
  EXPECT_EQ(*t.Call("Echo", Json::parse(R"([{"x": [1, 2]}])")), Json::parse(R"({"x": [1, 2]})"));
  auto refused = t.Call("Refuse", Json::parse(R"(["it"])"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "refused it");
}

// Calls the interface gets wrong fail with a text naming the method and the
// argument, and never reach the handler with a coerced value.
TEST(Table, RefusesMalformedCalls) {
  struct Case {
    const char* method;
    const char* args;
    const char* error;
  };
  // The rows follow the order of the checks: the name, then the array, then the argument count,
  // then each type. Argument numbers in the messages start at 1. In the last row all three values
  // are wrong, yet the first one is reported.
  const Case cases[] = {
      {"Missing", "[]", "unknown method \"Missing\""},
      {"Mix", R"({"s": "a"})", "arguments of Mix must be a JSON array"},
      {"Mix", R"(["a", 7])", "Mix expects 3 argument(s), got 2"},
      {"Nothing", R"([1])", "Nothing expects 0 argument(s), got 1"},
      {"Mix", R"([1, 7, true])", "Mix: argument 1 must be a string"},
      {"Mix", R"(["a", "7", true])", "Mix: argument 2 must be an integer"},
      {"Mix", R"(["a", 7.5, true])", "Mix: argument 2 must be an integer"},
      {"Mix", R"(["a", 7, 1])", "Mix: argument 3 must be a boolean"},
      {"Mix", R"([null, null, null])", "Mix: argument 1 must be a string"},
  };
  Table t = sampleTable();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.args);
    auto r = t.Call(c.method, Json::parse(c.args));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

TEST(Events, ListenersSeeEveryEventInOrderUntilTheyLeave) {
  Events ev;
  std::vector<std::string> first, second;
  // The payload is appended as JSON text, so an event emitted without one ends in "null" and a
  // string keeps its quotes.
  int a = ev.Subscribe([&](const std::string& n, const Json& p) { first.push_back(n + DumpJsonCompact(p)); });
  ev.Subscribe([&](const std::string& n, const Json&) { second.push_back(n); });
  ev.Emit("engine-ready");
  ev.Emit("engine-error", "boom");
  // Only the first listener leaves, so the third event must reach the second list alone.
  ev.Unsubscribe(a);
  ev.Emit("search-index-ready");
  EXPECT_EQ(first, (std::vector<std::string>{"engine-readynull", "engine-error\"boom\""}));
  EXPECT_EQ(second, (std::vector<std::string>{"engine-ready", "engine-error", "search-index-ready"}));
}

// Emitters on several threads never interleave inside one listener.
TEST(Events, ConcurrentEmittersAreSerialised) {
  Events ev;
  // Plain integers are enough because Emit holds its lock while the listener runs; if two
  // emissions overlapped, the counts would no longer be reliable.
  int inside = 0, overlaps = 0, seen = 0;
  ev.Subscribe([&](const std::string&, const Json&) {
    if (++inside > 1) ++overlaps;
    ++seen;
    --inside;
  });
  {
    // The inner block ends the life of the threads, and a jthread joins when destroyed, so the
    // counters are read after the last emission. Four threads with 500 events each give 2000.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 500; ++i) ev.Emit("tick", i);
      });
    }
  }
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(seen, 2000);
}

TEST(EngineSlot, NotInitializedThenStoredErrorOrEngine) {
  EngineSlot pending;
  auto r = pending.Require();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "engine not initialized");
  EXPECT_EQ(pending.Get(), nullptr);

  EngineSlot failed;
  // Wrap puts its text before the inner message, separated by a colon, and Require must hand back
  // that whole text.
  failed.SetFailed(Error::Wrap("initialize engine", Error("failed to initialize cache store")));
  for (int i = 0; i < 2; ++i) {  // the same error on every later call
    auto f = failed.Require();
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().Message(), "initialize engine: failed to initialize cache store");
  }

  TempDir tmp;
  engine::EngineConfig c;
  c.RootDir = tmp / ".zarn";
  auto e = engine::NewEngine(c);
  ASSERT_TRUE(e) << e.error().Message();
  std::shared_ptr<engine::Engine> shared = std::move(*e);
  EngineSlot ready;
  ready.Set(shared);
  auto got = ready.Require();
  ASSERT_TRUE(got);
  // Comparing addresses shows that the slot hands out the same engine it was given.
  EXPECT_EQ(got->get(), shared.get());
}

TEST(Workers, ClampTable) {
  struct Case {
    std::optional<int> stored;
    int want;
  };
  // The rows sit on both sides of each limit: 3 drops to 2, 7 drops to 6, and 8 is the first value
  // to give the maximum.
  const Case cases[] = {
      {std::nullopt, 4}, {-3, 2},  {0, 2}, {1, 2}, {2, 2}, {3, 2}, {4, 4}, {5, 4}, {6, 6}, {7, 6}, {8, 8}, {9, 8},
      {12, 8},           {1000, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored ? std::to_string(*c.stored) : "unset");
    EXPECT_EQ(ClampWorkers(c.stored), c.want);
  }
}

TEST(Workers, ConfiguredCountReadsTheRootsSettings) {
  TempDir tmp;
  fs::path root = tmp / ".zarn";
  EXPECT_EQ(ConfiguredWorkers(root), 4);  // no root at all
  fs::create_directories(root);
  // Each write is read back through the clamp, so 12 comes out as 8 and the 3 below as 2.
  ASSERT_TRUE(config::WriteConfigDownloadWorkers(root, 12));
  EXPECT_EQ(ConfiguredWorkers(root), 8);
  ASSERT_TRUE(config::WriteConfigDownloadWorkers(root, 3));
  EXPECT_EQ(ConfiguredWorkers(root), 2);
  // Text that does not parse makes the read fail, and the count falls back to 4 instead of keeping
  // the earlier 2.
  WriteFile(root / "config.json", "{ not json");
  EXPECT_EQ(ConfiguredWorkers(root), 4);
}

}  // namespace
}  // namespace zarn::bridge
