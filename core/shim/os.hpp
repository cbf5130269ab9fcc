#pragma once
// Private: the few operating-system services the shim manager needs that the
// platform layer does not offer in this form.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/apperr/error.hpp"

namespace zarn::shim::detail {

// The running program's path with links resolved, when the system tells.
std::optional<std::filesystem::path> SelfExePath();

// True when `file` is a regular file that only this user (or the system
// administrator) can have put there: the file and its folder are owned by
// one of them and writable by no one else, and every folder above is owned
// by one of them and writable by others only when sticky.
bool PlacedByTrustedUser(const std::filesystem::path& file);

// Starts `program` with `argv` (argv[0] included) in the caller's process
// group with the caller's standard streams, and waits. `env` entries replace
// inherited variables of the same name. Returns the exit status, or 128 plus
// the signal number. Signals the caller ignores are reset for the child.
Result<int> RunAttached(const std::string& program, const std::vector<std::string>& argv,
                        const std::map<std::string, std::string>& env);

}  // namespace zarn::shim::detail
