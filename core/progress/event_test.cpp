/*
 * Checks how progress events are built, serialised and delivered, and what a Context sends to its
 * reporter. The JSON tests build an event, overwrite its timestamp with a fixed one and compare
 * the whole compact text, so key order and omitted keys count as well as values. The delivery
 * tests collect copies of the events in a vector, because the callback only receives a reference.
 */
#include "core/progress/event.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "core/base/context.hpp"

namespace zarn::progress {
namespace {

using namespace std::chrono_literals;

TEST(ProgressEventTest, BuiltEventCarriesCatalogTextAndSerialises) {
  auto before = std::chrono::system_clock::now();
  ProgressEvent ev = NewProgressEvent(kPhaseDownload, "extras/foo@1.2", kStatusRunning, "progress.download.active",
                                      Json{{"file", "foo.zip"}}, 42.5, 1024, 4096);
  // Only a lower bound can be checked here, as the builder reads the clock itself.
  EXPECT_GE(ev.Timestamp, before);
  EXPECT_EQ(ev.Message, "Downloading foo.zip...");
  ev.Timestamp = SysTime(std::chrono::seconds(1765766714) + 123456789ns);
  EXPECT_EQ(
      DumpJsonCompact(ToJson(ev)),
      R"({"phase":"download","package":"extras/foo@1.2","status":"running","messageKey":"progress.download.active",)"
      R"("messageArgs":{"file":"foo.zip"},"message":"Downloading foo.zip...","percentage":42.5,"bytes":1024,)"
      R"("totalBytes":4096,"timestamp":"2025-12-15T02:45:14.123456789Z"})");
}

TEST(ProgressEventTest, EmptyOptionalKeysAreOmitted) {
  // A fixed-text event (no key) as the facade makes for searches.
  ProgressEvent ev = NewProgressEvent(kPhaseResolve, "search", kStatusRunning, "", nullptr, 100);
  // Set after building: with an empty key the text comes from the caller, and ToJson writes
  // whatever Message holds.
  ev.Message = "Searching for packages";
  ev.Error = Error("not serialised");
  ev.Timestamp = SysTime(std::chrono::seconds(1765766714));
  // The null arguments became an empty object, which ToJson then leaves out.
  EXPECT_TRUE(ev.MessageArgs.is_object());
  EXPECT_EQ(DumpJsonCompact(ToJson(ev)),
            R"({"phase":"resolve","package":"search","status":"running","message":"Searching for packages",)"
            R"("percentage":100,"timestamp":"2025-12-15T02:45:14Z"})");
}

TEST(ProgressEventTest, ReportersDeliverOrDrop) {
  std::vector<ProgressEvent> got;
  CallbackReporter cb([&](const ProgressEvent& ev) { got.push_back(ev); });
  ReportProgress(&cb, kPhaseComplete, "git", kStatusSuccess, nullptr, 100, "progress.install.complete");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Phase, "complete");
  EXPECT_EQ(got[0].Message, "Install complete");
  EXPECT_EQ(got[0].Percentage, 100);

  CallbackReporter empty;
  SilentReporter silent;
  // Three ways to drop an event: an empty callback, a reporter that ignores it, and a null
  // pointer, for which no event is built.
  for (ProgressReporter* r : std::vector<ProgressReporter*>{&empty, &silent, nullptr}) {
    ReportProgress(r, kPhaseResolve, "git", kStatusRunning, nullptr, 0, "progress.install.starting");
  }
  // Still the one event delivered through cb; the loop added none.
  EXPECT_EQ(got.size(), 1u);
}

TEST(ContextReporting, CountsCarryKindPhaseAndPercent) {
  std::vector<ProgressEvent> got;
  auto rep = std::make_shared<CallbackReporter>([&](const ProgressEvent& ev) { got.push_back(ev); });
  Context ctx = Context::Background().WithReporter(rep);
  // 25 of 100 bytes must arrive as 25 percent, under the download phase although no phase is
  // passed.
  ctx.ReportBytes("f.zip", 25, 100, "f.zip");
  ctx.ReportFiles(kPhaseStore, 3, 0);  // unknown total: no percent
  ctx.ReportExtract(150);
  ctx.ReportLine(kPhaseTool, "7-Zip ready", kStatusSuccess);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].Kind, EventKind::Bytes);
  EXPECT_EQ(got[0].Phase, kPhaseDownload);
  EXPECT_EQ(got[0].Item, "f.zip");
  EXPECT_DOUBLE_EQ(got[0].Percentage, 25);
  EXPECT_EQ(got[1].Kind, EventKind::Files);
  EXPECT_EQ(got[1].Bytes, 3);
  EXPECT_DOUBLE_EQ(got[1].Percentage, 0);
  EXPECT_DOUBLE_EQ(got[2].Percentage, 100);  // clamped
  EXPECT_EQ(got[3].Kind, EventKind::Line);
  EXPECT_EQ(got[3].Status, kStatusSuccess);
  // Copies share the reporter; no reporter means nothing happens.
  Context copy = ctx.WithTimeout(std::chrono::hours(1));
  EXPECT_EQ(copy.Reporter(), rep.get());
  Context::Background().ReportBytes("x", 1, 1);
}

}  // namespace
}  // namespace zarn::progress
