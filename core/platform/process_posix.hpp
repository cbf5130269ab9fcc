#pragma once
// Private: turning a ProcessSpec into a started child. Shared by the waiting
// runner and the detached start.

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/platform/platform.hpp"

namespace zarn::platform::detail {

// Everything posix_spawn needs, checked and resolved.
struct Launch {
  std::string program;            // resolved path of argv[0]
  std::vector<std::string> args;  // argv as given
  std::vector<std::string> env;   // "NAME=value"
  std::string cwd;                // empty: inherit
};

Result<Launch> PrepareLaunch(const ProcessSpec& spec);

// Descriptors that become the child's 0, 1 and 2.
struct ChildStdio {
  int in = -1;
  int out = -1;
  int err = -1;
};

// Starts the child in a new process group (or a new session when
// `new_session`), with default signal handling and no other descriptors.
Result<pid_t> SpawnChild(const Launch& launch, ChildStdio stdio, bool new_session);

// Moves a descriptor out of the 0..2 range so dup2 onto the standard slots
// always yields a fresh, inheritable copy. Returns the (possibly new) fd.
int AboveStdio(int fd);

}  // namespace zarn::platform::detail
