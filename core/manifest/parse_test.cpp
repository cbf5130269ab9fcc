/*
 * Follows a manifest from JSON text to the typed Manifest and back again. Parse and ParseFile are
 * held to exact error texts and to the order of their checks, while Encode is held to a fixed key
 * order and to output that parses again. Success cases mostly go through MustParse, which records
 * a failure and returns an empty Manifest, so the checks after it still run. Round trips compare
 * two encodings and not the input text, because parsing may fold several spellings into one.
 */
#include <gtest/gtest.h>

#include "core/base/log.hpp"
#include "core/manifest/manifest.hpp"
#include "core/manifest/testutil.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::manifest {
namespace {

using testutil::MustParse;

// Required fields are checked in the order version, url, hash, so a document lacking several
// reports the first. A url of the wrong type or with only empty strings counts as missing. The
// hash is not demanded when the extractor is "noproxy", and an architecture object, even an empty
// one, lifts the demand for both url and hash.
TEST(Parse, ValidationOrderAndTexts) {
  struct Case {
    const char* doc;
    const char* want;  // "" means the document parses
  } cases[] = {
      {R"({})", "manifest missing required field: version"},
      {R"({"version": ""})", "manifest missing required field: version"},
      {R"({"version": "", "url": "http://example.invalid/a.zip"})", "manifest missing required field: version"},
      {R"({"version": "1"})", "manifest missing required field: url"},
      {R"({"version": "1", "url": ""})", "manifest missing required field: url"},
      {R"({"version": "1", "url": ["", ""]})", "manifest missing required field: url"},
      {R"({"version": "1", "url": 5})", "manifest missing required field: url"},
      // A non-object architecture value counts as absent.
      {R"({"version": "1", "architecture": "64bit"})", "manifest missing required field: url"},
      {R"({"version": "1", "url": "http://example.invalid/a.zip"})", "manifest missing required field: hash"},
      {R"({"version": "1", "url": "http://example.invalid/a.zip", "hash": ""})", "manifest missing required field: hash"},
      {R"({"version": "1", "url": "http://example.invalid/a.zip", "extractor": "noproxy"})", ""},
      {R"({"version": "1", "url": "http://example.invalid/a.zip", "architecture": {}})", ""},
      {R"({"version": "1", "architecture": {}})", ""},
      {R"({"version": "1", "architecture": {"64bit": {"url": "http://example.invalid/a.zip"}}})", ""},
      {R"({"version": "1", "url": ["http://example.invalid/a.zip"], "hash": ["abc"]})", ""},
  };
  for (const auto& c : cases) {
    auto m = Parse(c.doc);
    if (*c.want == '\0') {
      EXPECT_TRUE(m) << c.doc << ": " << m.error().Message();
    } else {
      // The error may be read only after the parse is known to have failed, so this has to end the
      // test and not just note the failure.
      ASSERT_FALSE(m) << c.doc;
      EXPECT_EQ(m.error().Message(), c.want) << c.doc;
    }
  }
}

// Nearly all these rows also lack url and hash, yet the type error is what must be reported. This
// shows that types are checked before required fields: {"version": "1", "depends": 3} names
// depends and not the missing url. Nested fields are named with their parent, as in
// installer.args, and one bad element is enough to reject a list.
TEST(Parse, WrongTypesFailTheWholeDocument) {
  struct Case {
    const char* doc;
    const char* want;
  } cases[] = {
      {R"(not json)", "parse manifest JSON: "},
      {R"([1, 2])", "parse manifest JSON: cannot unmarshal array into field manifest of type object"},
      {R"({"version": 1})", "parse manifest JSON: cannot unmarshal number into field version of type string"},
      {R"({"version": "1", "innosetup": "yes"})", "parse manifest JSON: cannot unmarshal string into field innosetup"},
      {R"({"version": "1", "depends": 3})", "parse manifest JSON: cannot unmarshal number into field depends"},
      {R"({"version": "1", "depends": ["a", 3]})", "parse manifest JSON: cannot unmarshal number into field depends"},
      {R"({"version": "1", "env": {"A": [1]}})", "parse manifest JSON: cannot unmarshal array into field env"},
      {R"({"version": "1", "description": ["a", 1]})", "parse manifest JSON: cannot unmarshal number into field description"},
      {R"({"version": "1", "extract_dir": 2})", "parse manifest JSON: cannot unmarshal number into field extract_dir"},
      {R"({"version": "1", "extract_to": ["a", {}]})", "parse manifest JSON: cannot unmarshal object into field extract_to"},
      {R"({"version": "1", "installer": "x"})", "parse manifest JSON: cannot unmarshal string into field installer"},
      {R"({"version": "1", "installer": {"args": {}}})", "parse manifest JSON: cannot unmarshal object into field installer.args"},
      {R"({"version": "1", "installer": {"keep": 1}})", "parse manifest JSON: cannot unmarshal number into field installer.keep"},
      {R"({"version": "1", "autoupdate": []})", "parse manifest JSON: cannot unmarshal array into field autoupdate"},
      {R"({"version": "1", "versionProbe": {"args": [1]}})", "parse manifest JSON: cannot unmarshal number into field versionProbe.args"},
  };
  for (const auto& c : cases) {
    auto m = Parse(c.doc);
    ASSERT_FALSE(m) << c.doc;
    // Only the start is compared, since the rest may carry the JSON parser's own detail, as in the
    // "not json" row, or the name of the expected type.
    EXPECT_TRUE(m.error().Message().starts_with(c.want)) << c.doc << " gave " << m.error().Message();
  }
}

TEST(Parse, NullsAndUnknownKeysAreAbsent) {
  // Null takes each field to its empty value: an empty string, an empty list or false. These equal
  // the values of a default Manifest, so a failed parse would be noticed only through the failure
  // MustParse records.
  auto m = MustParse(R"({"version": "1", "url": "http://example.invalid/a.zip", "hash": "ab",
      "description": null, "depends": null, "installer": null, "innosetup": null, "checkver": {"github": "x"},
      "##": "comment"})");
  EXPECT_EQ(m.Description, "");
  EXPECT_TRUE(m.Depends.empty());
  EXPECT_FALSE(m.InnoSetup);
}

// Buckets write dependencies as a single string about as often as a list.
TEST(Parse, DependencyListsAcceptASingleString) {
  auto m = MustParse(R"({"version": "1", "url": "http://example.invalid/a.zip", "hash": "ab",
      "depends": "git", "depends_pre": "", "depends_post": ["a", "b"]})");
  EXPECT_EQ(m.Depends, std::vector<std::string>{"git"});
  // An empty string means no dependency at all, not a list holding one empty name.
  EXPECT_TRUE(m.DependsPre.empty());
  EXPECT_EQ(m.DependsPost, (std::vector<std::string>{"a", "b"}));
}

// Other shapes real buckets use for typed fields: still installable, folded
// into the field's own type.
TEST(Parse, RealWorldVariantsOfTypedFields) {
  auto m = MustParse(R"({"version": "1", "url": ["http://example.invalid/a.zip", "http://example.invalid/b.zip"],
      "hash": ["aa", "bb"], "description": ["A tool", "for things."], "extract_dir": ["inner", ""],
      "extract_to": ["", "b"], "installer": {"args": "/S", "file": "setup.exe"}, "env_set": {"N": 1, "B": true}})");
  // A description given as a list is joined with single spaces.
  EXPECT_EQ(m.Description, "A tool for things.");
  // Folder lists are kept whole, one entry per URL.
  EXPECT_EQ(m.GetExtractDirsForInstall(""), (std::vector<std::string>{"inner", ""}));
  // The empty first entry must stay. Dropping it would move "b" from the second URL to the first.
  EXPECT_EQ(m.GetExtractTosForInstall(""), (std::vector<std::string>{"", "b"}));
  // The same holds when writing: the array keeps its leading empty string, so positions survive a
  // round trip.
  EXPECT_EQ(Encode(m)["extract_to"], Json::array({"", "b"}));
  EXPECT_EQ(m.Installer.Args, std::vector<std::string>{"/S"});
  // Numbers and booleans become their JSON text, 1 to "1" and true to "true". The map sorts by
  // key, so the order of the entries here does not matter.
  EXPECT_EQ(m.EnvSet, (std::map<std::string, std::string>{{"B", "true"}, {"N", "1"}}));
}

// The message gains a prefix for the step that failed, but the error kind must still be readable
// through it, so that callers can tell an absent file from a broken one without matching text.
TEST(ParseFile, ErrorsNameTheStep) {
  zarn::testing::TempDir dir;
  auto missing = ParseFile(dir / "nope.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("open manifest: open ")) << missing.error().Message();
  EXPECT_TRUE(missing.error().Is(ErrorKind::NotExist));

  zarn::testing::WriteFile(dir / "ok.json", R"({"version": "2.0", "url": "http://example.invalid/a.zip", "hash": "ab"})");
  auto ok = ParseFile(dir / "ok.json");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Version, "2.0");
}

// A manifest just under the size limit parses; one byte over is refused
// unread, with a warning that names the file.
TEST(ParseFile, OversizedFilesAreRefusedWithAWarning) {
  zarn::testing::TempDir dir;
  std::vector<std::string> warnings;
  log::SetSink([&](log::Level level, std::string_view line) {
    // Lower and higher levels are ignored, so unrelated log output cannot upset the exact
    // comparison below.
    if (level == log::Level::Warn) warnings.emplace_back(line);
  });
  const std::string head = R"({"version": "1", "url": "http://example.invalid/a.zip", "hash": "ab", "description": ")";
  // The two sizes lie on either side of the boundary: a file of exactly kMaxManifestBytes is
  // accepted, and one more byte is refused.
  for (size_t size : {kMaxManifestBytes, kMaxManifestBytes + 1}) {
    SCOPED_TRACE(size);
    // Each round starts with an empty list, so the warnings counted belong to the current file.
    warnings.clear();
    std::filesystem::path file = dir / ("m" + std::to_string(size) + ".json");
    // The 2 stands for the closing quote and brace: head, then size - head.size() - 2 filler
    // bytes, then those two, makes exactly size bytes of valid JSON. The refusal is therefore due
    // to length alone.
    zarn::testing::WriteFile(file, head + std::string(size - head.size() - 2, 'x') + "\"}");
    auto m = ParseFile(file);
    if (size <= kMaxManifestBytes) {
      ASSERT_TRUE(m) << m.error().Message();
      EXPECT_TRUE(warnings.empty());
      continue;
    }
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), "manifest " + file.string() + " is larger than 4 MiB; skipped");
    // Expects exactly one warning, with the same text as the returned error.
    EXPECT_EQ(warnings, std::vector<std::string>{m.error().Message()});
  }
  log::SetSink(nullptr);
}

// Returns keys in iteration order. The tests below rely on Json keeping the order in which keys
// were added, not sorting them.
std::vector<std::string> keysOf(const Json& obj) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : obj.items()) keys.push_back(k);
  return keys;
}

// The input starts with hash, yet version must come first, so the order is the encoder's own.
// Unset fields still appear: license and bin as null, installer and uninstaller as empty objects.
TEST(Encode, MinimalManifestWritesTheAlwaysKeys) {
  auto m = MustParse(R"({"hash": "ab", "url": "http://example.invalid/a.zip", "version": "1"})");
  Json doc = Encode(m);
  EXPECT_EQ(keysOf(doc), (std::vector<std::string>{"version", "description", "homepage", "license", "url", "hash",
                                                   "installer", "uninstaller", "bin"}));
  EXPECT_TRUE(doc["license"].is_null());
  EXPECT_TRUE(doc["bin"].is_null());
  EXPECT_EQ(doc["installer"], Json::object());
  EXPECT_EQ(doc["uninstaller"], Json::object());
}

// Lists the keys in exactly the reverse of the order Encode writes, also inside installer and
// versionProbe, so an encoder that merely copied the input order would fail. A new manifest field
// needs an entry here and in the expected list below.
constexpr const char* kFullManifest = R"({
  "versionProbe": {"jsonKey": "v", "file": "app.exe"},
  "autoupdate": {"url": "http://example.invalid/$version/app.zip"},
  "deprecated": "use other",
  "notes": ["read me"],
  "persist": ["data", ["conf", "config"]],
  "extract_to": "sub",
  "extract_dir": "app-1.0",
  "architecture": {"64bit": {"url": "http://example.invalid/64.zip", "hash": "aa"}},
  "innosetup": true,
  "env_add_path": "bin",
  "shortcuts": [["app.exe", "App"]],
  "bin": "app.exe",
  "uninstaller": {"script": "Remove-Item x"},
  "post_uninstall": "echo postun",
  "pre_uninstall": "echo preun",
  "post_install": ["echo post"],
  "pre_install": "echo pre",
  "env_set": {"APP_HOME": "$dir"},
  "env": {"B": "2", "A": "1"},
  "suggest": {"vcredist": "extras/vcredist2022"},
  "depends_post": ["c"],
  "depends_pre": ["b"],
  "depends": ["a"],
  "extractor": "special",
  "installer": {"changes": ["x"], "keep": true, "args": ["/S"], "script": "Start-Process x"},
  "hash": "ab",
  "url": "http://example.invalid/a.zip",
  "license": {"identifier": "MIT", "url": "http://example.invalid/license"},
  "homepage": "http://example.invalid/",
  "description": "An app",
  "version": "1.0"
})";

TEST(Encode, KeysComeInTheFixedOrderAndRoundTrip) {
  auto m = MustParse(kFullManifest);
  Json doc = Encode(m);
  EXPECT_EQ(keysOf(doc),
            (std::vector<std::string>{"version", "description", "homepage", "license", "url", "hash", "installer",
                                      "extractor", "depends", "depends_pre", "depends_post", "suggest", "env",
                                      "env_set", "pre_install", "post_install", "pre_uninstall", "post_uninstall",
                                      "uninstaller", "bin", "shortcuts", "env_add_path", "innosetup", "architecture",
                                      "extract_dir", "extract_to", "persist", "notes", "deprecated", "autoupdate",
                                      "versionProbe"}));
  EXPECT_EQ(keysOf(doc["installer"]), (std::vector<std::string>{"script", "args", "keep", "changes"}));
  EXPECT_EQ(keysOf(doc["versionProbe"]), (std::vector<std::string>{"file", "jsonKey"}));

  // Goes through text and a second parse, then compares encodings, so a field that is lost or
  // changed on the way shows up.
  auto again = Parse(DumpJson(doc));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(Encode(*again), doc);
}

// Flexible values are kept unless null: `deprecated: false` still marks a
// manifest as deprecated and must survive being stored in install.json.
TEST(Encode, FalsyFlexibleValuesSurvive) {
  auto m = MustParse(R"({"version": "1", "url": "http://example.invalid/a.zip", "hash": "ab",
      "deprecated": false, "notes": "", "installer": {"keep": false, "args": []}})");
  ASSERT_TRUE(m.IsDeprecatedMarked());
  Json doc = Encode(m);
  // The typed installer fields behave differently from the flexible ones: keep set to false and an
  // empty args list equal the defaults and are left out, leaving an empty object.
  EXPECT_EQ(doc["installer"], Json::object());
  auto again = Parse(DumpJson(doc));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(again->IsDeprecatedMarked());
}

}  // namespace
}  // namespace zarn::manifest
