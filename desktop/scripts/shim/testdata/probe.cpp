// Target program for the shim runner's tests (built natively and for
// Windows). It reports what it received in a form the tests can compare
// exactly: each value as hex of its UTF-8 bytes, one item per line.
//   pid <n>                 its own process id
//   ppid <n>                its parent's process id (POSIX builds)
//   arg <i> <hex>           each argument after the program name
//   env <NAME> <hex>|unset  for each name in PROBE_ENV (comma-separated)
//   envcount <NAME> <n>     entries of that name in its environment block
//   stdin <hex>             all of standard input, when PROBE_STDIN is set
// PROBE_STDERR is copied to standard error; PROBE_EXIT is the exit status.
// PROBE_MARK=<path> (Windows only): create <path>.started and keep it open
// while it lives (the test sees the descriptor), wait up to a minute for
// <path>.go, then create <path>.survived; shows whether the probe outlived
// a shim.
// PROBE_DETACH=<path>: start a detached copy of the probe (no standard
// streams, own session or process group) that waits up to a minute for
// <path>.go and then creates <path>.done; shows whether a background process
// the target leaves behind outlives the shim.

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
extern char** environ;
#endif

namespace {

int Late(const std::string& path);

std::string Hex(std::string_view s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

#ifdef _WIN32
std::string Narrow(std::wstring_view s) {
  if (s.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring Widen(std::string_view s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

bool GetVar(const std::string& name, std::string& value) {
  std::wstring w = Widen(name);
  DWORD n = ::GetEnvironmentVariableW(w.c_str(), nullptr, 0);
  if (n == 0) return false;
  std::wstring buf(n, L'\0');
  n = ::GetEnvironmentVariableW(w.c_str(), buf.data(), n);
  buf.resize(n);
  value = Narrow(buf);
  return true;
}

int CountEntries(const std::string& name) {
  std::wstring w = Widen(name);
  int count = 0;
  wchar_t* base = ::GetEnvironmentStringsW();
  for (const wchar_t* e = base; e && *e; e += wcslen(e) + 1) {
    std::wstring_view entry(e);
    std::wstring_view key = entry.substr(0, entry.find(L'=', 1));
    if (::CompareStringOrdinal(key.data(), static_cast<int>(key.size()), w.data(), static_cast<int>(w.size()), TRUE) ==
        CSTR_EQUAL) {
      ++count;
    }
  }
  if (base) ::FreeEnvironmentStringsW(base);
  return count;
}

void Write(DWORD which, const std::string& s) {
  DWORD done = 0;
  ::WriteFile(::GetStdHandle(which), s.data(), static_cast<DWORD>(s.size()), &done, nullptr);
}

std::string ReadStdin() {
  std::string out;
  char buf[4096];
  DWORD got = 0;
  while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
  return out;
}

long Pid() { return static_cast<long>(::GetCurrentProcessId()); }
std::string ParentLine() { return {}; }

void Touch(const std::string& path) {
  HANDLE h = ::CreateFileW(Widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
}

bool Exists(const std::string& path) { return ::GetFileAttributesW(Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES; }
void Pause() { ::Sleep(20); }

// The handle on <path>.started is never closed: it goes when the process
// does, which is what the test watches for.
void Mark(const std::string& path) {
  HANDLE h = ::CreateFileW(Widen(path + ".started").c_str(), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) std::exit(72);
  DWORD done = 0;
  ::WriteFile(h, "started\n", 8, &done, nullptr);
  for (int i = 0; i < 3000 && !Exists(path + ".go"); ++i) Pause();
  Touch(path + ".survived");
}

// The copy gets the path through PROBE_LATE in the inherited environment.
void Detach(const std::string& path) {
  ::SetEnvironmentVariableW(L"PROBE_DETACH", nullptr);
  ::SetEnvironmentVariableW(L"PROBE_LATE", Widen(path).c_str());
  wchar_t self[32768];
  DWORD n = ::GetModuleFileNameW(nullptr, self, 32768);
  if (n == 0 || n >= 32768) std::exit(70);
  std::wstring line = L"\"" + std::wstring(self, n) + L"\"";
  // No standard handles at all: the copy must not hold the test's pipes.
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP,
                        nullptr, nullptr, &si, &pi)) {
    std::exit(71);
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  ::SetEnvironmentVariableW(L"PROBE_LATE", nullptr);
}
#else
void Mark(const std::string&) {}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }
void Pause() { ::usleep(20000); }

void Touch(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}

// A daemon's way out: its own session, standard streams on /dev/null.
void Detach(const std::string& path) {
  pid_t pid = ::fork();
  if (pid < 0) std::exit(71);
  if (pid > 0) return;
  ::setsid();
  int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
  if (null > 2) ::close(null);
  ::_exit(Late(path));
}

bool GetVar(const std::string& name, std::string& value) {
  const char* v = std::getenv(name.c_str());
  if (!v) return false;
  value = v;
  return true;
}

int CountEntries(const std::string& name) {
  int count = 0;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    if (entry.substr(0, entry.find('=')) == name) ++count;
  }
  return count;
}

constexpr int STD_OUTPUT_HANDLE = 1;
constexpr int STD_ERROR_HANDLE = 2;

void Write(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

std::string ReadStdin() {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(0, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

long Pid() { return static_cast<long>(::getpid()); }
std::string ParentLine() { return "ppid " + std::to_string(::getppid()) + "\n"; }
#endif

// The detached copy: waits for the test's go-ahead, then leaves its mark.
int Late(const std::string& path) {
  for (int i = 0; i < 3000 && !Exists(path + ".go"); ++i) Pause();
  if (!Exists(path + ".go")) return 1;
  Touch(path + ".done");
  return 0;
}

int Probe(const std::vector<std::string>& args) {
  std::string mark;
  if (GetVar("PROBE_LATE", mark)) return Late(mark);
  if (GetVar("PROBE_MARK", mark)) Mark(mark);
  if (GetVar("PROBE_DETACH", mark)) Detach(mark);
  std::string out = "pid " + std::to_string(Pid()) + "\n" + ParentLine();
  for (size_t i = 1; i < args.size(); ++i) out += "arg " + std::to_string(i) + " " + Hex(args[i]) + "\n";
  std::string names;
  if (GetVar("PROBE_ENV", names)) {
    size_t pos = 0;
    while (pos <= names.size()) {
      size_t comma = names.find(',', pos);
      if (comma == std::string::npos) comma = names.size();
      std::string name = names.substr(pos, comma - pos);
      pos = comma + 1;
      if (name.empty()) continue;
      std::string value;
      out += "env " + name + " " + (GetVar(name, value) ? Hex(value) : std::string("unset")) + "\n";
      out += "envcount " + name + " " + std::to_string(CountEntries(name)) + "\n";
    }
  }
  std::string flag;
  if (GetVar("PROBE_STDIN", flag)) out += "stdin " + Hex(ReadStdin()) + "\n";
  Write(STD_OUTPUT_HANDLE, out);
  std::string err;
  if (GetVar("PROBE_STDERR", err)) Write(STD_ERROR_HANDLE, err + "\n");
  std::string code;
  return GetVar("PROBE_EXIT", code) ? std::atoi(code.c_str()) : 0;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(Narrow(argv[i]));
  return Probe(args);
}
#else
int main(int argc, char** argv) { return Probe(std::vector<std::string>(argv, argv + argc)); }
#endif
