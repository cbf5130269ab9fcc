#pragma once
// The record one install works on, shared by its phases (not a public
// interface: only the pipeline's own files include it).

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "core/engine/internal/install/pipeline.hpp"
#include "core/platform/platform.hpp"
#include "core/progress/event.hpp"
#include "core/progress/progress.hpp"
#include "core/store/lease.hpp"

namespace zarn::install {

// The marks of the pipeline's console lines.
inline constexpr std::string_view kGreenCheck = "\x1b[32m\u2713\x1b[0m";
inline constexpr std::string_view kRedCross = "\x1b[31m\u2717\x1b[0m";

// Receives what the downloader and the extractor report during one install
// and passes it on as this install's events: every event carries the
// install's reference, byte counts become download bars and file counts
// extract bars.
class InstallReporter final : public progress::ProgressReporter {
 public:
  InstallReporter(std::shared_ptr<progress::ProgressReporter> out, std::string ref);
  void ReportProgress(const progress::ProgressEvent& ev) override;

  // The install's own events.
  void Step(std::string_view phase, std::string_view status, std::string_view key, Json args = Json::object(),
            double percent = 0, int64_t bytes = 0, int64_t total = 0);
  void Line(std::string_view text);
  void Flush();

  std::string download_file;          // "file" argument of download bars
  std::atomic<bool> fetching{false};  // file counts now come from a download
  std::atomic<bool> saw_extract_during_fetch{false};

 private:
  void forward(progress::ProgressEvent ev);

  std::shared_ptr<progress::ProgressReporter> out_;
  std::string ref_;
  std::mutex mu_;
  progress::ThrottledProgress bytes_;
  progress::ThrottledProgress files_;
};

struct InstallState {
  runtime::Engine* engine = nullptr;
  Context ctx;
  const InstallRequest* req = nullptr;
  std::shared_ptr<InstallReporter> rep;
  std::string pkgRef;
  std::string pkgName;
  std::string pinVersion;
  std::string targetVersion;
  std::string installArch;
  std::optional<manifest::Manifest> manifest;
  fs::path manifestPath;
  std::string lookupRef;
  std::string overrideRef;
  std::string manifestBucket;  // the bucket the manifest was found in
  bool clearInstallDir = false;
  std::vector<URLHashPair> urlHashPairs;
  std::vector<downloader::Result> downloadResults;
  bool fromCache = false;
  std::optional<cache::PackageEntry> cachedEntry;
  std::string fileExt;
  std::string downloadName;
  bool multiArtifact = false;
  std::string firstHashAlgo, firstHashValue;
  fs::path installDir;
  fs::path appsDir;
  InstalledPaths installedPaths;
  int64_t totalSize = 0;
  // The objects whose size totalSize already holds, as recordFile last saw
  // installedPaths (rebuilt when the map was changed behind its back), so
  // a large archive is not a scan of the whole map per file.
  std::unordered_set<std::string> sizedKeys;
  size_t sizedPaths = 0;
  std::unique_ptr<Profile> prof;
  bool done = false;
  bool installSucceeded = false;

  // What the attempt found before it changed anything, so a failure can
  // put it back.
  bool pastResolve = false;  // fetch began: from here a failure has something to undo
  bool versionDirExisted = false;
  std::string previousCurrent;
  bool unverified = false;
  store::InstallLease lease;
  Outcome* outcome = nullptr;
  std::unique_ptr<scripthost::Host> scripts;  // runs the manifest's scripts (or skips them)

  void Line(std::string_view text) const { rep->Line(text); }
  void Step(std::string_view phase, std::string_view status, std::string_view key, Json args = Json::object(),
            double percent = 0, int64_t bytes = 0, int64_t total = 0) const {
    rep->Step(phase, status, key, std::move(args), percent, bytes, total);
  }
};

// Phases.
Status fetchInstallPhase(InstallState& s);
Status deployInstallPhase(InstallState& s);
// Adds an object under a relative path to the install's file map.
void recordFile(InstallState& s, std::string_view key, std::string_view rel);

// Finalize, given the extension the strategy passes.
Status finalizePackageInstall(InstallState& s, std::string_view ext);

// 7-Zip made ready in the extractor for this package ("ensure 7z: ...").
Status ensure7z(InstallState& s);
// The version folder emptied ("clean install dir: ...").
Status cleanVersionDir(InstallState& s);
// The file map rebuilt from the version folder.
Status refreshInstalledFiles(InstallState& s);
// Persisted data into the new version folder (saved from the active
// version first on an upgrade).
Status restorePersistForInstall(InstallState& s, const std::vector<manifest::PersistEntry>& persist);

// Manifest scripts during an install (each only records itself as skipped
// with --skip-scripts).
Status runPreInstallHook(InstallState& s, const std::string& arch);
Status runManifestPostInstall(InstallState& s, const std::string& arch);
// The installer script of a download that is not an executable.
Status runManifestInstallerHook(InstallState& s, const std::string& arch);
// An executable whose manifest has an installer script: persist, pre_install,
// the installer staged and its script run, post_install, all here.
Status deployInstallerScript(InstallState& s, const fs::path& archive, std::string_view key);
// A post_install that changes files: the file map is read again after it.
bool postInstallWritesFiles(const std::vector<std::string>& lines);

// The script kinds an install of this manifest would run (empty: none).
std::vector<std::string> scriptsNeeded(const manifest::Manifest& m, std::string_view arch, std::string_view package,
                                       std::string_view download_name, std::string_view ext);

// Part of the resolve shortcuts.
bool orphanInstallRepairable(const fs::path& version_dir, const manifest::Manifest* m);
bool LocalVersionReadyToActivate(const fs::path& version_dir, const manifest::Manifest* m);
Status repairBrokenCurrentInstall(InstallState& s, std::string_view version);
Status repairOrphanInstall(InstallState& s, std::string_view version);
Status activateLocalVersion(InstallState& s, std::string_view version);
Status createPackageShims(InstallState& s, const fs::path& version_dir, const fs::path& target_dir);
PackageVars packageVars(const InstallState& s, const fs::path& version_dir, std::string_view arch);
// The bucket the install's manifest came from: where the reference resolved
// to, not what the user typed ("fzf" may come from extras).
std::string InstallBucket(const InstallState& s);

// A populated directory: exists and lists at least one entry.
bool DirPopulated(const fs::path& dir);
// The package's cross-process lock, or "<name> is being installed or removed
// by another process" when another program holds it.
Result<platform::FileLock> LockPackage(const layout::RootLayout& root, std::string_view name);
// Ends removals a killed uninstall left marked (apps::VersionBeingRemoved):
// the persisted data still in each folder is saved, the folder removed.
// Gives the versions so finished. Runs under the package's lock.
Result<std::vector<std::string>> FinishInterruptedRemovals(runtime::Engine& e, std::string_view name,
                                                           InstallReporter& rep);

}  // namespace zarn::install
