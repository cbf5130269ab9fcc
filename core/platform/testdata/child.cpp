// A small program the process tests start instead of a shell: it does what
// its arguments say, in order.
//   args           prints every argument after "args", one per line
//   env NAME       prints NAME's value, or "<unset>"
//   stdin          copies standard input to standard output
//   stderr TEXT    writes TEXT to standard error
//   sleep MS       sleeps
//   exit N         exits with status N
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <shellapi.h>

#include <vector>

// The arguments as UTF-8, whatever the code page.
static std::vector<std::string> Args() {
  int n = 0;
  wchar_t** w = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    int len = ::WideCharToMultiByte(CP_UTF8, 0, w[i], -1, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(len > 0 ? len - 1 : 0), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, w[i], -1, s.data(), len, nullptr, nullptr);
    out.push_back(std::move(s));
  }
  ::LocalFree(w);
  return out;
}

static std::string Env(const std::string& name) {
  std::wstring wname(name.begin(), name.end());
  wchar_t buf[32768];
  DWORD n = ::GetEnvironmentVariableW(wname.c_str(), buf, 32768);
  if (n == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return "<unset>";
  int len = ::WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(len), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), s.data(), len, nullptr, nullptr);
  return s;
}
#else
static std::string Env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "<unset>";
}
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
  std::vector<std::string> args = Args();
  // Bytes as they are: no CR added before LF.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#else
  std::vector<std::string> args(argv, argv + argc);
#endif
  (void)argc;
  (void)argv;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& op = args[i];
    if (op == "args") {
      for (size_t j = i + 1; j < args.size(); ++j) std::printf("%s\n", args[j].c_str());
      break;
    } else if (op == "env" && i + 1 < args.size()) {
      std::printf("%s\n", Env(args[++i]).c_str());
    } else if (op == "stdin") {
      int c;
      while ((c = std::getchar()) != EOF) std::putchar(c);
    } else if (op == "stderr" && i + 1 < args.size()) {
      std::fprintf(stderr, "%s", args[++i].c_str());
    } else if (op == "sleep" && i + 1 < args.size()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(args[++i].c_str())));
    } else if (op == "exit" && i + 1 < args.size()) {
      std::fflush(stdout);
      return std::atoi(args[++i].c_str());
    }
  }
  return 0;
}
