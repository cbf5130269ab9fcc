#pragma once
// Private parts of the user environment: the store's document, the script
// made from it, and the .reg reader.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/envset/envset.hpp"

namespace zarn::envset::detail {

// Whether two variable names are the same variable: Windows ignores letter
// case in them, a POSIX shell does not.
bool SameName(std::string_view a, std::string_view b);

struct Store {
  std::vector<Variable> Vars;
  std::vector<PathAddition> Paths;

  Variable* Find(std::string_view name);
  // Sets `want` (its owner, value and kind); a value of another owner that
  // it replaces is kept beneath it.
  void Set(Variable want);
};

Result<Store> ParseStore(std::string_view text);
std::string StoreToText(const Store& store);

// The env.sh text: nothing in a value expands except, in expandable values
// and PATH additions, %NAME% references, which become ${NAME}.
std::string RenderScript(const Store& store);
// A POSIX shell word for `value`: single-quoted, or with %NAME% references
// as "${NAME}" pieces when `expandable`.
std::string ShellWord(std::string_view value, bool expandable);
// [A-Za-z_][A-Za-z0-9_]*: what a POSIX shell takes as a variable name.
bool IsShellName(std::string_view name);

// Loads the store, lets `change` edit it, and writes the store and the
// script when it says something changed; all under the store's lock file.
// A root that does not exist is created only when `create` is set (a
// removal from a missing root has nothing to do).
Status Mutate(const layout::RootLayout& root, bool create, const std::function<Result<bool>(Store&)>& change);
Result<Store> Load(const layout::RootLayout& root);

// Where a change reaches the system, in two steps around the store's write:
// the plan reads what it needs (and may drop from `after` what the system
// already had, so it is never recorded as a package's), and the returned
// step makes the change. POSIX: env.sh is written again. Windows: the
// values of HKEY_CURRENT_USER\Environment are set or removed and running
// programs are told.
Result<std::function<Status()>> PlanPublish(const layout::RootLayout& root, const Store& before, Store& after);

#ifdef _WIN32
// Tests point the user environment at a key of their own under
// HKEY_CURRENT_USER instead of "Environment".
void SetEnvironmentKeyForTests(std::string subkey);
#endif

// One value of HKEY_CURRENT_USER\Environment found in a .reg file.
struct RegOp {
  enum class Kind { Set, SetExpandable, Delete };
  Kind Op = Kind::Set;
  std::string Name, Value;
};
struct RegParse {
  std::vector<RegOp> Ops;
  std::vector<std::string> Skipped;
};
// Parses the file's bytes (any of the encodings regedit writes).
Result<RegParse> ParseRegFile(std::string_view bytes);

}  // namespace zarn::envset::detail
