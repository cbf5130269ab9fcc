// Preparing and starting child processes; the detached start; result texts.

#include "core/platform/process_posix.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "core/base/log.hpp"
#include "core/base/strings.hpp"
#include "core/platform/posix_util.hpp"

extern char** environ;

namespace zarn::platform {

using detail::HasNul;

namespace {

std::string SignalText(int sig) {
  switch (sig) {
    case SIGKILL: return "killed";
    case SIGTERM: return "terminated";
    case SIGINT: return "interrupt";
    case SIGABRT: return "aborted";
    case SIGSEGV: return "segmentation fault";
    case SIGHUP: return "hangup";
    case SIGPIPE: return "broken pipe";
    case SIGQUIT: return "quit";
    case SIGBUS: return "bus error";
    default: return std::to_string(sig);
  }
}

std::map<std::string, std::string> CurrentEnv() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    size_t eq = kv.find('=');
    // Skips entries with no '=' or with an empty name. The split is at the first '=', so "A=b=c"
    // yields A with value "b=c"; of duplicate names the last one wins.
    if (eq == std::string_view::npos || eq == 0) continue;
    env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  return env;
}

Status CheckVar(const std::string& name, const std::string& value) {
  // A '=' in the name would move the split: name "A=B" with value "c" would reach the child as A
  // holding "B=c".
  if (name.empty() || name.find('=') != std::string::npos || HasNul(name) || HasNul(value)) {
    return Fail("environment variable " + Quote(name) + ": invalid name or value", ErrorKind::InvalidArgument);
  }
  return {};
}

Result<std::map<std::string, std::string>> ChildEnv(const ProcessSpec& spec) {
  // A given spec.env replaces the inherited environment entirely; the overlay then adds or
  // overrides single names. The check runs on the merged map, so it covers both.
  std::map<std::string, std::string> env = spec.env ? *spec.env : CurrentEnv();
  for (const auto& [k, v] : spec.env_overlay) env[k] = v;
  for (const auto& [k, v] : env) {
    if (auto st = CheckVar(k, v); !st) return Fail(st.error());
  }
  return env;
}

Result<std::string> ResolveProgram(const std::string& name, const std::map<std::string, std::string>& env) {
  if (name.find('/') != std::string::npos) return name;  // relative forms resolve in the child's cwd
  auto path = env.find("PATH");
  // The child's PATH decides, so an overlay that sets PATH also changes which program is found;
  // ours serves only when the child has none.
  auto found = FindExecutable(name, path != env.end() ? std::optional(path->second) : GetEnv("PATH"));
  if (!found) return Fail("exec: " + Quote(name) + ": executable file not found in $PATH", ErrorKind::NotExist);
  return found->native();
}

// Checking before the spawn lets a bad directory be reported as a chdir error; posix_spawn would
// return only a number, without the step that failed.
Status CheckCwd(const fs::path& cwd) {
  if (HasNul(cwd.native())) return Fail("chdir: path holds a NUL byte", ErrorKind::InvalidArgument);
  struct stat st {};
  if (::stat(cwd.c_str(), &st) != 0) return Fail(detail::ErrnoError("chdir", cwd, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(detail::ErrnoError("chdir", cwd, ENOTDIR));
  return {};
}

// RAII for the two posix_spawn attribute objects.
struct SpawnAttrs {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnAttrs() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnAttrs() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnAttrs(const SpawnAttrs&) = delete;
  SpawnAttrs& operator=(const SpawnAttrs&) = delete;
};

// Dispositions a parent commonly ignores; the child starts with defaults.
sigset_t DefaultedSignals() {
  sigset_t set;
  sigemptyset(&set);
  // exec resets caught signals by itself but keeps ignored ones ignored, so these have to be reset
  // explicitly.
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM, SIGTSTP, SIGTTIN, SIGTTOU}) {
    sigaddset(&set, sig);
  }
  return set;
}

int ConfigureSpawn(SpawnAttrs& a, const detail::Launch& launch, detail::ChildStdio io, bool new_session) {
  int rc = 0;
  auto step = [&rc](int r) {
    // The posix_spawn setup calls return their error number instead of setting errno; the first
    // failure is kept.
    if (rc == 0) rc = r;
  };
  // File actions run in the child in the order added. The sources must lie above 2, or one dup2
  // could overwrite the source of the next; closefrom comes afterwards because it closes those
  // sources too.
  step(posix_spawn_file_actions_adddup2(&a.actions, io.in, 0));
  step(posix_spawn_file_actions_adddup2(&a.actions, io.out, 1));
  step(posix_spawn_file_actions_adddup2(&a.actions, io.err, 2));
  step(posix_spawn_file_actions_addclosefrom_np(&a.actions, 3));
  if (!launch.cwd.empty()) step(posix_spawn_file_actions_addchdir_np(&a.actions, launch.cwd.c_str()));
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  flags |= new_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
  step(posix_spawnattr_setflags(&a.attr, flags));
  // Group 0 means the child's own pid, so kill(-pid) reaches the whole group. With a new session
  // SETPGROUP is not set and this value is ignored; setsid makes the child a group leader anyway.
  step(posix_spawnattr_setpgroup(&a.attr, 0));
  sigset_t none;
  sigemptyset(&none);
  step(posix_spawnattr_setsigmask(&a.attr, &none));
  sigset_t defaulted = DefaultedSignals();
  step(posix_spawnattr_setsigdefault(&a.attr, &defaulted));
  return rc;
}

// The pointers borrow from v, which must outlive the result and stay unmodified; the closing null
// marks the end for posix_spawn.
std::vector<char*> CStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::optional<Error> ProcessResult::Err() const {
  // Cancellation and timeout come first because the runner enforces both with SIGKILL; a timed-out
  // child would otherwise usually read "signal: killed".
  if (cancelled) return Error("context canceled", ErrorKind::Cancelled);
  if (timed_out) return Error("context deadline exceeded", ErrorKind::DeadlineExceeded);
  if (signaled) return Error("signal: " + SignalText(term_signal));
  if (exit_code != 0) return Error("exit status " + std::to_string(exit_code));
  return std::nullopt;
}

namespace detail {

int AboveStdio(int fd) {
  // Negative values pass through, so callers can test the result of a failed open.
  if (fd < 0 || fd > 2) return fd;
  // Picks the lowest free number from 3 up: fd 1 becomes 3, or 4 if 3 is taken.
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

Result<Launch> PrepareLaunch(const ProcessSpec& spec) {
  if (spec.argv.empty() || spec.argv[0].empty()) return Fail("start process: empty command", ErrorKind::InvalidArgument);
  for (const auto& a : spec.argv) {
    if (HasNul(a)) return Fail("start process: argument holds a NUL byte", ErrorKind::InvalidArgument);
  }
  auto env = ChildEnv(spec);
  if (!env) return Fail(env.error());
  if (!spec.cwd.empty()) {
    if (auto st = CheckCwd(spec.cwd); !st) return Fail(st.error());
  }
  auto program = ResolveProgram(spec.argv[0], *env);
  if (!program) return Fail(program.error());
  Launch launch{*program, spec.argv, {}, spec.cwd.native()};
  launch.env.reserve(env->size());
  for (const auto& [k, v] : *env) launch.env.push_back(k + "=" + v);
  return launch;
}

Result<pid_t> SpawnChild(const Launch& launch, ChildStdio stdio, bool new_session) {
  SpawnAttrs attrs;
  if (int rc = ConfigureSpawn(attrs, launch, stdio, new_session); rc != 0) {
    return Fail(Error::FromErrno("prepare " + launch.program, rc));
  }
  std::vector<char*> argv = CStrings(launch.args);
  std::vector<char*> envp = CStrings(launch.env);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, launch.program.c_str(), &attrs.actions, &attrs.attr, argv.data(), envp.data());
  // The error number is the return value, not errno, and pid is meaningful only when it is zero.
  if (rc != 0) return Fail(Error::FromErrno("fork/exec " + launch.program, rc));
  return pid;
}

}  // namespace detail

Status StartDetached(const ProcessSpec& spec) {
  auto launch = detail::PrepareLaunch(spec);
  if (!launch) return Fail(launch.error());
  detail::UniqueFd null(detail::AboveStdio(::open("/dev/null", O_RDWR | O_CLOEXEC)));
  if (!null.Valid()) return Fail(Error::FromErrno("open /dev/null", errno));
  // The child gets its own copies of the one descriptor, so ours can close on return. The new
  // session detaches it from our controlling terminal.
  auto pid = detail::SpawnChild(*launch, {null.Get(), null.Get(), null.Get()}, true);
  if (!pid) return Fail(pid.error());
  // Someone has to collect the exit status, or the child stays a zombie
  // for as long as we run.
  try {
    std::thread([p = *pid] {
      int status = 0;
      while (::waitpid(p, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error& e) {
    // The child is already running, so a missing reaper does not turn the start into a failure.
    log::Warn(std::string("start reaper thread: ") + e.what());
  }
  return {};
}

}  // namespace zarn::platform
