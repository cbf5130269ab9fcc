#include "core/engine/internal/scripthost/scripthost.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/platform/platform.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::scripthost {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Reads in binary so that CRLF line ends survive for exact comparison. A file that cannot be
// opened yields an empty string, not an error, so a run that never happened reads as an empty
// script.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An output stream does not create folders, so the parents are made first. The unnamed stream is
// closed at the end of its statement, which puts the data on disk before the caller goes on.
void writeFile(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// ---- Quoting ---------------------------------------------------------------------------

TEST(PowerShellQuoting, SingleQuotedLiteralsDoubleEveryQuoteMark) {
  // A typographic quote is doubled with itself, not with the plain one: a‘b becomes 'a‘‘b'. The
  // empty string still yields a pair of quotes, which keeps an assignment built from it valid.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"1.0", "'1.0'"},
      {"1.0'beta", "'1.0''beta'"},
      {"", "''"},
      {"a\u2018b\u2019c", "'a\u2018\u2018b\u2019\u2019c'"},
      {"\u201a\u201b", "'\u201a\u201a\u201b\u201b'"},
      // Double quotes, $ and backticks do nothing inside single quotes.
      {"$env:x `n \"y\"", "'$env:x `n \"y\"'"},
      // Other characters of the same block are left alone.
      {"\u201c\u2026", "'\u201c\u2026'"},
  };
  for (const auto& c : cases) EXPECT_EQ(PowerShellQuote(c.in), c.want) << c.in;
}

// Here the escape is one backtick before each special character, so a`b turns into a``b and $HOME
// into `$HOME. Single quotes and backslashes mean nothing inside double quotes and stay as they
// are.
TEST(PowerShellQuoting, DoubleQuotedLiteralsEscapeWhatWouldExpand) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"C:\\apps\\tool.exe", "\"C:\\apps\\tool.exe\""},
      {"/r/$HOME/a`b", "\"/r/`$HOME/a``b\""},
      {"say \"hi\"", "\"say `\"hi`\"\""},
      {"\u201cx\u201d\u201e", "\"`\u201cx`\u201d`\u201e\""},
      {"it's", "\"it's\""},
  };
  for (const auto& c : cases) EXPECT_EQ(PowerShellLiteralDoubleQuoted(c.in), c.want) << c.in;
}

// ---- Script texts --------------------------------------------------------------------------

// The generated text after the preamble (checked separately).
std::string afterPreamble(const std::string& script, const std::string& preamble) {
  // The builder puts one CRLF between the preamble and the rest; the 2 added below skips those two
  // bytes. This check does not stop the test, so a wrong preamble is reported along with the text
  // difference that follows from it.
  EXPECT_THAT(script, StartsWith(preamble + "\r\n"));
  return script.substr(preamble.size() + 2);
}

// The wrapper puts the version folder at the front of PATH and makes it the current folder. Its
// $dir is expanded when the script runs, so the variable assignments have to come earlier in the
// text. The trap undoes both changes and throws the error again, so that a failing script still
// counts as failed.
constexpr std::string_view kWrapHead =
    "$zarn_old_path = $env:PATH; $env:PATH = \"$dir;$zarn_old_path\"; Push-Location -LiteralPath $dir; trap { "
    "Pop-Location; $env:PATH = $zarn_old_path; throw $_ }\r\n";
// Undoes the same two changes on the normal way out. It starts with CRLF because the joined
// manifest lines carry no line break after the last one.
constexpr std::string_view kWrapTail = "\r\nPop-Location; $env:PATH = $zarn_old_path";

// Covers a hook that stops on errors. The quote in 1.0'beta must come out doubled in $version and
// in both folder variables. Copy-Item loses its \* and its -Recurse on becoming Copy-Tree, and the
// trailing comment moves behind the statement that restores 'Stop', since it would otherwise
// comment that statement out.
TEST(HookScript, PreInstallGoldenText) {
  layout::RootLayout root("/r");
  auto env = NewHookScriptEnv(root, "/r/apps/tool/1.0'beta", "tool-1.0.zip", "1.0'beta", "extras/tool", "tool",
                              "64bit",
                              {"Copy-Item \"$dir\\config\\*\" \"$persist_dir\\config\" -Recurse",
                               "Remove-Item \"$dir\\tmp\" -Force 2>$null # may be missing", "Write-Host done"});
  // The tool path is set after the environment is filled, and the same path has to go to the
  // preamble call below, because the preamble text depends on it.
  env.SevenZip = "/opt/7z/7zz";
  std::string text = afterPreamble(buildInstallHookScript(env), hookHelpersPreamble("/opt/7z/7zz", {}, "/r"));
  std::string want =
      "$ErrorActionPreference = 'Stop'\r\n"
      "$version = '1.0''beta'; $app = 'tool'; $bucket = 'extras'; $bucketsdir = '/r/buckets'; "
      "$persist_dir = '/r/persist/tool'; $architecture = '64bit'; "
      "$global = $false; $original_dir = '/r/apps/tool/1.0''beta'; $dir = '/r/apps/tool/1.0''beta'; "
      "$fname = 'tool-1.0.zip'; " +
      std::string(kWrapHead) +
      "Copy-Tree \"$dir\\config\" \"$persist_dir\\config\"\r\n"
      "$ErrorActionPreference = 'Continue'; Remove-Item \"$dir\\tmp\" -Force 2>$null; "
      "$ErrorActionPreference = 'Stop' # may be missing\r\n"
      "Write-Host done" +
      std::string(kWrapTail);
  EXPECT_EQ(text, want);
}

TEST(HookScript, UninstallKindsDoNotStopAndEndInExitZero) {
  layout::RootLayout root("/r");
  auto env = NewHookScriptEnv(root, "/r/apps/tool/2.0", "", "2.0", "tool", "tool", "",
                              {"Stop-Process -Name tool 2>$null", "Copy-Item \"$dir\\cfg\\*\" \"$persist_dir\" -Recurse"});
  // This value makes the builder add $cmd, leave out the opening 'Stop' line and skip the 2>$null
  // sandwich. The builder adds no exit line itself; RunUninstallerHooks supplies "exit 0", which
  // the HookRunners test checks. The empty architecture drops out of the expected text, while
  // $fname is written even when empty.
  env.Command = "uninstall";
  std::string text = afterPreamble(buildInstallHookScript(env), hookHelpersPreamble({}, {}, "/r"));
  // No bucket in the reference: "main"; empty values are left out.
  EXPECT_EQ(text, "$version = '2.0'; $app = 'tool'; $bucket = 'main'; $bucketsdir = '/r/buckets'; "
                  "$persist_dir = '/r/persist/tool'; $cmd = 'uninstall'; $global = $false; "
                  "$original_dir = '/r/apps/tool/2.0'; $dir = '/r/apps/tool/2.0'; $fname = ''; " +
                      std::string(kWrapHead) +
                      // Nothing switches stopping on here.
                      "Stop-Process -Name tool 2>$null\r\nCopy-Tree \"$dir\\cfg\" \"$persist_dir\"" +
                      std::string(kWrapTail));
}

TEST(HookScript, BodyPatches) {
  struct Case {
    std::vector<std::string> lines;
    std::string want;
  } cases[] = {
      // Any letter case; trailing backslashes of the source dropped.
      {{"copy-item  \"$dir\\data\\\\*\"   \"$persist_dir\" -recurse -Force"},
       "Copy-Tree \"$dir\\data\" \"$persist_dir\" -Force"},
      // Two on one line, and one without -Recurse left alone.
      {{"Copy-Item \"a\\*\" \"b\" -Recurse; Copy-Item \"c\\*\" \"d\" -Recurse; Copy-Item \"e\\*\" \"f\""},
       "Copy-Tree \"a\" \"b\"; Copy-Tree \"c\" \"d\"; Copy-Item \"e\\*\" \"f\""},
      {{"x 2>$null"}, "$ErrorActionPreference = 'Continue'; x 2>$null; $ErrorActionPreference = 'Stop'"},
      // Only a comment after " #" is split off; the redirect must end the code.
      {{"cmd 2>$null #quiet"}, "$ErrorActionPreference = 'Continue'; cmd 2>$null; $ErrorActionPreference = 'Stop' #quiet"},
      {{"cmd 2>$null | Out-Null"}, "cmd 2>$null | Out-Null"},
      // LF inside a manifest line becomes a line break of its own.
      {{"a\nb 2>$null"}, "a\r\n$ErrorActionPreference = 'Continue'; b 2>$null; $ErrorActionPreference = 'Stop'"},
  };
  // The second argument is left at its default, so the bodies are treated as ones that stop on
  // errors; with false the sandwich cases would come out without the preference switches.
  for (const auto& c : cases) EXPECT_EQ(patchHookBody(c.lines), c.want) << c.lines[0];
}

TEST(HookScript, PostInstallPathsPointAtWhereTheFilesAre) {
  testing::TempDir tmp;
  // A version folder whose path holds what would expand in double quotes.
  fs::path dir = tmp.path() / "apps" / "t$x`y" / "1.0";
  writeFile(dir / "tool.exe", "x");
  writeFile(dir / "bin" / "helper.exe", "x");
  std::string deep_rel = "a/b/c/d/e/f/g/h/i/j";
  writeFile(dir / deep_rel / "deep.exe", "x");
  // This file lies below nine nested folders, a to i, and is expected to be found; deep.exe, one
  // folder further down in j, is not. The pair marks the exact edge of the search: counting a as
  // depth 0, folder i at depth 8 is still searched and j is not.
  writeFile(dir / "a/b/c/d/e/f/g/h/i/ok.exe", "x");
  std::string abs = dir.string();
  // Builds the expected replacement with the production quoting function, because the version
  // folder's path contains $ and a backtick that must not expand.
  auto lit = [&](std::string_view rel) { return PowerShellLiteralDoubleQuoted((dir / rel).string()); };
  struct Case {
    std::string line, want;
  } cases[] = {
      {"& \"$dir\\tool.exe\" --init", "& " + lit("tool.exe") + " --init"},
      // Moved to the top by the layout: found by name, any letter case.
      {"& \"$original_dir\\app-1.0\\TOOL.EXE\"", "& " + lit("tool.exe")},
      {"& \"$dir\\x\\Helper.exe\" a; & \"$dir\\bin\\helper.exe\" b",
       "& " + lit("bin/helper.exe") + " a; & " + lit("bin/helper.exe") + " b"},
      // Not there at all, beyond the depth limit, or not an .exe: kept.
      {"& \"$dir\\missing.exe\"", "& \"$dir\\missing.exe\""},
      {"& \"$dir\\deep.exe\"", "& \"$dir\\deep.exe\""},
      {"& \"$dir\\ok.exe\"", "& " + lit("a/b/c/d/e/f/g/h/i/ok.exe")},
      {"& \"$dir\\tool.cmd\"", "& \"$dir\\tool.cmd\""},
      {"& \"$dirx\\tool.exe\"", "& \"$dirx\\tool.exe\""},
      // A path that climbs out of the version folder is not taken as it is.
      {"& \"$dir\\..\\..\\tool.exe\"", "& " + lit("tool.exe")},
  };
  for (const auto& c : cases) {
    // One line goes in, so element 0 is its patched form.
    EXPECT_EQ(patchInstallHookPaths({c.line}, dir)[0], c.want) << c.line;
  }
  // The expected values above come from the quoting function itself, so this checks separately
  // that t$x`y really was escaped, to t`$x``y.
  EXPECT_THAT(lit("tool.exe"), HasSubstr("t`$x``y"));
}

TEST(InstallerScript, GoldenTextAndInteractiveAdaptation) {
  // Architecture is left empty, yet the expected text says '64bit': the builder fills in that
  // default. The first line carries both things the interactive form removes; the second carries
  // neither and must pass through unchanged.
  InstallerScriptEnv env{.BucketsDir = "/r/buckets",
                         .PersistDir = "/r/persist/app",
                         .SevenZip = "/opt/7zz",
                         .Innounp = {},
                         .Dark = {},
                         .Architecture = {},
                         .Lines = {"Start-Process \"$dir\\$fname\" -ArgumentList @('/S', '--quiet-mode') -WindowStyle "
                                   "Hidden -Wait",
                                   "Expand-7zipArchive \"$dir\\$fname\" \"$dir\""}};
  std::string pre = installerHelpersPreamble("/opt/7zz", {}, {});
  std::string head =
      "$global = $false; $original_dir = '/r/apps/app/1.2'; $dir = '/r/apps/app/1.2'; $fname = 'setup.exe'; "
      "$app = 'app'; $bucket = 'main'; $bucketsdir = '/r/buckets'; $persist_dir = '/r/persist/app'; "
      "$architecture = '64bit'; ";
  // Unlike the hook script, the text after this preamble starts with $zarn_interactive and has no
  // $ErrorActionPreference line or $version. The non-interactive form keeps the manifest's lines
  // exactly.
  std::string quiet = afterPreamble(buildInstallerScript("/r/apps/app/1.2", "setup.exe", "app", "main", false, env), pre);
  EXPECT_EQ(quiet, "$zarn_interactive = $false; " + head + std::string(kWrapHead) + env.Lines[0] + "\r\n" +
                       env.Lines[1] + std::string(kWrapTail));
  std::string loud = afterPreamble(buildInstallerScript("/r/apps/app/1.2", "setup.exe", "app", "main", true, env), pre);
  EXPECT_EQ(loud, "$zarn_interactive = $true; " + head + std::string(kWrapHead) +
                      "Start-Process \"$dir\\$fname\" -ArgumentList @('/S') -Wait\r\n" + env.Lines[1] +
                      std::string(kWrapTail));
}

// Removing an argument must also take one neighbouring comma, or the PowerShell list would break:
// the comma after it when it comes first, the one before it when it comes last. Only the Hidden
// window style is dropped, in any letter case and quoting; Minimized stays.
TEST(InstallerScript, InteractiveAdaptation) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Start-Process x -WindowStyle Hidden -Wait", "Start-Process x -Wait"},
      {"Start-Process x -windowstyle 'Hidden'", "Start-Process x"},
      {"Start-Process x -WindowStyle \"HIDDEN\" -Wait", "Start-Process x -Wait"},
      {"Start-Process x -WindowStyle Minimized", "Start-Process x -WindowStyle Minimized"},
      {"Invoke-ExternalCommand x -ArgumentList @('--quiet-mode', '/D')", "Invoke-ExternalCommand x -ArgumentList @('/D')"},
      {"f('a', \"--Quiet-Mode\")", "f('a')"},
      {"f(\"--quiet-mode\",'b')", "f('b')"},
      {"  plain  ", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(adaptInstallerScriptForInteractive(c.in), c.want) << c.in;
}

// ---- Output ---------------------------------------------------------------------------------

TEST(ScriptOutput, Decoding) {
  // The UTF-16 cases pass an explicit byte count because their text holds zero bytes, at which a
  // plain literal would be cut off. In the first, the bytes 2D 4E read low byte first give U+4E2D,
  // which is E4 B8 AD in UTF-8. In the last case each FF byte gets a replacement mark of its own.
  struct Case {
    std::string name, bytes, want;
  } cases[] = {
      {"empty", "", ""},
      {"utf8 trimmed", "  caf\xC3\xA9 \r\n", "caf\xC3\xA9"},
      {"utf8 bom", "\xEF\xBB\xBFok", "ok"},
      {"utf16le bom", std::string("\xFF\xFE" "o\0k\0\x2D\x4E", 8), "ok\xE4\xB8\xAD"},
      {"utf16be bom", std::string("\xFE\xFF\0o\0k", 6), "ok"},
      {"utf16 surrogate pair", std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "\xF0\x9F\x98\x80"},
      // "中文 error" in code page 936.
      {"gbk", "\xD6\xD0\xCE\xC4 error", "\xE4\xB8\xAD\xE6\x96\x87 error"},
      // Neither UTF-8 nor GBK: readable text with replacement marks.
      {"garbage", "ab\xFF\xFF", "ab\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodePowerShellOutput(c.bytes), c.want) << c.name;
}

// ---- The interpreter ------------------------------------------------------------------------

class Interpreter : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = tmp.path() / "tools" / "pwsh";
    fs::create_directories(fake.parent_path());
    fs::permissions(tmp.path(), fs::perms(0755));
    fs::permissions(fake.parent_path(), fs::perms(0755));
    fs::copy_file(ZARN_FAKE_PWSH, fake);
    log = tmp.path() / "log";
    log_env.emplace("ZARN_FAKE_PWSH_LOG", log.string());
  }

  // Host holds a mutex and can be neither copied nor moved. Returning it works because the
  // temporary is built directly in the caller's variable, so keep this a single return expression.
  Host host(bool skip = false) { return Host({.Interpreter = fake.string(), .Skip = skip, .TempDir = tmp.path()}); }
  // Runs are numbered from 0 in each test, since every test gets its own log folder.
  std::string script(int n) { return readFile(log / (std::to_string(n) + ".script")); }
  std::string argv(int n) { return readFile(log / (std::to_string(n) + ".argv")); }

  testing::TempDir tmp;
  fs::path fake, log;
  std::optional<testing::ScopedEnv> log_env;
};

TEST_F(Interpreter, Lookup) {
  EXPECT_EQ(FindInterpreter(fake.string()).value(), fake);
  auto rel = FindInterpreter("tools/pwsh");
  ASSERT_FALSE(rel);
  EXPECT_THAT(rel.error().Message(), HasSubstr("relative path"));
  auto none = FindInterpreter("zarn-no-such-pwsh");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrorKind::NotExist));
  // Holds on systems other than Windows, where the default is "powershell.exe" instead.
  EXPECT_EQ(DefaultInterpreter(), "pwsh");
}

TEST_F(Interpreter, ProgramsOthersCanReplaceAreRefused) {
  fs::path open = tmp.path() / "open";
  fs::create_directories(open);
  fs::copy_file(fake, open / "pwsh");
  // Only the folder's mode is opened, so the refusal below comes from the folder and not from the
  // program file.
  fs::permissions(open, fs::perms(0777));
  auto r = FindInterpreter((open / "pwsh").string());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("may be changed by other users"));
  // The same through PATH.
  {
    // PATH is just the open folder, so a pwsh installed elsewhere on the machine cannot be found
    // in its place.
    testing::ScopedEnv path("PATH", open.string());
    EXPECT_FALSE(FindInterpreter("pwsh"));
  }
  // And a writable program in a safe folder.
  fs::permissions(fake, fs::perms(0777));
  EXPECT_FALSE(FindInterpreter(fake.string()));
}

TEST_F(Interpreter, RunsTheScriptWithTheExactArguments) {
  auto h = host();
  ASSERT_TRUE(h.Run(Context::Background(), "pre_install", "Write-Host hi\r\n#fake print ok"));
  EXPECT_EQ(argv(0), "-NoProfile\n-NonInteractive\n-ExecutionPolicy\nBypass\n-Command\n");
  EXPECT_EQ(script(0), "Write-Host hi\r\n#fake print ok");
}

TEST_F(Interpreter, FailuresCarryTheDecodedOutput) {
  // The message is the kind, the process error and, on a new line, the trimmed output; with no
  // output there is no trailing line break, as in the second case. The hex cases send raw bytes:
  // fffe is a UTF-16 byte-order mark followed by "ok" and one Chinese character, while d6d0cec4 is
  // not valid UTF-8 and is read as GBK.
  struct Case {
    std::string kind, body, want;
  } cases[] = {
      {"pre_install", "#fake print boom\r\n#fake exit 3", "pre_install: exit status 3\nboom"},
      {"post_install", "#fake exit 2", "post_install: exit status 2"},
      {"installer.script", "#fake print-hex fffe6f006b002d4e\r\n#fake exit 1", "installer.script: exit status 1\nok\xE4\xB8\xAD"},
      {"pre_uninstall", "#fake print-hex d6d0cec4\r\n#fake exit 1", "pre_uninstall: exit status 1\n\xE4\xB8\xAD\xE6\x96\x87"},
  };
  for (const auto& c : cases) {
    auto h = host();
    auto st = h.Run(Context::Background(), c.kind, c.body);
    ASSERT_FALSE(st) << c.kind;
    EXPECT_EQ(st.error().Message(), c.want);
  }
}

TEST_F(Interpreter, LongScriptsGoThroughAFile) {
  // Ten characters over the limit, all # so that the filler is one long PowerShell comment, which
  // is enough to switch from -Command to -File.
  std::string body(kMaxCommandScript + 10, '#');
  body += "\r\n#fake print long";
  auto h = host();
  ASSERT_TRUE(h.Run(Context::Background(), "post_install", body));
  EXPECT_EQ(argv(0), "-NoProfile\n-NonInteractive\n-ExecutionPolicy\nBypass\n-File\n<file>\n");
  EXPECT_EQ(script(0), body);
  // The file is gone afterwards.
  for (const auto& e : fs::directory_iterator(tmp.path())) {
    // The host's TempDir is this same folder, so a script file left behind would show up here.
    EXPECT_THAT(e.path().filename().string(), ::testing::Not(StartsWith("zarn-script-")));
  }
}

TEST_F(Interpreter, SkippingRecordsEachKindOnce) {
  auto h = host(true);
  for (std::string_view kind : {"pre_install", "post_install", "pre_install"}) {
    // The body asks for exit status 1, so success here already shows that the script was not run.
    ASSERT_TRUE(h.Run(Context::Background(), kind, "#fake exit 1"));
  }
  EXPECT_EQ(h.Skipped(), (std::vector<std::string>{"pre_install", "post_install"}));
  EXPECT_FALSE(fs::exists(log));
}

TEST_F(Interpreter, MissingInterpreterNamesTheKindAndTheSetting) {
  Host h({.Interpreter = "zarn-no-such-pwsh"});
  // Building the host succeeds even with an unknown program; the lookup happens on first need, so
  // the error surfaces from Run and can name the kind that asked.
  auto st = h.Run(Context::Background(), "post_install", "x");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("post_install needs a PowerShell interpreter"));
  EXPECT_THAT(st.error().Message(), HasSubstr("setting script_interpreter"));
}

TEST_F(Interpreter, HookRunners) {
  layout::RootLayout root(tmp.path() / "root");
  fs::path dir = root.Apps() / "tool" / "1.0";
  fs::create_directories(dir);
  auto h = host();
  // Without lines nothing runs.
  auto empty = NewHookScriptEnv(root, dir, "tool.zip", "1.0", "tool", "tool", "64bit", {});
  ASSERT_TRUE(runInstallHookScript(h, Context::Background(), "pre_install", empty));
  // The uninstaller runner adds an "exit 0" line of its own, so it has to test for an empty list
  // before adding it; otherwise this call would start the interpreter for nothing.
  ASSERT_TRUE(RunUninstallerHooks(h, Context::Background(), empty));
  EXPECT_FALSE(fs::exists(log));
  // The uninstaller script ends in "exit 0" and writes where $dir says.
  auto un = NewHookScriptEnv(root, dir, "tool.zip", "1.0", "tool", "tool", "64bit", {"#fake write $dir\\gone.txt bye"});
  un.Command = "uninstall";
  ASSERT_TRUE(RunUninstallerHooks(h, Context::Background(), un));
  // Index 0 also confirms that the two calls without lines left no run behind. The added "exit 0"
  // counts as one of the body lines, so the wrapper's closing text follows it.
  EXPECT_THAT(script(0), ::testing::EndsWith("#fake write $dir\\gone.txt bye\r\nexit 0" + std::string(kWrapTail)));
  EXPECT_EQ(readFile(dir / "gone.txt"), "bye");
}

TEST_F(Interpreter, InstallerScriptNeedsItsTools) {
  auto h = host();
  InstallerScriptEnv env{.Lines = {"Expand-InnoArchive \"$dir\\$fname\""}};
  // Both passes use the same script, which needs 7z and innounp. With neither known, the 7z error
  // is expected, so that check comes first. The path /x/7z need not exist: a non-empty value is
  // enough to get past it.
  struct Case {
    fs::path seven, innounp;
    std::string want;
  } cases[] = {
      {{}, {}, "installer.script requires 7z.exe (install 7zip first)"},
      {"/x/7z", {}, "innounp.exe not found\n\nInno Setup installer scripts need innounp in zarn/bin"},
  };
  for (const auto& c : cases) {
    env.SevenZip = c.seven;
    env.Innounp = c.innounp;
    auto st = runInstallerScript(h, Context::Background(), tmp.path(), "setup.exe", "app", "main", false, env);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
  }
  // The environment still has the 7z path and the empty innounp path from the last pass. Getting
  // the dark error instead of the innounp one shows that the tools demanded depend on the helpers
  // the lines call.
  env.Lines = {"Expand-DarkArchive x"};
  auto st = runInstallerScript(h, Context::Background(), tmp.path(), "setup.exe", "app", "main", false, env);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), StartsWith("dark.exe or wix.exe not found"));
}

}  // namespace
}  // namespace zarn::scripthost
