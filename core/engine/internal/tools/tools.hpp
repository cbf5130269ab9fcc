#pragma once
// Which copy of each outside program an install uses: 7-Zip, WiX dark (or
// its successor wix.exe), innounp and Git. A copy may sit in the root's bin
// folder (where the bootstrapper puts it), in an installed package of the
// same name under apps, or on the search path. Resolution reads the disk
// only; the bootstrapper is asked for a copy only when none is found, and
// the chosen 7-Zip is handed to the extractor.
//
// On POSIX the Windows program names are searched as well as the local
// equivalents (7zz and 7z for 7-Zip, innoextract for innounp), so a root
// copied from Windows and a Linux machine's own tools both resolve.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/apperr/error.hpp"
#include "core/base/context.hpp"

namespace zarn::layout {
class RootLayout;
}
namespace zarn::extractor {
class Extractor;
}
namespace zarn::bootstrap {
class Bootstrap;
}
namespace zarn::bucket {
class Registry;
}
namespace zarn::manifest {
struct Manifest;
}

namespace zarn::tools {

namespace fs = std::filesystem;

// The engine's parts that tool resolution uses; any may be missing (null),
// and each operation says what it does then.
struct ToolEnv {
  const layout::RootLayout* layout = nullptr;
  extractor::Extractor* extractor = nullptr;
  bootstrap::Bootstrap* bootstrap = nullptr;
  bucket::Registry* registry = nullptr;
};

// Timings of one install; tool resolution adds the time it waited on the
// bootstrapper.
struct InstallProfile {
  std::chrono::nanoseconds Bootstrap{0};
};

struct ToolAvailability {
  bool OK = false;
  fs::path Path;
  bool InSystemPath = false;
  bool FromBootstrap = false;
  friend bool operator==(const ToolAvailability&, const ToolAvailability&) = default;
};

// ---- Candidate lists --------------------------------------------------------

enum class ToolKind { FullSevenZip, MinimalSevenZip, Dark, Innounp };

// What a candidate must show besides being a file.
enum class Requirement {
  None,
  FullSevenZip,  // see IsFullSevenZip
  DarkReady,    // named wix.exe (any case), or wix.dll in the same folder
};

// A file under the root, or a name looked up on the search path.
struct Candidate {
  fs::path File;
  std::string OnSearchPath;
  Requirement Needs = Requirement::None;
  friend bool operator==(const Candidate&, const Candidate&) = default;
};

#ifdef _WIN32
inline constexpr bool kWindowsTools = true;
#else
inline constexpr bool kWindowsTools = false;
#endif

// Where a resolution looks. An empty root leaves out every root candidate.
struct ToolSearch {
  fs::path Root;
  bool Windows = kWindowsTools;  // the Windows lists alone, or with the local names
  std::optional<std::string> SearchPath;  // the PATH value when unset
};

// A full 7-Zip: 7z.dll in the same folder. POSIX builds have no DLL there:
// 7-Zip's own 7zz is one program with every format and p7zip's 7z loads all
// of its codecs, so off Windows those two names count as full by themselves
// (7za and 7zr stay minimal).
bool IsFullSevenZip(const fs::path& program, bool windows = kWindowsTools);

// The candidates in the order they are tried.
std::vector<Candidate> ToolCandidates(ToolKind kind, const ToolSearch& search);
// The first candidate that exists as a file and meets its requirement;
// empty when none does.
fs::path ResolveTool(ToolKind kind, const ToolSearch& search);

// The root's full 7-Zip, else empty.
fs::path ResolveFullLocalSevenZip(const fs::path& root);
// A full 7-Zip, else a minimal one, else empty.
fs::path ResolveLocalSevenZip(const fs::path& root);
// "dark.exe or wix.exe not found" / "innounp.exe not found" when missing.
Result<fs::path> ResolveLocalDark(const fs::path& root);
Result<fs::path> ResolveLocalInnounp(const fs::path& root);

// ---- What scripts need --------------------------------------------------------
// Tested on the lines joined with newlines, lower-cased.

bool HookNeedsSevenZip(const std::vector<std::string>& lines);  // "expand-7ziparchive"
bool HookNeedsDark(const std::vector<std::string>& lines);      // "expand-darkarchive"
// "expand-innoarchive" or "innounp"
bool InstallerNeedsInnounp(const std::vector<std::string>& lines);

// The installer script or the pre_install lines (no architecture) need dark.
bool ManifestMayNeedDark(const manifest::Manifest& m);
// True at the first manifest of any bucket of the registry that `test`
// accepts; files that do not parse are skipped. False without a registry or
// a test.
bool catalogHasMatchingManifest(const ToolEnv& env, const std::function<bool(const manifest::Manifest&)>& test);

// ---- Selecting 7-Zip for the extractor ------------------------------------------

// True when the extractor keeps a full 7-Zip that still exists, or one is
// found in the root and selected. False without an extractor.
bool SetFullSevenZipFromLocal(const ToolEnv& env);
// The same with any 7-Zip, a full one preferred.
bool SetSevenZipFromLocal(const ToolEnv& env);

// Makes sure the extractor holds the 7-Zip the package needs: a full one,
// or for the package "7zip" itself any. Bootstraps when none is found,
// timing the wait into prof (may be null); the bootstrapper's error is
// returned as is. Removes the bootstrapper's 7-Zip seeds afterwards.
Status ensureExtractor7zWithProf(const ToolEnv& env, const Context& ctx, InstallProfile* prof,
                                 std::string_view package);

// The dark path for these script lines: empty when they do not need it,
// else found in the root or bootstrapped (never for the packages "dark" and
// "wix" themselves).
Result<fs::path> ensureDarkWithProf(const ToolEnv& env, const Context& ctx, InstallProfile* prof,
                                    const std::vector<std::string>& lines, std::string_view package);
// The innounp path when needed (empty when not); the package "innounp"
// itself is never offered a bootstrap.
Result<fs::path> ensureInnounpWithProf(const ToolEnv& env, const Context& ctx, InstallProfile* prof, bool needed,
                                       std::string_view package);

struct HookHelpers {
  fs::path SevenZip;  // empty when the lines do not need it
  fs::path Dark;      // likewise
};
// The helpers a hook script's lines call, made ready before it runs.
Result<HookHelpers> ResolveHookHelpers(const ToolEnv& env, const Context& ctx, const std::vector<std::string>& lines,
                                       InstallProfile* prof, std::string_view package);

// ---- Probes and resolvers for the doctor and the start-up bootstrap ------------

// Git from the search path (its own check run), else the root's MinGit.
ToolAvailability ProbeGit(const fs::path& root);
ToolAvailability ProbeSevenZip(const fs::path& root);
ToolAvailability ProbeDark(const fs::path& root);
ToolAvailability ProbeInnounp(const fs::path& root);

Result<fs::path> ResolveGitPath(const ToolEnv& env);
Result<fs::path> ResolveSevenZipPath(const ToolEnv& env);
Result<fs::path> ResolveDarkPath(const ToolEnv& env);
Result<fs::path> ResolveInnounpPath(const ToolEnv& env);

// Only what the bootstrapper left under <root>/bin.
Result<fs::path> ResolveBootstrappedGitPath(const ToolEnv& env);
Result<fs::path> ResolveBootstrappedSevenZipPath(const ToolEnv& env);
Result<fs::path> ResolveBootstrappedDarkPath(const ToolEnv& env);
Result<fs::path> ResolveBootstrappedInnounpPath(const ToolEnv& env);

// Forwarded to the bootstrapper. A 7-Zip obtained this way is then selected
// in the extractor from the root.
Result<fs::path> EnsureGitBootstrap(const ToolEnv& env, const Context& ctx);
Result<fs::path> EnsureSevenZipBootstrap(const ToolEnv& env, const Context& ctx);
Result<fs::path> EnsureDarkBootstrap(const ToolEnv& env, const Context& ctx);
Result<fs::path> EnsureInnounpBootstrap(const ToolEnv& env, const Context& ctx);

// The errors that point the user at the root's bin folder; `cause` is the
// text they start with, the bare not-found text when absent.
Error darkNotFoundErr(const Error* cause);
Error innounpNotFoundErr(const Error* cause);

}  // namespace zarn::tools
