/*
 * Builds real engines on temporary roots and checks what construction, the settings, the counters,
 * the operation context and the bucket activity records do. Tests that depend on disk content
 * write it under the root before calling NewEngine, since construction reads that root. They then
 * drive the facade, and reach through Runtime() where they need the cache index or the extractor.
 * The context tests need no engine and call runtime::OperationContext directly.
 */
#include "core/engine/engine.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "core/apperr/kinds.hpp"
#include "core/base/json.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::engine {
namespace {

namespace fs = std::filesystem;
using zarn::testing::TempDir;
using zarn::testing::WriteFile;

// Doubled braces are literal ones for fmt. The hash is 64 hex digits, the length of a SHA-256, and
// the host lies under the reserved .invalid domain, so it can never resolve.
std::string manifestJSON(std::string_view version, std::string_view description) {
  return fmt::format(R"({{"version": "{}", "description": "{}", "url": "https://example.invalid/a.zip", )"
                     R"("hash": "{}"}})",
                     version, description, std::string(64, 'a'));
}

// Everything but the root keeps its default; a test that needs another setting changes the
// returned copy before NewEngine.
EngineConfig configFor(const fs::path& root) {
  EngineConfig c;
  c.RootDir = root;
  return c;
}

// A version folder with a file, as an install leaves it.
void installed(const layout::RootLayout& l, std::string_view name, std::string_view version) {
  WriteFile(l.Apps() / name / version / "install.json", R"({"bucket": "main"})");
  WriteFile(l.Apps() / name / version / "tool.txt", "tool");
}

// Each step of construction fails with its own text when the thing it opens
// is blocked by a plain file, and no engine comes back.
TEST(NewEngine, EachStepFailsWithItsText) {
  struct Case {
    const char* blocker;  // a file placed where the step needs a folder
    const char* text;
  };
  // "store" blocks the store folder itself, while "store/00" lets it exist and blocks a folder
  // inside it, so the failure moves on to the layout step. "device.json/x" works the other way
  // round: it turns device.json into a folder where a file is expected.
  const Case cases[] = {
      {"device.json/x", "failed to initialize device identity: "},
      {"store", "failed to initialize cache store"},
      {"store/00", "failed to initialize cache store layout: "},
      {"cache", "failed to initialize cache index: "},
      {"buckets", "failed to initialize bucket registry: "},
      {"shims-meta", "failed to initialize shim manager: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blocker);
    // A fresh root for each case keeps one blocker from causing the next case's failure.
    TempDir tmp;
    fs::path root = tmp / ".zarn";
    WriteFile(root / c.blocker, "in the way");
    auto e = NewEngine(configFor(root));
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().Message().starts_with(c.text)) << e.error().Message();
  }
}

TEST(NewEngine, ReturnsBeforeTheSearchIndexIsBuilt) {
  TempDir tmp;
  layout::RootLayout l(tmp / ".zarn");
  // Enough manifests that the build takes far longer than returning does.
  for (int b = 0; b < 2; ++b) {
    for (int i = 0; i < 2000; ++i) {
      WriteFile(l.Buckets() / fmt::format("b{}", b) / "bucket" / fmt::format("pkg{}.json", i),
                manifestJSON("1.0", fmt::format("package {} of bucket {}", i, b)));
    }
  }
  auto e = NewEngine(configFor(l.Root()));
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_FALSE((*e)->SearchIndexReady());
  ASSERT_TRUE((*e)->WaitSearchIndexReady(Context().WithTimeout(std::chrono::seconds(60))));
  EXPECT_TRUE((*e)->SearchIndexReady());
  // Two buckets of 2000 manifests give 4000: the same package name in two buckets counts twice.
  EXPECT_EQ((*e)->CountAvailablePackages(false), 4000);
  auto found = (*e)->Search(Context(), types::SearchRequest{.Query = "pkg1999"});
  ASSERT_TRUE(found) << found.error().Message();
  // One hit from each bucket, as both hold a pkg1999.
  EXPECT_EQ(found->size(), 2u);
  EXPECT_TRUE((*e)->Close());
}

// A deferred build starts when something first waits for the index.
TEST(NewEngine, DeferredSearchIndexStartsWhenFirstAwaited) {
  TempDir tmp;
  layout::RootLayout l(tmp / ".zarn");
  WriteFile(l.Buckets() / "main" / "bucket" / "tool.json", manifestJSON("2.0", "a tool"));
  EngineConfig c = configFor(l.Root());
  c.DeferSearchIndex = true;
  auto e = NewEngine(c);
  ASSERT_TRUE(e) << e.error().Message();
  // Indexing a single manifest is quick, so a build wrongly started by construction would very
  // likely be ready after this pause, and the next check would catch it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE((*e)->SearchIndexReady());
  // The wait itself triggers the build. The time limit turns a build that never starts into a
  // failure instead of a hang.
  ASSERT_TRUE((*e)->WaitSearchIndexReady(Context().WithTimeout(std::chrono::seconds(60))));
  auto found = (*e)->Search(Context(), types::SearchRequest{.Query = "tool"});
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->size(), 1u);
}

TEST(NewEngine, CountsInstalledPackagesAndTheirSizes) {
  TempDir tmp;
  layout::RootLayout l(tmp / ".zarn");
  installed(l, "alpha", "1.0");
  installed(l, "beta", "2.0");
  fs::create_directories(l.Apps() / "empty");  // no version folder: not installed
  auto e = NewEngine(configFor(l.Root()));
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ((*e)->InstalledPackageCount(), 2);
  // Construction brought the index's installed table in line with apps.
  auto& idx = (*e)->Runtime().Cache();
  ASSERT_TRUE(idx.Add("alpha", "1.0", {}, 100));
  // "gone" has an index record but no folder under apps, so its 1000 must stay out of the total:
  // 100 is expected, not 1100.
  ASSERT_TRUE(idx.Add("gone", "1.0", {}, 1000));
  EXPECT_EQ((*e)->TotalInstalledSize(), 100);

  // Without an apps folder nothing is installed.
  TempDir other;
  auto bare = NewEngine(configFor(other / ".zarn"));
  ASSERT_TRUE(bare);
  EXPECT_EQ((*bare)->InstalledPackageCount(), 0);
  EXPECT_EQ((*bare)->TotalInstalledSize(), 0);
}

TEST(Engine, SetWorkersNormalises) {
  TempDir tmp;
  auto e = NewEngine(configFor(tmp / ".zarn"));
  ASSERT_TRUE(e);
  // Worker counts are held between 2 and 8 and odd ones go down to the even number below: 7
  // becomes 6, 3 becomes 2, 100 becomes 8.
  const std::pair<int, int> cases[] = {{-1, 2}, {0, 2}, {1, 2}, {2, 2}, {3, 2}, {4, 4},
                                       {5, 4}, {6, 6}, {7, 6}, {8, 8}, {9, 8}, {100, 8}};
  for (auto [in, want] : cases) {
    (*e)->SetWorkers(in);
    EXPECT_EQ((*e)->Config().Workers, want) << in;
    // The extractor already exists when the setting changes, so the new count has to reach it as
    // well as the configuration.
    EXPECT_EQ((*e)->Runtime().Extractor().Workers(), want) << in;
  }
}

TEST(Engine, CountersSurviveConcurrentUpdates) {
  TempDir tmp;
  auto e = NewEngine(configFor(tmp / ".zarn"));
  ASSERT_TRUE(e);
  constexpr int kThreads = 8, kEach = 2000;
  {
    // The jthreads join when this block ends, so the counters are read only after all 8 threads
    // have finished.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          (*e)->RecordSuccessfulInstall();
          (*e)->RecordSuccessfulOp();
          (*e)->RecordFailedOp(std::chrono::nanoseconds(3));
        }
      });
    }
  }
  EngineStats s = (*e)->Stats();
  EXPECT_EQ(s.TotalPackages, kThreads * kEach);
  // A successful install also counts as a successful operation, so each round adds two: 2 * 8 *
  // 2000 = 32000, against 16000 packages.
  EXPECT_EQ(s.SuccessfulOps, 2 * kThreads * kEach);
  EXPECT_EQ(s.FailedOps, kThreads * kEach);
  EXPECT_EQ(s.TotalDuration, 3 * kThreads * kEach);
  EXPECT_EQ(s.TotalBytes, 0);
  EXPECT_EQ(s.AverageDuration, 0);
}

TEST(OperationContext, EndsWithEitherContext) {
  std::stop_source base, own;
  Context ctx = Context().WithStop(base.get_token());
  types::Request req;
  // A request without a context of its own, and no request at all, both leave the operation
  // running under the caller's context.
  EXPECT_FALSE(runtime::OperationContext(ctx, &req).Done());
  EXPECT_FALSE(runtime::OperationContext(ctx, nullptr).Done());

  req.Context = Context().WithStop(own.get_token());
  Context op = runtime::OperationContext(ctx, &req);
  EXPECT_FALSE(op.Done());
  own.request_stop();
  EXPECT_TRUE(op.Done());
  EXPECT_FALSE(ctx.Done());  // the caller's own context is not touched

  // A new source is needed because the first is already stopped and would end the operation before
  // the base context is tried.
  std::stop_source own2;
  req.Context = Context().WithStop(own2.get_token());
  Context op2 = runtime::OperationContext(ctx, &req);
  base.request_stop();
  EXPECT_TRUE(op2.Done());

  // A request deadline applies too.
  req.Context = Context().WithDeadline(Context::Clock::now() - std::chrono::seconds(1));
  auto late = runtime::OperationContext(Context(), &req).Err();
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->Is(ErrorKind::DeadlineExceeded));
}

TEST(Engine, RecordsBucketActivity) {
  TempDir tmp;
  auto e = NewEngine(configFor(tmp / ".zarn"));
  ASSERT_TRUE(e);
  ASSERT_TRUE((*e)->RecordBucketUpdateActivity("", ""));
  // The list is split at commas and the blanks around names do not count: three names are recorded
  // as the first plus the number of others, "main (+2)". The empty selection above becomes "*".
  ASSERT_TRUE((*e)->RecordBucketUpdateActivity("main, extras ,games", "network down"));
  ASSERT_TRUE((*e)->RecordBucketCheckActivity({"main", "extras"}, {"extras"}, ""));
  ASSERT_TRUE((*e)->RecordBucketAddActivity("extras", ""));
  ASSERT_TRUE((*e)->RecordCheckUpdatesActivity(3, "3 updates"));
  // An empty start and a limit of 0 cut nothing off: all five records come back.
  auto log = (*e)->QueryActivityLog("", 0, 0);
  ASSERT_TRUE(log);
  ASSERT_EQ(log->size(), 5u);
  std::vector<std::string> seen;
  for (const auto& r : *log) {
    seen.push_back(r.Operation + "|" + r.PackageName + "|" + r.Status + "|" + DumpJsonCompact(r.Details));
  }
  // The records are compared as a set; sorting the texts removes any dependence on the order the
  // log returns them in.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"(bucket_add|extras|success|{})",
                      R"(bucket_check|main (+1)|success|{"withUpdates":1,"names":["extras"]})",
                      R"(bucket_update|*|success|{})",
                      R"(bucket_update|main (+2)|failed|{"error":"network down"})",
                      R"(check_updates||success|{"updatesCount":3,"summary":"3 updates"})",
                  }));
}

}  // namespace
}  // namespace zarn::engine
