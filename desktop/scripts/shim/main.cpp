// shim: stands in for one installed command. Every copy in ~/.zarn/shims is
// the same program; the copy's own name picks ~/.zarn/shims-meta/<name>.json,
// which says what to run, with which leading arguments and extra environment.
//
// It sits in front of every installed tool, so it does as little as
// possible: one small file read, one JSON decode, then the target starts.
// On POSIX the runner replaces itself with the target (no process is left
// waiting); on Windows it starts the target in a job object, waits and
// passes the exit status on.

#include <nlohmann/json.hpp>

#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
extern char** environ;
#endif

namespace {

// Failures of the runner itself; caught once in main and printed.
struct ShimError {
  std::string text;
};

struct Config {
  std::string command;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
};

#ifdef _WIN32
constexpr std::string_view kSeparators = "\\/";
#else
constexpr std::string_view kSeparators = "/";
#endif

// The shim's name: the last element of the invocation name, less one
// lower-case ".exe" (an upper-case ".EXE" stays part of the name).
std::string ShimName(std::string_view argv0) {
  size_t cut = argv0.find_last_of(kSeparators);
  if (cut != std::string_view::npos) argv0.remove_prefix(cut + 1);
  if (argv0.size() > 4 && argv0.ends_with(".exe")) argv0.remove_suffix(4);
  return std::string(argv0);
}

// Control characters shown as escapes, so a message stays on one line.
std::string Visible(std::string_view s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

[[noreturn]] void Invalid(const std::string& why) { throw ShimError{"invalid shim config: " + why}; }

std::string StringValue(const nlohmann::json& v, const char* what) {
  if (!v.is_string()) Invalid(std::string(what) + " is not a string");
  std::string s = v.get<std::string>();
  // A NUL would silently cut the value short on the way to the target.
  if (s.find('\0') != std::string::npos) Invalid(std::string(what) + " holds a NUL character");
  return s;
}

Config ParseConfig(const std::string& text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    Invalid(e.what());
  }
  if (!doc.is_object()) Invalid("not a JSON object");
  Config cfg;
  auto cmd = doc.find("command");
  if (cmd == doc.end() || cmd->is_null()) Invalid("\"command\" is missing");
  cfg.command = StringValue(*cmd, "\"command\"");
  if (cfg.command.empty()) Invalid("\"command\" is empty");

  auto args = doc.find("args");
  if (args != doc.end() && !args->is_null()) {
    // Some tools write a lone argument as a plain string.
    if (args->is_string()) {
      cfg.args.push_back(StringValue(*args, "\"args\""));
    } else if (args->is_array()) {
      for (const auto& a : *args) cfg.args.push_back(StringValue(a, "an \"args\" element"));
    } else {
      Invalid("\"args\" is not a list");
    }
  }

  auto env = doc.find("env");
  if (env != doc.end() && !env->is_null()) {
    if (!env->is_object()) Invalid("\"env\" is not an object");
    for (const auto& [key, value] : env->items()) {
      // '=' or NUL would cut the entry, a line break would forge a second
      // variable for anything that reads the environment line by line.
      if (key.empty() || key.find_first_of(std::string_view("=\r\n\0", 4)) != std::string::npos) {
        Invalid("bad \"env\" name \"" + Visible(key) + "\"");
      }
      cfg.env.emplace_back(key, StringValue(value, "an \"env\" value"));
    }
  }
  return cfg;
}

#ifndef _WIN32
// ---- POSIX -----------------------------------------------------------------

std::string ReadConfigFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ShimError{"shim config not found: open " + path + ": " + std::strerror(errno)};
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      throw ShimError{"shim config not found: read " + path + ": " + std::strerror(err)};
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// A bare command name is looked up on PATH. Empty and relative entries are
// skipped (never the current folder), and so is this very program, so a
// shim whose command names itself cannot call itself for ever.
std::string ResolveCommand(const std::string& command) {
  if (command.find('/') != std::string::npos) return command;
  const char* path = std::getenv("PATH");
  struct stat self {};
  bool have_self = ::stat("/proc/self/exe", &self) == 0;
  std::string_view rest = path ? path : "";
  for (;;) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string cand(dir);
      cand += '/';
      cand += command;
      struct stat st {};
      if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0 &&
          !(have_self && st.st_dev == self.st_dev && st.st_ino == self.st_ino)) {
        return cand;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  throw ShimError{"exec " + command + ": executable file not found in $PATH"};
}

[[noreturn]] void Exec(const Config& cfg, int argc, char** argv) {
  std::string command = ResolveCommand(cfg.command);
  std::vector<char*> args;
  args.reserve(cfg.args.size() + static_cast<size_t>(argc) + 1);
  args.push_back(const_cast<char*>(cfg.command.c_str()));
  for (const auto& a : cfg.args) args.push_back(const_cast<char*>(a.c_str()));
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);

  char** envp = environ;
  std::vector<std::string> own;
  std::vector<char*> merged;
  if (!cfg.env.empty()) {
    // Inherited entries of a configured name are dropped: with duplicates,
    // most programs would read the first (inherited) one.
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      std::string_view name = entry.substr(0, entry.find('='));
      bool overridden = false;
      for (const auto& [k, v] : cfg.env) overridden = overridden || name == k;
      if (!overridden) merged.push_back(*e);
    }
    own.reserve(cfg.env.size());
    for (const auto& [k, v] : cfg.env) own.push_back(k + "=" + v);
    for (auto& s : own) merged.push_back(s.data());
    merged.push_back(nullptr);
    envp = merged.data();
  }
  ::execve(command.c_str(), args.data(), envp);
  throw ShimError{"exec " + command + ": " + std::strerror(errno)};
}

void WriteError(const std::string& text) {
  std::string line = "zarn shim error: " + text + "\n";
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

int RunShim(int argc, char** argv) {
  std::string name = ShimName(argc > 0 && argv[0] ? argv[0] : "");
  if (name.empty()) throw ShimError{"cannot tell the shim name from the program name"};
  const char* home = std::getenv("HOME");
  if (!home || !*home) throw ShimError{"$HOME is not defined"};
  std::string path = std::string(home) + "/.zarn/shims-meta/" + name + ".json";
  Config cfg = ParseConfig(ReadConfigFile(path));
  Exec(cfg, argc, argv);
}

#else
// ---- Windows ---------------------------------------------------------------

std::wstring Widen(std::string_view s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view s) {
  if (s.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string SystemMessage(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text = n && buf ? std::wstring(buf, n) : std::wstring();
  if (buf) ::LocalFree(buf);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' || text.back() == L'.')) {
    text.pop_back();
  }
  if (text.empty()) return "error " + std::to_string(code);
  return Narrow(text);
}

std::wstring EnvVar(const wchar_t* name) {
  DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring out(n, L'\0');
  n = ::GetEnvironmentVariableW(name, out.data(), n);
  out.resize(n);
  return out;
}

std::wstring HomeDir() {
  std::wstring home = EnvVar(L"USERPROFILE");
  if (home.empty()) {
    std::wstring drive = EnvVar(L"HOMEDRIVE");
    std::wstring path = EnvVar(L"HOMEPATH");
    if (!drive.empty() && !path.empty()) home = drive + path;
  }
  if (home.empty()) throw ShimError{"%USERPROFILE% is not defined"};
  return home;
}

std::string ReadConfigFile(const std::wstring& path) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    throw ShimError{"shim config not found: open " + Narrow(path) + ": " + SystemMessage(::GetLastError())};
  }
  std::string text;
  char buf[8192];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(h, buf, sizeof buf, &got, nullptr)) {
      DWORD err = ::GetLastError();
      ::CloseHandle(h);
      throw ShimError{"shim config not found: read " + Narrow(path) + ": " + SystemMessage(err)};
    }
    if (got == 0) break;
    text.append(buf, got);
  }
  ::CloseHandle(h);
  return text;
}

bool SameText(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

bool IsFile(const std::wstring& p) {
  DWORD attr = ::GetFileAttributesW(p.c_str());
  return attr != INVALID_FILE_ATTRIBUTES && !(attr & FILE_ATTRIBUTE_DIRECTORY);
}

// A bare command name is looked up on PATH, absolute entries only, without
// the current folder or this program's own folder entry (a shim naming
// itself would otherwise start itself for ever).
std::wstring ResolveCommand(const std::wstring& command) {
  if (command.find_first_of(L"\\/:") != std::wstring::npos) return command;
  wchar_t self_buf[32768];
  DWORD self_len = ::GetModuleFileNameW(nullptr, self_buf, 32768);
  std::wstring_view self(self_buf, self_len < 32768 ? self_len : 0);
  std::vector<std::wstring> names{command};
  if (command.find(L'.') == std::wstring::npos) names.insert(names.begin(), command + L".exe");
  std::wstring path = EnvVar(L"PATH");
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t semi = path.find(L';', pos);
    if (semi == std::wstring::npos) semi = path.size();
    std::wstring dir = path.substr(pos, semi - pos);
    pos = semi + 1;
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
    bool absolute = (dir.size() >= 3 && dir[1] == L':' && (dir[2] == L'\\' || dir[2] == L'/')) ||
                    (dir.size() >= 2 && (dir[0] == L'\\' || dir[0] == L'/') && dir[0] == dir[1]);
    if (!absolute) continue;
    if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
    for (const auto& n : names) {
      std::wstring cand = dir + n;
      if (IsFile(cand) && !SameText(cand, self)) return cand;
    }
  }
  throw ShimError{"exec " + Narrow(command) + ": executable file not found in %PATH%"};
}

// Quotes one argument so that the usual command-line parser (the C runtime's
// and CommandLineToArgvW) gives it back unchanged: backslashes are literal
// except before a double quote, where each counts double and an odd one
// escapes the quote.
void AppendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  // Closing quote follows: the trailing run must not escape it.
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// The block for CreateProcessW: inherited entries whose name a configured one
// matches (ignoring case, as Windows does) are left out, so the configured
// value is the only one the target can see.
std::wstring EnvironmentBlock(const Config& cfg) {
  std::vector<std::pair<std::wstring, std::wstring>> own;
  for (const auto& [k, v] : cfg.env) own.emplace_back(Widen(k), Widen(v));
  std::wstring block;
  wchar_t* base = ::GetEnvironmentStringsW();
  for (const wchar_t* e = base; e && *e; e += std::wcslen(e) + 1) {
    std::wstring_view entry(e);
    // Entries such as "=C:=C:\dir" start with '='; the name ends at the next one.
    std::wstring_view name = entry.substr(0, entry.find(L'=', 1));
    bool overridden = false;
    for (const auto& kv : own) overridden = overridden || SameText(name, kv.first);
    if (overridden) continue;
    block.append(entry);
    block += L'\0';
  }
  if (base) ::FreeEnvironmentStringsW(base);
  for (const auto& [k, v] : own) {
    block += k;
    block += L'=';
    block += v;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

BOOL WINAPI IgnoreCtrl(DWORD) {
  // The target gets the console's Ctrl+C itself and decides; the shim only
  // waits for it and passes its status on.
  return TRUE;
}

bool IsBatchFile(std::wstring_view path) {
  if (path.size() < 4) return false;
  std::wstring_view ext = path.substr(path.size() - 4);
  return SameText(ext, L".bat") || SameText(ext, L".cmd");
}

// Batch files are run by cmd.exe, which reads the command line by rules of
// its own: "&", "|", "<", ">" and "^" act outside quotes, '"' only toggles
// quoting (a backslash does not escape it) and "%" expands even inside
// quotes. Arguments are therefore quoted whenever they hold anything but
// plain characters, and those that cannot be carried literally at all are
// refused instead of letting them run commands.
void AppendBatchArg(std::wstring& line, const std::wstring& arg, const std::wstring& command) {
  if (arg.find_first_of(L"\"%\r\n") != std::wstring::npos) {
    throw ShimError{"exec " + Narrow(command) + ": argument \"" + Narrow(arg) +
                    "\" cannot be passed safely to a batch file (it holds '\"', '%' or a line break)"};
  }
  if (!arg.empty() && arg.find_first_of(L" \t&|<>^(),;=!") == std::wstring::npos) {
    line += arg;
  } else {
    line += L'"' + arg + L'"';
  }
}

int Launch(const Config& cfg, int argc, wchar_t** argv) {
  std::wstring command = ResolveCommand(Widen(cfg.command));
  std::vector<std::wstring> args;
  for (const auto& a : cfg.args) args.push_back(Widen(a));
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  std::wstring line;
  if (IsBatchFile(command)) {
    // cmd /s /c takes everything between the first and the last quote as
    // the command, verbatim; /d skips AutoRun, /v:off keeps "!" literal.
    std::wstring cmd = EnvVar(L"ComSpec");
    if (cmd.empty()) cmd = L"cmd.exe";
    line = L"\"" + cmd + L"\" /d /e:on /v:off /s /c \"\"" + command + L"\"";
    for (const auto& a : args) {
      line += L' ';
      AppendBatchArg(line, a, command);
    }
    line += L'"';
    command = cmd;
  } else {
    // The program name is split off by different rules (no escapes), so it
    // is only wrapped in quotes; a path cannot hold a double quote.
    line = L'"' + Widen(cfg.command) + L'"';
    for (const auto& a : args) {
      line += L' ';
      AppendQuoted(line, a);
    }
  }

  std::wstring env;
  if (!cfg.env.empty()) env = EnvironmentBlock(cfg);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  HANDLE std_handles[3] = {::GetStdHandle(STD_INPUT_HANDLE), ::GetStdHandle(STD_OUTPUT_HANDLE),
                           ::GetStdHandle(STD_ERROR_HANDLE)};
  for (HANDLE h : std_handles) {
    if (h && h != INVALID_HANDLE_VALUE) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  si.hStdInput = std_handles[0];
  si.hStdOutput = std_handles[1];
  si.hStdError = std_handles[2];

  // The target dies with the shim: closing the job's last handle (when the
  // shim ends in any way) kills what is in it. Only the target is: the
  // processes it starts break away silently, so a daemon or a background
  // helper it leaves behind outlives it and the shim.
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
    ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }

  PROCESS_INFORMATION pi{};
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED;
  if (!::CreateProcessW(command.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                        env.empty() ? nullptr : env.data(), nullptr, &si, &pi)) {
    throw ShimError{"exec " + Narrow(command) + ": " + SystemMessage(::GetLastError())};
  }
  // Without a job (older systems refuse nested jobs) the target still runs.
  if (job) ::AssignProcessToJobObject(job, pi.hProcess);
  ::SetConsoleCtrlHandler(IgnoreCtrl, TRUE);
  ::ResumeThread(pi.hThread);
  ::CloseHandle(pi.hThread);

  if (::WaitForSingleObject(pi.hProcess, INFINITE) != WAIT_OBJECT_0) {
    throw ShimError{"wait " + Narrow(command) + ": " + SystemMessage(::GetLastError())};
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(pi.hProcess, &code)) {
    throw ShimError{"wait " + Narrow(command) + ": " + SystemMessage(::GetLastError())};
  }
  ::CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

void WriteError(const std::string& text) {
  std::string line = "zarn shim error: " + text + "\n";
  HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
  if (!h || h == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0, done = 0;
  if (::GetConsoleMode(h, &mode)) {
    std::wstring w = Widen(line);
    ::WriteConsoleW(h, w.data(), static_cast<DWORD>(w.size()), &done, nullptr);
  } else {
    ::WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &done, nullptr);
  }
}

int RunShim(int argc, wchar_t** argv) {
  std::string name = ShimName(Narrow(argc > 0 && argv[0] ? argv[0] : L""));
  if (name.empty()) throw ShimError{"cannot tell the shim name from the program name"};
  std::wstring path = HomeDir() + L"\\.zarn\\shims-meta\\" + Widen(name) + L".json";
  Config cfg = ParseConfig(ReadConfigFile(path));
  return Launch(cfg, argc, argv);
}
#endif

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
#else
int main(int argc, char** argv) {
#endif
  try {
    return RunShim(argc, argv);
  } catch (const ShimError& e) {
    WriteError(e.text);
  } catch (const std::exception& e) {
    WriteError(e.what());
  }
  return 1;
}
