// The engine's install and uninstall entries over a bucket on disk and a
// loopback server: results, events, activity records and dependency options.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/apperr/kinds.hpp"
#include "core/crypto/crypto.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/internal/install/pipeline.hpp"
#include "tests/support/httpserver.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::engine {
namespace {

namespace fs = std::filesystem;
using zarn::testing::TempDir;
using zarn::testing::WriteFile;

// Each test gets its own temporary root and loopback server. A test publishes packages with pkg,
// then calls open before anything that uses e, which is null until then. Installs go through
// install, and the events they report pile up in the events vector, where sawStep and the tests
// look for them. The reporter's callback captures this, so it is valid just as long as the fixture
// is.
struct EngineInstall : ::testing::Test {
  TempDir tmp;
  testing::HttpServer srv;
  layout::RootLayout l{tmp / ".zarn"};
  std::unique_ptr<Engine> e;
  std::vector<progress::ProgressEvent> events;
  std::shared_ptr<progress::ProgressReporter> rep =
      std::make_shared<progress::CallbackReporter>([this](const progress::ProgressEvent& ev) { events.push_back(ev); });

  // A one-file package at `version` needing `depends`.
  void pkg(const std::string& name, const std::string& version, Json extra = Json::object()) {
    // The body carries name and version, so 1.0 and 1.1 of one package have different bytes and
    // different hashes.
    std::string body = "#!/bin/sh\necho " + name + version + "\n";
    std::string path = "/" + name + "-" + version + ".sh";
    srv.ServePayload(path, body);
    // The payload is served under a versioned path such as /tool-1.0.sh, while the URL fragment
    // and bin both use the version-free tool.sh.
    Json m = {{"version", version},
              {"url", srv.Url(path) + "#/" + name + ".sh"},
              {"hash", crypto::Sha256Hex(body)},
              {"bin", name + ".sh"}};
    // Merged last, so a key in extra replaces the default one; FailedResults swaps in a wrong hash
    // this way.
    m.update(extra);
    // The file name holds no version, so a second pkg call for the same name overwrites the first
    // manifest, as a bucket update would.
    WriteFile(l.Buckets() / "main" / "bucket" / (name + ".json"), m.dump());
  }

  // Returns void because ASSERT_TRUE cannot be used in a function that returns a value.
  void open() {
    EngineConfig cfg;
    cfg.RootDir = l.Root();
    auto made = NewEngine(cfg);
    ASSERT_TRUE(made) << made.error().Message();
    e = std::move(*made);
  }

  // Hands back the whole Result even on failure, so a test can read Status, Message and Error
  // together.
  types::Result install(const std::string& ref, std::map<std::string, std::string> options = {}) {
    types::InstallRequest req;
    req.Name = ref;
    req.Options = std::move(options);
    return e->Install(Context::Background(), req, rep);
  }

  // fs::exists follows links, so a `current` link whose target is gone counts as not installed.
  bool has(const std::string& name) { return fs::exists(l.Apps() / name / "current"); }

  // Searches all events gathered since the last clear, so it shows that a step was reported but
  // not when or how often.
  bool sawStep(std::string_view phase, std::string_view key, std::string_view package) {
    for (const auto& ev : events) {
      if (ev.Kind == progress::EventKind::Step && ev.Phase == phase && ev.MessageKey == key && ev.Package == package) {
        return true;
      }
    }
    return false;
  }
};

// Only the exact value "true" skips dependencies, pre and post alike.
TEST_F(EngineInstall, SkipDependsTakesOnlyTheExactValue) {
  // The two dependency keys are written in different shapes, a plain string and an array, so both
  // forms are read here.
  pkg("app", "1.0", {{"depends", "lib"}, {"depends_post", Json::array({"addon"})}});
  pkg("lib", "1.0");
  pkg("addon", "1.0");
  open();
  auto skipped = install("app", {{"skip_depends", "true"}});
  ASSERT_EQ(skipped.Status, "success") << (skipped.Error ? skipped.Error->Message() : "");
  EXPECT_FALSE(has("lib"));
  EXPECT_FALSE(has("addon"));
  // With app removed and lib and addon still absent, the second install starts from the same state
  // as the first.
  ASSERT_TRUE(e->Uninstall(Context::Background(), {{.Name = "app"}}, rep).Status == "success");
  // Differs from the first value in case alone, and both dependencies now arrive.
  auto upper = install("app", {{"skip_depends", "TRUE"}});
  ASSERT_EQ(upper.Status, "success");
  EXPECT_TRUE(has("lib"));
  EXPECT_TRUE(has("addon"));
}

// The result, events and activity records of installs, an upgrade and an
// uninstall.
TEST_F(EngineInstall, ResultsEventsAndActivity) {
  // Suggest maps a label to a package reference, which come back as Label "Companion" and Ref
  // "buddy".
  pkg("tool", "1.0", {{"suggest", {{"Companion", "buddy"}}}});
  pkg("buddy", "1.0");
  open();
  auto first = install("tool");
  ASSERT_EQ(first.Status, "success");
  EXPECT_EQ(first.Name, "tool");
  EXPECT_EQ(first.Version, "1.0");
  EXPECT_EQ(first.Message, "Package installed successfully");
  ASSERT_EQ(first.Suggestions.size(), 1u);
  EXPECT_EQ(first.Suggestions[0].Label, "Companion");
  EXPECT_EQ(first.Suggestions[0].Ref, "buddy");
  EXPECT_TRUE(sawStep("resolve", "progress.install.starting", "tool"));
  EXPECT_TRUE(sawStep("complete", "progress.install.complete", "tool"));

  pkg("tool", "1.1", {{"suggest", {{"Companion", "buddy"}}}});
  ASSERT_EQ(install("buddy").Status, "success");
  // The manifest on disk went from 1.0 to 1.1 after the engine was opened, so the buckets are
  // reloaded before tool is asked for again.
  e->ReloadBuckets(true);
  auto up = install("tool");
  ASSERT_EQ(up.Status, "success");
  EXPECT_EQ(up.Version, "1.1");
  EXPECT_TRUE(up.Suggestions.empty());  // buddy is installed now
  // Installing the version already in place succeeds too, and is logged as an install of 1.1, not
  // as an upgrade.
  auto again = install("tool");
  ASSERT_EQ(again.Status, "success");

  // Removes the older version by reference while 1.1 stays installed.
  auto gone = e->Uninstall(Context::Background(), {{.Name = "tool@1.0"}}, rep);
  ASSERT_EQ(gone.Status, "success") << (gone.Error ? gone.Error->Message() : "");
  EXPECT_EQ(gone.Version, "1.0");
  EXPECT_EQ(gone.Message, "Package uninstalled successfully");
  // The event carries the reference as it was given, version included, not the bare package name.
  EXPECT_TRUE(sawStep("complete", "progress.uninstall.complete", "tool@1.0"));
  auto failed = e->Uninstall(Context::Background(), {{.Name = "tool@7.0"}}, rep);
  EXPECT_EQ(failed.Status, "failed");
  EXPECT_EQ(failed.Message, "Uninstall failed");

  auto log = e->GetActivityLog("tool", 0);
  ASSERT_TRUE(log);
  // Stops the test on a wrong count, since the loop below indexes the log by the positions in
  // want.
  ASSERT_EQ(log->size(), 5u);  // newest first
  struct Want {
    std::string op, version, status;
    Json details;
  };
  // Read from the bottom up, this is the order of the calls above: install, upgrade, repeated
  // install, uninstall, failed uninstall. Buddy's install is not among them.
  const Want want[] = {
      {"uninstall", "7.0", "failed", Json{{"error", "tool@7.0 is not installed"}}},
      {"uninstall", "1.0", "success", Json::object()},
      {"install", "1.1", "success", Json::object()},
      {"upgrade", "1.1", "success", Json{{"from", "1.0"}, {"to", "1.1"}}},
      {"install", "1.0", "success", Json::object()},
  };
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*log)[i].Operation, want[i].op);
    EXPECT_EQ((*log)[i].Version, want[i].version);
    EXPECT_EQ((*log)[i].Status, want[i].status);
    EXPECT_EQ((*log)[i].Details, want[i].details);
  }
}

// The message of a failed result says what kind of failure it was.
TEST_F(EngineInstall, FailedResults) {
  pkg("needs", "1.0", {{"depends", "broken"}});
  // As long as a SHA-256 in hex, but not the hash of the served body, so the failure comes from
  // the comparison.
  pkg("broken", "1.0", {{"hash", std::string(64, 'a')}});
  open();
  struct Case {
    std::string ref, message, error;
    ErrorKind kind;  // Generic: none in particular
  };
  const Case cases[] = {
      {"nothing", "Package not found", "manifest not found", ErrorKind::ManifestNotFound},
      {"needs", "Dependency installation failed", "dependency broken: ", ErrorKind::DependencyFailed},
      {"broken", "Installation failed", "hash", ErrorKind::Generic},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    // Cleared so that the error count below covers this case alone.
    events.clear();
    auto r = install(c.ref);
    EXPECT_EQ(r.Status, "failed");
    EXPECT_EQ(r.Name, c.ref);
    EXPECT_EQ(r.Message, c.message);
    ASSERT_TRUE(r.Error);
    EXPECT_NE(r.Error->Message().find(c.error), std::string::npos) << r.Error->Message();
    if (c.kind != ErrorKind::Generic) {
      EXPECT_TRUE(r.Error->Is(c.kind));
    }
    int errors = 0;
    // Adds one for each match; an error event for another package, such as the dependency of
    // needs, is left out.
    for (const auto& ev : events) errors += ev.Phase == "error" && ev.Package == c.ref;
    EXPECT_EQ(errors, 1);
    auto log = e->GetActivityLog(c.ref, 1);
    ASSERT_TRUE(log && !log->empty());
    EXPECT_EQ((*log)[0].Status, "failed");
    EXPECT_EQ((*log)[0].Version, "");
  }
  EXPECT_FALSE(has("needs"));
  // One for nothing, two for needs (itself and broken) and one for broken installed directly.
  EXPECT_EQ(e->Stats().FailedOps, 4);  // the dependency's own failure counts too
}

// A version asked for that the bucket does not have and cannot generate:
// the failure says what to do and keeps the kind callers test for.
TEST_F(EngineInstall, PinnedVersionWithoutAutoupdateKeepsItsKind) {
  pkg("plain", "1.0");
  open();
  // The bucket has 1.0 and the manifest has no autoupdate section from which 2.0 could be made.
  auto r = install("plain@2.0");
  EXPECT_EQ(r.Status, "failed");
  ASSERT_TRUE(r.Error);
  EXPECT_TRUE(r.Error->Is(ErrorKind::NoAutoupdate)) << r.Error->Message();
  EXPECT_NE(r.Error->Message().find("manifest does not have autoupdate capability"), std::string::npos);
  EXPECT_NE(r.Error->Message().find("use a manifest with autoupdate or install without @version"), std::string::npos)
      << r.Error->Message();
  EXPECT_FALSE(has("plain"));
}

}  // namespace
}  // namespace zarn::engine
