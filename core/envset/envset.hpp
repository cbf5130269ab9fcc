#pragma once
// The user's environment variables and PATH additions, with the package that
// set each one. On Windows they live in the registry's Environment key; here
// they live in a JSON store in the root, and every change regenerates an
// env.sh that a shell profile sources. Several zarn processes may write at
// once: every change is read-modify-write under a lock file.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/apperr/error.hpp"
#include "core/layout/layout.hpp"

namespace zarn::envset {

namespace fs = std::filesystem;

// A variable name the user environment accepts: not blank, no '=', NUL, CR
// or LF.
Status ValidateName(std::string_view name);

// Writes the variables for `owner` (a package base name) as plain values.
// Empty map: nothing. Names are trimmed; an invalid name or a value holding
// a NUL byte fails with its reason before anything is written. A variable
// the user or another package already set gets the new value, and the value
// it replaced is kept for RemoveUser to put back.
Status ApplyUser(const layout::RootLayout& root, std::string_view owner,
                 const std::map<std::string, std::string>& vars);
// Removes the names whose recorded owner is `owner`, putting back the value
// it replaced when there was one; a variable another package or the user set
// since keeps its value (a value of `owner`'s it had replaced is forgotten),
// and a missing name is not an error.
Status RemoveUser(const layout::RootLayout& root, std::string_view owner, const std::vector<std::string>& names);

// PATH additions of a package, appended to what it already added (each
// folder once). A folder must be absolute or start with a %NAME% reference,
// which stays expandable; it may not hold the PATH list separator or a NUL.
Status AddUserPath(const layout::RootLayout& root, std::string_view owner, const std::vector<std::string>& dirs);
// Drops every PATH addition of `owner`.
Status RemoveUserPath(const layout::RootLayout& root, std::string_view owner);

// A value that a later owner's value replaced, kept to be put back when
// that owner removes the variable. An empty owner is the user.
struct ReplacedValue {
  std::string Value, Owner;
  bool Expandable = false;
  friend bool operator==(const ReplacedValue&, const ReplacedValue&) = default;
};

struct Variable {
  std::string Name, Value, Owner;
  bool Expandable = false;  // %NAME% references expand when the value is used
  std::vector<ReplacedValue> Replaced;  // oldest first
  friend bool operator==(const Variable&, const Variable&) = default;
};
// The variables in the order they were first set.
Result<std::vector<Variable>> ListUser(const layout::RootLayout& root);

struct PathAddition {
  std::string Owner;
  std::vector<std::string> Dirs;
  friend bool operator==(const PathAddition&, const PathAddition&) = default;
};
// The PATH additions per owner, in the order the owners first added one.
Result<std::vector<PathAddition>> ListUserPath(const layout::RootLayout& root);

// Imports a .reg file (REGEDIT4 or "Windows Registry Editor Version 5.00";
// UTF-16LE with BOM, UTF-8, or ANSI): only values under
// HKEY_CURRENT_USER\Environment are applied, for `owner` ("..." strings
// plain, hex(2) kept expandable, "name"=- deletes unless another package
// owns the variable). Every other key, value kind or refused name is
// reported in Skipped. A file that is not a registry file fails.
struct RegImportReport {
  std::vector<std::string> Applied, Skipped;
};
Result<RegImportReport> ImportRegFile(const layout::RootLayout& root, std::string_view owner, const fs::path& reg_file);

}  // namespace zarn::envset
