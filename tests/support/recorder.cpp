// A stand-in program for tests on every system (no shell script needed):
// it writes what it was started with to the file named by its first
// argument (or by ZARN_T_OUT, when set, and then every argument counts),
// each further argument as "[arg]" on a line of its own, then
// "V=" and the value of ZARN_T_V, and exits with the status in ZARN_T_EXIT
// (0 when unset). With ZARN_T_WAIT set it then waits until that file exists,
// so a test can look at it while it runs. Text is UTF-8 on every system.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <shellapi.h>

static std::string narrow(const wchar_t* w, int n = -1) {
  int len = ::WideCharToMultiByte(CP_UTF8, 0, w, n, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(len), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, n, s.data(), len, nullptr, nullptr);
  if (n < 0 && !s.empty()) s.pop_back();  // the terminator
  return s;
}

static std::vector<std::string> args() {
  int n = 0;
  wchar_t** w = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(narrow(w[i]));
  ::LocalFree(w);
  return out;
}

static std::string env(const char* name) {
  std::wstring wname(name, name + std::char_traits<char>::length(name));
  static wchar_t buf[32768];
  DWORD n = ::GetEnvironmentVariableW(wname.c_str(), buf, 32768);
  return n ? narrow(buf, static_cast<int>(n)) : std::string();
}

static std::filesystem::path pathOf(const std::string& utf8) {
  int len = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(len), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), len);
  return std::filesystem::path(w);
}
#else
static std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
static std::filesystem::path pathOf(const std::string& s) { return std::filesystem::path(s); }
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  std::vector<std::string> a = args();
#else
  std::vector<std::string> a(argv, argv + argc);
#endif
  std::string out = env("ZARN_T_OUT");
  size_t first = 1;
  if (out.empty()) {
    if (a.size() < 2) return 2;
    out = a[1];
    first = 2;
  }
  std::string text;
  for (size_t i = first; i < a.size(); ++i) text += "[" + a[i] + "]\n";
  text += "V=" + env("ZARN_T_V") + "\n";
#ifdef _WIN32
  FILE* f = _wfopen(pathOf(out).c_str(), L"wb");
#else
  FILE* f = std::fopen(pathOf(out).c_str(), "wb");
#endif
  if (!f) return 2;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  if (std::string wait = env("ZARN_T_WAIT"); !wait.empty()) {
    std::error_code ec;
    while (!std::filesystem::exists(pathOf(wait), ec)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string code = env("ZARN_T_EXIT");
  return code.empty() ? 0 : std::atoi(code.c_str());
}
