#pragma once
// Running the PowerShell a manifest carries: pre_install and post_install
// lines, installer scripts and uninstall hooks. Each run is one generated
// script (a preamble of helper functions, the variables the bucket
// ecosystem expects, the manifest's lines) given to a PowerShell
// interpreter; a failure becomes an error carrying the script's output.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/apperr/error.hpp"
#include "core/base/context.hpp"
#include "core/layout/layout.hpp"

namespace zarn::scripthost {

namespace fs = std::filesystem;

// ---- Quoting ----------------------------------------------------------------------

// A single-quoted PowerShell literal: every quote character PowerShell ends
// such a string at (' and the typographic ‘ ’ ‚ ‛) is doubled.
std::string PowerShellQuote(std::string_view value);
// A double-quoted PowerShell string in which nothing expands: $, the
// backtick and the double quotes (" and “ ” „) are escaped with a backtick.
std::string PowerShellLiteralDoubleQuoted(std::string_view value);

// ---- Environments -------------------------------------------------------------------

// One hook run (pre_install, post_install and the uninstall kinds).
struct HookScriptEnv {
  fs::path VersionDir;  // $dir and $original_dir
  std::string FileName; // $fname
  std::string Version;  // $version
  std::string App;      // $app
  std::string Bucket;   // $bucket
  fs::path BucketsDir;  // $bucketsdir
  fs::path PersistDir;  // $persist_dir
  std::string Architecture;
  fs::path RootDir;     // $zarn_root
  fs::path SevenZip;    // $global:ZARN_7Z, may be empty
  fs::path Dark;        // $global:ZARN_DARK, may be empty
  std::string Command;  // "" for install kinds, "uninstall" for the others
  bool Global = false;  // installs are per user
  std::vector<std::string> Lines;
};

// The bucket named by a package reference: the text before its first slash
// or backslash, else "main".
std::string BucketFromRef(std::string_view ref);

// Fills a hook environment from the root; the tool paths are the caller's.
HookScriptEnv NewHookScriptEnv(const layout::RootLayout& root, const fs::path& version_dir, std::string_view file_name,
                               std::string_view version, std::string_view ref, std::string_view base_name,
                               std::string_view arch, std::vector<std::string> lines);

// One installer-script run.
struct InstallerScriptEnv {
  fs::path BucketsDir;
  fs::path PersistDir;
  fs::path SevenZip;
  fs::path Innounp;
  fs::path Dark;
  std::string Architecture;
  std::vector<std::string> Lines;
};

// ---- Script texts ----------------------------------------------------------------------

std::string hookHelpersPreamble(const fs::path& seven_zip, const fs::path& dark, const fs::path& root);
std::string installerHelpersPreamble(const fs::path& seven_zip, const fs::path& innounp, const fs::path& dark);

// post_install lines: a double-quoted "$dir\...\x.exe" (or $original_dir)
// becomes the file's absolute path when it exists there, else the first
// file of that name (any case) found under the version folder, no deeper
// than 8 folders; otherwise the line is kept.
std::vector<std::string> patchInstallHookPaths(const std::vector<std::string>& lines, const fs::path& version_dir);
// The Copy-Item → Copy-Tree rewrite and, in scripts that stop on errors,
// the 2>$null sandwich (uninstall scripts do not stop, and the sandwich
// would switch stopping on for the rest of them).
std::string patchHookBody(const std::vector<std::string>& lines, bool stop_on_error = true);
std::string buildInstallHookScript(const HookScriptEnv& env);

// Interactive installs keep the windows the installer script would hide.
std::string adaptInstallerScriptForInteractive(std::string_view line);
std::string buildInstallerScript(const fs::path& version_dir, std::string_view file_name, std::string_view app,
                                 std::string_view bucket, bool interactive, const InstallerScriptEnv& env);

// Script output as text: UTF-16 with a byte-order mark, else UTF-8 as it
// is, else GBK (code page 936); what none of them reads has its invalid
// bytes replaced. Trimmed.
std::string decodePowerShellOutput(std::string_view bytes);

// ---- The interpreter ----------------------------------------------------------------------

inline constexpr std::string_view kInterpreterSetting = "script_interpreter";
// "powershell.exe" on Windows, "pwsh" elsewhere.
std::string DefaultInterpreter();

// The program the setting names (empty: the default). A bare name is looked
// up on PATH, never in the current folder; an absolute path is taken as it
// is; a relative path with a folder part is refused. A program that lies in
// a folder others may write to (or is itself writable by others) is refused.
Result<fs::path> FindInterpreter(std::string_view setting);

// A script larger than this goes to the interpreter as a file (-File)
// instead of on the command line, which Windows caps at 32767 characters.
inline constexpr size_t kMaxCommandScript = 30000;

// Runs the scripts of one operation. The interpreter is looked up once, on
// first need. With skip set nothing runs: each script kind asked for is
// recorded and reported as skipped.
class Host {
 public:
  struct Options {
    std::string Interpreter;  // the setting's value; empty: the default
    bool Skip = false;        // --skip-scripts
    fs::path TempDir;         // where over-long scripts are written; empty: the system's
    std::function<void(std::string_view)> Line;  // console lines; may be empty
  };
  explicit Host(Options opts);

  // The interpreter, or an error naming `kind` and the setting.
  Result<fs::path> Interpreter(std::string_view kind);
  bool Skipping() const { return opts_.Skip; }
  // The kinds skipped so far, in order, each once.
  std::vector<std::string> Skipped() const;

  // Runs one script; a failure reads "<kind>: <process error>\n<output>".
  Status Run(const Context& ctx, std::string_view kind, const std::string& script);
  void Line(std::string_view text) const;

 private:
  Options opts_;
  mutable std::mutex mu_;
  std::optional<Result<fs::path>> found_;
  std::vector<std::string> skipped_;
};

// Nothing without lines; else builds and runs the hook script.
Status runInstallHookScript(Host& host, const Context& ctx, std::string_view kind, const HookScriptEnv& env);
// installer.script: the tools it needs must be known (errors otherwise).
Status runInstallerScript(Host& host, const Context& ctx, const fs::path& version_dir, std::string_view file_name,
                          std::string_view app, std::string_view bucket, bool interactive,
                          const InstallerScriptEnv& env);
// "pre_uninstall" with the env's lines.
Status RunPreUninstallHooks(Host& host, const Context& ctx, const HookScriptEnv& env);
// "uninstaller.script" with the env's lines and a last line "exit 0".
Status RunUninstallerHooks(Host& host, const Context& ctx, const HookScriptEnv& env);

}  // namespace zarn::scripthost
