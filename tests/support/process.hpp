#pragma once
// Running programs from tests through the platform's process layer: the
// tools that build fixtures (git, 7-Zip, Python), the programs under test,
// and background programs that a test ends itself.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/platform.hpp"

namespace zarn::testing {

struct RunOptions {
  std::filesystem::path cwd;  // empty: the test's own
  // The whole environment of the program; the test's own when unset.
  std::optional<std::map<std::string, std::string>> full_env;
  // Variables set on top of that environment.
  std::map<std::string, std::string> env;
  std::optional<std::string> input;  // standard input; /dev/null when unset
  // false: the program's output goes to /dev/null, for daemons that would
  // hold a captured pipe open.
  bool capture = true;
  // A hung program fails its test instead of hanging the whole run.
  std::chrono::milliseconds timeout = std::chrono::minutes(5);
};

// Runs argv (argv[0] looked up on PATH) and returns what it did, standard
// output and standard error apart. A program that cannot be started, or that
// runs past the time limit, fails the test; one that cannot be started gives
// exit_code -1.
platform::ProcessResult Run(std::vector<std::string> argv, const RunOptions& options = {});

// Runs argv and fails the test, naming the command and showing what it
// printed, unless it exits 0; returns whether it did.
bool RunOk(std::vector<std::string> argv, const RunOptions& options = {});

// A shell's view of how a program ended: its exit status, or 128 + the
// signal that ended it; -1 when it never ran or was stopped by the limit.
int ExitStatus(const platform::ProcessResult& r);

#ifndef _WIN32
// A program started in the background in a process group of its own, its
// standard streams on /dev/null; for tests that kill one process and look at
// what became of the ones it started. The destructor kills whatever is left
// of the group and reaps the program.
class BackgroundProcess {
 public:
  explicit BackgroundProcess(std::vector<std::string> argv, const RunOptions& options = {});
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  // Sends `sig` to the program alone, not to its group.
  void Signal(int sig);
  // Waits for the program to end; its status as ExitStatus gives it.
  int Wait();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
};

#endif

}  // namespace zarn::testing
