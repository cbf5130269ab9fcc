#pragma once
// Which running programs hold files below some folders: their executable
// lies there, or a module (a shared library, a mapped file) they loaded
// does. Uninstall asks before it removes a version folder. Linux reads
// /proc/<pid>/exe and /proc/<pid>/maps; Windows takes a Tool Help snapshot.

#include <string>
#include <string_view>
#include <vector>

#include "core/apperr/error.hpp"
#include "core/base/context.hpp"

namespace zarn::procutil {

struct RunningProcess {
  int PID = 0;
  std::string Name;  // executable file name
  std::string Path;  // the executable or module path that lies in a watched folder
};

// Whether `path` equals `folder` or lies below it, after both are cleaned,
// backslashes read as slashes and letter case ignored.
bool PathUnder(std::string_view path, std::string_view folder);

// Processes whose executable lies under one of `paths`.
Result<std::vector<RunningProcess>> ProcessesBlockingRemove(const std::vector<std::string>& paths);
// Processes with a loaded module under one of `paths` (the module's path is reported).
Result<std::vector<RunningProcess>> ProcessesWithModulesFrom(const std::vector<std::string>& paths);
// Both, one entry per PID.
Result<std::vector<RunningProcess>> ProcessesBlockingUninstall(const std::vector<std::string>& paths);

// File Explorer keeps the shell extensions (DLLs) of packages loaded, and
// their files cannot be removed until it lets go. The restart ends every
// explorer.exe of the session and starts a new one, through PowerShell:
// `powershell` (the interpreter's name or path) with the arguments of
// ExplorerRestartArgs.
std::vector<std::string> ExplorerRestartArgs();
// Runs the restart with no console window and waits for it; after a success
// it gives Explorer half a second more to come back. A failure (the
// interpreter missing, a non-zero exit) is returned with its output.
Status RestartExplorer(const std::string& powershell, const Context& ctx = Context::Background());

}  // namespace zarn::procutil
