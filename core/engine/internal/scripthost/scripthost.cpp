// Generated scripts and running them: the variables, the line patches, the
// interpreter lookup and the decoding of what the script printed.
#include "core/engine/internal/scripthost/scripthost.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "core/base/strings.hpp"
#include "core/base/utf8.hpp"
#include "core/platform/platform.hpp"

namespace zarn::scripthost {

namespace {

// The length of a UTF-8 quote mark at `i` that PowerShell treats like the
// ASCII one, or 0. Single: ' and U+2018..U+201B; double: " and U+201C..U+201E.
size_t quoteMark(std::string_view v, size_t i, bool single) {
  if (v[i] == (single ? '\'' : '"')) return 1;
  // The bound i + 2 < size keeps the two look-ahead reads inside the text, so a sequence cut off
  // at the end counts as no quote mark. U+2019 is the bytes E2 80 99, which falls in the single
  // range and gives 3.
  if (i + 2 < v.size() && static_cast<unsigned char>(v[i]) == 0xE2 &&
      static_cast<unsigned char>(v[i + 1]) == 0x80) {
    auto c = static_cast<unsigned char>(v[i + 2]);
    if (single ? (c >= 0x98 && c <= 0x9B) : (c >= 0x9C && c <= 0x9E)) return 3;
  }
  return 0;
}

}  // namespace

// Makes a single-quoted PowerShell literal, in which $ and backtick have no meaning, so quote
// marks are what needs care. it's becomes 'it''s', and empty input becomes ''.
std::string PowerShellQuote(std::string_view v) {
  std::string out = "'";
  for (size_t i = 0; i < v.size();) {
    if (size_t n = quoteMark(v, i, true)) {
      // A typographic mark is doubled as itself, not as two ASCII marks: PowerShell reads a
      // doubled mark as one of its kind, so the value comes back unchanged. Left single, it would
      // end the literal early.
      out.append(v.substr(i, n)).append(v.substr(i, n));
      i += n;
    } else {
      out += v[i++];
    }
  }
  return out + "'";
}

// The counterpart of PowerShellQuote for text that has to stand in double quotes. A backtick goes
// before whatever could end the string or expand in it, so C:\a$b becomes "C:\a`$b".
std::string PowerShellLiteralDoubleQuoted(std::string_view v) {
  std::string out = "\"";
  for (size_t i = 0; i < v.size();) {
    size_t n = quoteMark(v, i, false);
    // $ starts a variable or subexpression and a backtick starts an escape. Neither is a quote
    // mark, so quoteMark gives 0 for them and they are counted here as one byte.
    if (n == 0 && (v[i] == '$' || v[i] == '`')) n = 1;
    if (n) {
      out += '`';
      out.append(v.substr(i, n));
      i += n;
    } else {
      out += v[i++];
    }
  }
  return out + "\"";
}
// Takes the part before the first slash of either kind: extras/git gives extras. A bare git has no
// bucket part and /git has an empty one, so both give main.
std::string BucketFromRef(std::string_view ref) {
  auto cut = ref.find_first_of("/\\");
  if (cut == std::string_view::npos || cut == 0) return "main";
  return std::string(ref.substr(0, cut));
}

// Fills in what follows from the root, the version and the manifest. Command, Global and the
// SevenZip and Dark paths are not set here, yet buildInstallHookScript reads them, so a caller
// that needs them sets them afterwards.
HookScriptEnv NewHookScriptEnv(const layout::RootLayout& root, const fs::path& version_dir, std::string_view file_name,
                               std::string_view version, std::string_view ref, std::string_view base_name,
                               std::string_view arch, std::vector<std::string> lines) {
  HookScriptEnv env;
  env.VersionDir = version_dir;
  env.FileName = file_name;
  env.Version = version;
  env.App = base_name;
  env.Bucket = BucketFromRef(ref);
  env.BucketsDir = root.Buckets();
  env.PersistDir = root.Persist() / std::string(base_name);
  env.Architecture = arch;
  env.RootDir = root.Root();
  env.Lines = std::move(lines);
  return env;
}

// ---- Script texts ------------------------------------------------------------------------

namespace {

constexpr std::string_view kCRLF = "\r\n";

std::string q(const fs::path& p) { return PowerShellQuote(platform::PathToUtf8(p)); }

// The version folder first on PATH and the current location for the body;
// both restored when the body throws.
std::string wrapBody(std::string_view body) {
  // The doubled braces are fmt's escapes for single ones. $dir must already be assigned, because
  // PowerShell expands it here. The body sits between its own line breaks, so a comment ending its
  // last line cannot swallow the Pop-Location and the PATH reset.
  return fmt::format(
      "$zarn_old_path = $env:PATH; $env:PATH = \"$dir;$zarn_old_path\"; Push-Location -LiteralPath $dir; "
      "trap {{ Pop-Location; $env:PATH = $zarn_old_path; throw $_ }}\r\n{}\r\nPop-Location; $env:PATH = "
      "$zarn_old_path",
      body);
}

// CR LF is folded to LF first; otherwise lines would keep a trailing CR and get a second one when
// they are joined with kCRLF again.
std::vector<std::string> splitLines(std::string_view text) {
  std::string t = ReplaceAll(std::string(text), "\r\n", "\n");
  return Split(t, '\n');
}

// A command whose errors the manifest silences with 2>$null must not stop
// the script under "Stop".
std::string patchNullRedirect(const std::string& line) {
  // The command and its trailing comment are held apart, so that the end of the command can be
  // tested for the redirect and the comment put back after the rewritten text.
  std::string code = line, comment;
  if (auto pos = line.find(" #"); pos != std::string::npos) {
    code = line.substr(0, pos);
    comment = line.substr(pos);
  }
  std::string t = Trim(code);
  constexpr std::string_view kNull = "2>$null";
  if (t.size() <= 6 || !t.ends_with(kNull)) return line;
  std::string cmd = Trim(std::string_view(t).substr(0, t.size() - kNull.size()));
  // The comment goes last, since a # before the reset would comment the reset out. "reg delete X
  // 2>$null # old" becomes "$ErrorActionPreference = 'Continue'; reg delete X 2>$null;
  // $ErrorActionPreference = 'Stop' # old".
  return fmt::format("$ErrorActionPreference = 'Continue'; {} 2>$null; $ErrorActionPreference = 'Stop'{}", cmd,
                     comment);
}

// Group 1 is the whole match in both patterns, so its position is known.
const RE2& copyItemPattern() {
  // Group 2 is the source up to the star and group 3 the destination. The pattern is compiled
  // once, on first use.
  static const RE2 re(R"re((?i)(Copy-Item\s+"([^"]*)\*"\s+"([^"]+)"\s+-Recurse))re");
  return re;
}

const RE2& hookExePathPattern() {
  // The empty last group is needed: replaceMatches asks for three groups, and RE2 reports no match
  // when a pattern has fewer than it is asked for. Group 2 is the path below $dir or
  // $original_dir, such as bin\tool.exe.
  static const RE2 re(R"re((?i)("\$(?:original_dir|dir)\\([^"]*\.exe)")())re");
  return re;
}

// Rewrites every match of `re` (group 1 the whole match) in `text` with
// what `replace` makes of the match's groups 2 and 3.
template <class F>
std::string replaceMatches(const std::string& text, const RE2& re, F&& replace) {
  std::string out;
  re2::StringPiece in(text);
  re2::StringPiece whole, g2, g3;
  // The offset in text up to which input has been copied or replaced. It grows with each match, as
  // both patterns match at least some fixed text, so the loop ends.
  size_t consumed = 0;
  while (RE2::PartialMatch(in, re, &whole, &g2, &g3)) {
    // The pieces point into text itself, so the difference of the pointers is the offset of the
    // match. This holds while text stays unchanged, which is why the result is built in a separate
    // string.
    size_t at = static_cast<size_t>(whole.data() - text.data());
    out.append(text, consumed, at - consumed);
    out += replace(std::string(whole), std::string(g2), std::string(g3));
    consumed = at + whole.size();
    in = re2::StringPiece(text.data() + consumed, text.size() - consumed);
  }
  // Copies what follows the last match. Without a match consumed is still 0, and the text comes
  // back as it was.
  out.append(text, consumed, std::string::npos);
  return out;
}

// The first file named `name` (any case) under `dir`, in name order, not
// entering folders more than 8 separators deep.
std::optional<fs::path> findByName(const fs::path& dir, std::string_view name, int depth) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  // A folder that cannot be opened sets ec and yields no entries, so the search passes over it
  // instead of throwing.
  for (const auto& e : fs::directory_iterator(dir, ec)) entries.push_back(e);
  // Directory iteration has no set order; sorting makes the same tree give the same hit each time.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path() < b.path(); });
  // The files of this folder are tried before its subfolders, so a file here wins over one of the
  // same name further down.
  for (const auto& e : entries) {
    if (e.is_regular_file(ec) && EqualFold(platform::PathToUtf8(e.path().filename()), name)) return e.path();
  }
  for (const auto& e : entries) {
    // Linked folders are not entered, which keeps the search inside the tree and out of link
    // cycles.
    if (!e.is_directory(ec) || e.is_symlink(ec)) continue;
    if (depth + 1 > 9) continue;  // its relative path would hold more than 8 separators
    if (auto hit = findByName(e.path(), name, depth + 1)) return hit;
  }
  return std::nullopt;
}

}  // namespace

// Points quoted .exe paths under $dir at files that exist. "$dir\tool.exe" becomes the full path
// of the file named there, or else of the first tool.exe found anywhere findByName reaches. With
// no hit the text stays as written. buildInstallHookScript does not do this step itself.
std::vector<std::string> patchInstallHookPaths(const std::vector<std::string>& lines, const fs::path& version_dir) {
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (const auto& line : lines) {
    out.push_back(replaceMatches(line, hookExePathPattern(), [&](const std::string& whole, const std::string& rel,
                                                                 const std::string&) {
      // Manifests write backslashes, which are ordinary characters in paths outside Windows;
      // forward slashes separate folders on both.
      std::string relative = ReplaceAll(rel, "\\", "/");
      fs::path direct = (version_dir / platform::PathFromUtf8(relative)).lexically_normal();
      // Shows whether the path stays in the version folder once its dots are resolved. With /a/1
      // and ..\x.exe, direct is /a/x.exe and under is ../x.exe, so the direct hit is refused and
      // x.exe is searched for by name instead.
      fs::path under = direct.lexically_relative(version_dir);
      std::error_code ec;
      std::optional<fs::path> hit;
      if (!under.empty() && *under.begin() != ".." && fs::is_regular_file(direct, ec)) {
        hit = direct;
      } else {
        // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole string is
        // taken as the name.
        hit = findByName(version_dir, relative.substr(relative.find_last_of('/') + 1), 0);
      }
      // In double quotes, so written where nothing in the path expands.
      return hit ? PowerShellLiteralDoubleQuoted(platform::PathToUtf8(*hit)) : whole;
    }));
  }
  return out;
}

// The lines are joined before Copy-Item is rewritten and split again afterwards, because one entry
// may itself hold several lines and patchNullRedirect works on single ones. Without stop_on_error
// a silenced command cannot stop the script, so those lines stay as they are.
std::string patchHookBody(const std::vector<std::string>& lines, bool stop_on_error) {
  std::string body = replaceMatches(Join(lines, kCRLF), copyItemPattern(),
                                    [](const std::string&, std::string from, const std::string& to) {
                                      while (from.ends_with('\\')) from.pop_back();
                                      // The double quotes are kept so that variables in the paths
                                      // still expand. Copy-Item "$dir\a\*" "$dir\b" -Recurse
                                      // becomes Copy-Tree "$dir\a" "$dir\b"; the source has lost
                                      // its star to the pattern and its backslash to the loop
                                      // above.
                                      return fmt::format("Copy-Tree \"{}\" \"{}\"", from, to);
                                    });
  std::vector<std::string> patched;
  for (const auto& l : splitLines(body)) patched.push_back(stop_on_error ? patchNullRedirect(l) : l);
  return Join(patched, kCRLF);
}

// The order matters: helper functions, then the error preference, then the variables, and the
// wrapped body last, since it uses $dir and may use any of the others.
std::string buildInstallHookScript(const HookScriptEnv& env) {
  std::string head = hookHelpersPreamble(env.SevenZip, env.Dark, env.RootDir);
  head += kCRLF;
  // An uninstall carries on after a failing command, so that one error does not leave the rest
  // undone; the same test decides below whether 2>$null lines are patched.
  if (env.Command != "uninstall") head += "$ErrorActionPreference = 'Stop'\r\n";
  const std::pair<std::string_view, std::string> vars[] = {
      {"version", env.Version},
      {"app", env.App},
      {"bucket", env.Bucket},
      {"bucketsdir", env.BucketsDir.empty() ? std::string() : platform::PathToUtf8(env.BucketsDir)},
      {"persist_dir", env.PersistDir.empty() ? std::string() : platform::PathToUtf8(env.PersistDir)},
      {"architecture", env.Architecture},
      {"cmd", env.Command},
  };
  for (const auto& [name, value] : vars) {
    // An empty value gets no assignment at all, so the script sees an unset variable rather than
    // an empty string. Values go in as single-quoted literals, and nothing in them expands.
    if (!value.empty()) head += fmt::format("${} = {}; ", name, PowerShellQuote(value));
  }
  std::string dir = q(env.VersionDir);
  return fmt::format("{}$global = {}; $original_dir = {}; $dir = {}; $fname = {}; {}", head,
                     env.Global ? "$true" : "$false", dir, dir, PowerShellQuote(env.FileName),
                     wrapBody(patchHookBody(env.Lines, env.Command != "uninstall")));
}

// Lets an installer show its window: the hidden window style and the quoted --quiet-mode argument
// are cut from the line, then the commas left behind are tidied. @('/D', '--quiet-mode') first
// becomes @('/D', ) and then @('/D').
std::string adaptInstallerScriptForInteractive(std::string_view line) {
  static const RE2 hidden(R"re((?i)-WindowStyle\s+('Hidden'|"Hidden"|Hidden)\s*)re");
  static const RE2 quiet(R"re((?i)['"]--quiet-mode['"]\s*,?\s*)re");
  std::string s(line);
  RE2::GlobalReplace(&s, hidden, "");
  RE2::GlobalReplace(&s, quiet, "");
  s = ReplaceAll(std::move(s), ", ,", ", ");
  s = ReplaceAll(std::move(s), ",)", ")");
  // A removed last element leaves ", )", which PowerShell cannot parse.
  s = ReplaceAll(std::move(s), ", )", ")");
  s = ReplaceAll(std::move(s), "(,", "(");
  return Trim(s);
}

// Unlike the hook script, this one assigns its variables even when they are empty, sets $global to
// $false throughout and does not send the body through patchHookBody. An empty architecture
// becomes 64bit.
std::string buildInstallerScript(const fs::path& version_dir, std::string_view file_name, std::string_view app,
                                 std::string_view bucket, bool interactive, const InstallerScriptEnv& env) {
  std::string text = installerHelpersPreamble(env.SevenZip, env.Innounp, env.Dark);
  text += kCRLF;
  std::string dir = q(version_dir);
  text += fmt::format(
      "$zarn_interactive = {}; $global = $false; $original_dir = {}; $dir = {}; $fname = {}; $app = {}; "
      "$bucket = {}; $bucketsdir = {}; $persist_dir = {}; $architecture = {}; ",
      interactive ? "$true" : "$false", dir, dir, PowerShellQuote(file_name), PowerShellQuote(app),
      PowerShellQuote(bucket), q(env.BucketsDir), q(env.PersistDir),
      PowerShellQuote(env.Architecture.empty() ? "64bit" : env.Architecture));
  // A copy, because the interactive changes must not reach the caller's env.
  std::vector<std::string> lines = env.Lines;
  if (interactive) {
    for (auto& l : lines) l = adaptInstallerScriptForInteractive(l);
  }
  return text + wrapBody(Join(lines, kCRLF));
}

// ---- Output ---------------------------------------------------------------------------------

namespace {

constexpr uint32_t kReplacement = 0xFFFD;

// Keeps whatever decodes and puts one U+FFFD in place of each byte that does not. A three-byte
// character cut after two bytes therefore gives two marks.
std::string utf8Lossy(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    // The longest valid prefix from here: one code point at a time.
    size_t n = 0;
    for (size_t k = 1; k <= 4 && i + k <= s.size(); ++k) {
      if (ValidUtf8(s.substr(i, k))) {
        n = k;
        break;
      }
    }
    if (n == 0) {
      AppendUtf8(out, kReplacement);
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::optional<std::string> fromGBK(std::string_view s) {
#ifdef _WIN32
  // With this flag, bytes that are not valid in code page 936 (GBK) make the call return 0 instead
  // of being replaced, which lets the caller fall back. The first call measures and the second
  // fills the buffer.
  int n = MultiByteToWideChar(936, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(936, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), w.data(), n);
  int m = WideCharToMultiByte(CP_UTF8, 0, w.data(), n, nullptr, 0, nullptr, nullptr);
  if (m <= 0) return std::nullopt;
  std::string out(static_cast<size_t>(m), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), n, out.data(), m, nullptr, nullptr);
  return out;
#else
  iconv_t cd = iconv_open("UTF-8", "GBK");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  // A GBK character takes one or two bytes and at most three in UTF-8, so three times the input is
  // enough and iconv does not stop for lack of room.
  std::string in(s), out(s.size() * 3 + 4, '\0');
  char* ip = in.data();
  size_t il = in.size();
  char* op = out.data();
  size_t ol = out.size();
  size_t r = iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  // Invalid input and a character cut off at the end both count as not GBK.
  if (r == static_cast<size_t>(-1) || il != 0) return std::nullopt;
  // ol is the room iconv left unused, so this cuts the buffer down to what was written.
  out.resize(out.size() - ol);
  return out;
#endif
}

}  // namespace

// The tests run from the surest to the loosest. UTF-8 comes before GBK because many UTF-8 texts
// also pass as GBK and would turn into wrong characters. The bytes C4 E3 are not valid UTF-8, so
// they reach GBK and give U+4F60.
std::string decodePowerShellOutput(std::string_view bytes) {
  if (bytes.empty()) return {};
  std::string text;
  if (bytes.starts_with("\xFF\xFE")) {
    text = Utf16ToUtf8(bytes.substr(2), false);
  } else if (bytes.starts_with("\xFE\xFF")) {
    text = Utf16ToUtf8(bytes.substr(2), true);
  } else if (bytes.starts_with("\xEF\xBB\xBF") && ValidUtf8(bytes.substr(3))) {
    // The mark is dropped only when valid UTF-8 follows it; otherwise the bytes go on to the later
    // branches with the mark still in them.
    text = bytes.substr(3);
  } else if (ValidUtf8(bytes)) {
    text = bytes;
  } else if (auto gbk = fromGBK(bytes)) {
    text = std::move(*gbk);
  } else {
    text = utf8Lossy(bytes);
  }
  return Trim(text);
}

// ---- The interpreter ------------------------------------------------------------------------

std::string DefaultInterpreter() {
#ifdef _WIN32
  return "powershell.exe";
#else
  return "pwsh";
#endif
}

namespace {

// A program others could replace: its folder (or itself) writable by
// anyone but its owner and root, or owned by another user.
Status checkNotWritableByOthers(const fs::path& program) {
#ifdef _WIN32
  (void)program;
  return {};
#else
  auto check = [](const fs::path& p, std::string_view what) -> Status {
    struct stat st {};
    // stat follows links, so the owner and mode are those of the target. A failing stat refuses
    // the program too.
    if (::stat(p.c_str(), &st) != 0) return Fail(Error::FromErrno("stat " + p.string(), errno));
    bool foreign_owner = st.st_uid != 0 && st.st_uid != ::geteuid();
    if ((st.st_mode & S_IWOTH) || foreign_owner) {
      return Fail(fmt::format("{} {} may be changed by other users; refusing to run scripts with it", what,
                              p.string()),
                  ErrorKind::Permission);
    }
    return {};
  };
  std::vector<fs::path> programs{program};
  std::error_code ec;
  // A link such as /usr/bin/pwsh may lead into another folder, so both the path as given and the
  // real file are checked. If the real path cannot be found, the given one is checked alone.
  if (auto real = fs::canonical(program, ec); !ec && real != program) programs.push_back(real);
  for (const auto& p : programs) {
    if (auto st = check(p, "interpreter"); !st) return st;
    // Whoever may write to the folder can swap the program without touching the file, so the
    // folder has to pass as well.
    if (auto st = check(p.parent_path(), "the folder of the interpreter"); !st) return st;
  }
  return {};
#endif
}

}  // namespace

// A setting with a slash of either kind is taken as a path, and one without is looked up on PATH:
// pwsh is searched for, while ./pwsh is refused. An empty or blank setting means the default
// program.
Result<fs::path> FindInterpreter(std::string_view setting) {
  std::string name = Trim(setting);
  bool configured = !name.empty();
  if (!configured) name = DefaultInterpreter();
  fs::path found;
  if (name.find_first_of("/\\") != std::string::npos) {
    fs::path p = platform::PathFromUtf8(name);
    // What a relative path names would depend on the current folder at the time of the call.
    if (!p.is_absolute()) {
      return Fail(fmt::format("{} {} is a relative path; give a program name or an absolute path",
                              kInterpreterSetting, Quote(name)),
                  ErrorKind::InvalidArgument);
    }
    auto hit = platform::FindExecutable(platform::PathToUtf8(p));
    if (!hit) return Fail(fmt::format("{} not found", name), ErrorKind::NotExist);
    found = *hit;
  } else {
#ifdef _WIN32
    // The system's own copy first: PATH is the user's to change.
    if (!configured) {
      if (auto root = platform::GetEnv("SystemRoot"); root && !root->empty()) {
        fs::path sys = platform::PathFromUtf8(*root) / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe";
        std::error_code ec;
        if (fs::is_regular_file(sys, ec)) return sys;
      }
    }
#endif
    auto hit = platform::FindExecutable(name);
    if (!hit) return Fail(fmt::format("{} not found on PATH", name), ErrorKind::NotExist);
    found = *hit;
  }
  // A program that fails the check ends the lookup with an error; no other candidate is tried.
  if (auto st = checkNotWritableByOthers(found); !st) return Fail(st.error());
  return found;
}

Host::Host(Options opts) : opts_(std::move(opts)) {}

// Looks the program up on first use and keeps the outcome, failure included, so an interpreter
// installed later is not noticed by this Host. kind serves the error message alone, and the kind
// of the original error is kept.
Result<fs::path> Host::Interpreter(std::string_view kind) {
  std::lock_guard lock(mu_);
  if (!found_) found_ = FindInterpreter(opts_.Interpreter);
  // The first star opens the optional, the second the Result inside it.
  if (*found_) return **found_;
  return Fail(Error::WrapText(
      fmt::format("{} needs a PowerShell interpreter: {} (setting {}; or install with --skip-scripts)", kind,
                  found_->error().Message(), kInterpreterSetting),
      found_->error(), found_->error().Kind()));
}

// Returns a copy made under the lock, as Run may add to the list from another thread.
std::vector<std::string> Host::Skipped() const {
  std::lock_guard lock(mu_);
  return skipped_;
}

void Host::Line(std::string_view text) const {
  if (opts_.Line) opts_.Line(text);
}

// Runs one script to its end. When scripts are skipped, this is a success that merely notes the
// kind, once however often it comes up, and no interpreter is looked for.
Status Host::Run(const Context& ctx, std::string_view kind, const std::string& script) {
  if (opts_.Skip) {
    // The lock is held for this block alone: Interpreter takes mu_ itself, and the process further
    // down runs without it.
    std::lock_guard lock(mu_);
    if (std::find(skipped_.begin(), skipped_.end(), kind) == skipped_.end()) skipped_.emplace_back(kind);
    return {};
  }
  auto interp = Interpreter(kind);
  if (!interp) return Fail(interp.error());
  platform::ProcessSpec spec;
  // -NonInteractive makes a prompt fail instead of waiting for an answer nobody can give. The
  // execution policy set here applies to this process only.
  spec.argv = {platform::PathToUtf8(*interp), "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass"};
  // A script too long for a command line goes in a file (UTF-8 with a
  // byte-order mark, which Windows PowerShell needs to read it as UTF-8).
  std::optional<fs::path> file_dir;
  if (script.size() > kMaxCommandScript) {
    std::error_code ec;
    fs::path parent = opts_.TempDir.empty() ? fs::temp_directory_path(ec) : opts_.TempDir;
    auto dir = platform::MakeTempDir(parent, "zarn-script-");
    if (!dir) return FailWrap(kind, dir.error());
    // Remembered so that the folder can be removed once the process has ended.
    file_dir = *dir;
    fs::path file = *dir / "script.ps1";
    // The script may hold user paths, so the file is readable by its owner alone. If writing fails
    // the folder is removed here, as the removal after the run is not reached.
    if (auto st = platform::WriteFile(file, "\xEF\xBB\xBF" + script, fs::perms(0600)); !st) {
      (void)platform::RemoveAll(*dir);
      return FailWrap(kind, st.error());
    }
    spec.argv.insert(spec.argv.end(), {"-File", platform::PathToUtf8(file)});
  } else {
    // -Command and -File take everything after them as theirs, so they must come last.
    spec.argv.insert(spec.argv.end(), {"-Command", script});
  }
  spec.capture_output = true;
  spec.hide_window = true;
  auto r = platform::RunProcess(spec, ctx);
  // Done before the result is looked at, so the folder goes whether the run worked, failed or did
  // not start.
  if (file_dir) (void)platform::RemoveAll(*file_dir);
  if (!r) return FailWrap(kind, r.error());
  if (r->Ok()) return {};
  Error cause = r->Err().value_or(Error("failed"));
  // The output is used on failure only, where it follows the cause on a new line; after a
  // successful run it is dropped.
  std::string out = decodePowerShellOutput(r->output);
  if (out.empty()) return FailWrap(kind, cause);
  return Fail(Error::WrapText(fmt::format("{}: {}\n{}", kind, cause.Message(), out), cause, cause.Kind()));
}

Status runInstallHookScript(Host& host, const Context& ctx, std::string_view kind, const HookScriptEnv& env) {
  // No lines means success without an interpreter, so a package without scripts installs where
  // PowerShell is absent.
  if (env.Lines.empty()) return {};
  return host.Run(ctx, kind, buildInstallHookScript(env));
}

Status runInstallerScript(Host& host, const Context& ctx, const fs::path& version_dir, std::string_view file_name,
                          std::string_view app, std::string_view bucket, bool interactive,
                          const InstallerScriptEnv& env) {
  if (env.Lines.empty()) return {};
  // Needed whatever the script does, while innounp and dark are asked for only when the text
  // mentions them. These checks come before Run, so they fail even when scripts are skipped.
  if (env.SevenZip.empty()) return Fail("installer.script requires 7z.exe (install 7zip first)");
  // Lower case, because PowerShell ignores case in command names and Expand-InnoArchive may be
  // written in any way.
  std::string joined = ToLower(Join(env.Lines, "\n"));
  if ((joined.find("expand-innoarchive") != std::string::npos || joined.find("innounp") != std::string::npos) &&
      env.Innounp.empty()) {
    return Fail("innounp.exe not found\n\nInno Setup installer scripts need innounp in zarn/bin");
  }
  if (joined.find("expand-darkarchive") != std::string::npos && env.Dark.empty()) {
    return Fail("dark.exe or wix.exe not found\n\nWiX Burn installer scripts need dark or wix in zarn/bin");
  }
  return host.Run(ctx, "installer.script", buildInstallerScript(version_dir, file_name, app, bucket, interactive, env));
}

Status RunPreUninstallHooks(Host& host, const Context& ctx, const HookScriptEnv& env) {
  return runInstallHookScript(host, ctx, "pre_uninstall", env);
}

Status RunUninstallerHooks(Host& host, const Context& ctx, const HookScriptEnv& env) {
  // Tested before the extra line goes in; after it Lines would not be empty, and a script holding
  // nothing but the exit would run.
  if (env.Lines.empty()) return {};
  HookScriptEnv with_exit = env;
  // The closing exit 0 makes a script that reaches its end count as a success, even if its last
  // command failed. An error that stops the script earlier still shows. The line goes into a copy,
  // so the caller's env is unchanged.
  with_exit.Lines.push_back("exit 0");
  return runInstallHookScript(host, ctx, "uninstaller.script", with_exit);
}

}  // namespace zarn::scripthost
