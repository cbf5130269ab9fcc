/*
 * Builds registry export files in memory, writes them to a temporary folder and runs them through
 * ImportRegFile, then compares the import's report with what ListUser returns. The parameterised
 * test sends the same content through three encodings, so its expectations hold whatever the
 * file's bytes look like. It also checks where the values end up: the registry on Windows, the
 * sourced env script elsewhere. The remaining tests cover input that is refused as a whole,
 * leaving no store behind, and single bad lines that are skipped while a good one still applies.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "core/envset/envset.hpp"
#include "core/envset/registry_test.hpp"
#include "core/envset/sourced_env_test.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::envset {
namespace {

namespace fs = std::filesystem;

// UTF-8 text to UTF-16LE bytes, as regedit's version 5 files hold.
std::string utf16le(std::string_view utf8) {
  std::string out;
  auto unit = [&](uint32_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  };
  // Expects well-formed UTF-8: the continuation bytes are read without a bounds check. The lead
  // byte gives their number n, and 0x3F >> n masks off its length bits. For "é" (C3 A9), n is 1,
  // C3 & 1F is 3, and (3 << 6) | 29 gives E9, written as E9 00.
  for (size_t i = 0; i < utf8.size();) {
    auto c = static_cast<uint8_t>(utf8[i]);
    int n = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
    uint32_t cp = n == 0 ? c : c & (0x3F >> n);
    for (int k = 1; k <= n; ++k) cp = (cp << 6) | (static_cast<uint8_t>(utf8[i + k]) & 0x3F);
    i += n + 1;
    if (cp >= 0x10000) {
      // Code points past U+FFFF need a surrogate pair: the 20 bits left after the subtraction are
      // split into two tens. U+1F600 becomes D83D DE00.
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

// "xx,xx,..." for hex(2) data, split over lines the way regedit wraps them.
std::string hexList(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    char b[4];
    // Without the cast, a byte such as E9 could be sign-extended to ffffffe9 and be cut short by
    // the four-byte buffer.
    std::snprintf(b, sizeof b, "%02x", static_cast<uint8_t>(bytes[i]));
    out += b;
    // The break comes after each eighth byte, and the last byte gets no separator, so the list
    // never ends in a dangling continuation.
    if (i + 1 < bytes.size()) out += i % 8 == 7 ? ",\\\r\n  " : ",";
  }
  return out;
}

enum class Encoding { Utf16Bom, Utf8Bom, Ansi };

// A .reg file with values for the user environment (a plain string with
// escapes, an expandable value split over lines, a deletion of this
// package's variable and of another package's, a kind that has no meaning
// here, the key's default value) and keys that are not the user
// environment. REGEDIT4 files hold ANSI bytes, version 5 files UTF-16.
std::string regFixture(Encoding enc) {
  // The UTF-8 variant counts as version 5 too: its text is UTF-8, but its hex(2) bytes still
  // encode UTF-16.
  bool v5 = enc != Encoding::Ansi;
  // "café" in the file's own encoding; the expected value is UTF-8.
  std::string cafe = v5 ? "caf\xC3\xA9" : "caf\xE9";
  std::string expandText = "%HOME%\\bin;%NOT SET%";
  // The data carries its terminator, two zero bytes in UTF-16 and one in ANSI. The 20 characters
  // thus give 42 or 21 bytes, enough to wrap in both forms.
  std::string expandBytes = v5 ? utf16le(expandText) + std::string(2, '\0') : expandText + std::string(1, '\0');
  std::string text = std::string(v5 ? "Windows Registry Editor Version 5.00" : "REGEDIT4") +
                     "\r\n"
                     "\r\n"
                     "; shell integration of a package\r\n"
                     "[HKEY_CURRENT_USER\\Environment]\r\n"
                     "\"PLAIN\"=\"C:\\\\Tools\\\\app \\\"quoted\\\" $(touch pwned) " +
                     cafe +
                     "\"\r\n"
                     "\"EXPAND\"=hex(2):" +
                     hexList(expandBytes) +
                     "\r\n"
                     "\"OWN_OLD\"=-\r\n"
                     "\"THEIRS\"=-\r\n"
                     "\"COUNT\"=dword:00000001\r\n"
                     "@=\"default\"\r\n"
                     "\r\n"
                     "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Foo]\r\n"
                     "\"MACHINE\"=\"y\"\r\n"
                     "\r\n"
                     "[-HKEY_CLASSES_ROOT\\*\\shell\\foo]\r\n";
  switch (enc) {
    case Encoding::Utf16Bom:
      return "\xFF\xFE" + utf16le(text);
    case Encoding::Utf8Bom:
      return "\xEF\xBB\xBF" + text;
    case Encoding::Ansi:
      return text;
  }
  return text;
}

struct RegImport : ::testing::TestWithParam<Encoding> {
  // Must stay ahead of root, whose initialiser uses it.
  testing::TempDir tmp;
  layout::RootLayout root{tmp / "root"};
};

TEST_P(RegImport, OnlyTheUserEnvironmentIsApplied) {
  // OWN_OLD gives the file's deletion line something of pkg's to remove; KEEP is not in the file
  // and shows that an import leaves unmentioned variables alone.
  ASSERT_TRUE(ApplyUser(root, "pkg", {{"OWN_OLD", "1"}, {"KEEP", "2"}}).has_value());
  ASSERT_TRUE(ApplyUser(root, "other", {{"THEIRS", "3"}}).has_value());
  testing::WriteFile(tmp / "install-context.reg", regFixture(GetParam()));

  auto report = ImportRegFile(root, "pkg", tmp / "install-context.reg");
  ASSERT_TRUE(report.has_value()) << report.error().Message();
  // Sorted copy, so the comparison does not depend on the order of application. A deletion that
  // was carried out counts as applied, hence OWN_OLD.
  auto applied = report->Applied;
  std::sort(applied.begin(), applied.end());
  EXPECT_EQ(applied, (std::vector<std::string>{"EXPAND", "OWN_OLD", "PLAIN"}));
  const std::string skipped[] = {"THEIRS: set by other, not deleted", "HKEY_CURRENT_USER\\Environment\\COUNT (dword)",
                                 "HKEY_CURRENT_USER\\Environment default value",
                                 "key HKEY_LOCAL_MACHINE\\SOFTWARE\\Foo",
                                 "key deletion HKEY_CLASSES_ROOT\\*\\shell\\foo"};
  // Finding each expected entry and then comparing the sizes pins down the whole list without
  // fixing its order. MACHINE has no entry of its own, as its key is reported once.
  for (const auto& s : skipped) {
    EXPECT_NE(std::find(report->Skipped.begin(), report->Skipped.end(), s), report->Skipped.end()) << s;
  }
  EXPECT_EQ(report->Skipped.size(), std::size(skipped)) << ::testing::PrintToString(report->Skipped);

  std::map<std::string, Variable> vars;
  // A failed listing becomes an empty map, so the expectations below fail instead of the access
  // throwing.
  for (auto& v : ListUser(root).value_or(std::vector<Variable>{})) vars[v.Name] = v;
  EXPECT_EQ(vars["PLAIN"], (Variable{"PLAIN", "C:\\Tools\\app \"quoted\" $(touch pwned) caf\xC3\xA9", "pkg", false}));
  EXPECT_EQ(vars["EXPAND"], (Variable{"EXPAND", "%HOME%\\bin;%NOT SET%", "pkg", true}));
  EXPECT_FALSE(vars.contains("OWN_OLD"));
  EXPECT_EQ(vars["THEIRS"].Value, "3");
  EXPECT_TRUE(vars.contains("KEEP"));
  EXPECT_FALSE(vars.contains("MACHINE"));
  EXPECT_FALSE(vars.contains("COUNT"));

#ifdef _WIN32
  EXPECT_EQ(ReadRegistryValue("EXPAND"), (RegistryValue{"%HOME%\\bin;%NOT SET%", true}));
  EXPECT_EQ(ReadRegistryValue("PLAIN"), (RegistryValue{vars["PLAIN"].Value, false}));
  EXPECT_EQ(ReadRegistryValue("OWN_OLD"), std::nullopt);
  EXPECT_EQ(ReadRegistryValue("THEIRS"), (RegistryValue{"3", false}));
#else
  auto env = SourcedEnv(root.EnvScript(), {{"HOME", "/home/u"}}, tmp.path());
  // HOME is replaced by the value passed in. "NOT SET" contains a space, so IsShellName rejects it
  // and ShellWord keeps the text literally.
  EXPECT_EQ(env["EXPAND"], "/home/u\\bin;%NOT SET%");
  EXPECT_EQ(env["PLAIN"], vars["PLAIN"].Value);
  // The file would appear if the command substitution inside PLAIN ran during sourcing.
  EXPECT_FALSE(fs::exists(tmp / "pwned"));
#endif
}

INSTANTIATE_TEST_SUITE_P(Encodings, RegImport,
                         ::testing::Values(Encoding::Utf16Bom, Encoding::Utf8Bom, Encoding::Ansi));

TEST(RegImportErrors, FilesThatAreNotRegistryFilesChangeNothing) {
  testing::TempDir tmp;
  layout::RootLayout root{tmp / "root"};
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"no header", "[HKEY_CURRENT_USER\\Environment]\r\n\"A\"=\"1\"\r\n"},
      {"other header", "Windows Registry Editor Version 9.99\r\n[HKEY_CURRENT_USER\\Environment]\r\n\"A\"=\"1\"\r\n"},
      {"empty", ""},
      {"utf-16 without header", "\xFF\xFE" + utf16le("\"A\"=\"1\"")},
  };
  for (const auto& c : cases) {
    testing::WriteFile(tmp / "f.reg", c.content);
    auto r = ImportRegFile(root, "pkg", tmp / "f.reg");
    EXPECT_FALSE(r.has_value()) << c.name;
  }
  EXPECT_FALSE(ImportRegFile(root, "pkg", tmp / "missing.reg").has_value());
  // The cases share one root, so this single check after the loop covers them and the missing file
  // alike.
  EXPECT_FALSE(fs::exists(root.EnvStore()));
}

// Lines that cannot be read and names the environment refuses are reported;
// the good values around them still apply.
TEST(RegImportErrors, BadLinesAreReportedAndSkipped) {
  testing::TempDir tmp;
  layout::RootLayout root{tmp / "root"};
  // Five lines are bad: a value before any key, a name without its closing quote, a name
  // containing "=", text after the value, and the non-hex digit in "4g". The lower-case key name
  // and bare LF endings must still be accepted for GOOD to apply.
  testing::WriteFile(tmp / "f.reg",
                     "REGEDIT4\n"
                     "\"BEFORE_KEY\"=\"x\"\n"
                     "[HKEY_CURRENT_USER\\environment]\n"
                     "\"UNTERMINATED=\"x\"\n"
                     "\"A=B\"=\"x\"\n"
                     "\"TRAILING\"=\"x\" junk\n"
                     "\"BADHEX\"=hex(2):4g,00\n"
                     "\"GOOD\"=\"yes\"\n");
  auto r = ImportRegFile(root, "pkg", tmp / "f.reg");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Applied, std::vector<std::string>{"GOOD"});
  EXPECT_EQ(r->Skipped.size(), 5u) << ::testing::PrintToString(r->Skipped);
  auto vars = ListUser(root).value();
  // Stops the test here on a wrong count, since the next line indexes the first element.
  ASSERT_EQ(vars.size(), 1u);
  EXPECT_EQ(vars[0].Value, "yes");
}

}  // namespace
}  // namespace zarn::envset
