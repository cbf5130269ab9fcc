#pragma once
// The version rules that listing, updates and snapshots share, and the
// detection of the version an installed copy really has: many portable
// programs update themselves, so the copy on disk can be newer than the
// version zarn installed.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.hpp"

namespace zarn::manifest {
struct Manifest;
}

namespace zarn::engine {

namespace fs = std::filesystem;

// Trimmed, lower-cased, one leading "v" removed.
std::string normalizeVersion(std::string_view v);

// Whether a detected version can belong to the recorded one: the same text,
// a numeric first part within 2 of the other's (12.0 and 14.1), or a text
// first part that the other extends after a "." (so a detection never jumps
// to an unrelated numbering).
bool versionsCompatibleForDrift(std::string_view a, std::string_view b);

// Sources of a detected version.
inline constexpr std::string_view kDetectJson = "json";
inline constexpr std::string_view kDetectCommand = "command";
inline constexpr std::string_view kDetectFileVersion = "fileversion";
inline constexpr std::string_view kDetectVersionDir = "version-dir";

struct DetectedVersion {
  std::string Recorded;  // trimmed
  std::string Detected;  // normalised; empty when nothing was found
  std::string Source;    // one of kDetect*, empty with Detected
  bool ExternallyUpdated = false;
};

struct DetectOptions {
  // How long one program may run when asked for its version.
  std::chrono::milliseconds ProbeTimeout{2000};
};

// Probes an installed copy in `dir`: a JSON sidecar, then the manifest's
// strategies (the executables' version resources, running a program for its
// version), then a versioned folder under Application. `m` may be null.
// Probes that fail or time out only leave the result empty.
DetectedVersion DetectInstalledVersion(const fs::path& dir, std::string_view recorded, const manifest::Manifest* m,
                                       const Context& ctx = Context::Background(), const DetectOptions& opts = {});

// The files worth probing in `dir`, in order, each once: the probe's file,
// the launch binaries, the bin entries and the launch shortcut targets (or,
// without a manifest, the .exe files in `dir`), then the .exe files of
// Application and of its version folders. Entries that are absolute or would
// leave `dir` are dropped.
std::vector<fs::path> versionProbeCandidates(const fs::path& dir, const manifest::Manifest* m);

// Programs that open a window instead of printing a version.
bool isKnownGuiProgram(const fs::path& file);

}  // namespace zarn::engine
