// The bound methods called through the bridge table, against a real engine
// on a temporary root with local bucket folders and installed packages.

#include "desktop/app.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "core/apps/apps.hpp"
#include "core/base/log.hpp"
#include "core/cache/index.hpp"
#include "core/config/config.hpp"
#include "core/engine/engine.hpp"
#include "core/layout/layout.hpp"
#include "desktop/boot.hpp"
#include "tests/support/gitrepo.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::desktop {
namespace {

using zarn::testing::ManifestJSON;
using zarn::testing::ReadFile;
using zarn::testing::TempDir;
using zarn::testing::WaitUntil;
using zarn::testing::WriteFile;

// Records every event, for waiting on the start-up's.
class EventLog {
 public:
  // The callback holds a pointer to this object and may run on the App's background threads. The
  // log must therefore outlive those threads, and events_ is touched under mu_ alone.
  explicit EventLog(bridge::Events& ev) {
    ev.Subscribe([this](const std::string& name, const Json& payload) {
      std::lock_guard lock(mu_);
      events_.emplace_back(name, payload);
    });
  }
  bool WaitFor(std::string_view name) {
    return WaitUntil([&] { return Find(name).has_value(); });
  }
  // Returns a copy of the first payload recorded under the name, so the caller can use it without
  // the lock while further events arrive. Later events of the same name are not seen through this.
  std::optional<Json> Find(std::string_view name) {
    std::lock_guard lock(mu_);
    for (const auto& [n, p] : events_) {
      if (n == name) return p;
    }
    return std::nullopt;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, Json>> events_;
};

// One program's worth of parts: events, the table and the App answering it.
struct Desk {
  // The member order carries the lifetimes. Members are destroyed in reverse, so app goes first
  // and joins its threads while the events, the log and the table they use still exist. log is
  // built from events and must follow it.
  bridge::Events events;
  EventLog log{events};
  bridge::Table table;
  std::vector<std::string> opened;
  std::unique_ptr<App> app;

  explicit Desk(AppOptions o) {
    // Replaces whatever opener the options held, so no test launches a real program; the targets
    // land in opened for the test to compare. The lambda keeps this pointer, so a Desk has to stay
    // at one address.
    o.Open = [this](const std::string& target) -> Status {
      opened.push_back(target);
      return {};
    };
    app = std::make_unique<App>(std::move(o), events);
    app->Register(table);
  }
  Result<Json> Call(std::string_view method, Json args = Json::array()) { return table.Call(method, args); }
  // For calls expected to succeed. A failure is recorded with the method's name and error text,
  // and a null value is returned so that the test can go on.
  Json MustCall(std::string_view method, Json args = Json::array()) {
    auto r = Call(method, std::move(args));
    EXPECT_TRUE(r) << method << ": " << r.error().Message();
    return r ? *r : Json();
  }
};

AppOptions optionsFor(const fs::path& home, const fs::path& program_dir = {}) {
  AppOptions o;
  o.Home = home;
  o.ProgramDir = program_dir;
  return o;
}

// The fifteen catalog methods with arguments of the right shape.
const std::vector<std::pair<std::string, Json>>& catalogCalls() {
  // Used where the engine guard must answer before the method does its work. The arguments have
  // the right shape so that an error about them cannot stand in for the guard's error.
  static const std::vector<std::pair<std::string, Json>> calls = {
      {"Search", Json::parse(R"(["foo"])")},
      {"ListInstalled", Json::array()},
      {"ListInstalledQuick", Json::array()},
      {"GetStats", Json::parse(R"([{}])")},
      {"GetCatalogBuckets", Json::parse(R"([{}])")},
      {"ListCatalogPackages", Json::parse(R"([{"bucket": "main"}])")},
      {"ResolveCatalogPackages", Json::parse(R"([[{"name": "foo"}]])")},
      {"HideCatalogPackage", Json::parse(R"(["foo"])")},
      {"GetPackageManifestInspect", Json::parse(R"(["foo"])")},
      {"GetInstalledManifestInspect", Json::parse(R"(["foo", "1.0"])")},
      {"SetManifestDownloadOverride", Json::parse(R"(["foo", "https://example.invalid/x.zip"])")},
      {"SetManifestDownloadOverrideWithHash", Json::parse(R"(["foo", "https://example.invalid/x.zip", ""])")},
      {"ClearManifestDownloadOverride", Json::parse(R"(["foo"])")},
      {"SetManifestJSONOverride", Json::parse(R"(["foo", "{}"])")},
      {"ClearManifestJSONOverride", Json::parse(R"(["foo"])")},
  };
  return calls;
}

TEST(AppStart, EngineMethodsWaitForTheEngine) {
  TempDir home;
  // Registering the methods does not start anything: without Startup the engine slot stays empty,
  // which is the state a page sees when it calls very early.
  Desk d(optionsFor(home.path()));  // never started
  for (const auto& [method, args] : catalogCalls()) {
    SCOPED_TRACE(method);
    auto r = d.Call(method, args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "engine not initialized");
  }
  EXPECT_EQ(d.MustCall("IsEngineReady"), false);
  EXPECT_EQ(d.MustCall("IsSearchIndexReady"), false);
  // What needs only the root answers at once.
  EXPECT_EQ(d.MustCall("GetAboutInfo"), (Json{{"version", "0.1.24"}, {"dataDir", (home.path() / ".zarn").string()}}));
  // The root has no config file here, so this is the default number of workers.
  EXPECT_EQ(d.MustCall("GetDownloadWorkers")["workers"], 4);
}

TEST(AppStart, FailedStartKeepsItsErrorForEveryCall) {
  TempDir home;
  // A plain file under the name of the cache folder makes the index impossible to create, which
  // fails NewEngine for real without a fake engine.
  WriteFile(home / ".zarn/cache", "a file where the cache folder belongs");
  Desk d(optionsFor(home.path()));
  d.app->Startup();
  ASSERT_TRUE(d.log.WaitFor("engine-error"));
  // The event's payload is the same text the slot keeps. engineFailed fills the slot before it
  // emits, so the calls below cannot still get "engine not initialized" once the event has been
  // seen.
  std::string text = d.log.Find("engine-error")->get<std::string>();
  EXPECT_TRUE(text.starts_with("initialize engine: failed to initialize cache index: ")) << text;
  EXPECT_FALSE(d.log.Find("engine-ready"));
  for (const auto& [method, args] : catalogCalls()) {
    SCOPED_TRACE(method);
    auto r = d.Call(method, args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), text);
  }
  EXPECT_EQ(d.MustCall("GetAboutInfo")["dataDir"], (home.path() / ".zarn").string());
}

TEST(AppStart, UnknownHomeFailsTheStartAndTheRootMethods) {
  AppOptions o;
  // With no home directory, buildEngine fails on its first line, before it seeds a stub or touches
  // the disk.
  o.Home = Fail("$HOME is not defined");
  Desk d(std::move(o));
  d.app->Startup();
  ASSERT_TRUE(d.log.WaitFor("engine-error"));
  // The event carries the reason from Home behind a prefix, while the root methods below answer
  // with the fixed text of App::Root.
  EXPECT_EQ(*d.log.Find("engine-error"), "get home directory: $HOME is not defined");
  EXPECT_EQ(d.MustCall("GetAboutInfo")["dataDir"], "");
  for (const char* method : {"GetGitHubProxy", "GetDownloadWorkers", "GetDeviceInfo"}) {
    auto r = d.Call(method);
    ASSERT_FALSE(r) << method;
    EXPECT_EQ(r.error().Message(), "zarn root directory unavailable");
  }
  EXPECT_TRUE(d.Call("OpenZarnDataDir"));  // does nothing
  EXPECT_TRUE(d.opened.empty());
}

// Addresses come from page content: only web addresses reach the opener.
TEST(AppStart, OpenURLOpensOnlyWebAddresses) {
  TempDir home;
  Desk d(optionsFor(home.path()));
  struct Case {
    const char* url;
    bool opens;
  };
  const Case cases[] = {
      {"https://example.invalid/docs", true},
      {"HTTP://example.invalid/", true},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"zarn://app/index.html", false},
      {"/usr/bin/xterm", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Cleared for each case so that an address opened by an earlier one cannot satisfy the
    // comparison below.
    d.opened.clear();
    auto r = d.Call("OpenURL", Json::array({c.url}));
    EXPECT_EQ(r.has_value(), c.opens);
    // The opener must receive the address exactly as given: the capital "HTTP" case passes the
    // scheme test through a lower-cased copy but is handed on unchanged. Refused addresses must
    // leave the list empty, not merely return an error.
    EXPECT_EQ(d.opened, c.opens ? std::vector<std::string>{c.url} : std::vector<std::string>{});
  }
}

// The stub beside the program is copied into a root that has none, never
// over one the root already has; a missing stub does not stop the start.
TEST(AppStart, SeedsTheShimStubOnlyWhenTheRootHasNone) {
  // The name is taken from the layout, so the test follows the code if the stub's file name
  // differs by platform.
  const std::string stub = layout::RootLayout::ShimStubFileName();
  struct Case {
    const char* name;
    bool bundled;
    const char* in_root;  // null: none
    const char* want;     // null: not seeded here, and a warning says so
  };
  const Case cases[] = {
      {"copied", true, nullptr, "new stub"},
      {"kept", true, "old stub", "old stub"},
      {"none bundled", false, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh folders for each case: a stub seeded by one case would otherwise count as already
    // present in the next.
    TempDir home, program;
    if (c.bundled) WriteFile(program / stub, "new stub");
    if (c.in_root) WriteFile(home / ".zarn" / stub, c.in_root);
    // The sink is called from the App's background threads, so the list needs a lock while the
    // Desk lives.
    std::mutex mu;
    std::vector<std::string> warnings;
    log::SetSink([&](log::Level level, std::string_view line) {
      std::lock_guard lock(mu);
      if (level == log::Level::Warn) warnings.emplace_back(line);
    });
    {
      // The inner scope ends the Desk, and with it the builder and watcher threads, before the
      // sink is removed. After that the test can read warnings without the lock.
      Desk d(optionsFor(home.path(), program.path()));
      d.app->Startup();
      ASSERT_TRUE(d.log.WaitFor("engine-ready"));
    }
    log::SetSink(nullptr);
    fs::path seeded = home / ".zarn" / stub;
    if (!c.want) {
      // The engine may still find a runner of its own (one in the folders
      // above the test program); the start goes on either way.
      ASSERT_EQ(warnings.size(), 1u);
      // The whole line is compared: the text from seedShimStub sits between the prefix and the
      // hint that buildEngine adds. The engine-ready event awaited above already showed that a
      // missing stub does not stop the start.
      EXPECT_EQ(warnings[0], "shim seed: bundled " + stub + " not found beside " + program.path().string() +
                                 " (install shims may be degraded until " + stub + " is bundled)");
      continue;
    }
    EXPECT_TRUE(warnings.empty());
    EXPECT_EQ(ReadFile(seeded), c.want);
    if (!c.in_root) {
      // Checked just for a stub the App copied. In the "kept" case the test wrote the file itself,
      // so its mode says nothing about the seeding.
      EXPECT_EQ(fs::status(seeded).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    }
  }
}

// ---- The page's start-up record ------------------------------------------------------

// Bucket and manifest text lands inside the page's script element: nothing
// in it may end the element or start markup, and it must read back as the
// same value.
TEST(BootRecordText, CannotLeaveItsScriptElement) {
  struct Case {
    const char* name;
    std::string text;
    std::string back;  // the value read back, when not the text itself
  };
  // Some literals are split because a hex escape takes in all hex digits that follow it: "\xA8"
  // directly followed by "b" would be read as one longer escape. In the last case the bytes FF and
  // FE are each replaced by U+FFFD, which is EF BF BD in UTF-8, so that text cannot come back
  // unchanged.
  const Case cases[] = {
      {"closing tag", "</script><script>alert(1)</script>", ""},
      {"closing tag in capitals", "</SCRIPT ><img src=x onerror=alert(1)>", ""},
      {"comment opener", "<!-- <script>", ""},
      {"entities", "&lt;b&gt; & more", ""},
      {"line and paragraph separators",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9"
       "c",
       ""},
      {"bytes that are not UTF-8",
       "a\xFF\xFE"
       "b",
       "a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same text is placed as a value, inside an array and as an object key, since a key
    // reaches the page just as a value does.
    Json value{{"description", c.text}, {"list", Json::array({c.text})}, {c.text, 1}};
    std::string out = ScriptSafeJson(value);
    // Searching for the bare characters covers closing tags, comment openers and entities in one
    // test, whatever their case or spacing.
    EXPECT_EQ(out.find_first_of("<>&"), std::string::npos) << out;
    // These three bytes are U+2028, and those of the next test U+2029. JSON allows both unescaped
    // in strings, but older JavaScript treats them as line ends.
    EXPECT_EQ(out.find("\xE2\x80\xA8"), std::string::npos) << out;
    EXPECT_EQ(out.find("\xE2\x80\xA9"), std::string::npos) << out;
    Json read = Json::parse(out);
    // An empty back means that the text itself must return; only the case with invalid bytes names
    // a different result.
    const std::string& want = c.back.empty() ? c.text : c.back;
    EXPECT_EQ(read["description"], want);
    EXPECT_EQ(read["list"][0], want);
    EXPECT_TRUE(read.contains(want));
  }
}

TEST(BootRecordText, FillsOnlyThePagesBootElement) {
  const std::string open(kBootOpen);
  const std::string page =
      "<head><script defer src=\"./app.js\"></script></head><body>" + open + "</script><p>after</p></body>";
  EXPECT_EQ(PageWithBoot(page, Json{{"a", "</script>"}}),
            "<head><script defer src=\"./app.js\"></script></head><body>" + open + R"({"a":"\u003c/script\u003e"})" +
                "</script><p>after</p></body>");
  // A page without the element, or with one left open, stays as it is.
  for (const std::string& other : {std::string("<body><script>x()</script></body>"), "<body>" + open + "{}"}) {
    // The second page has the opening tag but no closing one, so there is no known end to fill up
    // to.
    EXPECT_EQ(PageWithBoot(other, Json{{"a", 1}}), other);
  }
}

TEST(AppStart, BootRecordBeforeTheStartAndAfterAFailedOne) {
  TempDir home;
  Desk idle(optionsFor(home.path()));  // never started: nothing to wait for
  // A limit of zero returns without waiting. The engine is then "starting", not "error", and no
  // answers are included.
  EXPECT_EQ(BootRecord(*idle.app, idle.table, std::chrono::milliseconds(0)),
            Json::parse(R"({"engine": "starting", "indexReady": false, "answers": []})"));

  TempDir broken;
  WriteFile(broken / ".zarn/cache", "a file where the cache folder belongs");
  Desk d(optionsFor(broken.path()));
  d.app->Startup();
  // A failed start settles the wait at once; the index it will never have
  // is not waited for.
  Json record = BootRecord(*d.app, d.table, std::chrono::hours(1));
  // engineFailed wakes the waiters before it emits, so the record can be finished before the event
  // is logged. Without this wait the Find below could come back empty.
  ASSERT_TRUE(d.log.WaitFor("engine-error"));
  EXPECT_EQ(record["engine"], "error");
  EXPECT_EQ(record["error"], *d.log.Find("engine-error"));
  EXPECT_EQ(record["indexReady"], false);
  EXPECT_EQ(record["answers"], Json::array());
}

// ---- A ready engine ---------------------------------------------------------------

class ReadyApp : public ::testing::Test {
 protected:
  void SetUp() override {
    // The whole root is laid out on disk before the App exists, so the engine finds buckets,
    // packages and index as a previous run would have left them.
    layout::RootLayout l(root());
    // The versions decide the update results later on: the buckets offer foo 1.2, qux 1.5 and bar
    // 2.0, against 1.0, 1.0 and 2.0 installed.
    WriteFile(l.Buckets() / "main/bucket/foo.json", ManifestJSON("1.2", "Foo tool"));
    WriteFile(l.Buckets() / "main/bucket/qux.json", ManifestJSON("1.5", "Qux tool"));
    WriteFile(l.Buckets() / "main/bucket/bar.json", ManifestJSON("2.0", "Bar <img src=x onerror=alert(1)>"));
    WriteFile(l.Buckets() / "main/bucket/old.json", ManifestJSON("0.1", "Old tool", R"("deprecated": "use foo")"));
    // Five packages in the second bucket give the paging test an uneven last page at two items a
    // page. With the four in main they make nine in total.
    for (int i = 0; i < 5; ++i) {
      WriteFile(l.Buckets() / "extras/bucket" / ("tool" + std::to_string(i) + ".json"),
                ManifestJSON("1.0", "Extra tool " + std::to_string(i)));
    }
    // Installed: foo and qux behind their buckets (qux locked), bar current.
    auto idx = cache::NewIndex(l);
    ASSERT_TRUE(idx) << idx.error().Message();
    // The sizes add up to 600, the total the statistics test expects. The installed manifest says
    // "as installed" in its description, so a test can tell it from the one in the bucket.
    for (auto [name, version, size] : {std::tuple{"foo", "1.0", 100}, {"qux", "1.0", 200}, {"bar", "2.0", 300}}) {
      fs::path dir = l.Apps() / name / version;
      WriteFile(dir / "tool.txt", "tool");
      ASSERT_TRUE(apps::SaveInstallRecord(dir, "main",
                                          Json::parse(ManifestJSON(version, std::string(name) + " as installed"))));
      ASSERT_TRUE(apps::LinkCurrent(l.Apps() / name, version));
      ASSERT_TRUE((*idx)->Add(name, version, {}, size));
    }
    ASSERT_TRUE((*idx)->SyncInstalledFromPackages());
    // The lock follows the sync because it applies to a package the index must already know as
    // installed.
    ASSERT_TRUE((*idx)->SetVersionLocked("qux", true));
    // The index is closed and released before the App starts, so the engine opens the finished
    // data and not a file this fixture still holds.
    ASSERT_TRUE((*idx)->Close());
    idx->reset();

    desk_ = std::make_unique<Desk>(optionsFor(home_.path()));
    desk_->app->Startup();
    ASSERT_TRUE(desk_->log.WaitFor("engine-ready"));
    // The second wait is needed as well: the engine is announced before its search index has
    // loaded, and the tests read the catalog straight away.
    ASSERT_TRUE(desk_->log.WaitFor("search-index-ready"));
  }

  fs::path root() const { return home_ / ".zarn"; }
  Desk& d() { return *desk_; }

  // home_ comes before desk_ so that the Desk is destroyed first and its threads have ended before
  // the folder they work in goes away.
  TempDir home_;
  std::unique_ptr<Desk> desk_;
};

TEST_F(ReadyApp, ReadinessAndAbout) {
  EXPECT_EQ(d().MustCall("IsEngineReady"), true);
  EXPECT_EQ(d().MustCall("IsSearchIndexReady"), true);
  // The start recorded this program in the device file.
  Json device = d().MustCall("GetDeviceInfo");
  // No further wait is needed: buildEngine touches the device file before it emits engine-ready,
  // which SetUp has waited for.
  EXPECT_EQ(device["clients"]["desktop"]["appVersion"], "0.1.24");
  EXPECT_EQ(device["path"], (root() / "device.json").string());
  // No display name is set yet, so the label falls back to the host name, or to the device ID
  // where the platform data has no host name.
  EXPECT_EQ(device["displayLabel"], device["platform"].value("hostname", device["deviceId"].get<std::string>()));
}

TEST_F(ReadyApp, SearchFindsPackagesAcrossBuckets) {
  Json r = d().MustCall("Search", Json::array({"tool"}));
  // The total must agree with the list itself, which shows that this result was not cut short.
  EXPECT_EQ(r["total"], r["packages"].size());
  std::set<std::string> names;
  for (const auto& p : r["packages"]) {
    // Names are joined with their bucket because the same package name may exist in more than one.
    names.insert(p["bucket"].get<std::string>() + "/" + p["name"].get<std::string>());
    EXPECT_EQ(p["license"], "");
  }
  EXPECT_TRUE(names.contains("main/foo"));
  EXPECT_TRUE(names.contains("extras/tool3"));

  Json bar = d().MustCall("Search", Json::array({"bar"}));
  ASSERT_EQ(bar["total"], 1);
  // Text goes back as it is; the interface renders it as text.
  EXPECT_EQ(bar["packages"][0]["description"], "Bar <img src=x onerror=alert(1)>");
  EXPECT_EQ(bar["packages"][0]["homepage"], "https://example.invalid/");
  // No match is a normal answer with an empty list and a zero total, not an error or null.
  EXPECT_EQ(d().MustCall("Search", Json::array({"nothing-like-this"})), Json::parse(R"({"packages": [], "total": 0})"));
}

TEST_F(ReadyApp, CatalogPagesBucketsAndDeprecatedPackages) {
  Json page1 = d().MustCall("ListCatalogPackages", Json::parse(R"([{"bucket": "extras", "page": 1, "pageSize": 2}])"));
  EXPECT_EQ(page1["total"], 5);
  EXPECT_EQ(page1["page"], 1);
  EXPECT_EQ(page1["pageSize"], 2);
  ASSERT_EQ(page1["items"].size(), 2);
  // Pages count from 1, so page 3 with two items a page starts at index (3 - 1) * 2 = 4. Of tool0
  // to tool4 that leaves tool4 alone, which also pins the order by name.
  Json page3 = d().MustCall("ListCatalogPackages", Json::parse(R"([{"bucket": "extras", "page": 3, "pageSize": 2}])"));
  ASSERT_EQ(page3["items"].size(), 1);
  EXPECT_EQ(page3["items"][0]["name"], "tool4");
  EXPECT_EQ(page3["items"][0]["description"], "Extra tool 4");

  auto namesOf = [](const Json& page) {
    std::set<std::string> out;
    for (const auto& i : page["items"]) out.insert(i["name"].get<std::string>());
    return out;
  };
  Json all = d().MustCall("ListCatalogPackages", Json::parse(R"([{"bucket": "main"}])"));
  EXPECT_TRUE(namesOf(all).contains("old"));
  // Compares the flag with whether the name is "old", so the check fails both for a missing flag
  // on old and for a stray one on another package.
  for (const auto& i : all["items"]) EXPECT_EQ(i["deprecated"], i["name"] == "old") << i["name"];
  Json hidden = d().MustCall("ListCatalogPackages", Json::parse(R"([{"bucket": "main", "hideDeprecated": true}])"));
  EXPECT_FALSE(namesOf(hidden).contains("old"));

  // Bucket summary, with the user's own description in place of the built-in one.
  ASSERT_TRUE(config::SetConfigBucketDescription(root(), "extras", "  My extras  "));
  // The description was written to the config after the engine had started, so it must be picked
  // up at the time of the call. It was given with spaces around it and comes back trimmed.
  Json buckets = d().MustCall("GetCatalogBuckets", Json::parse(R"([{"hideDeprecated": true}])"));
  ASSERT_EQ(buckets.size(), 2);
  for (const auto& b : buckets) {
    if (b["name"] == "extras") {
      EXPECT_EQ(b["description"], "My extras");
      EXPECT_EQ(b["packageCount"], 5);
    } else {
      EXPECT_EQ(b["name"], "main");
      EXPECT_EQ(b["packageCount"], 3);  // old is deprecated
      EXPECT_NE(b["description"], "");
    }
  }
}

TEST_F(ReadyApp, ResolveAndHideCatalogPackages) {
  Json resolved =
      d().MustCall("ResolveCatalogPackages",
                   Json::parse(R"([[{"name": "foo"}, {"name": "tool1", "bucket": "extras"}, {"name": "nope"}]])"));
  // Three names were asked for and "nope" is left out without an error, so a caller cannot match
  // answers to requests by position. The request for foo names no bucket and resolves to main.
  ASSERT_EQ(resolved.size(), 2);
  EXPECT_EQ(resolved[0]["name"], "foo");
  EXPECT_EQ(resolved[0]["bucket"], "main");
  EXPECT_EQ(resolved[1]["name"], "tool1");
  EXPECT_EQ(d().MustCall("ResolveCatalogPackages", Json::parse("[[]]")), Json::array());

  d().MustCall("HideCatalogPackage", Json::array({"main/foo"}));
  // Hiding takes effect in the running engine at once; the config read below shows that the choice
  // is stored too.
  EXPECT_EQ(d().MustCall("Search", Json::array({"foo"}))["total"], 0);
  auto hidden = config::ReadConfigHiddenCatalogPackages(root());
  ASSERT_TRUE(hidden);
  EXPECT_TRUE(hidden->contains("main/foo"));
}

TEST_F(ReadyApp, InstalledListsWithAndWithoutTheUpdateCheck) {
  auto byName = [](const Json& list) {
    std::map<std::string, Json> out;
    for (const auto& p : list) out[p["name"].get<std::string>()] = p;
    return out;
  };
  auto quick = byName(d().MustCall("ListInstalledQuick"));
  // The size is checked before the lookups because operator[] on the map would add an empty entry
  // for a missing name.
  ASSERT_EQ(quick.size(), 3);
  for (const auto& [name, p] : quick) {
    EXPECT_EQ(p["updateAvailable"], false) << name;
    // The key must be absent, not empty: the quick list makes no update check, so it has no newest
    // version to report.
    EXPECT_FALSE(p.contains("latestVersion")) << name;
  }
  EXPECT_EQ(quick["foo"]["version"], "1.0");
  EXPECT_EQ(quick["foo"]["bucket"], "main");
  // The bucket describes foo as "Foo tool", so this text shows that the list reads the manifest
  // saved at install time.
  EXPECT_EQ(quick["foo"]["description"], "foo as installed");
  EXPECT_EQ(quick["foo"]["installSize"], 100);
  EXPECT_EQ(quick["qux"]["versionLocked"], true);
  EXPECT_FALSE(quick["foo"]["installedAt"].get<std::string>().empty());

  auto full = byName(d().MustCall("ListInstalled"));
  EXPECT_EQ(full["foo"]["updateAvailable"], true);
  EXPECT_EQ(full["foo"]["latestVersion"], "1.2");
  // The bucket has qux 1.5 against 1.0 installed, so the lock alone holds this back; the newer
  // version is not mentioned either. bar, in contrast, has nothing newer to offer.
  EXPECT_EQ(full["qux"]["updateAvailable"], false);  // locked
  EXPECT_FALSE(full["qux"].contains("latestVersion"));
  EXPECT_EQ(full["bar"]["updateAvailable"], false);  // current
}

TEST_F(ReadyApp, StatsCacheTheSlowPartForTenMinutes) {
  Json first = d().MustCall("GetStats", Json::parse("[{}]"));
  EXPECT_EQ(first["bucketCount"], 2);
  EXPECT_EQ(first["installedCount"], 3);
  EXPECT_EQ(first["updatesCount"], 1);  // foo; qux is locked
  // Four packages in main, the deprecated one included, and five in extras. With deprecated
  // packages hidden the count drops to 8 at the end of this test.
  EXPECT_EQ(first["availablePackagesCount"], 9);
  EXPECT_EQ(first["totalSize"], 600);
  EXPECT_EQ(first["bucketUpdatesCount"], 0);
  EXPECT_EQ(first["slowStatsCached"], false);
  EXPECT_TRUE(first["activityLogCount"].is_number_integer());

  // The calls build on one another: the first computed the slow part, this one reuses it, a forced
  // refresh computes it again, and DropSlowStats empties the cache so that the next plain call
  // computes once more.
  EXPECT_EQ(d().MustCall("GetStats", Json::parse("[{}]"))["slowStatsCached"], true);
  EXPECT_EQ(d().MustCall("GetStats", Json::parse(R"([{"forceRefresh": true}])"))["slowStatsCached"], false);
  d().app->DropSlowStats();
  EXPECT_EQ(d().MustCall("GetStats", Json::parse("[{}]"))["slowStatsCached"], false);
  EXPECT_EQ(d().MustCall("GetStats", Json::parse(R"([{"hideDeprecated": true}])"))["availablePackagesCount"], 8);
}

// The record answers the page's first calls as the methods themselves do,
// for both settings of the deprecated-package filter.
TEST_F(ReadyApp, BootRecordAnswersThePagesFirstCalls) {
  Json record = BootRecord(*d().app, d().table);
  EXPECT_EQ(record["engine"], "ready");
  EXPECT_EQ(record["indexReady"], true);
  std::map<std::string, Json> answered;
  // Keyed by method and arguments, since the same method is answered more than once with different
  // filters. Two answers with the same key would collapse into one and fail the count below.
  for (const auto& a : record["answers"]) answered[a["method"].get<std::string>() + " " + a["args"].dump()] = a;
  ASSERT_EQ(answered.size(), 4u) << record.dump();
  // The pairs are copied on purpose: the loop erases a field from answer, while the stored answers
  // are read again below.
  for (auto [key, answer] : answered) {
    SCOPED_TRACE(key);
    Json now = d().MustCall(answer["method"].get<std::string>(), answer["args"]);
    // Asked again, the counters' slow part comes from the cache.
    if (answer["method"] == "GetStats") {
      now.erase("slowStatsCached");
      answer["result"].erase("slowStatsCached");
    }
    EXPECT_EQ(answer["result"], now);
  }
  // at() throws for a key that is not there, so these lookups also check the exact arguments: the
  // text must match the compact dump of the page's call.
  auto count = [&](const char* key) { return answered.at(key)["result"]["availablePackagesCount"]; };
  EXPECT_EQ(count(R"(GetStats [{"hideDeprecated":true}])"), 8);
  EXPECT_EQ(count(R"(GetStats [{"hideDeprecated":false}])"), 9);
}

TEST_F(ReadyApp, ManifestInspectionAndOverrides) {
  Json info = d().MustCall("GetPackageManifestInspect", Json::array({"foo"}));
  EXPECT_EQ(info["version"], "1.2");
  EXPECT_EQ(info["downloadUrls"], Json::array({"https://example.invalid/a.zip"}));
  EXPECT_EQ(info["urlOverrideActive"], false);
  EXPECT_NE(info["manifestJSON"].get<std::string>().find("Foo tool"), std::string::npos);

  // The address is given with spaces around it and must come back trimmed. The 64 characters have
  // the length of a SHA-256 digest in hex.
  d().MustCall("SetManifestDownloadOverrideWithHash",
               Json::array({"foo", " https://mirror.invalid/foo.zip ", std::string(64, 'b')}));
  info = d().MustCall("GetPackageManifestInspect", Json::array({"foo"}));
  EXPECT_EQ(info["urlOverrideActive"], true);
  EXPECT_EQ(info["downloadUrls"], Json::array({"https://mirror.invalid/foo.zip"}));
  EXPECT_EQ(info["hashes"], Json::array({std::string(64, 'b')}));
  // The bucket's own address stays visible beside the override, so the interface can show what
  // clearing it would bring back.
  EXPECT_EQ(info["bucketDownloadUrls"], Json::array({"https://example.invalid/a.zip"}));

  d().MustCall("ClearManifestDownloadOverride", Json::array({"foo"}));
  EXPECT_EQ(d().MustCall("GetPackageManifestInspect", Json::array({"foo"}))["urlOverrideActive"], false);

  // An address the downloader cannot fetch is refused when it is saved.
  auto bad = d().Call("SetManifestDownloadOverride", Json::array({"foo", "javascript:alert(1)"}));
  // The error alone is not enough: the inspection that follows shows that the refused address was
  // not stored either.
  EXPECT_FALSE(bad);
  EXPECT_EQ(d().MustCall("GetPackageManifestInspect", Json::array({"foo"}))["urlOverrideActive"], false);

  Json edited = Json::parse(ManifestJSON("1.3", "Foo edited"));
  // The edited manifest raises the version from 1.2 to 1.3, so the version alone tells which
  // manifest an inspection used.
  d().MustCall("SetManifestJSONOverride", Json::array({"foo", DumpJson(edited)}));
  info = d().MustCall("GetPackageManifestInspect", Json::array({"foo"}));
  EXPECT_EQ(info["jsonOverrideActive"], true);
  EXPECT_EQ(info["version"], "1.3");
  auto broken = d().Call("SetManifestJSONOverride", Json::array({"foo", "{ not json"}));
  EXPECT_FALSE(broken);
  d().MustCall("ClearManifestJSONOverride", Json::array({"foo"}));
  // Back to the bucket's version: the override is laid over the bucket's manifest and does not
  // alter it.
  EXPECT_EQ(d().MustCall("GetPackageManifestInspect", Json::array({"foo"}))["version"], "1.2");

  Json installed = d().MustCall("GetInstalledManifestInspect", Json::array({"foo", "1.0"}));
  // The installed version is read from its own record, although the bucket already offers 1.2.
  EXPECT_EQ(installed["version"], "1.0");
  auto missing = d().Call("GetPackageManifestInspect", Json::array({"no-such-package"}));
  EXPECT_FALSE(missing);
}

TEST_F(ReadyApp, SettingsMethodsStoreAndApply) {
  // Seven lies within 2 to 8 but off the step of 2, so it is stored as 6.
  d().MustCall("SetDownloadWorkers", Json::array({7}));
  Json w = d().MustCall("GetDownloadWorkers");
  EXPECT_EQ(w, (Json{{"workers", 6},
                     {"configPath", (root() / "config.json").string()},
                     {"minWorkers", 2},
                     {"maxWorkers", 8},
                     {"step", 2}}));
  auto eng = d().app->RequireEngine();
  ASSERT_TRUE(eng);
  // The new count must reach the running engine as well as the config file; no restart comes
  // between.
  EXPECT_EQ((*eng)->Config().Workers, 6);

  d().MustCall("SetGitHubProxy", Json::array({"  https://mirror.invalid/  "}));
  Json proxy = d().MustCall("GetGitHubProxy");
  // The spaces are trimmed before the value is written; the closing slash belongs to the value and
  // stays.
  EXPECT_EQ(proxy["value"], "https://mirror.invalid/");
  EXPECT_EQ(proxy["configPath"], (root() / "config.json").string());

  Json named = d().MustCall("SetDeviceDisplayName", Json::array({"Work laptop"}));
  EXPECT_EQ(named["displayName"], "Work laptop");
  // Once a display name is set, the label follows it in place of the host name.
  EXPECT_EQ(named["displayLabel"], "Work laptop");
  EXPECT_EQ(d().MustCall("GetDeviceInfo")["displayName"], "Work laptop");

  d().MustCall("OpenZarnDataDir");
  d().MustCall("OpenDocs");
  // The exact list shows that each call opened one target, in order, and that the data folder is
  // passed as a plain path without going through the web address check.
  EXPECT_EQ(d().opened, (std::vector<std::string>{root().string(), std::string(kDocsURL)}));
}

}  // namespace
}  // namespace zarn::desktop
