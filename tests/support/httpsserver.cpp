#include "tests/support/httpsserver.hpp"

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "core/platform/platform.hpp"
#include "tests/support/testsupport.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace zarn::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kOpenssl = "/usr/bin/openssl";

// The Linux name of a folder: the same on Linux; under Wine what Wine
// itself maps it to (the Linux program gets Linux paths).
std::string linuxPath(const fs::path& dir) {
#ifdef _WIN32
  using ToUnix = char*(CDECL*)(LPCWSTR);
  auto toUnix = reinterpret_cast<ToUnix>(reinterpret_cast<void (*)()>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!toUnix) return {};
  char* unix = toUnix(dir.c_str());
  if (!unix) return {};
  std::string out = unix;
  ::HeapFree(::GetProcessHeap(), 0, unix);
  return out;
#else
  return dir.string();
#endif
}

// A Linux program as Windows under Wine names it (drive Z: is /).
std::string program(const char* linux) {
#ifdef _WIN32
  std::string p = std::string("Z:") + linux;
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  return p;
#else
  return linux;
#endif
}

bool linuxFileExists(const char* linux) {
  std::error_code ec;
  return fs::exists(platform::PathFromUtf8(program(linux)), ec);
}

}  // namespace

struct HttpsServer::Impl {
  TempDir dir;
  std::string problem;
  int port = 0;
};

HttpsServer::HttpsServer() : impl_(std::make_unique<Impl>()) {
#ifdef _WIN32
  if (!UnderWine()) {
    impl_->problem = "the HTTPS test server is a Linux program: it runs under Wine only";
    return;
  }
#endif
  for (const char* tool : {kPython, kOpenssl}) {
    if (!linuxFileExists(tool)) {
      impl_->problem = std::string(tool) + " is not installed";
      return;
    }
  }
  std::string work = linuxPath(impl_->dir.path());
  if (work.empty()) throw std::runtime_error("https test server: no Linux path for " + platform::PathToUtf8(impl_->dir.path()));
  fs::create_directories(impl_->dir.path() / "www");
  platform::ProcessSpec spec;
  spec.argv = {program(kPython), ZARN_TLS_SERVER_SCRIPT, work};
  if (auto st = platform::StartDetached(spec); !st) {
    throw std::runtime_error("https test server: " + st.error().Message());
  }
  // Making the key and the certificate takes a moment; a server that never
  // listens fails the test rather than hanging it.
  fs::path port_file = impl_->dir.path() / "port";
  if (!WaitUntil([&] { return fs::exists(port_file); }, std::chrono::seconds(60))) {
    throw std::runtime_error("https test server did not start");
  }
  impl_->port = std::stoi(ReadFile(port_file));
}

HttpsServer::~HttpsServer() {
  if (impl_->port == 0) return;
  WriteFile(impl_->dir.path() / "stop", "");
  // The server removes its port file last: after that its folder may go.
  WaitUntil([&] { return !fs::exists(impl_->dir.path() / "port"); }, std::chrono::seconds(30));
}

const std::string& HttpsServer::Problem() const { return impl_->problem; }

void HttpsServer::Serve(std::string_view path, std::string_view body) {
  WriteFile(impl_->dir.path() / "www" / path.substr(path.starts_with('/') ? 1 : 0), body);
}

std::string HttpsServer::Url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

}  // namespace zarn::testing
