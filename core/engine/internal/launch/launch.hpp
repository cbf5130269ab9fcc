#pragma once
// Launch targets: the runnable files of a package's active version, how each
// opens ("gui", "console" or not at all, "skip"), the user's own choices kept
// in <root>/launch-index.json, and starting a chosen program. A program is
// always started from an argument vector, never through a shell, so a file
// name holding & | % or quotes is a name and nothing more.

#include <cstdint>
#include <functional>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/apperr/error.hpp"
#include "core/base/json.hpp"
#include "core/layout/layout.hpp"
#include "core/platform/platform.hpp"

namespace zarn::launch {

namespace fs = std::filesystem;

inline constexpr std::string_view kGui = "gui";
inline constexpr std::string_view kConsole = "console";
inline constexpr std::string_view kSkip = "skip";

struct LaunchCandidate {
  std::string Label;
  fs::path Path;         // absolute
  std::string RelPath;   // relative to the version folder, "/" separators
  std::string AutoKind;  // from the file itself
  std::string Kind;      // the index's kind when set, else AutoKind
  bool UserSet = false;
  bool Openable = false;
};
// {"label", "path", "relPath", "autoKind", "kind", "userSet", "openable"}
Json ToJson(const LaunchCandidate& c);

struct LaunchTarget {
  std::string Label;
  fs::path Path;
  std::string Kind;
};
// {"label", "path", "kind"?}
Json ToJson(const LaunchTarget& t);

// ---- files ----------------------------------------------------------------------
// .exe, .bat, .cmd or .jar in any letter case.
bool IsRunnableName(std::string_view file_name);
// The file name without one of those extensions.
std::string DisplayName(std::string_view file_name);
// The PE header's subsystem value; nothing when the file is no PE program.
std::optional<uint16_t> ReadPESubsystem(const fs::path& file);
// "console" for .bat, .cmd, .jar and console (or unreadable) .exe files,
// "gui" for other .exe files, "skip" for everything else.
std::string AutoKind(const fs::path& file);

// ---- the index ------------------------------------------------------------------
struct LaunchIndex {
  std::map<std::string, std::map<std::string, std::string>> Packages;  // name -> rel path -> kind
  std::map<std::string, std::vector<std::string>> Removed;             // name -> rel paths
  friend bool operator==(const LaunchIndex&, const LaunchIndex&) = default;
};
// Trimmed, "\" turned into "/", a leading "./" removed.
std::string NormalizeRelPath(std::string_view rel);
// A missing file is an empty index; a file that does not parse is set aside
// as <file>.bak and reads as empty. Entries are de-duplicated.
Result<LaunchIndex> LoadIndex(const fs::path& file);
// Replaces the file atomically.
Status SaveIndex(const fs::path& file, const LaunchIndex& index);
// One entry per path (compared case-insensitively): gui and console outrank
// skip, then the byte-wise first path wins. Empty paths and unknown kinds go.
void Dedupe(LaunchIndex& index);

// ---- starting a program -----------------------------------------------------------
// The process that opens `file` for the user: the file itself when it is an
// executable program, Java for a .jar, else the desktop's opener. The
// working folder is the file's own. A program of kind "console" gets a
// console window of its own (Windows); its opener brings one for a script.
platform::ProcessSpec LaunchCommand(const fs::path& file, std::string_view kind = {});

// ---- operations over one root ------------------------------------------------------
// `mu` serialises this process's read-modify-writes of the index; a file lock
// beside the index does the same between processes (the command line and
// the desktop program share it).
struct Env {
  const layout::RootLayout* Root = nullptr;
  std::mutex* Mu = nullptr;
  // Starts a program; StartDetached when unset.
  std::function<Status(const platform::ProcessSpec&)> Start;
};

Result<fs::path> PackageInstallDir(const Env& env, std::string_view name);
Result<std::vector<LaunchCandidate>> ListLaunchCandidates(const Env& env, std::string_view name);
Result<std::vector<LaunchTarget>> ListLaunchTargets(const Env& env, std::string_view name);
Status OpenLaunchTarget(const Env& env, std::string_view name, const fs::path& path);
Status SetLaunchPreference(const Env& env, std::string_view name, std::string_view rel_path, std::string_view kind);
Status SetLaunchPreferences(const Env& env, std::string_view name, const std::map<std::string, std::string>& kinds);
Status AddLaunchEntry(const Env& env, std::string_view name, std::string_view rel_path, std::string_view kind);
Status RemoveLaunchEntry(const Env& env, std::string_view name, std::string_view rel_path);
// The executable whose icon stands for the package; empty when there is none.
Result<fs::path> PackageIconPath(const Env& env, std::string_view name);

}  // namespace zarn::launch
