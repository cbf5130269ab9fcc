// The helper preambles cannot run here (no PowerShell), so their text is
// checked: which functions each composition defines, that inserted paths
// stay literal whatever they contain, and that the text is well formed
// enough for PowerShell to parse (CR LF lines, balanced brackets outside
// strings and comments, nothing PowerShell 5.1 lacks).
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/engine/internal/scripthost/scripthost.hpp"

namespace zarn::scripthost {
namespace {

// ---- A small PowerShell scanner ------------------------------------------------
// Enough of the language to find string literals, comments and brackets:
// single-quoted strings (a doubled quote mark is one), double-quoted strings
// (backtick escapes, "" and $( ... ) subexpressions, which are code again),
// # and <# #> comments. Typographic quote marks end strings as the ASCII
// ones do.

struct Scan {
  std::string Error;                      // empty: well formed
  std::vector<std::string> SingleQuoted;  // decoded values
  std::string Code;                       // the text outside literals and comments
};

size_t quoteLen(std::string_view s, size_t i, bool single) {
  if (s[i] == (single ? '\'' : '"')) return 1;
  if (i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80) {
    auto c = static_cast<unsigned char>(s[i + 2]);
    if (single ? (c >= 0x98 && c <= 0x9B) : (c >= 0x9C && c <= 0x9E)) return 3;
  }
  return 0;
}

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  Scan Run() {
    code(0);
    if (out_.Error.empty() && i_ < s_.size()) out_.Error = "stray closer at " + std::to_string(i_);
    return out_;
  }

 private:
  bool fail(std::string msg) {
    if (out_.Error.empty()) out_.Error = msg + " at " + std::to_string(i_);
    return false;
  }

  // Code up to the closer `end` (0: end of text). Leaves i_ on the closer.
  bool code(char end) {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (size_t n = quoteLen(s_, i_, true)) {
        i_ += n;
        if (!single()) return false;
      } else if (size_t d = quoteLen(s_, i_, false)) {
        i_ += d;
        if (!dbl()) return false;
      } else if (c == '<' && i_ + 1 < s_.size() && s_[i_ + 1] == '#') {
        size_t e = s_.find("#>", i_ + 2);
        if (e == std::string_view::npos) return fail("unterminated block comment");
        i_ = e + 2;
      } else if (c == '#') {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else if (c == '`') {
        out_.Code.append(s_.substr(i_, 2));
        i_ += 2;
      } else if (c == '(' || c == '{' || c == '[') {
        out_.Code += c;
        ++i_;
        char want = c == '(' ? ')' : c == '{' ? '}' : ']';
        if (!code(want)) return false;
        if (i_ >= s_.size()) return fail(std::string("missing ") + want);
        out_.Code += want;
        ++i_;
      } else if (c == ')' || c == '}' || c == ']') {
        if (c != end) return fail(std::string("unexpected ") + c);
        return true;
      } else {
        out_.Code += c;
        ++i_;
      }
    }
    return end == 0 || fail(std::string("missing ") + end);
  }

  bool single() {
    std::string v;
    while (i_ < s_.size()) {
      if (size_t n = quoteLen(s_, i_, true)) {
        if (size_t m = quoteLen(s_, i_ + n, true); i_ + n < s_.size() && m) {
          v.append(s_.substr(i_, n));
          i_ += n + m;
          continue;
        }
        i_ += n;
        out_.SingleQuoted.push_back(v);
        out_.Code += "''";
        return true;
      }
      v += s_[i_++];
    }
    return fail("unterminated single-quoted string");
  }

  bool dbl() {
    while (i_ < s_.size()) {
      if (s_[i_] == '`') {
        i_ += 2;
      } else if (s_.substr(i_, 2) == "$(") {
        i_ += 2;
        if (!code(')')) return false;
        ++i_;
      } else if (size_t n = quoteLen(s_, i_, false)) {
        i_ += n;
        if (i_ < s_.size() && quoteLen(s_, i_, false)) {
          i_ += quoteLen(s_, i_, false);
          continue;
        }
        out_.Code += "\"\"";
        return true;
      } else {
        ++i_;
      }
    }
    return fail("unterminated double-quoted string");
  }

  std::string_view s_;
  size_t i_ = 0;
  Scan out_;
};

Scan scanPs(std::string_view s) { return Scanner(s).Run(); }

TEST(PowerShellScanner, FindsUnbalancedAndUnterminatedText) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"function f { if ($a) { g (1) } }", true},
      {"function f { if ($a) { g (1) }", false},
      {"$a = @(1, 2))", false},
      {"f { ] }", false},
      {"'{' + \"(\" # } ) ]\r\n", true},
      {"<# { #> $x", true},
      {"'it''s {'", true},
      {"'open", false},
      {"'it's'", false},
      {"\"a `\" { \"", true},
      {"\"$(f { 'x' }) ok\"", true},
      {"\"$(f { 'x' ) \"", false},
      {"'a\u2019\u2019b'", true},
      {"'a\u2019b'", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scanPs(c.text).Error.empty(), c.ok) << c.text << ": " << scanPs(c.text).Error;
  }
  Scan s = scanPs("$a = 'it''s'; $b = 'x\u2018\u2018y'");
  EXPECT_EQ(s.SingleQuoted, (std::vector<std::string>{"it's", "x\u2018y"}));
}

// ---- The preambles -----------------------------------------------------------------

enum class Kind { Hook, Installer };

struct Tools {
  fs::path SevenZip, Dark, Innounp, Root;
};

std::string preamble(Kind k, const Tools& t) {
  return k == Kind::Hook ? hookHelpersPreamble(t.SevenZip, t.Dark, t.Root)
                         : installerHelpersPreamble(t.SevenZip, t.Innounp, t.Dark);
}

// clang-format off
// One line per library of the table.
const std::vector<std::string> kAlways = {
    "Publish-EnvVar", "Get-EnvVar", "Set-EnvVar", "Split-PathLikeEnvVar", "Add-Path", "Remove-Path",
    "is_admin", "Invoke-ExternalCommand",
    "error", "abort", "info", "warn", "get_config", "ensure", "fname", "strip_ext",
    "Copy-Tree", "movedir",
    "friendly_path", "new_issue_msg",
    "Expand-MsiArchive"};
const std::vector<std::string> kRootFns = {
    "shortcut_folder", "startmenu_shortcut", "shimdir", "shim", "rm_shim",
    "appsdir", "appdir", "Select-CurrentVersion", "installed"};
// clang-format on
const std::vector<std::string> kInnoFns = {"Get-HelperPath", "Expand-InnoArchive"};

// How many times `name` is defined.
int definitions(const std::string& text, const std::string& name) {
  std::regex re("(^|\r\n)function " + std::regex_replace(name, std::regex("-"), "\\-") + "[ ({\r]");
  return static_cast<int>(std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
}

bool assigns(const std::string& text, const std::string& var) {
  return text.starts_with(var + " = ") || text.find("\r\n" + var + " = ") != std::string::npos;
}

TEST(Preamble, CompositionFollowsTheToolsGiven) {
  struct Case {
    std::string name;
    Kind kind;
    Tools tools;
    bool sevenZip, dark;
  };
  const fs::path z = "C:/z/bin/7z.exe", d = "C:/z/bin/dark.exe", i = "C:/z/bin/innounp.exe", r = "C:/z";
  const std::vector<Case> cases = {
      {"hook, no tools", Kind::Hook, {{}, {}, {}, r}, false, false},
      {"hook, 7-Zip", Kind::Hook, {z, {}, {}, r}, true, false},
      {"hook, dark", Kind::Hook, {{}, d, {}, r}, false, true},
      {"hook, all", Kind::Hook, {z, d, i, r}, true, true},
      {"installer, no tools", Kind::Installer, {{}, {}, {}, r}, false, false},
      {"installer, 7-Zip and innounp", Kind::Installer, {z, {}, i, r}, true, false},
      {"installer, all", Kind::Installer, {z, d, i, r}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = preamble(c.kind, c.tools);
    bool hook = c.kind == Kind::Hook;
    auto expect = [&](const std::vector<std::string>& names, bool present) {
      for (const auto& n : names) EXPECT_EQ(definitions(text, n), present ? 1 : 0) << n;
    };
    expect(kAlways, true);
    expect(kRootFns, hook);
    expect(kInnoFns, !hook);
    expect({"Expand-7zipArchive"}, c.sevenZip);
    expect({"Expand-DarkArchive"}, c.dark);
    EXPECT_EQ(assigns(text, "$zarn_root"), hook);
    EXPECT_EQ(assigns(text, "$global:ZARN_7Z"), c.sevenZip);
    EXPECT_EQ(assigns(text, "$global:ZARN_DARK"), c.dark);
    // The installer preamble names innounp even when it is unknown, so
    // Expand-InnoArchive can say it is missing.
    EXPECT_EQ(assigns(text, "$global:ZARN_INNOUNP"), !hook);
  }
}

// Where a CR or LF stands outside a CR LF pair, or npos.
size_t bareLineEnd(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return i;
    if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) return i;
  }
  return std::string::npos;
}

// An unknown innounp is still named, so Expand-InnoArchive can say it is
// missing; line breaks, which a literal would carry as bare LF, become
// escapes between quoted pieces.
TEST(Preamble, AssignmentsOfUnusualPaths) {
  struct Case {
    std::string path, expr;
  };
  const std::vector<Case> cases = {
      {"", "''"},
      {"C:\\a\nb", "('C:\\a' + \"`n\" + 'b')"},
      {"x\r\ny'", "('x' + \"`r\" + '' + \"`n\" + 'y''')"},
  };
  for (const auto& c : cases) {
    std::string text = installerHelpersPreamble("C:/z/7z.exe", c.path, {});
    EXPECT_NE(text.find("\r\n$global:ZARN_INNOUNP = " + c.expr + "\r\n"), std::string::npos) << c.expr;
    EXPECT_EQ(scanPs(text).Error, "");
    EXPECT_EQ(bareLineEnd(text), std::string::npos);
  }
}

// Paths with every character that could end or expand a PowerShell string.
// MARK shows where text of a path leaked out of its literal.
TEST(Preamble, PathsStayLiteral) {
  const std::vector<std::string> hostile = {
      "C:\\Users\\O'Brien MARK1\\7z.exe",         "C:\\a\u2018q\u2019 \u201A\u201B MARK2\\dark.exe",
      "C:\\$env:MARK3\\$(MARK4)\\x.exe",          "C:\\back`tick`\" MARK5\\\"; MARK6 \\innounp.exe",
      "/home/u/\u201Cdq\u201D { MARK7 ( [\\root",
  };
  for (Kind kind : {Kind::Hook, Kind::Installer}) {
    for (const auto& p : hostile) {
      SCOPED_TRACE(p);
      Tools t{fs::path(p), fs::path(p), fs::path(p), fs::path(p)};
      std::string text = preamble(kind, t);
      Scan s = scanPs(text);
      ASSERT_EQ(s.Error, "");
      EXPECT_EQ(s.Code.find("MARK"), std::string::npos);
      int literals = 0;
      for (const auto& v : s.SingleQuoted) literals += v == p;
      EXPECT_EQ(literals, 3);  // hook: root, 7-Zip, dark; installer: 7-Zip, dark, innounp
      for (std::string var : {"$global:ZARN_7Z", "$global:ZARN_DARK"}) {
        EXPECT_NE(text.find("\r\n" + var + " = " + PowerShellQuote(p) + "\r\n"), std::string::npos) << var;
      }
    }
  }
}

TEST(Preamble, WellFormedForWindowsPowerShell) {
  const Tools all{"C:/z/bin/7z.exe", "C:/z/bin/dark.exe", "C:/z/bin/innounp.exe", "C:/z"};
  for (Kind kind : {Kind::Hook, Kind::Installer}) {
    for (const Tools& t : {Tools{{}, {}, {}, "C:/z"}, all}) {
      std::string text = preamble(kind, t);
      SCOPED_TRACE(text.substr(0, 60));
      ASSERT_FALSE(text.empty());
      EXPECT_EQ(bareLineEnd(text), std::string::npos);
      EXPECT_TRUE(text.ends_with("\r\n"));
      Scan s = scanPs(text);
      ASSERT_EQ(s.Error, "");
      // PowerShell 7 only: null-coalescing, pipeline chains, the ternary.
      for (std::string bad : {"??", "&&", "||", " ? "}) EXPECT_EQ(s.Code.find(bad), std::string::npos) << bad;
    }
  }
}

// The whole script is one command-line argument; the preambles leave room
// for the manifest's own lines. Long but plausible tool paths.
TEST(Preamble, FitsTheCommandLineBudget) {
  const std::string root = "C:\\Users\\someone.with.a.long.name\\AppData\\Local\\zarn";
  const Tools t{root + "\\apps\\7zip\\current\\7z.exe", root + "\\apps\\dark\\current\\dark.exe",
                root + "\\apps\\innounp\\current\\innounp.exe", root};
  std::string hook = preamble(Kind::Hook, t), installer = preamble(Kind::Installer, t);
  EXPECT_LT(hook.size(), 14u * 1024) << hook.size();
  EXPECT_LT(installer.size(), 12u * 1024) << installer.size();
  RecordProperty("hook_bytes", static_cast<int>(hook.size()));
  RecordProperty("installer_bytes", static_cast<int>(installer.size()));
}

}  // namespace
}  // namespace zarn::scripthost
