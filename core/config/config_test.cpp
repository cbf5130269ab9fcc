/*
 * Checks the reading, setting and pruning of config.json on real files in a temporary root. A
 * typical test plants raw JSON, calls a reader or setter on the root, then looks at the returned
 * value, the stored text or the file's identity. Reading normalises, and a setter writes back the
 * parsed config with its one change, so what a reader does not keep is gone after the next write.
 * The last tests run setters from many threads and then from several processes, to show that no
 * change is lost between one caller's read and its write.
 */
#include "core/config/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <thread>

#include "core/platform/platform.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::config {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// GoogleTest builds a new fixture object for each test, so every test starts with its own root and
// no config.json in it. `write` goes round the module to plant raw text, corrupt text included.
class ConfigTest : public ::testing::Test {
 protected:
  TempDir root;
  fs::path file() const { return root / "config.json"; }
  void write(std::string_view text) { WriteFile(file(), text); }
  std::string stored() const { return ReadFile(file()); }
  Json storedJson() const { return Json::parse(stored()); }
  // Tells one file from another, not one content from another: an equal id before and after a call
  // shows that no new file took its place, which equal text could not show.
  platform::FileId id() const { return platform::GetFileId(file()).value(); }
};

// What every reader sees, as the file a setter would write back.
TEST_F(ConfigTest, ReadingNormalisesEveryKey) {
  struct Case {
    const char* file;
    const char* seen;
  };
  // The rows pin whether a value is dropped as absent or replaced: a blank sync mode vanishes,
  // while an unknown one such as "automatic" becomes "manual". A download override needs a
  // non-blank URL to survive, whereas a tool source survives on a URL or a checksum alone. False
  // booleans are left out, but a ratio of 0 stays as 0.0, so there zero is a setting and not an
  // absence.
  const Case cases[] = {
      {"null", "{}"},
      {R"({"bucket_check_interval_minutes": 10})", R"({"bucket_check_interval_minutes":15})"},
      {R"({"bucket_check_interval_minutes": 0})", R"({"bucket_check_interval_minutes":15})"},
      {R"({"bucket_check_interval_minutes": 5})", R"({"bucket_check_interval_minutes":5})"},
      {R"({"bucket_check_interval_minutes": 30})", R"({"bucket_check_interval_minutes":30})"},
      {R"({"bucket_sync_mode": "  AUTO "})", R"({"bucket_sync_mode":"auto"})"},
      {R"({"bucket_sync_mode": "automatic"})", R"({"bucket_sync_mode":"manual"})"},
      {R"({"bucket_sync_mode": "   "})", "{}"},
      // Callers normalise these two themselves.
      {R"({"download_workers": 3, "github_proxy": " https://m/ "})",
       R"({"github_proxy":" https://m/ ","download_workers":3})"},
      {R"({"bucket_descriptions": {" extras ": " Extra apps ", "": "x", "b": "  ", "  ": "y"}})",
       R"({"bucket_descriptions":{"extras":"Extra apps"}})"},
      {R"({"manifest_download_overrides": {" Main/Foo ": {"urls": [" u1 ", ""], "hashes": [" h "], "baseHash": " b "},
           "bar": {"urls": ["  "]}, " ": {"urls": ["u"]}, "baz": {}}})",
       R"({"manifest_download_overrides":{"main/foo":{"urls":["u1"],"hashes":["h"],"baseHash":"b"}}})"},
      {R"({"manifest_json_overrides": {" Foo ": {"json": "{\"version\":\"1\"}"}, "bar": {"json": "  ", "baseHash": "x"}}})",
       R"({"manifest_json_overrides":{"foo":{"json":"{\"version\":\"1\"}","baseHash":""}}})"},
      {R"({"hidden_catalog_packages": [" Foo ", "main/foo", "Extras/Bar", "  ", "extras/bar"]})",
       R"({"hidden_catalog_packages":["main/foo","extras/bar"]})"},
      // Unknown keys are dropped; false and empty values count as absent.
      {R"({"theme": "dark", "verbose": true, "color": false, "github_proxy": "", "parallel_download": true})",
       R"({"verbose":true,"parallel_download":true})"},
      {R"({"download_workers": null, "bucket_descriptions": null})", "{}"},
      {R"({"zip_max_expansion_ratio": 0})", R"({"zip_max_expansion_ratio":0.0})"},
      {R"({"zip_max_expansion_ratio": 12.5})", R"({"zip_max_expansion_ratio":12.5})"},
      {R"({"download_stall_timeout": 5})", R"({"download_stall_timeout":5})"},
      {R"({"tool_sources": {" 7zr ": {"urls": [" https://a/7zr.exe ", "  "], "sha256": " AB "},
           "dark": {"sha256": "cd"}, "git": {"urls": ["  "]}, "innounp": {}, " ": {"urls": ["u"]}, "x": null}})",
       R"({"tool_sources":{"7zr":{"urls":["https://a/7zr.exe"],"sha256":"AB"},"dark":{"sha256":"cd"}}})"},
  };
  for (const auto& c : cases) {
    write(c.file);
    auto cfg = ReadConfig(root.path());
    ASSERT_TRUE(cfg.has_value()) << c.file << ": " << cfg.error().Message();
    // The comparison is on text, so it also pins the order in which keys are written: github_proxy
    // comes before download_workers even where the file read had them the other way round.
    EXPECT_EQ(DumpJsonCompact(ConfigToJson(*cfg)), c.seen) << c.file;
  }
}

TEST(ConfigNormalise, Functions) {
  // The count is held between 2 and 8, and an odd one goes down to the even number below: 3 gives
  // 2, 5 gives 4, 7 gives 6, 99 gives 8.
  const std::pair<int, int> workers[] = {{-3, 2}, {0, 2}, {2, 2}, {3, 2}, {4, 4}, {5, 4}, {7, 6}, {8, 8}, {99, 8}};
  for (auto [in, want] : workers) EXPECT_EQ(NormalizeDownloadWorkers(in), want) << in;
  // A ref without a bucket gets "main/", so " Foo " and "main/foo" name the same package. A blank
  // one stays empty, which keeps it apart from any real ref.
  const std::pair<const char*, const char*> refs[] = {
      {" Foo ", "main/foo"}, {"Extras/Foo", "extras/foo"}, {"   ", ""}, {"main/foo", "main/foo"}};
  for (auto [in, want] : refs) EXPECT_EQ(NormalizeCatalogPackageRef(in), want) << in;
  // Override keys get no bucket added: the reading table turns the JSON override " Foo " into
  // "foo", where a catalog ref would become "main/foo".
  EXPECT_EQ(NormalizeManifestOverrideKey(" Extras/Foo "), "extras/foo");
  EXPECT_EQ(NormalizeBucketSyncMode("\tAuto\n"), "auto");
  // An empty mode gives "manual" here, although a blank value in the file reads as not set.
  EXPECT_EQ(NormalizeBucketSyncMode(""), "manual");
}

TEST_F(ConfigTest, MissingFileReadsAsDefaultsAndFirstSetterWritesOnlyItsKey) {
  // The optional readers answer nullopt for a missing key, so a caller can tell "not set" from a
  // stored value; verbose has no third state and reads as false.
  EXPECT_EQ(ReadConfigVerbose(root.path()).value(), false);
  EXPECT_EQ(ReadConfigDownloadWorkers(root.path()).value(), std::nullopt);
  EXPECT_EQ(ReadConfigBucketCheckInterval(root.path()).value(), std::nullopt);
  EXPECT_EQ(ReadConfigBucketSyncMode(root.path()).value(), std::nullopt);
  EXPECT_TRUE(ReadConfigHiddenCatalogPackages(root.path()).value().empty());
  EXPECT_FALSE(fs::exists(file()));

  // 10 is normalised on the way in, so 15 lands on disk. The exact text also pins the two-space
  // indent, the lack of a final newline, and that no other key's default is written along.
  ASSERT_TRUE(WriteConfigBucketCheckInterval(root.path(), 10).has_value());
  EXPECT_EQ(stored(), "{\n  \"bucket_check_interval_minutes\": 15\n}");
#ifndef _WIN32  // no mode bits there
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
#endif
  EXPECT_EQ(ReadConfigBucketCheckInterval(root.path()).value(), 15);
}

TEST_F(ConfigTest, SettersChangeOneKeyAndKeepTheRest) {
  // The unknown key is gone after the first setter, because a write puts out the parsed config and
  // not the old text.
  write(R"({"color": true, "unknown": 1, "bucket_descriptions": {"main": "Main"}})");
  ASSERT_TRUE(WriteConfigDownloadWorkers(root.path(), 5).has_value());  // stored as given
  ASSERT_TRUE(WriteConfigBucketSyncMode(root.path(), " AUTO").has_value());
  ASSERT_TRUE(WriteConfigGitHubProxy(root.path(), "https://a/,https://b/").has_value());
  ASSERT_TRUE(SetConfigBucketDescription(root.path(), " extras ", " Extras ").has_value());
  ASSERT_TRUE(WriteConfigVerbose(root.path(), true).has_value());
  // The 5 stays a 5 on disk; LoadSettings makes it 4 when the value is used. Descriptions come out
  // sorted by name, so the new "extras" precedes the older "main".
  EXPECT_EQ(DumpJsonCompact(storedJson()),
            R"({"github_proxy":"https://a/,https://b/","download_workers":5,"bucket_sync_mode":"auto",)"
            R"("bucket_descriptions":{"extras":"Extras","main":"Main"},"verbose":true,"color":true})");

  // Clearing goes through the same setters: an empty proxy or a false removes the key, a blank
  // description removes that entry. With "main", the last entry, the whole bucket_descriptions key
  // disappears.
  ASSERT_TRUE(WriteConfigGitHubProxy(root.path(), "").has_value());
  ASSERT_TRUE(SetConfigBucketDescription(root.path(), "extras", "  ").has_value());
  ASSERT_TRUE(SetConfigBucketDescription(root.path(), "main", "").has_value());
  ASSERT_TRUE(WriteConfigVerbose(root.path(), false).has_value());
  EXPECT_EQ(DumpJsonCompact(storedJson()), R"({"download_workers":5,"bucket_sync_mode":"auto","color":true})");
  EXPECT_EQ(ReadConfigBucketSyncMode(root.path()).value(), "auto");
}

TEST_F(ConfigTest, OverrideSetters) {
  ASSERT_TRUE(SetConfigManifestDownloadOverride(root.path(), " Main/Foo ", {" u1 ", "", "u2"}, " base ", {"h1", " "})
                  .has_value());
  auto dl = ReadConfigManifestDownloadOverrides(root.path()).value();
  // Asserted before the lookups, because operator[] would add a missing key and hand back an empty
  // entry.
  ASSERT_EQ(dl.count("main/foo"), 1u);
  EXPECT_EQ(dl["main/foo"].URLs, (std::vector<std::string>{"u1", "u2"}));
  EXPECT_EQ(dl["main/foo"].Hashes, (std::vector<std::string>{"h1"}));
  EXPECT_EQ(dl["main/foo"].BaseHash, "base");

  // Only blank URLs: the override goes, and with it the emptied map.
  ASSERT_TRUE(SetConfigManifestDownloadOverride(root.path(), "main/FOO", {" ", ""}, "b", {}).has_value());
  EXPECT_EQ(stored(), "{}");

  // Removing a JSON override from a file without any writes nothing.
  fs::remove(file());
  ASSERT_TRUE(SetConfigManifestJSONOverride(root.path(), "foo", "   ", "x").has_value());
  EXPECT_FALSE(fs::exists(file()));
  // The override's JSON is kept as a trimmed string and not as a nested object, so its quotes come
  // back escaped.
  ASSERT_TRUE(SetConfigManifestJSONOverride(root.path(), " Foo ", " {\"a\":1} ", " h ").has_value());
  EXPECT_EQ(DumpJsonCompact(storedJson()),
            R"({"manifest_json_overrides":{"foo":{"json":"{\"a\":1}","baseHash":"h"}}})");
  ASSERT_TRUE(SetConfigManifestJSONOverride(root.path(), "foo", "", "").has_value());
  EXPECT_EQ(stored(), "{}");

  for (auto st :
       {SetConfigManifestDownloadOverride(root.path(), "  ", {"u"}, "", {}),
        SetConfigManifestJSONOverride(root.path(), "", "{}", ""), AddConfigHiddenCatalogPackage(root.path(), " \t")}) {
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "package ref is required");
  }
}

TEST_F(ConfigTest, ToolSourceSetter) {
  ASSERT_TRUE(SetConfigToolSource(root.path(), " mingit ", {" https://m/a.zip ", "", "https://m/b.zip"}, " ").has_value());
  ASSERT_TRUE(SetConfigToolSource(root.path(), "dark", {}, " 00ff ").has_value());
  EXPECT_EQ(DumpJsonCompact(storedJson()),
            R"({"tool_sources":{"dark":{"sha256":"00ff"},"mingit":{"urls":["https://m/a.zip","https://m/b.zip"]}}})");
  auto before = id();
  // The same checksum, this time without the spaces: equality is judged on the trimmed value.
  ASSERT_TRUE(SetConfigToolSource(root.path(), "dark", {}, "00ff").has_value());
  EXPECT_EQ(id(), before);  // unchanged: not rewritten
  // With neither a URL nor a checksum left there is nothing to record, so the entry itself goes.
  ASSERT_TRUE(SetConfigToolSource(root.path(), "mingit", {" "}, "").has_value());
  auto sources = ReadConfigToolSources(root.path()).value();
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources["dark"].Sha256, "00ff");
  auto blank = SetConfigToolSource(root.path(), "  ", {"u"}, "");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().Message(), "tool name is required");
}

TEST_F(ConfigTest, HiddenPackagesAppendOnceAndDuplicatesWriteNothing) {
  ASSERT_TRUE(AddConfigHiddenCatalogPackage(root.path(), "Foo").has_value());
  ASSERT_TRUE(AddConfigHiddenCatalogPackage(root.path(), "extras/bar").has_value());
  auto before = id();
  ASSERT_TRUE(AddConfigHiddenCatalogPackage(root.path(), " main/foo ").has_value());
  EXPECT_EQ(id(), before);  // the file was not replaced
  // The file keeps the order of adding, while the reader below returns a sorted set.
  EXPECT_EQ(DumpJsonCompact(storedJson()), R"({"hidden_catalog_packages":["main/foo","extras/bar"]})");
  EXPECT_EQ(ReadConfigHiddenCatalogPackages(root.path()).value(), (std::set<std::string>{"extras/bar", "main/foo"}));
}

TEST_F(ConfigTest, PruneDropsRefusedOverrides) {
  std::vector<std::string> seen;
  auto keepNone = [&](const std::string& k, auto&, auto&, auto&) {
    seen.push_back(k);
    return false;
  };
  EXPECT_TRUE(PruneManifestDownloadOverrides(root.path(), keepNone).value().empty());
  EXPECT_TRUE(seen.empty());
  EXPECT_FALSE(fs::exists(file()));

  write(R"({"verbose": true, "manifest_download_overrides": {
    "Main/Keep": {"urls": ["k"], "hashes": ["kh"], "baseHash": "kb"},
    "main/stale": {"urls": ["s"]}, "main/nourl": {"urls": []}}})");
  // The callback gets normalised keys, "main/keep" for "Main/Keep", in sorted order. "main/nourl"
  // has no URL and is already dropped by the read, so it is neither offered to the callback nor
  // listed as removed, yet it is missing from the rewritten file too.
  auto removed =
      PruneManifestDownloadOverrides(root.path(), [&](const std::string& k, const std::vector<std::string>& urls,
                                                      const std::vector<std::string>& hashes, const std::string& base) {
        seen.push_back(k);
        if (k == "main/keep") {
          EXPECT_EQ(urls, std::vector<std::string>{"k"});
          EXPECT_EQ(hashes, std::vector<std::string>{"kh"});
          EXPECT_EQ(base, "kb");
        }
        return k == "main/keep";
      });
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, std::vector<std::string>{"main/stale"});
  EXPECT_EQ(seen, (std::vector<std::string>{"main/keep", "main/stale"}));
  EXPECT_EQ(DumpJsonCompact(storedJson()),
            R"({"manifest_download_overrides":{"main/keep":{"urls":["k"],"hashes":["kh"],"baseHash":"kb"}},)"
            R"("verbose":true})");

  // Everything kept: nothing written.
  auto before = id();
  EXPECT_TRUE(
      PruneManifestDownloadOverrides(root.path(), [](auto&, auto&, auto&, auto&) { return true; }).value().empty());
  EXPECT_EQ(id(), before);

  // Everything refused: the key goes.
  EXPECT_EQ(PruneManifestDownloadOverrides(root.path(), keepNone).value(), std::vector<std::string>{"main/keep"});
  EXPECT_EQ(DumpJsonCompact(storedJson()), R"({"verbose":true})");

  // No override is left by now, so the error does not depend on having something to prune.
  auto noCallback = PruneManifestDownloadOverrides(root.path(), nullptr);
  ASSERT_FALSE(noCallback.has_value());
  EXPECT_EQ(noCallback.error().Message(), "keep callback is required");
}

TEST_F(ConfigTest, CorruptFileFailsEveryCallAndIsNeverRewritten) {
  struct Case {
    const char* file;
    const char* detail;  // part of the message after the file name
  };
  // An empty file is an error, though a missing one reads as defaults and `null` as an empty
  // config. Values of the wrong type are refused and not converted: neither "4" nor 4.5 is taken
  // as 4. A nested key is named by its dotted path, so the message points at the entry.
  const Case cases[] = {
      {"{\"verbose\": tru", "parse error"},
      {"", "parse error"},
      {"[1, 2]", "expected a JSON object, got array"},
      {R"({"download_workers": "4"})", "key \"download_workers\": expected an integer, got string"},
      {R"({"download_workers": 4.5})", "key \"download_workers\": expected an integer, got number"},
      {R"({"download_workers": 99999999999})", "key \"download_workers\": integer out of range"},
      {R"({"hidden_catalog_packages": ["a", 1]})", "key \"hidden_catalog_packages\": expected an array of strings"},
      {R"({"manifest_download_overrides": {"foo": ["u"]}})",
       "key \"manifest_download_overrides.foo\": expected an object, got array"},
      {R"({"verbose": "yes"})", "key \"verbose\": expected a boolean, got string"},
      {R"({"zip_max_expansion_ratio": -1})", "key \"zip_max_expansion_ratio\": expected a number of at least 0"},
      {R"({"download_stall_timeout": 0})",
       "key \"download_stall_timeout\": expected a whole number of seconds of at least 1"},
      {R"({"tool_sources": {"7zr": "https://a/"}})", "key \"tool_sources.7zr\": expected an object, got string"},
      {R"({"tool_sources": {"7zr": {"urls": "https://a/"}}})",
       "key \"tool_sources.7zr.urls\": expected an array, got string"},
      {R"({"tool_sources": {"7zr": {"sha256": 12}}})", "key \"tool_sources.7zr.sha256\": expected a string"},
  };
  const std::string prefix = "parse config: " + file().string() + ": ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    write(c.file);
    // rfind from position 0 can match only at the start, so it returns 0 just when the message
    // begins with the prefix. The detail is searched for anywhere, which leaves room for the
    // parser's own wording.
    auto expectParseError = [&](const Error& err) {
      EXPECT_EQ(err.Message().rfind(prefix, 0), 0u) << err.Message();
      EXPECT_NE(err.Message().find(c.detail), std::string::npos) << err.Message();
    };
    auto r = ReadConfigVerbose(root.path());
    ASSERT_FALSE(r.has_value());
    expectParseError(r.error());
    // Setters read before they write, so they must report the same error; starting from defaults
    // instead would wipe out the user's other settings.
    for (auto st :
         {WriteConfigVerbose(root.path(), true), WriteConfigBucketCheckInterval(root.path(), 5),
          AddConfigHiddenCatalogPackage(root.path(), "x"), SetConfigBucketDescription(root.path(), "main", "x")}) {
      ASSERT_FALSE(st.has_value());
      expectParseError(st.error());
    }
    EXPECT_EQ(stored(), c.file);
  }
  // A blank bucket name is refused before the file is even read.
  auto blank = SetConfigBucketDescription(root.path(), "  ", "text");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().Message(), "bucket name is required");
  // Mirror prefixes fall back to none rather than failing.
  EXPECT_TRUE(LoadProxies(root.path()).empty());
}

TEST_F(ConfigTest, ReadAndWriteFailures) {
  fs::create_directory(file());  // a folder where the file should be
  // A path that exists but cannot be read is an error and is not mistaken for a missing file,
  // which would read as defaults.
  auto r = ReadConfig(root.path());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message().rfind("read config: ", 0), 0u) << r.error().Message();

  // An empty root reads as defaults but cannot be written.
  EXPECT_EQ(ReadConfigVerbose("").value(), false);
  auto w = WriteConfigVerbose("", true);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Message(), "zarn root directory unavailable");

  auto missing = WriteConfigVerbose(root / "no-such-root", true);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message().rfind("write config: ", 0), 0u) << missing.error().Message();
}

// Setters in many threads, each changing a different key or entry: every
// change is in the file afterwards and no temporary file is left behind.
TEST_F(ConfigTest, ConcurrentSettersLoseNothing) {
  // 24 rounds of four setters plus six single ones make 102 threads, all on the one config.json.
  constexpr int kPerKind = 24;
  std::vector<std::jthread> threads;
  std::atomic<int> failures{0};
  auto run = [&](auto fn) {
    // `fn` is copied into the thread because the parameter is gone once `run` returns. `failures`
    // is shared by reference, so the threads have to be joined before it goes out of scope.
    threads.emplace_back([&failures, fn] {
      if (!fn()) ++failures;
    });
  };
  const fs::path r = root.path();
  for (int i = 0; i < kPerKind; ++i) {
    std::string n = std::to_string(i);
    run([r, n] { return SetConfigBucketDescription(r, "bucket" + n, "desc " + n).has_value(); });
    run([r, n] { return AddConfigHiddenCatalogPackage(r, "pkg" + n).has_value(); });
    run([r, n] {
      return SetConfigManifestDownloadOverride(r, "main/app" + n, {"https://x/" + n}, "", {}).has_value();
    });
    run([r, n] {
      return SetConfigManifestJSONOverride(r, "main/app" + n, "{\"version\":\"" + n + "\"}", n).has_value();
    });
  }
  run([r] { return WriteConfigDownloadWorkers(r, 6).has_value(); });
  run([r] { return WriteConfigBucketCheckInterval(r, 30).has_value(); });
  run([r] { return WriteConfigBucketSyncMode(r, "auto").has_value(); });
  run([r] { return WriteConfigGitHubProxy(r, "https://mirror/").has_value(); });
  run([r] { return WriteConfigVerbose(r, true).has_value(); });
  run([r] { return WriteConfigColor(r, true).has_value(); });
  // The checks below have to stay after this join: the counter and the file are final only once
  // the threads have ended.
  threads.clear();  // joins
  EXPECT_EQ(failures.load(), 0);

  auto cfg = ReadConfig(root.path());
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  // Sizes are checked first, since the lookups below use operator[], which would add an entry that
  // had been lost.
  EXPECT_EQ(cfg->BucketDescriptions.size(), size_t(kPerKind));
  EXPECT_EQ(cfg->HiddenCatalogPackages.size(), size_t(kPerKind));
  EXPECT_EQ(cfg->ManifestDownloadOverrides.size(), size_t(kPerKind));
  EXPECT_EQ(cfg->ManifestJSONOverrides.size(), size_t(kPerKind));
  for (int i = 0; i < kPerKind; ++i) {
    std::string n = std::to_string(i);
    EXPECT_EQ(cfg->BucketDescriptions["bucket" + n], "desc " + n);
    EXPECT_EQ(cfg->ManifestJSONOverrides["main/app" + n].BaseHash, n);
  }
  EXPECT_EQ(cfg->DownloadWorkers, 6);
  EXPECT_EQ(cfg->BucketCheckIntervalMinutes, 30);
  EXPECT_EQ(cfg->BucketSyncMode, "auto");
  EXPECT_EQ(cfg->GitHubProxy, "https://mirror/");
  EXPECT_TRUE(cfg->Verbose);
  EXPECT_TRUE(cfg->Color);

  // No temporary file is left; the lock file stays for the next writer.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(root.path())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"config.json", std::string(kConfigLockFile)}));
}

// Several processes (the command line and the desktop program share a root)
// setting different entries at once: every entry is in the file afterwards.
TEST_F(ConfigTest, SettersInSeveralProcessesLoseNothing) {
  // The names run from "p0b0" to "p3b24", so 4 times 25 gives 100 distinct entries and a single
  // lost write shows in the count.
  constexpr int kProcs = 4;
  constexpr int kEach = 25;
  const fs::path r = root.path();
  // The lock has to hold between processes: one that lives inside a process, such as a mutex,
  // could pass the thread test above and still lose entries here.
  EXPECT_TRUE(testing::RunInProcesses(kProcs, [&](int p) {
    for (int i = 0; i < kEach; ++i) {
      if (!SetConfigBucketDescription(r, "p" + std::to_string(p) + "b" + std::to_string(i), "d")) return false;
    }
    return true;
  }));
  auto got = ReadConfigBucketDescriptions(r);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size(), static_cast<size_t>(kProcs * kEach));
}

}  // namespace
}  // namespace zarn::config
