// The index's scanner against the full manifest parse: whenever the scanner
// answers, the full parse accepts the text and gives the same fields; a text
// the full parse refuses never gets an answer.

#include <gtest/gtest.h>

#include <random>

#include "core/engine/internal/runtime/searchindex.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::runtime {
namespace {

namespace fs = std::filesystem;

// Checks the scanner's answer (if any) against the full parse; returns
// whether the scanner answered.
bool agrees(const std::string& text, const std::string& what) {
  // Attaches the case name to every expectation that fails below, so the helper needs no message
  // of its own on each comparison. The trace ends when the function returns.
  SCOPED_TRACE(what);
  auto full = manifest::Parse(text);
  auto scanned = ScanIndexFields(text);
  // A refused text needs silence from the scanner. An answer here is reported as a failure with
  // the parse error beside it, and the result is still false, so a caller learns of the breach
  // through the test's state and not through the return value.
  if (!full) {
    EXPECT_FALSE(scanned) << "the full parse refuses it: " << full.error().Message();
    return false;
  }
  // Silence is accepted for any text, even one the full parse takes. A caller that needs to know
  // whether the scanner should have answered must check the returned bool.
  if (!scanned) return false;
  EXPECT_EQ(scanned->Description, full->Description);
  EXPECT_EQ(scanned->Version, full->Version);
  EXPECT_EQ(scanned->Homepage, full->Homepage);
  // The scanner holds a plain flag where the manifest derives one through IsDeprecatedMarked(), so
  // the comparison covers the meaning of the marker and not its JSON form.
  EXPECT_EQ(scanned->Deprecated, full->IsDeprecatedMarked());
  return true;
}

// Members without the surrounding braces, so that cases can close the object themselves or put
// further members after them. The version, url and hash are there so that a case fails or passes
// on what it adds.
const std::string kOk = R"("version": "1.0", "url": "https://x.invalid/a.zip", "hash": "aa")";

// Puts the given members after those of kOk, so repeating one of its names makes a later
// duplicate: with("\"version\": null") holds "1.0" first and null second.
std::string with(const std::string& members) { return "{" + kOk + ", " + members + "}"; }

TEST(ScanIndexFields, AgreesWithTheFullParse) {
  // FullParse only says that the scanner stays silent. Whether the full parse then accepts or
  // refuses the text is not part of the expectation.
  enum Answer { Scanned, FullParse };  // who is expected to give the answer
  struct Case {
    std::string name;
    std::string text;
    Answer answer;
  };
  // A std::string and not a bare literal, so that cases can join it to other text with +.
  const std::string bom = "\xEF\xBB\xBF";
  const Case cases[] = {
      {"plain", with(R"("description": "d", "homepage": "https://h.invalid/")"), Scanned},
      {"escapes", with(R"("description": "say \"hi\" \\ back\nline \/ \b\f\r\t")"), Scanned},
      {"unicode escapes", with(R"("description": "caf\u00E9 \u4e2d \u0041 \u0000end \u07ff \uffff")"), Scanned},
      {"escaped key", R"({"vers\u0069on": "2", "url": "u", "hash": "h", "desc\"ription": "no"})", Scanned},
      {"raw UTF-8", with("\"description\": \"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80 \x7F\""), Scanned},
      {"non-ASCII key", with("\"d\xC3\xA9scription\": \"no\", \"description\": \"yes\""), Scanned},
      {"surrogate pair", with(R"("description": "\ud83d\ude00")"), FullParse},
      {"lone high surrogate", with(R"("description": "\ud83d x")"), FullParse},
      {"lone low surrogate", with(R"("notes": "\ude00")"), FullParse},
      {"bad escape", with(R"("notes": "bad \q escape")"), FullParse},
      {"short unicode escape", with(R"("notes": "\u12")"), FullParse},
      {"invalid UTF-8", with("\"description\": \"\xC3\x28\""), FullParse},
      {"overlong UTF-8", with("\"notes\": \"\xC0\xAF\""), FullParse},
      {"UTF-8 surrogate", with("\"notes\": \"\xED\xA0\x80\""), FullParse},
      {"UTF-8 past U+10FFFF", with("\"notes\": \"\xF4\x90\x80\x80\""), FullParse},
      {"cut UTF-8", with("\"notes\": \"\xE4\xB8\""), FullParse},
      {"UTF-8 outside strings", with("\"notes\": \xC3\xA9"), FullParse},
      {"control character", with("\"description\": \"tab\there\""), FullParse},
      {"NUL byte", with(std::string("\"notes\": \"a") + '\0' + "b\""), FullParse},
      {"NUL after the document", "{" + kOk + "}" + std::string(1, '\0'), FullParse},
      {"description parts", with(R"("description": ["two", null, "parts"])"), Scanned},
      {"empty description parts", with(R"("description": [])"), Scanned},
      {"description part of a number", with(R"("description": ["a", 1])"), FullParse},
      {"description object", with(R"("description": {"a": "b"})"), FullParse},
      {"nested, with the same names deeper down",
       R"({"architecture": {"64bit": {"version": "9", "description": "inner", "url": "u", "hash": "h"}},
           "notes": {"description": "no", "version": "8"}, "autoupdate": {"description": "no"},
           "version": "1", "description": "outer"})",
       Scanned},
      {"odd whitespace", "\r\n\t{\t\"version\"\r\n:\"1\" ,\"url\":[\"\",\"u\"],\n\"hash\" : [ \"h\" ] }\r\n\t ",
       Scanned},
      {"no whitespace", R"({"version":"1","url":"u","hash":"h","bin":[["a","b"],"c"],"x":{}})", Scanned},
      {"byte order mark", bom + with(R"("description": "d")"), Scanned},
      {"half a byte order mark", "\xEF\xBB" + with(""), FullParse},
      {"two byte order marks", bom + bom + with(""), FullParse},
      {"duplicates, the last wins", with(R"("description": "a", "version": "9", "description": "b")"), Scanned},
      {"duplicate becoming null", with(R"("homepage": "h", "homepage": null)"), Scanned},
      {"duplicate version becoming null", with(R"("version": null)"), FullParse},
      {"duplicate architecture not an object", R"({"version": "1", "architecture": {}, "architecture": 1})", FullParse},
      {"duplicate url emptied", R"({"version": "1", "hash": "h", "url": "u", "url": ""})", FullParse},
      {"numbers", with(R"("n": [0, -0, 12, -3.25, 0.5, 18446744073709551616, 99999999999999999999999])"), Scanned},
      {"exponent", with(R"("n": 1e5)"), FullParse},
      {"exponent overflow", with(R"("n": 1e999)"), FullParse},
      {"leading zero", with(R"("n": 012)"), FullParse},
      {"bare minus", with(R"("n": -)"), FullParse},
      {"bare point", with(R"("n": 1.)"), FullParse},
      {"huge integer", with("\"n\": 1" + std::string(400, '0')), FullParse},
      {"deep nesting", with("\"n\": " + std::string(100, '[') + std::string(100, ']')), FullParse},
      {"literals", with(R"("a": true, "b": false, "c": null)"), Scanned},
      {"bad literal", with(R"("a": tru)"), FullParse},
      {"capital literal", with(R"("a": True)"), FullParse},
      {"truncated", with(R"("description": "d")").substr(0, 40), FullParse},
      {"truncated in a string", R"({"version": "1)", FullParse},
      {"empty", "", FullParse},
      {"blank", " \n", FullParse},
      {"trailing text", with("") + " x", FullParse},
      {"trailing comma", "{" + kOk + ",}", FullParse},
      {"trailing comma in an array", with(R"("bin": [1,])"), FullParse},
      {"missing comma", with(R"("a": 1 "b": 2)"), FullParse},
      {"missing colon", with(R"("a" 1)"), FullParse},
      {"key not a string", "{" + kOk + ", a: 1}", FullParse},
      {"comment", "{" + kOk + ", /* c */ \"bin\": 1}", FullParse},
      {"single quotes", with("'a': 1"), FullParse},
      {"second document", with("") + "{}", FullParse},
      {"array document", R"([{"version": "1"}])", FullParse},
      {"string document", R"("text")", FullParse},
      {"null document", "null", FullParse},
      {"empty object", "{}", FullParse},
      // What the full parse requires of a manifest.
      {"version a number", with(R"("version": 1)"), FullParse},
      {"no version", R"({"url": "u", "hash": "h"})", FullParse},
      {"empty version", R"({"version": "", "url": "u", "hash": "h"})", FullParse},
      {"no url", R"({"version": "1", "hash": "h"})", FullParse},
      {"empty url", R"({"version": "1", "url": "", "hash": "h"})", FullParse},
      {"url of another shape", R"({"version": "1", "url": {"a": "u"}, "hash": "h"})", FullParse},
      {"no hash", R"({"version": "1", "url": "u"})", FullParse},
      {"no hash, noproxy", R"({"version": "1", "url": "u", "extractor": "noproxy"})", Scanned},
      {"no hash, other extractor", R"({"version": "1", "url": "u", "extractor": "zip"})", FullParse},
      {"hash in a list", R"({"version": "1", "url": ["u"], "hash": [null, "", "h"]})", Scanned},
      {"architecture only", R"({"version": "1", "architecture": {"64bit": {"url": "u", "hash": "h"}}})", Scanned},
      {"empty architecture", R"({"version": "1", "architecture": {}})", Scanned},
      {"architecture not an object", R"({"version": "1", "architecture": [], "url": "u"})", FullParse},
      {"homepage a number", with(R"("homepage": 5)"), FullParse},
      {"extractor a list", with(R"("extractor": ["x"])"), FullParse},
      // Members whose type the full parse checks.
      {"installer", with(R"("installer": {"script": [1, {}], "args": "x", "keep": true, "changes": ["a", null]})"),
       Scanned},
      {"installer args a list", with(R"("installer": {"args": ["a", null]})"), Scanned},
      {"installer args a number", with(R"("installer": {"args": 1})"), FullParse},
      {"installer keep a text", with(R"("installer": {"keep": "yes"})"), FullParse},
      {"installer changes a text", with(R"("installer": {"changes": "a"})"), FullParse},
      {"installer a text", with(R"("installer": "setup.exe")"), FullParse},
      {"installer null", with(R"("installer": null, "uninstaller": null)"), Scanned},
      {"uninstaller a list", with(R"("uninstaller": [])"), FullParse},
      {"depends", with(R"("depends": "a", "depends_pre": ["b", null], "depends_post": null)"), Scanned},
      {"depends a number", with(R"("depends_post": 3)"), FullParse},
      {"depends holding a list", with(R"("depends": [["a"]])"), FullParse},
      {"env", with(R"("env": {"A": 1, "B": true, "C": null, "D": "x", "E": -2.5}, "env_set": null)"), Scanned},
      {"env holding a list", with(R"("env_set": {"A": [1]})"), FullParse},
      {"env a list", with(R"("env": ["A"])"), FullParse},
      {"innosetup", with(R"("innosetup": true)"), Scanned},
      {"innosetup a text", with(R"("innosetup": "yes")"), FullParse},
      {"extract dirs", with(R"("extract_dir": ["a", null], "extract_to": "b")"), Scanned},
      {"extract dir a number", with(R"("extract_dir": [1])"), FullParse},
      {"autoupdate", with(R"("autoupdate": {"url": "$version"})"), Scanned},
      {"autoupdate a list", with(R"("autoupdate": [])"), FullParse},
      {"autoupdate null then a list", with(R"("autoupdate": null, "autoupdate": [])"), FullParse},
      {"version probe", with(R"("versionProbe": {"file": "a", "strategies": ["x"], "args": null, "jsonKey": "k"})"),
       Scanned},
      {"version probe strategies a text", with(R"("versionProbe": {"strategies": "x"})"), FullParse},
      {"version probe pattern a number", with(R"("versionProbe": {"pattern": 1})"), FullParse},
      {"version probe a text", with(R"("versionProbe": "x")"), FullParse},
      // The deprecation marker in its forms.
      {"deprecated true", with(R"("deprecated": true)"), Scanned},
      {"deprecated false", with(R"("deprecated": false)"), Scanned},
      {"deprecated blank", with(R"("deprecated": " \t\n")"), Scanned},
      {"deprecated escaped blank", with(R"("deprecated": "\u0020\n")"), Scanned},
      {"deprecated reason", with(R"("deprecated": "use other")"), Scanned},
      {"deprecated object", with(R"("deprecated": {"by": "other"})"), Scanned},
      {"deprecated zero", with(R"("deprecated": 0)"), Scanned},
      {"deprecated null", with(R"("deprecated": "x", "deprecated": null)"), Scanned},
  };
  for (const auto& c : cases) {
    bool scanned = agrees(c.text, c.name);
    // The agreement check alone would pass for a scanner that never answers, so the table also
    // pins down who answers. The name is repeated because the trace inside agrees() is gone by
    // now.
    EXPECT_EQ(scanned, c.answer == Scanned) << c.name;
  }
  // These files carry no expected answerer, so only agreement is checked. Entries are taken
  // directly from the folder, without descending or filtering by extension. A missing folder makes
  // the iterator throw, which fails the test instead of skipping the files.
  for (const auto& e : fs::directory_iterator(fs::path(ZARN_EXAMPLES_DIR) / "bucket")) {
    agrees(zarn::testing::ReadFile(e.path()), e.path().string());
  }
}

// Random damage to manifests of the shapes real buckets hold: bytes that
// matter to JSON put in, taken out and changed, texts cut short. Nothing the
// full parse refuses gets an answer, and every answer is the full parse's.
TEST(ScanIndexFields, AgreesUnderRandomDamage) {
  std::vector<std::string> seeds = {
      R"J({
    "version": "2.4.1",
    "description": ["A portable \"tool\"", "for caf\u00e9s"],
    "homepage": "https://example.invalid/tool",
    "license": {"identifier": "MIT", "url": "https://example.invalid/LICENSE"},
    "architecture": {
        "64bit": {"url": "https://example.invalid/tool-x64.zip#/dl.7z", "hash": "sha256:ab12", "extract_dir": "x64"},
        "32bit": {"url": "https://example.invalid/tool-x86.zip", "hash": "cd34"}
    },
    "bin": ["tool.exe", ["tool.exe", "tool-cli", "--flag"]],
    "shortcuts": [["tool.exe", "Tool"]],
    "env_set": {"TOOL_HOME": "$dir", "LEVEL": 3},
    "persist": ["data", "config.ini"],
    "installer": {"script": ["Write-Host 'hi'", "exit 0"], "keep": false},
    "checkver": {"github": "https://github.com/example/tool", "regex": "v([\\d.]+)"},
    "autoupdate": {"architecture": {"64bit": {"url": "https://example.invalid/$version/x64.zip"}}},
    "notes": ["Caf\u00e9 \u00fcber", "line\twith tab escape"],
    "deprecated": false
})J",
      "{\"version\":\"1.0\",\"url\":[\"https://a.invalid/a.zip\",\"https://a.invalid/b.zip\"],"
      "\"hash\":[\"11\",\"22\"],\"description\":\"\xE4\xB8\xAD\xE6\x96\x87 text\",\"depends\":\"other\","
      "\"extract_to\":[null,\"sub\"],\"innosetup\":true,\"n\":[-0.5,12,0]}",
  };
  // Runs while the list holds just the two texts above. They must be answered undamaged, or the
  // rounds built from them would say little about the scanner's answers.
  for (const auto& s : seeds) {
    EXPECT_TRUE(ScanIndexFields(s)) << "no answer for an undamaged text:\n" << s;
  }
  // Appended after the check above, so a bucket file may be one the scanner leaves to the full
  // parse. Directory order is unspecified, so a round number can mean another text on another
  // machine.
  for (const auto& e : fs::directory_iterator(fs::path(ZARN_EXAMPLES_DIR) / "bucket")) {
    seeds.push_back(zarn::testing::ReadFile(e.path()));
  }

  // Quotes, brackets, separators, number and escape characters, whitespace, and single UTF-8 lead
  // and continuation bytes, which make a sequence invalid when they land alone.
  const std::string alphabet = "\"\\{}[],:0-.eEu \n\t/nt\x80\xC3\xA9\xED\xF0\xEF\xBB\xBF";
  // The fixed seed makes a run repeatable with the same library and seed files. The distribution's
  // mapping is left to the implementation, so another standard library may damage the texts
  // differently.
  std::mt19937 rng(20261215);
  // Gives an index from 0 to n - 1. n must not be zero: n - 1 would wrap to the largest size_t and
  // the index would run far out of range.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  // A text that the full parse accepts and the scanner declines counts in neither, so the two need
  // not add up to the number of rounds.
  size_t answered = 0, refused = 0;
  for (int round = 0; round < 20000; ++round) {
    // A copy, so damage does not build up in the seeds from one round to the next.
    std::string text = seeds[pick(seeds.size())];
    int changes = 1 + static_cast<int>(pick(3));
    // Erasing or cutting can leave nothing, and pick() needs a non-empty range, hence the second
    // condition.
    for (int k = 0; k < changes && !text.empty(); ++k) {
      size_t at = pick(text.size());
      switch (pick(5)) {
        case 0:
          // Works on bytes, not characters, so it can split a UTF-8 sequence or an escape.
          text.erase(at, 1);
          break;
        case 1:
          text.insert(at, 1, alphabet[pick(alphabet.size())]);
          break;
        case 2:
          text[at] = alphabet[pick(alphabet.size())];
          break;
        case 3:
          // Keeps the first `at` bytes. As `at` is below the size, at least one byte goes, and 0
          // leaves an empty text that ends the loop.
          text.resize(at);
          break;
        case 4: {
          // Takes 1 to 12 bytes, limited to what is left: with 50 bytes and `at` 45, at most 5.
          size_t len = std::min<size_t>(1 + pick(12), text.size() - at);
          // substr makes its own copy before the insertion moves anything. Repeating a stretch can
          // double members, brackets or commas.
          text.insert(pick(text.size()), text.substr(at, len));
          break;
        }
      }
    }
    // Parsed here as well, because agrees() reports only the scanner's side and the refusals are
    // counted below.
    auto full = manifest::Parse(text);
    bool scanned = agrees(text, "round " + std::to_string(round) + ":\n" + text);
    answered += scanned;
    refused += !full;
    // HasFailure covers the whole test, including the seed check above. After an early stop the
    // counts below usually fall short too, so read the first failure.
    if (::testing::Test::HasFailure()) break;  // one damaged text is enough to show
  }
  // Both sides of the comparison were exercised.
  EXPECT_GT(answered, 1000u);
  // Without these floors the loop could pass while testing one side only, for example with a
  // scanner that never answers. Exactly 1000 of the 20000 rounds is not enough.
  EXPECT_GT(refused, 1000u);
}

}  // namespace
}  // namespace zarn::runtime
