/*
 * Checks how stored and per-request overrides change a package's effective manifest, from saving
 * through resolution to the inspection record. Each fixture test starts from a temporary root
 * holding two bucket manifests, saves overrides through the setters or straight into config.json,
 * then reads back the stored entry, the Resolution and the InstallManifestInfo. Freshness rests on
 * the SHA-256 of the bucket file's bytes, so the order of saving an override and rewriting the
 * file decides what a test proves. The remaining test feeds text straight to the display formatter
 * and needs no root.
 */
#include "core/engine/internal/overrides/overrides.hpp"

#include <gtest/gtest.h>

#include "core/apps/apps.hpp"
#include "core/base/strings.hpp"
#include "core/config/config.hpp"
#include "core/crypto/crypto.hpp"
#include "tests/support/gitrepo.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::overrides {
namespace {

using zarn::testing::ReadFile;
using zarn::testing::TempDir;
using zarn::testing::WriteFile;

// Bare hashes of 64 hex digits, the length of a SHA-256. Three distinct values let a test tell
// whose hash came out: the bucket's, an edited manifest's or a download override's.
const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');
const std::string kHashC(64, 'c');

// Builds the JSON by plain concatenation without escaping, so arguments must already be valid
// inside a JSON string. A backslash in a path therefore appears as four in the C++ literals below:
// two after C++ reads them, one after JSON does.
std::string manifestText(const std::string& version, const std::string& url, const std::string& hash,
                         const std::string& extra = "") {
  std::string doc = "{\"version\": \"" + version + "\", \"description\": \"demo\", \"url\": \"" + url +
                    "\", \"hash\": \"" + hash + "\"";
  // `extra` is one or more raw members without a leading comma, for example "bin": "foo.exe", and
  // it lands after the hash.
  if (!extra.empty()) doc += ", " + extra;
  return doc + "}";
}

// Only 64-bit builds: the host's choice on this machine.
std::string archText(const std::string& url, const std::string& hash) {
  std::string block = "{\"url\": \"" + url + "\"";
  // An empty hash leaves the key out altogether instead of writing an empty value, which gives the
  // unverified case further down a download with no hash.
  if (!hash.empty()) block += ", \"hash\": \"" + hash + "\"";
  block += "}";
  return "{\"version\": \"2.0\", \"architecture\": {\"64bit\": " + block + "}}";
}

// Compares manifests by their compact encoding, so spacing and key order in the source text do not
// matter.
std::string encoded(const manifest::Manifest& m) { return DumpJsonCompact(manifest::Encode(m)); }

// Gives each test its own root, registry and search index, with "foo" in the main bucket and "bar"
// in extras. The two differ on purpose: foo has a top-level url and a bare key, bar has its url
// inside the 64bit block and a key with the bucket name.
class OverridesTest : public ::testing::Test {
 protected:
  // The order matters: the manifests are written before the registry reloads from disk, and the
  // index is rebuilt last because it works through the registry. The two processor variables are
  // unset so that values inherited from the environment cannot sway which architecture is
  // selected.
  void SetUp() override {
    testing::IsolateGit();
    ::unsetenv("PROCESSOR_ARCHITECTURE");
    ::unsetenv("PROCESSOR_ARCHITEW6432");
    WriteFile(fooPath(), manifestText("1.0", "https://example.invalid/foo.zip", kHashA));
    WriteFile(barPath(), archText("https://example.invalid/bar64.zip", kHashB));
    auto reg = bucket::NewRegistry(layout_);
    ASSERT_TRUE(reg);
    reg_ = std::move(*reg);
    ASSERT_TRUE(reg_->ReloadFromDisk());
    env_.Layout = &layout_;
    // The components get raw pointers to the registry, the index and the ready flag, so reg_ must
    // be filled before this line and must not be replaced afterwards.
    env_.Catalog = catalog::Components{layout_, reg_.get(), &idx_, &ready_};
    ASSERT_TRUE(catalog::RebuildSearchIndex(env_.Catalog));
  }

  fs::path root() const { return dir_.path() / "root"; }
  fs::path fooPath() const { return root() / "buckets/main/bucket/foo.json"; }
  fs::path barPath() const { return root() / "buckets/extras/bucket/bar.json"; }

  // Reads config.json again on each call, so a test sees what a setter really wrote to disk and
  // not a cached state. The result is a copy: using [] on it for a missing key adds an empty entry
  // to that copy and leaves the file alone.
  config::Config cfg() {
    auto c = config::ReadConfig(root());
    EXPECT_TRUE(c);
    return c ? *c : config::Config{};
  }
  manifest::Manifest load(const fs::path& p) {
    auto m = manifest::ParseFile(p);
    EXPECT_TRUE(m) << m.error().Message();
    return *m;
  }
  // Resolves against the manifest as it is on disk now, for the architecture that manifest
  // selects. It expects success, so tests that want an error, or a manifest differing from the
  // file, call ResolveManifestOverrides directly.
  Resolution resolve(std::string_view ref, const fs::path& p, const types::InstallRequest* req = nullptr) {
    manifest::Manifest m = load(p);
    auto r = ResolveManifestOverrides(env_, ref, p, &m, m.SelectedArchitecture(), req);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : Resolution{};
  }
  // Goes through the full lookup by reference, unlike resolve(), which is handed the path. It
  // takes no install request, so it shows the effect of stored overrides alone.
  InstallManifestInfo inspect(std::string_view ref) {
    auto info = InspectPackageManifest(env_, ctx_, ref);
    EXPECT_TRUE(info) << info.error().Message();
    return info ? *info : InstallManifestInfo{};
  }
  // One byte more in the bucket's file: the bucket has moved on.
  void touchBucket(const fs::path& p) { WriteFile(p, ReadFile(p) + "\n"); }

  // Declared first because layout_ is initialised from its path, and members are built in
  // declaration order. It is also destroyed last, after the registry that works on the directory.
  TempDir dir_;
  layout::RootLayout layout_{dir_.path() / "root"};
  std::unique_ptr<bucket::Registry> reg_;
  runtime::Index idx_;
  std::atomic<bool> ready_{false};
  // Holds pointers to the members above it, so it is valid only as long as the fixture lives. An
  // OverrideEnv made without them stands for an engine without configuration.
  OverrideEnv env_;
  Context ctx_;
};

TEST_F(OverridesTest, DownloadOverrideStoredUnderResolvedRefAndApplied) {
  struct Case {
    std::string typed;
    std::string key;
    bool extras;
  };
  for (const Case& c : {Case{"main/foo@1.0", "foo", false}, Case{"bar", "extras/bar", true}}) {
    SCOPED_TRACE(c.typed);
    fs::path p = c.extras ? barPath() : fooPath();
    // The first URL has spaces around it and the second is empty, so a stored list of exactly one
    // trimmed URL proves both the trimming and the dropping of blanks.
    ASSERT_TRUE(
        SetManifestDownloadOverrideForRef(env_, ctx_, c.typed, {" https://mirror.invalid/x.zip ", ""}, {kHashC}));
    auto stored = cfg().ManifestDownloadOverrides;
    ASSERT_TRUE(stored.contains(c.key));
    EXPECT_EQ(stored[c.key].URLs, std::vector<std::string>{"https://mirror.invalid/x.zip"});
    EXPECT_EQ(stored[c.key].Hashes, std::vector<std::string>{kHashC});
    // The base hash covers the raw bytes of the bucket file, not the parsed document. That is what
    // makes a change of mere whitespace count later.
    EXPECT_EQ(stored[c.key].BaseHash, *crypto::Sha256File(p));

    Resolution r = resolve(c.key, p);
    EXPECT_TRUE(r.URLOverrideActive);
    EXPECT_FALSE(r.URLOverrideStale);
    // Asking for the 64bit downloads covers both shapes: foo's url sits at the top level and bar's
    // in the architecture block, and the override has to replace whichever one an install would
    // use.
    EXPECT_EQ(r.Effective->GetURLsForInstall("64bit"), std::vector<std::string>{"https://mirror.invalid/x.zip"});
    EXPECT_EQ(r.Effective->GetHashesForInstall("64bit"), std::vector<std::string>{kHashC});

    InstallManifestInfo info = inspect(c.typed);
    EXPECT_TRUE(info.URLOverrideActive);
    EXPECT_NE(info.DownloadURLs, info.BucketDownloadURLs);

    // No URLs clear, as does the explicit clear.
    ASSERT_TRUE(SetManifestDownloadOverrideForRef(env_, ctx_, c.typed, {" "}, {}));
    EXPECT_FALSE(cfg().ManifestDownloadOverrides.contains(c.key));
    // Stored once more so that the explicit clear below has something to remove.
    ASSERT_TRUE(SetManifestDownloadOverrideForRef(env_, ctx_, c.typed, {"https://mirror.invalid/y.zip"}, {}));
    ASSERT_TRUE(ClearManifestDownloadOverride(env_, c.key));
    EXPECT_FALSE(cfg().ManifestDownloadOverrides.contains(c.key));
  }
}

TEST_F(OverridesTest, OverridesGoStaleWhenTheBucketManifestChangesByOneByte) {
  std::string edited = manifestText("1.0-custom", "https://mirror.invalid/foo.zip", kHashB);
  ASSERT_TRUE(SetManifestJSONOverrideForRef(env_, ctx_, "foo", edited));
  // The override remembers the hash of the file it was made against. The expected value is
  // computed here, before touchBucket changes the bytes.
  EXPECT_EQ(cfg().ManifestJSONOverrides["foo"].BaseHash, *crypto::Sha256File(fooPath()));
  InstallManifestInfo before = inspect("foo");
  EXPECT_TRUE(before.JSONOverrideActive);
  EXPECT_FALSE(before.JSONOverrideStale);
  // The override's own version, 1.0-custom, differs from the bucket's 1.0 and is still applied.
  // The version that has to match is that of the bucket manifest the override was saved for, not
  // the one written in the override.
  EXPECT_EQ(before.Version, "1.0-custom");

  // Appends a newline, so the JSON means the same as before but the file hash differs. That alone
  // must turn the override stale.
  touchBucket(fooPath());
  InstallManifestInfo after = inspect("foo");
  EXPECT_FALSE(after.JSONOverrideActive);
  EXPECT_TRUE(after.JSONOverrideStale);
  EXPECT_EQ(after.Version, "1.0");
  // With the stale override left out, the effective manifest is the bucket's, so both displayed
  // texts agree.
  EXPECT_EQ(after.ManifestJSON, after.BucketManifestJSON);

  // The same for a download override, which is then not applied.
  ASSERT_TRUE(ClearManifestJSONOverride(env_, "foo"));
  // Saved after the first touch, so its base hash is that of the already changed file and the
  // override is fresh. The second touch below adds another newline and makes it stale in turn.
  ASSERT_TRUE(SetManifestDownloadOverrideForRef(env_, ctx_, "foo", {"https://mirror.invalid/foo.zip"}, {}));
  EXPECT_TRUE(resolve("foo", fooPath()).URLOverrideActive);
  touchBucket(fooPath());
  Resolution r = resolve("foo", fooPath());
  EXPECT_FALSE(r.URLOverrideActive);
  EXPECT_TRUE(r.URLOverrideStale);
  EXPECT_EQ(r.Effective->GetURLs(), std::vector<std::string>{"https://example.invalid/foo.zip"});
}

TEST_F(OverridesTest, JSONOverrideEqualToTheBucketManifestClearsInstead) {
  // A real override is stored first, so that its absence afterwards shows the equal text cleared
  // it and did not merely skip saving.
  ASSERT_TRUE(SetManifestJSONOverrideForRef(env_, ctx_, "foo", manifestText("9", "https://x.invalid/a.zip", kHashA)));
  ASSERT_TRUE(cfg().ManifestJSONOverrides.contains("foo"));
  // Other spacing and key order, same document once encoded.
  std::string same = "{ \"hash\": \"" + kHashA +
                     "\",\n  \"url\": \"https://example.invalid/foo.zip\", \"description\": \"demo\", "
                     "\"version\": \"1.0\" }";
  ASSERT_TRUE(SetManifestJSONOverrideForRef(env_, ctx_, "foo", same));
  EXPECT_FALSE(cfg().ManifestJSONOverrides.contains("foo"));

  // Blank text clears; a stored override keeps the trimmed text.
  std::string other = manifestText("9", "https://x.invalid/a.zip", kHashA);
  // Outer whitespace is trimmed before storing, but the text inside is kept as typed and not
  // re-encoded, which is why the comparison is with the raw string.
  ASSERT_TRUE(SetManifestJSONOverrideForRef(env_, ctx_, "foo", "  " + other + "\n"));
  EXPECT_EQ(cfg().ManifestJSONOverrides["foo"].JSON, other);
  ASSERT_TRUE(SetManifestJSONOverrideForRef(env_, ctx_, "foo", " \n "));
  EXPECT_FALSE(cfg().ManifestJSONOverrides.contains("foo"));
}

TEST_F(OverridesTest, DownloadOverrideWithoutBaseHashIsStaleAndPruned) {
  // This setter is given no manifest path and so has no file to hash. The entry is stored with an
  // empty base hash and can never count as fresh.
  ASSERT_TRUE(SetManifestDownloadOverride(env_, "foo", {"https://mirror.invalid/foo.zip"}, {kHashC}));
  EXPECT_EQ(cfg().ManifestDownloadOverrides["foo"].BaseHash, "");
  Resolution r = resolve("foo", fooPath());
  EXPECT_TRUE(r.URLOverrideStale);
  EXPECT_FALSE(r.URLOverrideActive);
  EXPECT_EQ(r.Effective->GetURLs(), std::vector<std::string>{"https://example.invalid/foo.zip"});

  // Fresh, stale after a bucket change, manifest gone, and no base hash.
  ASSERT_TRUE(SetManifestDownloadOverrideForRef(env_, ctx_, "bar", {"https://mirror.invalid/bar.zip"}, {}));
  // These files are added after SetUp loaded the registry and built the index, and neither is
  // refreshed. The setters below must still find them by bare name.
  WriteFile(root() / "buckets/main/bucket/gone.json", manifestText("1", "https://example.invalid/g.zip", kHashA));
  WriteFile(root() / "buckets/main/bucket/moved.json", manifestText("1", "https://example.invalid/m.zip", kHashA));
  ASSERT_TRUE(SetManifestDownloadOverrideForRef(env_, ctx_, "gone", {"https://mirror.invalid/g.zip"}, {}));
  ASSERT_TRUE(SetManifestDownloadOverrideForRef(env_, ctx_, "moved", {"https://mirror.invalid/m.zip"}, {}));
  // Removal and change come after the overrides are saved, since saving needs the manifest to
  // exist and takes its hash at that moment.
  fs::remove(root() / "buckets/main/bucket/gone.json");
  touchBucket(root() / "buckets/main/bucket/moved.json");

  // Without a registry only the missing base hash counts.
  OverrideEnv noRegistry{&layout_, {}};
  // Without a registry no manifest can be looked up, so "gone" and "moved" survive this pass
  // although one has lost its file and the other's has changed. "foo" goes because its missing
  // base hash can be seen in the entry itself.
  auto first = PruneStaleManifestDownloadOverrides(noRegistry);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, std::vector<std::string>{"foo"});

  auto removed = PruneStaleManifestDownloadOverrides(env_);
  ASSERT_TRUE(removed) << removed.error().Message();
  // Sorted here so that the test does not depend on the order in which keys are returned.
  std::sort(removed->begin(), removed->end());
  // "foo" is not in this list because the first pass already removed it. "bar" stays, as its file
  // is unchanged since saving.
  EXPECT_EQ(*removed, (std::vector<std::string>{"gone", "moved"}));
  auto left = cfg().ManifestDownloadOverrides;
  EXPECT_EQ(left.size(), 1u);
  EXPECT_TRUE(left.contains("extras/bar"));
}

TEST_F(OverridesTest, ActiveJSONOverrideWinsAndHidesTheDownloadOverride) {
  // Both overrides are saved against the same unchanged file, so both are fresh and the outcome
  // depends on precedence alone.
  ASSERT_TRUE(SetManifestDownloadOverrideForRef(env_, ctx_, "foo", {"https://mirror.invalid/foo.zip"}, {kHashC}));
  std::string edited = manifestText("1.1", "https://edited.invalid/foo.zip", kHashB, "\"bin\": \"foo.exe\"");
  ASSERT_TRUE(SetManifestJSONOverrideForRef(env_, ctx_, "foo", edited));

  Resolution r = resolve("foo", fooPath());
  EXPECT_TRUE(r.JSONOverrideActive);
  EXPECT_TRUE(r.URLOverrideActive);  // reported by resolution, not applied
  EXPECT_EQ(encoded(*r.Effective), encoded(*manifest::Parse(edited)));

  InstallManifestInfo info = inspect("foo");
  EXPECT_TRUE(info.JSONOverrideActive);
  // The record clears both URL flags while a manifest override is active, although the resolution
  // above reports the download override as active. A reader of the record is thus not told of URLs
  // that play no part in the result.
  EXPECT_FALSE(info.URLOverrideActive);
  EXPECT_FALSE(info.URLOverrideStale);
  EXPECT_EQ(info.DownloadURLs, std::vector<std::string>{"https://edited.invalid/foo.zip"});
  EXPECT_EQ(info.Hashes, std::vector<std::string>{kHashB});
  EXPECT_EQ(info.BucketDownloadURLs, std::vector<std::string>{"https://example.invalid/foo.zip"});
  EXPECT_EQ(info.ManifestJSON, DumpJson(manifest::Encode(*manifest::Parse(edited))));
}

TEST_F(OverridesTest, RequestURLsApplyWithOrWithoutAStoredOverride) {
  types::InstallRequest req;
  // The blank second entry must be dropped; the expected list below has one URL.
  req.DownloadURLOverrides = {"https://request.invalid/foo.zip", " "};
  req.DownloadHashOverrides = {"sha1:" + std::string(40, 'd')};
  for (bool storedStale : {false, true}) {
    SCOPED_TRACE(storedStale);
    if (storedStale) {
      // Stored without a base hash and therefore stale. The request must win over it and also hide
      // its stale flag, so both rounds expect the same result.
      ASSERT_TRUE(SetManifestDownloadOverride(env_, "foo", {"https://mirror.invalid/foo.zip"}, {}));
    }
    Resolution r = resolve("foo", fooPath(), &req);
    EXPECT_TRUE(r.URLOverrideActive);
    EXPECT_FALSE(r.URLOverrideStale);
    EXPECT_EQ(r.Effective->GetURLs(), std::vector<std::string>{"https://request.invalid/foo.zip"});
    EXPECT_EQ(r.Effective->GetHashes(), std::vector<std::string>{"sha1:" + std::string(40, 'd')});
  }
  // Without hashes the bucket's stay (a mirror of the same file).
  types::InstallRequest bare;
  // Changing the URL alone keeps the bucket's hash, so the replacement file still has to match
  // kHashA.
  bare.DownloadURLOverrides = {"https://request.invalid/foo.zip"};
  EXPECT_EQ(resolve("foo", fooPath(), &bare).Effective->GetHashes(), std::vector<std::string>{kHashA});
  // A request from outside meets the same address checks.
  types::InstallRequest hostile;
  hostile.DownloadURLOverrides = {"gopher://request.invalid/foo.zip"};
  manifest::Manifest m = load(fooPath());
  // Called directly because resolve() would count the expected error as a failure.
  auto r = ResolveManifestOverrides(env_, "foo", fooPath(), &m, "", &hostile);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("invalid download override: unsupported URL scheme"))
      << r.error().Message();
}

TEST_F(OverridesTest, ResolutionWithoutManifestOrConfiguration) {
  // A null manifest is a valid call that succeeds with an empty optional, so callers must test
  // has_value() before using the result.
  auto none = ApplyManifestOverrides(env_, "foo", fooPath(), nullptr, "", nullptr);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(SetManifestDownloadOverrideForRef(env_, ctx_, "foo", {"https://mirror.invalid/foo.zip"}, {}));
  // Layout stays null here. The override saved just above is fresh, so leaving it out can only
  // come from the missing configuration.
  OverrideEnv unconfigured;
  manifest::Manifest m = load(fooPath());
  auto plain = ResolveManifestOverrides(unconfigured, "foo", fooPath(), &m, "", nullptr);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->URLOverrideActive);
  EXPECT_EQ(encoded(*plain->Effective), encoded(m));
  // Saving on such an engine stores nothing and is no error.
  EXPECT_TRUE(SetManifestJSONOverride(unconfigured, "foo", fooPath(), manifestText("2", "https://x.invalid/", kHashA)));
  EXPECT_FALSE(cfg().ManifestJSONOverrides.contains("foo"));
  // Unlike the setter that takes a path, which succeeds and stores nothing, the setter that takes
  // a reference reports an error on an engine without configuration.
  auto st = SetManifestJSONOverrideForRef(unconfigured, ctx_, "foo", "{}");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "engine not configured");
}

TEST_F(OverridesTest, SetterErrors) {
  // The JSON itself passes the checks, so the error comes from the lookup and its prefix tells the
  // caller which step failed.
  auto missing = SetManifestJSONOverrideForRef(env_, ctx_, "extras/missing", manifestText("1", "https://x/", kHashA));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("find manifest: ")) << missing.error().Message();

  // The path is handed in directly, so no lookup takes place and the missing file shows up as a
  // failed read of the bucket manifest.
  auto unreadable =
      SetManifestJSONOverride(env_, "foo", root() / "nowhere.json", manifestText("1", "https://x/", kHashA));
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().Message().starts_with("read bucket manifest: ")) << unreadable.error().Message();
}

// Outside input: refused when saved, with the reason, and nothing stored.
TEST_F(OverridesTest, HostileJSONOverridesAreRefused) {
  const std::string url = "https://x.invalid/a.zip";
  struct Case {
    std::string json;
    std::string reason;
  };
  // Each row spoils one thing in an otherwise acceptable manifest, so the reason can be tied to
  // it. Where the reason starts with a field name, that name tells the user what to correct, as in
  // env_set.HOME_OF or architecture.64bit.bin. In the env row the first path of the list stays
  // inside $dir and the second climbs out, so one good entry must not cover for the next.
  const Case cases[] = {
      {manifestText("1", url, kHashA, "\"bin\": \"../../evil.exe\""), "bin: unsafe path: path traversal"},
      {manifestText("1", url, kHashA, "\"bin\": [[\"ok.exe\", \"../alias\"]]"), "bin: unsafe path: bin alias"},
      {manifestText("1", url, kHashA, "\"persist\": \"C:\\\\Windows\""), "persist: unsafe path: absolute path"},
      {manifestText("1", url, kHashA, "\"shortcuts\": [[\"a.exe\", \"A\", \"\", \"/etc/icon\"]]"),
       "shortcuts: unsafe path: absolute path"},
      {manifestText("1", url, kHashA, "\"extract_to\": [\"..\"]"), "extract_to: unsafe path"},
      {manifestText("1", url, kHashA, "\"bin\": [{\"name\": \"../x.exe\", \"shim\": \"x\"}]"),
       "bin: unsafe path: path traversal"},
      {manifestText("1", url, kHashA, "\"bin\": [{\"name\": \"x.exe\", \"alias\": \"a/b\"}]"),
       "bin: unsafe path: bin alias"},
      {manifestText("1", url, kHashA, "\"env_set\": {\"HOME_OF\": \"$dir/../../x\"}"),
       "env_set.HOME_OF: unsafe path: path traversal"},
      {manifestText("1", url, kHashA, "\"env\": {\"P\": \"$dir\\\\bin;$dir\\\\..\\\\..\"}"),
       "env.P: unsafe path: path traversal"},
      {manifestText("1", url, kHashA, "\"depends\": [\"../../evil\"]"), "depends: invalid bucket name"},
      {"{\"version\": \"1\", \"architecture\": {\"64bit\": {\"url\": \"" + url + "\", \"bin\": \"..\\\\x.exe\"}}}",
       "architecture.64bit.bin: unsafe path"},
      {manifestText("../1", url, kHashA), "unsafe path"},
      {manifestText("1", url, "sha1:abcd"), "hash: invalid sha1 hash"},
      {manifestText("1", url, "crc32:" + kHashA), "hash: unsupported hash algorithm \"crc32\""},
      {manifestText("1", url, std::string(64, 'z')), "hash: invalid sha256 hash"},
      {manifestText("1", "gopher://x.invalid/a.zip", kHashA), "url: unsupported URL scheme \"gopher\""},
      {manifestText("1", "javascript:alert(1)", kHashA), "url: "},
      {manifestText("1", "https://x.invalid/%zz.zip", kHashA), "url: "},
      {"{\"description\": \"no version\"}", "manifest missing required field: version"},
      {"{\"version\": ", "parse manifest JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto st = SetManifestJSONOverrideForRef(env_, ctx_, "foo", c.json);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with("invalid manifest JSON: ")) << st.error().Message();
    EXPECT_NE(st.error().Message().find(c.reason), std::string::npos) << st.error().Message();
    // Nothing may be left in config.json after a refusal, which requires the checks to come before
    // the write.
    EXPECT_FALSE(cfg().ManifestJSONOverrides.contains("foo"));
  }
}

TEST_F(OverridesTest, HostileDownloadOverridesAreRefused) {
  struct Case {
    std::vector<std::string> urls;
    std::vector<std::string> hashes;
    std::string reason;
  };
  // The second row pairs a good URL with a local path that has no scheme. One bad entry refuses
  // the whole list, and the good one is not stored by itself.
  const Case cases[] = {
      {{"gopher://x.invalid/a.zip"}, {}, "unsupported URL scheme \"gopher\""},
      {{"https://ok.invalid/a.zip", "C:\\evil\\a.zip"}, {}, ""},
      {{"https://"}, {}, ""},
      {{"https://ok.invalid/a.zip"}, {"md5:xyz"}, "invalid md5 hash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.urls, " "));
    // Both setters must apply the checks, including the one that never looks at a bucket manifest.
    for (bool viaRef : {true, false}) {
      auto st = viaRef ? SetManifestDownloadOverrideForRef(env_, ctx_, "foo", c.urls, c.hashes)
                       : SetManifestDownloadOverride(env_, "foo", c.urls, c.hashes);
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Message().starts_with("invalid download override: ")) << st.error().Message();
      EXPECT_NE(st.error().Message().find(c.reason), std::string::npos) << st.error().Message();
      EXPECT_FALSE(cfg().ManifestDownloadOverrides.contains("foo"));
    }
  }
  // The downloader reads local files and FTP, so an override may name them.
  EXPECT_TRUE(SetManifestDownloadOverride(env_, "foo", {"file:///srv/mirror/foo.zip", "ftp://m.invalid/f.zip"}, {}));
}

// config.json edited by hand: a fresh override that no longer parses fails
// the install instead of falling back to the bucket.
// Overrides are saved against the bucket's version: a pinned install of
// another version (its manifest generated) leaves them out and says which
// version they were for; URLs given with the request still apply.
TEST_F(OverridesTest, StoredOverridesAreLeftOutForAnotherVersion) {
  const std::string edited = manifestText("1.0", "https://edited.invalid/foo.zip", kHashB);
  // Starts as a copy of the bucket manifest and changes only version and URL, standing for a
  // manifest generated for 0.9. The file on disk stays at 1.0 and keeps its hash, so the stored
  // override would count as fresh if the hash alone were compared.
  manifest::Manifest pinned = load(fooPath());
  pinned.Version = "0.9";
  pinned.URL = "https://example.invalid/foo-0.9.zip";
  for (bool json : {true, false}) {
    SCOPED_TRACE(json ? "manifest override" : "download override");
    // Both kinds are cleared at the start of each round, so the override under test is the only
    // one stored. An empty URL list clears the download override.
    ASSERT_TRUE(ClearManifestJSONOverride(env_, "foo"));
    ASSERT_TRUE(SetManifestDownloadOverrideForRef(env_, ctx_, "foo", {}, {}));
    if (json) {
      ASSERT_TRUE(SetManifestJSONOverrideForRef(env_, ctx_, "foo", edited));
    } else {
      ASSERT_TRUE(SetManifestDownloadOverrideForRef(env_, ctx_, "foo", {"https://mirror.invalid/foo.zip"}, {kHashC}));
    }
    // The bucket's own version still takes them.
    Resolution same = resolve("foo", fooPath());
    EXPECT_EQ(same.Effective->GetURLs()[0], json ? "https://edited.invalid/foo.zip" : "https://mirror.invalid/foo.zip");
    EXPECT_EQ(same.IgnoredSavedForVersion, "");

    // The path still names the bucket file while the manifest passed in is the 0.9 one. That
    // mismatch of versions is what makes the override count as stale here.
    auto r = ResolveManifestOverrides(env_, "foo", fooPath(), &pinned, "", nullptr);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(encoded(*r->Effective), encoded(pinned));
    EXPECT_FALSE(r->JSONOverrideActive || r->URLOverrideActive);
    EXPECT_TRUE(r->JSONOverrideStale || r->URLOverrideStale);
    // Names the version the override was saved for, which is the bucket's 1.0 and not the pinned
    // 0.9.
    EXPECT_EQ(r->IgnoredSavedForVersion, "1.0");

    types::InstallRequest req;
    req.DownloadURLOverrides = {"https://request.invalid/foo-0.9.zip"};
    // The same pinned call with URLs in the request. These belong to this one install and are not
    // tied to a saved version, so they are not left out as the stored ones are.
    r = ResolveManifestOverrides(env_, "foo", fooPath(), &pinned, "", &req);
    ASSERT_TRUE(r) << r.error().Message();
    if (!json) EXPECT_EQ(r->Effective->GetURLs(), std::vector<std::string>{"https://request.invalid/foo-0.9.zip"});
  }
}

// A manifest override that edits the architecture block's download while
// the top-level url stays the bucket's gets the download it names; one that
// edits both is refused, never resolved by which field happens to win.
TEST_F(OverridesTest, AnEditedArchitectureDownloadIsNotHiddenByTheTopLevelURL) {
  // The bucket manifest itself carries two download addresses, one at the top level and one in the
  // 64bit block. An edit to either must be told apart from the value that was merely carried over.
  const std::string arch = "\"architecture\": {\"64bit\": {\"url\": \"https://example.invalid/foo64.zip\"}}";
  WriteFile(fooPath(), manifestText("1.0", "https://example.invalid/foo.zip", kHashA, arch));
  const std::string edited_arch =
      "\"architecture\": {\"64bit\": {\"url\": \"https://edited.invalid/foo64.zip\", \"hash\": \"" + kHashC + "\"}}";
  struct Case {
    const char* what;
    std::string json;
    std::string url, hash;  // empty url: refused
  };
  const Case cases[] = {
      {"block edited", manifestText("1.0", "https://example.invalid/foo.zip", kHashA, edited_arch),
       "https://edited.invalid/foo64.zip", kHashC},
      {"top level edited", manifestText("1.0", "https://edited.invalid/foo.zip", kHashB, arch),
       "https://edited.invalid/foo.zip", kHashB},
      {"both edited", manifestText("1.0", "https://edited.invalid/foo.zip", kHashB, edited_arch), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All three texts can be saved, even the one that edits both places. The conflict is reported
    // at resolution, where the error names architecture.64bit.url. Each save replaces the previous
    // row's override.
    ASSERT_TRUE(SetManifestJSONOverrideForRef(env_, ctx_, "foo", c.json));
    manifest::Manifest m = load(fooPath());
    auto r = ResolveManifestOverrides(env_, "foo", fooPath(), &m, "64bit", nullptr);
    if (c.url.empty()) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Message().find("architecture.64bit.url"), std::string::npos) << r.error().Message();
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    // URL and hash are checked together, since the hash must come from the same place as the URL.
    // Taking the block's URL with the top-level hash would make the download fail its check.
    EXPECT_EQ(r->Effective->GetURLsForInstall("64bit"), std::vector<std::string>{c.url});
    EXPECT_EQ(r->Effective->GetHashesForInstall("64bit"), std::vector<std::string>{c.hash});
  }
}

TEST_F(OverridesTest, BrokenStoredOverrideFailsResolution) {
  std::string base = *crypto::Sha256File(fooPath());
  // Written through the config functions because the setter would refuse the short sha1. The base
  // hash is the current one, which matters: a stale override would be left out and its bad text
  // would not make resolution fail.
  ASSERT_TRUE(config::SetConfigManifestJSONOverride(root(), "foo", manifestText("1", "https://x/", "sha1:00"), base));
  manifest::Manifest m = load(fooPath());
  auto r = ResolveManifestOverrides(env_, "foo", fooPath(), &m, "", nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("parse manifest override: hash: invalid sha1 hash"))
      << r.error().Message();

  // The broken manifest override has to go first, or its error would be reported again in place of
  // the download override's.
  ASSERT_TRUE(ClearManifestJSONOverride(env_, "foo"));
  ASSERT_TRUE(config::SetConfigManifestDownloadOverride(root(), "foo", {"gopher://x/"}, base, {}));
  r = ResolveManifestOverrides(env_, "foo", fooPath(), &m, "", nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("invalid download override: ")) << r.error().Message();
}

TEST_F(OverridesTest, OverrideWithoutHashIsMarkedUnverified) {
  struct Case {
    std::string json;
    bool unverified;
  };
  const Case cases[] = {
      {archText("https://edited.invalid/bar.zip", ""), true},
      {archText("https://edited.invalid/bar.zip", kHashC), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    ASSERT_TRUE(SetManifestJSONOverrideForRef(env_, ctx_, "extras/bar", c.json));
    InstallManifestInfo info = inspect("extras/bar");
    ASSERT_TRUE(info.JSONOverrideActive);
    EXPECT_EQ(info.Unverified, c.unverified);
    // The key appears only when the flag is true, so a consumer must read a missing "unverified"
    // as false.
    EXPECT_EQ(ToJson(info).contains("unverified"), c.unverified);
  }
  // A request naming more URLs than hashes leaves the extra one unchecked.
  types::InstallRequest req;
  req.DownloadURLOverrides = {"https://a.invalid/1.zip", "https://a.invalid/2.zip"};
  req.DownloadHashOverrides = {kHashC};
  // The loop leaves its last manifest override stored. It is cleared so that the request alone
  // changes the manifest.
  ASSERT_TRUE(ClearManifestJSONOverride(env_, "extras/bar"));
  manifest::Manifest m = load(barPath());
  Resolution r = resolve("extras/bar", barPath(), &req);
  // Built by hand from the resolution because InspectPackageManifest has no parameter for a
  // request. With two URLs and one hash, the second download has nothing to be checked against.
  auto info = BuildInstallManifestInfo(barPath(), m, *r.Effective, r);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->Unverified);
  // The bucket manifest alone is never marked: there is no override.
  EXPECT_FALSE(inspect("extras/bar").Unverified);
}

TEST_F(OverridesTest, InspectionRecordKeysInOrder) {
  auto keys = [](const Json& j) {
    std::vector<std::string> out;
    for (const auto& [k, v] : j.items()) out.push_back(k);
    return out;
  };
  InstallManifestInfo info = inspect("extras/bar");
  EXPECT_EQ(info.Architecture, "64bit");
  EXPECT_EQ(info.ManifestPath, barPath().string());
  // The order of keys is part of what is checked, not just their presence. The flags for an
  // installer script and for an unverified download are false here and therefore absent.
  EXPECT_EQ(keys(ToJson(info)),
            (std::vector<std::string>{"manifestPath", "manifestJSON", "bucketManifestJSON", "version", "downloadUrls",
                                      "bucketDownloadUrls", "urlOverrideActive", "urlOverrideStale",
                                      "jsonOverrideActive", "jsonOverrideStale", "hashes", "architecture",
                                      "availableArchitectures", "defaultArchitecture"}));
  // Empty values are left out, lists stay lists.
  InstallManifestInfo empty;
  Json j = ToJson(empty);
  // Three fewer than the fourteen keys above. The four override flags are false yet still written,
  // unlike the two optional flags.
  EXPECT_EQ(keys(j).size(), 11u);
  EXPECT_TRUE(j["downloadUrls"].is_array());
  EXPECT_TRUE(j["hashes"].is_array());
  empty.HasInstallerScript = true;
  EXPECT_EQ(keys(ToJson(empty)).back(), "hasInstallerScript");
}

TEST(FormatManifestForDisplayTest, CutsAtACharacterBoundary) {
  const size_t limit = kMaxDisplayedManifestBytes;
  const std::string euro = "\xE2\x82\xAC";      // 3 bytes
  const std::string clef = "\xF0\x9D\x84\x9E";  // 4 bytes
  struct Case {
    std::string name;
    std::string text;
    size_t kept;  // bytes of the input shown before the truncation line
  };
  // With a limit of 262144, the third row has 262143 letters and then a 3-byte character, so a
  // plain cut would keep only its first byte; the whole character is dropped and 262143 bytes
  // remain. In the fifth row the character ends exactly at the limit and stays. The texts are not
  // JSON, so they come back as raw bytes without new indentation.
  std::vector<Case> cases = {
      {"ascii", std::string(300000, 'a'), limit},
      {"exactly the limit", std::string(limit, 'a'), limit},
      {"after a 3-byte char's first byte", std::string(limit - 1, 'a') + euro + "aa", limit - 1},
      {"after its second byte", std::string(limit - 2, 'a') + euro + "aa", limit - 2},
      {"right after a char", std::string(limit - 3, 'a') + euro + "aa", limit},
      {"inside a 4-byte char", std::string(limit - 1, 'a') + clef, limit - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string shown = FormatManifestForDisplay(c.text);
    // A text of exactly the limit is not cut and gets no truncation line; one byte more does.
    bool cut = c.text.size() > limit;
    std::string want = c.text.substr(0, c.kept) + (cut ? "\n" + std::string(kTruncatedLine) : "");
    EXPECT_EQ(shown.size(), want.size());
    // Compared with EXPECT_TRUE so that a failure does not print two strings of a quarter of a
    // million bytes; the size check above gives a usable hint.
    EXPECT_TRUE(shown == want);
  }
  // Whole documents are re-indented.
  EXPECT_EQ(FormatManifestForDisplay("{\"a\":[1]}"), "{\n  \"a\": [\n    1\n  ]\n}");
}

// The whole path: a bucket manifest of 300,000 bytes whose 262,144th byte
// falls inside a character.
TEST_F(OverridesTest, LargeManifestShowsTruncated) {
  const std::string euro = "\xE2\x82\xAC";
  std::string desc;
  // 100,000 characters of three bytes give 300,000 bytes, enough for the limit to fall inside the
  // description.
  for (int i = 0; i < 100000; ++i) desc += euro;
  bool placed = false;
  // The padding shifts the characters by one byte per round, because the offset at which the
  // description starts in the encoded text is not fixed here. Of three neighbouring alignments,
  // one puts a first byte at the limit and two put a continuation byte there, so a suitable one is
  // found by the second round.
  for (int pad = 0; pad < 3 && !placed; ++pad) {
    std::string text = "{\"version\": \"1.0\", \"description\": \"" + std::string(pad, 'a') + desc +
                       "\", \"url\": \"https://example.invalid/foo.zip\", \"hash\": \"" + kHashA + "\"}";
    WriteFile(fooPath(), text);
    std::string compact = encoded(load(fooPath()));
    // The byte at index 262144 is the first one left out. If it has the form 10xxxxxx it continues
    // a character begun before the limit, so the cut splits that character; otherwise the next
    // padding is tried.
    if ((static_cast<unsigned char>(compact[kMaxDisplayedManifestBytes]) & 0xC0) != 0x80) continue;
    placed = true;
    // Steps back to the index of the character's first byte, which is also the number of whole
    // bytes before it. For a 3-byte character that takes one or two steps.
    size_t kept = kMaxDisplayedManifestBytes;
    while ((static_cast<unsigned char>(compact[kept]) & 0xC0) == 0x80) --kept;
    InstallManifestInfo info = inspect("foo");
    std::string want = compact.substr(0, kept) + "\n" + std::string(kTruncatedLine);
    EXPECT_TRUE(info.BucketManifestJSON == want);
    EXPECT_TRUE(info.ManifestJSON == want);
    EXPECT_LT(kept, kMaxDisplayedManifestBytes);
  }
  // Guards against a test that passes without checking anything, as it would if no padding had
  // split a character.
  ASSERT_TRUE(placed);
}

TEST_F(OverridesTest, InspectInstalledManifest) {
  fs::path versionDir = root() / "apps/foo/1.0";
  fs::create_directories(versionDir);
  // Saves the manifest along with the install, so the inspection can answer from the record in the
  // version folder, without the bucket.
  ASSERT_TRUE(apps::SaveInstallRecord(versionDir, "main", manifest::Encode(load(fooPath()))));
  auto info = InspectInstalledManifest(env_, "foo", "1.0");
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->ManifestPath, (versionDir / "install.json").string());
  EXPECT_EQ(info->Version, "1.0");
  EXPECT_EQ(info->ManifestJSON, info->BucketManifestJSON);
  EXPECT_FALSE(info->URLOverrideActive || info->URLOverrideStale || info->JSONOverrideActive ||
               info->JSONOverrideStale);

  fs::create_directories(root() / "apps/bare/2.0");
  // A readable record that holds a version and bucket but no manifest. It must give its own
  // message and not the one for a record that fails to load.
  WriteFile(root() / "apps/bare/2.0/install.json", "{\"version\": \"2.0\", \"bucket\": \"main\"}");
  struct Case {
    std::string name, version, prefix;
    // Defaults to true so that just the last row has to mention it. That row names the installed
    // foo 1.0, which was inspected successfully above, so the missing configuration is the sole
    // cause of its error.
    bool configured = true;
  };
  const Case cases[] = {
      {"", "1.0", "package name and version required"},
      {"foo", " ", "package name and version required"},
      {"foo", "9.9", "load install record: "},
      {"..", "1.0", "load install record: "},
      {"bare", "2.0", "no manifest stored for bare@2.0"},
      {"foo", "1.0", "engine not configured", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + "@" + c.version);
    auto got = InspectInstalledManifest(c.configured ? env_ : OverrideEnv{}, c.name, c.version);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Message().starts_with(c.prefix)) << got.error().Message();
  }
}

}  // namespace
}  // namespace zarn::overrides
