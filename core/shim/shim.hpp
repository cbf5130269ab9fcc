#pragma once
// Shims: every exposed command is one small executable in the root's shims
// folder, a byte-for-byte copy of the runner program, plus <name>.json in the
// shims-meta folder that says what the copy starts. The manager writes,
// removes and lists these pairs, finds the runner program (keeping a copy of
// it in the root) and falls back to a script that calls "zarn shim-run" when
// there is none.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/apperr/error.hpp"
#include "core/base/json.hpp"
#include "core/layout/layout.hpp"

namespace zarn::shim {

namespace fs = std::filesystem;

// The runner program's file name: "shim" plus the platform's executable suffix.
std::string StubFileName();

// The content of shims-meta/<name>.json.
struct Config {
  std::string name;
  std::string command;            // program to start
  std::vector<std::string> args;  // placed before the shim's own arguments
  std::map<std::string, std::string> env;
  std::string path;  // same as command; tells uninstall which package owns the shim
};

// Keys in file order; "args" and "env" only when not empty.
Json ConfigToJson(const Config& cfg);
// Two-space indented, no trailing newline. Text that is not valid UTF-8 is
// an error rather than being replaced, so a path is never silently changed.
Result<std::string> EncodeConfig(const Config& cfg);
// Lenient on shape where writers differ ("args" as one string is a
// one-element list; null "args"/"env" are empty), strict on types.
Result<Config> DecodeConfig(std::string_view text);

struct CreateOpts {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
};

// Whether Create would accept these inputs; touches nothing on disk, so a
// caller can check before it creates the root. The name must be one safe
// file name not starting with '-' (a file "-rf" in a folder on PATH turns a
// shell's "rm *" into "rm -rf"). Environment names must be non-empty
// without '=', NUL or line breaks, which would forge or cut entries; NUL is
// refused in values and arguments too, as the runner refuses it.
Status ValidateCreate(std::string_view name, const CreateOpts& opts = {});

// Where the runner program may be found other than in the root. Filled from
// the running process by FromProcess(); tests and embedders set it directly.
struct StubSearch {
  std::optional<fs::path> self_exe;        // the running program, links resolved
  std::optional<fs::path> cwd;             // the current folder
  std::optional<std::string> program_data;  // PROGRAMDATA
  static StubSearch FromProcess();
};

// Candidate stub paths in lookup order, cleaned and without repeats; the
// root's own copy first unless the root is empty.
std::vector<fs::path> StubCandidates(const layout::RootLayout& root, const StubSearch& search);
// The first candidate that is an existing regular file and, outside the root
// itself, sits where no other user can have planted it.
std::optional<fs::path> FindStub(const layout::RootLayout& root, const StubSearch& search);

// Fallback texts for a shim without a runner program; they hand the call to
// "<program> shim-run <name>" with all arguments. The Windows batch form
// quotes the name and doubles '%' (batch files expand it even in quotes);
// the POSIX form is a shell script with single-quoted values.
std::string BatchFallbackText(std::string_view program, std::string_view name);
std::string ShellFallbackText(std::string_view program, std::string_view name);

class Manager {
 public:
  const fs::path& RootDir() const { return root_.Root(); }
  // The root's shims folder: the one that belongs on the PATH.
  const fs::path& BinDir() const { return bin_dir_; }
  // The root's shims-meta folder: the configurations.
  const fs::path& MetaDir() const { return meta_dir_; }

  // Whether BinDir() is an element of the PATH (or of `path_list`). Elements
  // are compared as written, ignoring case only on Windows.
  bool InPath(std::optional<std::string> path_list = std::nullopt) const;

  // Writes the configuration, then the executable (a copy of the runner, or
  // the fallback script when there is none). Replaces an existing pair.
  Status Create(std::string_view name, std::string_view command, const CreateOpts& opts = {}) const;
  // Deletes the pair; a missing file is no failure. Only an unsafe name fails.
  Status Remove(std::string_view name) const;
  // All readable configurations, by file name; unreadable ones are skipped.
  Result<std::vector<Config>> List() const;
  // Starts the shim's command with its arguments followed by `extra`, with
  // the caller's standard streams, and waits. Returns the exit status
  // (128 + signal number for a program ended by a signal); the caller
  // decides what to do with it.
  Result<int> Run(std::string_view name, const std::vector<std::string>& extra) const;

 private:
  friend Result<Manager> NewManager(const layout::RootLayout& root, StubSearch search);
  layout::RootLayout root_{fs::path()};
  fs::path bin_dir_;
  fs::path meta_dir_;
  StubSearch search_;
};

// Creates the root's shims and shims-meta folders and caches the runner
// program in the root when it is found elsewhere.
Result<Manager> NewManager(const layout::RootLayout& root);
Result<Manager> NewManager(const layout::RootLayout& root, StubSearch search);

}  // namespace zarn::shim
