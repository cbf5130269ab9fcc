/*
 * Starts programs for tests and turns failures to launch or finish in time into test failures.
 * SpecFor builds the same process spec for both ways of starting: Run and RunOk pass it to
 * RunProcess and get a finished result, while BackgroundProcess launches it and keeps the pid.
 * That pid may be signalled until Wait has reaped the program, which the destructor does if the
 * test has not.
 */
#include "tests/support/process.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "core/base/strings.hpp"
#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/platform/process_posix.hpp"
#endif

namespace zarn::testing {

namespace {

platform::ProcessSpec SpecFor(std::vector<std::string> argv, const RunOptions& o) {
  platform::ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.cwd = o.cwd;
  spec.env = o.full_env;
  spec.env_overlay = o.env;
  spec.stdin_data = o.input;
  spec.capture_output = o.capture;
  spec.separate_stderr = true;
  spec.timeout = o.timeout;
  return spec;
}

}  // namespace

platform::ProcessResult Run(std::vector<std::string> argv, const RunOptions& options) {
  // Joined before argv is moved into the spec, since the failure messages below still need the
  // command.
  const std::string command = Join(argv, " ");
  auto r = platform::RunProcess(SpecFor(std::move(argv), options));
  if (!r) {
    ADD_FAILURE() << "cannot run " << command << ": " << r.error().Message();
    return {};
  }
  if (r->timed_out) ADD_FAILURE() << command << " ran past " << options.timeout.count() << " ms and was killed";
  return std::move(*r);
}

bool RunOk(std::vector<std::string> argv, const RunOptions& options) {
  const std::string command = Join(argv, " ");
  auto r = Run(std::move(argv), options);
  if (r.Ok()) return true;
  ADD_FAILURE() << command << ": " << (r.Err() ? r.Err()->Message() : "did not run") << "\n"
                << r.output << r.error_output;
  return false;
}

int ExitStatus(const platform::ProcessResult& r) {
  if (r.signaled) return 128 + r.term_signal;
  if (r.timed_out || r.cancelled) return -1;
  return r.exit_code;
}

#ifndef _WIN32
// Started through the process layer's own launch steps, so the program is
// found, checked and set up exactly as RunProcess would; only the waiting
// is left to the test, which needs the pid to kill this one process.
BackgroundProcess::BackgroundProcess(std::vector<std::string> argv, const RunOptions& options) {
  const std::string command = Join(argv, " ");
  auto launch = platform::detail::PrepareLaunch(SpecFor(std::move(argv), options));
  if (!launch) {
    ADD_FAILURE() << "cannot start " << command << ": " << launch.error().Message();
    return;
  }
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  null = platform::detail::AboveStdio(null);
  auto pid = platform::detail::SpawnChild(*launch, {null, null, null}, false);
  if (null >= 0) ::close(null);
  if (!pid) {
    ADD_FAILURE() << "cannot start " << command << ": " << pid.error().Message();
    return;
  }
  // Set only after a successful spawn; the early returns above leave it at -1, which makes Signal
  // do nothing and Wait return -1.
  pid_ = *pid;
}

// The negative pid addresses the whole process group, so programs it started are killed too; Wait
// then reaps the program itself.
BackgroundProcess::~BackgroundProcess() {
  if (pid_ <= 0 || reaped_) return;
  ::kill(-pid_, SIGKILL);
  Wait();
}

void BackgroundProcess::Signal(int sig) {
  // Once reaped, the pid may belong to another process, so nothing is sent.
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

int BackgroundProcess::Wait() {
  if (pid_ <= 0 || reaped_) return status_;
  int status = 0;
  // An interrupted wait says nothing about the program, so EINTR just repeats it.
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return status_;
  }
  reaped_ = true;
  // Exit status 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return status_;
}

#endif

}  // namespace zarn::testing
