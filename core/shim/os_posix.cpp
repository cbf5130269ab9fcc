// POSIX forms of the shim manager's system services. The platform layer's
// process runner starts children in a process group of their own (so it can
// kill them as a group); a shim's program shares the caller's terminal and
// must stay in its foreground group, so it is started here.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/shim/os.hpp"

extern char** environ;

namespace zarn::shim::detail {

namespace fs = std::filesystem;

std::optional<fs::path> SelfExePath() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty()) return std::nullopt;
  return self;
}

namespace {

bool TrustedOwner(const struct stat& st) { return st.st_uid == ::geteuid() || st.st_uid == 0; }

// Writable by nobody but the owner (a group of this user's own counts as its).
bool PrivateWrite(const struct stat& st) {
  if (st.st_mode & S_IWOTH) return false;
  return !(st.st_mode & S_IWGRP) || st.st_gid == ::getegid();
}

}  // namespace

bool PlacedByTrustedUser(const fs::path& file) {
  std::error_code ec;
  fs::path real = fs::canonical(file, ec);
  if (ec) return false;
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (!TrustedOwner(st) || !PrivateWrite(st)) return false;
  fs::path dir = real.parent_path();
  if (::stat(dir.c_str(), &st) != 0 || !TrustedOwner(st) || !PrivateWrite(st)) return false;
  // Above that, a folder others may write to is fine only when sticky: they
  // cannot rename or replace the entries that lead down to the stub.
  while (dir.has_relative_path()) {
    dir = dir.parent_path();
    if (::stat(dir.c_str(), &st) != 0 || !TrustedOwner(st)) return false;
    if (!PrivateWrite(st) && !(st.st_mode & S_ISVTX)) return false;
  }
  return true;
}

Result<int> RunAttached(const std::string& program, const std::vector<std::string>& argv,
                        const std::map<std::string, std::string>& env) {
  for (const auto& a : argv) {
    if (a.find('\0') != std::string::npos) return Fail("argument holds a NUL character", ErrorKind::InvalidArgument);
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // Inherited entries of a configured name are dropped so the configured
  // value is the only one (most readers take the first match).
  std::vector<std::string> own;
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (env.contains(std::string(entry.substr(0, entry.find('='))))) continue;
    envp.push_back(*e);
  }
  own.reserve(env.size());
  for (const auto& [k, v] : env) {
    if (k.empty() || k.find('=') != std::string::npos || k.find('\0') != std::string::npos ||
        v.find('\0') != std::string::npos) {
      return Fail("environment variable \"" + k + "\": invalid name or value", ErrorKind::InvalidArgument);
    }
    own.push_back(k + "=" + v);
  }
  for (auto& s : own) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), nullptr, &attr, args.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(Error::FromErrno("exec " + program, rc));

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(Error::FromErrno("wait " + program, errno));
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace zarn::shim::detail
