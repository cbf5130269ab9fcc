// Windows forms of the shim manager's system services. RunAttached mirrors
// what the runner program does (the two share no code by design).

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cwchar>
#include <system_error>

#include "core/shim/os.hpp"

namespace zarn::shim::detail {

namespace fs = std::filesystem;

namespace {

// The conversion runs twice: the first call gets no buffer and only returns the number of UTF-16
// units, the second fills a string of that size. Empty input returns early because the system call
// treats a length of zero as an error. The length is passed explicitly, so the count includes no
// terminator.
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

// The default argument is evaluated at each call, so the function must be called before another
// system call can overwrite the thread's last error.
Error LastError(std::string_view prefix, DWORD code = ::GetLastError()) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in buf, hence the
  // cast and the LocalFree below. IGNORE_INSERTS is needed because messages may hold placeholders
  // such as %1 and no values are supplied for them.
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text = n && buf ? std::wstring(buf, n) : std::wstring();
  if (buf) ::LocalFree(buf);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L'.')) text.pop_back();
  ErrorKind kind = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? ErrorKind::NotExist
                   : code == ERROR_ACCESS_DENIED                                 ? ErrorKind::Permission
                                                                                 : ErrorKind::Generic;
  // A code without a system message still gives a usable text: code 5 would read "error 5".
  return Error(std::string(prefix) + ": " + (text.empty() ? "error " + std::to_string(code) : Narrow(text)), kind);
}

// Ordinal comparison ignores case without depending on the user's locale, which suits file
// extensions and environment names.
bool SameText(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// Owners that only this user or the system can be: the user, the
// administrators, the system account and the installer service.
bool TrustedOwner(PSID owner) {
  if (!owner || !::IsValidSid(owner)) return false;
  for (WELL_KNOWN_SID_TYPE type : {WinBuiltinAdministratorsSid, WinLocalSystemSid}) {
    BYTE buf[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof buf;
    if (::CreateWellKnownSid(type, nullptr, buf, &size) && ::EqualSid(owner, buf)) return true;
  }
  PSID installer = nullptr;
  // This account is not in the well-known list used above, so its SID is parsed from text. The
  // parsed copy belongs to this function and is released before the result is acted on.
  if (::ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", &installer)) {
    bool same = ::EqualSid(owner, installer);
    ::LocalFree(installer);
    if (same) return true;
  }
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  // TOKEN_USER holds a pointer to a SID that the system places in the same buffer, so there must
  // be room for both the structure and the longest SID.
  BYTE buf[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = 0;
  bool mine = ::GetTokenInformation(token, TokenUser, buf, sizeof buf, &size) &&
              ::EqualSid(owner, reinterpret_cast<TOKEN_USER*>(buf)->User.Sid);
  ::CloseHandle(token);
  return mine;
}

// Fails closed: when the owner cannot be read, the path counts as not trusted. The owner pointer
// refers into the security descriptor, so it must be checked before the descriptor is freed.
bool OwnedByTrusted(const fs::path& p) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                              &sd) != ERROR_SUCCESS) {
    return false;
  }
  bool ok = TrustedOwner(owner);
  ::LocalFree(sd);
  return ok;
}

// Quotes one argument so that the usual Windows argument parsing gives it back unchanged. Plain
// text is appended as it is, while an empty argument becomes "" because it would otherwise vanish
// from the line.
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
    // Backslashes are special only in front of a quote. One backslash before a quote becomes 1*2+1
    // = 3, which parses back to one backslash and a literal quote; before another character the
    // run is kept as counted.
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  // The closing quote follows directly, so a trailing run is doubled: the argument "a b\" ends in
  // two backslashes, and the quote still closes it.
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

bool IsBatchFile(std::wstring_view path) {
  if (path.size() < 4) return false;
  std::wstring_view ext = path.substr(path.size() - 4);
  return SameText(ext, L".bat") || SameText(ext, L".cmd");
}

// cmd.exe acts on "&", "|", "<", ">", "^" outside quotes, treats '"' only as
// a toggle and expands "%" even inside quotes: arguments are quoted unless
// plain, and those it cannot carry literally are refused.
Status AppendBatchArg(std::wstring& line, const std::string& arg, const std::string& program) {
  if (arg.find_first_of("\"%\r\n") != std::string::npos) {
    return Fail("exec " + program + ": argument \"" + arg +
                    "\" cannot be passed safely to a batch file (it holds '\"', '%' or a line break)",
                ErrorKind::InvalidArgument);
  }
  std::wstring w = Widen(arg);
  // Commas, semicolons and equals signs separate batch parameters, so a=b without quotes would
  // reach the script as two.
  if (!w.empty() && w.find_first_of(L" \t&|<>^(),;=!") == std::wstring::npos) {
    line += w;
  } else {
    line += L'"' + w + L'"';
  }
  return {};
}

std::wstring EnvVar(const wchar_t* name) {
  DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  // The first call counts the terminator and the second does not, so the string is cut to the
  // second result.
  std::wstring out(n, L'\0');
  n = ::GetEnvironmentVariableW(name, out.data(), n);
  out.resize(n);
  return out;
}

}  // namespace

std::optional<fs::path> SelfExePath() {
  std::wstring buf(32768, L'\0');
  DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  // A result equal to the buffer size means the path was truncated, so it is not used.
  if (n == 0 || n >= buf.size()) return std::nullopt;
  buf.resize(n);
  std::error_code ec;
  fs::path real = fs::canonical(fs::path(buf), ec);
  return ec ? fs::path(buf) : real;
}

// An ACL audit is more than this lookup needs: another user who planted a
// file or made the folder for it owns it, so the owners of the file and its
// folder are what is checked.
bool PlacedByTrustedUser(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return false;
  return OwnedByTrusted(file) && OwnedByTrusted(file.parent_path());
}

Result<int> RunAttached(const std::string& program, const std::vector<std::string>& argv,
                        const std::map<std::string, std::string>& env) {
  for (const auto& a : argv) {
    if (a.find('\0') != std::string::npos) return Fail("argument holds a NUL character", ErrorKind::InvalidArgument);
  }
  std::wstring app = Widen(program);
  std::wstring line;
  if (IsBatchFile(app)) {
    // cmd /s /c runs what lies between the first and last quote verbatim.
    std::wstring cmd = EnvVar(L"ComSpec");
    if (cmd.empty()) cmd = L"cmd.exe";
    // /d skips AutoRun commands and /v:off keeps "!" literal. The outer quote pair is the one /s
    // strips, so the line ends like /c ""C:\t\run.bat" a "b c"".
    line = L"\"" + cmd + L"\" /d /e:on /v:off /s /c \"\"" + app + L"\"";
    for (size_t i = 1; i < argv.size(); ++i) {
      line += L' ';
      if (auto st = AppendBatchArg(line, argv[i], program); !st) return Fail(st.error());
    }
    line += L'"';
    app = cmd;
  } else {
    // The program name is split off without escapes: quotes only.
    line = L'"' + Widen(argv.empty() ? program : argv[0]) + L'"';
    for (size_t i = 1; i < argv.size(); ++i) {
      line += L' ';
      AppendQuoted(line, Widen(argv[i]));
    }
  }

  std::wstring block;
  if (!env.empty()) {
    std::vector<std::pair<std::wstring, std::wstring>> own;
    for (const auto& [k, v] : env) {
      if (k.empty() || k.find('=') != std::string::npos || k.find('\0') != std::string::npos ||
          v.find('\0') != std::string::npos) {
        return Fail("environment variable \"" + k + "\": invalid name or value", ErrorKind::InvalidArgument);
      }
      own.emplace_back(Widen(k), Widen(v));
    }
    wchar_t* base = ::GetEnvironmentStringsW();
    for (const wchar_t* e = base; e && *e; e += std::wcslen(e) + 1) {
      std::wstring_view entry(e);
      // The search starts at index 1 because the system keeps entries such as "=C:=C:\work", whose
      // name itself begins with an equals sign.
      std::wstring_view name = entry.substr(0, entry.find(L'=', 1));
      bool overridden = false;
      // Names match without regard to case, so a configured PATH replaces an inherited Path.
      for (const auto& kv : own) overridden = overridden || SameText(name, kv.first);
      if (overridden) continue;
      block.append(entry);
      block += L'\0';
    }
    if (base) ::FreeEnvironmentStringsW(base);
    for (const auto& [k, v] : own) {
      block += k + L'=' + v;
      block += L'\0';
    }
    // An empty entry ends the block: A=1 and B=2 are stored as "A=1", NUL, "B=2", NUL, NUL.
    block += L'\0';
  }

  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // The command line is passed as a writable buffer because CreateProcessW may modify it in place.
  // Handles are inheritable so redirected streams reach the child, and an empty block passes null,
  // which gives the child the caller's environment.
  if (!::CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                        block.empty() ? nullptr : block.data(), nullptr, &si, &pi)) {
    return Fail(LastError("exec " + program));
  }
  ::CloseHandle(pi.hThread);
  if (::WaitForSingleObject(pi.hProcess, INFINITE) != WAIT_OBJECT_0) {
    // The error is captured before CloseHandle, which could replace the last error code.
    Error err = LastError("wait " + program);
    ::CloseHandle(pi.hProcess);
    return Fail(std::move(err));
  }
  DWORD code = 0;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hProcess);
  // Codes above the int range turn negative: 0xC0000005 is returned as -1073741819.
  return static_cast<int>(code);
}

}  // namespace zarn::shim::detail
