#pragma once
// Start-menu shortcuts of installed packages: .lnk files under the Start
// menu's Programs\Zarn Apps on Windows, desktop entries (.desktop files)
// under $XDG_DATA_HOME/applications/Zarn Apps elsewhere.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/apperr/error.hpp"

namespace zarn::shortcut {

namespace fs = std::filesystem;

// The "Zarn Apps" folder, resolved from the environment on every call:
// $XDG_DATA_HOME (when set and absolute) or ~/.local/share, then
// applications/Zarn Apps.
Result<fs::path> ShortcutsFolder();

// The file a label gives: `<folder>/<label>.desktop` (`.lnk` on Windows).
// A label may name sub-folders with '/' or '\'; every part must be a safe
// file name, so ".." or an absolute label is refused. An empty label is an
// error here.
Result<fs::path> ShortcutPath(const fs::path& folder, std::string_view label);

// Creates (or replaces) the shortcut for `label`, making its sub-folder.
// An empty label does nothing. "$dir" and "$original_dir" in `args` (a
// Windows-style command line) become the version directory. A relative
// target or icon is taken inside the version directory (and refused when it
// would leave it). The icon is used only when the file exists.
Status CreateStartMenuShortcut(const fs::path& folder, const fs::path& version_dir, const fs::path& target,
                               std::string_view label, std::string_view args, const fs::path& icon);

// Removes the shortcut of `label`; a missing one or an empty label is not
// an error. Sub-folders stay.
Status RemoveStartMenuShortcut(const fs::path& folder, std::string_view label);

// Splits a Windows command line's arguments the way Windows programs do:
// blanks separate, double quotes group, backslashes escape only before a
// quote, and "" inside quotes is a quote.
std::vector<std::string> SplitWindowsArgs(std::string_view args);

// The Exec value of a desktop entry for `argv`: each argument quoted by the
// desktop entry rules ('"', '`', '$' and '\' escaped inside the quotes, '%'
// doubled), then escaped as a string value (so a backslash is written four
// times, and line breaks as \n).
std::string DesktopExec(const std::vector<std::string>& argv);

}  // namespace zarn::shortcut
