// Environment, host identity and program lookup.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "core/platform/platform.hpp"

namespace zarn::platform {

namespace {

bool IsExecutableFile(const fs::path& p) {
  struct stat st {};
  // stat follows links, so a link to a program passes. The regular-file test is needed because
  // folders carry execute bits too, which access alone would accept.
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(p.c_str(), X_OK) == 0;
}

// The native string without a trailing separator (the root keeps its own).
std::string WithoutTrailingSep(const fs::path& p) {
  // Normalizing "/a//b/" gives "/a/b/", so the trailing slash still has to be popped; the length
  // check in the loop leaves "/" whole.
  std::string s = p.lexically_normal().native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

// Compares spelling only and never touches the disk: neither path has to exist, and links are not
// resolved.
bool PathsEqual(const fs::path& a, const fs::path& b) { return WithoutTrailingSep(a) == WithoutTrailingSep(b); }

std::string_view HostOS() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unknown";
#endif
}

std::string_view HostArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

std::optional<std::string> GetEnv(std::string_view name) {
  std::string key(name);
  if (key.empty() || key.find('=') != std::string::npos) return std::nullopt;
  const char* v = std::getenv(key.c_str());
  if (!v) return std::nullopt;
  // A variable set to nothing comes back as "", distinct from nullopt for an unset one.
  return std::string(v);
}

Result<fs::path> HomeDir() {
  auto home = GetEnv("HOME");
  if (!home || home->empty()) return Fail("$HOME is not defined", ErrorKind::NotExist);
  return fs::path(*home);
}

std::optional<fs::path> FindExecutable(std::string_view name, std::optional<std::string> path_list) {
  // c_str() would end at a NUL byte, and a different, shorter path would be tested.
  if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
  std::string file(name);
  if (!kExeSuffix.empty() && fs::path(file).extension().empty()) file += kExeSuffix;
  if (file.find('/') != std::string::npos) {
    if (IsExecutableFile(file)) return fs::path(file);
    return std::nullopt;
  }
  // Only an absent list falls back to PATH; an empty string is searched as given and finds
  // nothing.
  if (!path_list) path_list = GetEnv("PATH");
  if (!path_list) return std::nullopt;
  std::string_view rest = *path_list;
  while (true) {
    size_t sep = rest.find(kPathListSep);
    std::string_view dir = rest.substr(0, sep);
    // An empty or relative entry would search the current folder.
    if (!dir.empty() && dir.front() == '/') {
      fs::path candidate = fs::path(dir) / file;
      if (IsExecutableFile(candidate)) return candidate;
    }
    // Leave before the prefix is removed: npos + 1 wraps to 0, so the last entry would be searched
    // forever.
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 1);
  }
  return std::nullopt;
}

std::string HostName() {
  char buf[256] = {};
  // One byte is held back, so a name that fills the buffer still ends in a zero from the
  // initializer.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace zarn::platform
