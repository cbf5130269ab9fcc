#pragma once
// Installing one package: resolve the manifest and what needs doing, fetch
// its downloads into the store, deploy them into apps/<name>/<version> by
// kind, and finalize (persisted data, `current`, install.json, shims,
// environment, shortcuts, cache index). A failed attempt removes what it
// made and leaves what was there before working.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/apperr/error.hpp"
#include "core/base/context.hpp"
#include "core/cache/index.hpp"
#include "core/downloader/downloader.hpp"
#include "core/engine/internal/core/engine.hpp"
#include "core/engine/internal/install/layout.hpp"
#include "core/engine/internal/scripthost/scripthost.hpp"
#include "core/engine/types/types.hpp"
#include "core/manifest/manifest.hpp"

namespace zarn::install {

namespace fs = std::filesystem;
using types::InstallRequest;

// ---- Phase profile ----------------------------------------------------------------

struct Profile {
  bool Enabled = false;
  std::chrono::nanoseconds Download{0}, StoreIngest{0}, Extract{0}, Link{0}, Shim{0}, Cache{0}, Bootstrap{0};

  std::chrono::nanoseconds Total() const { return Download + StoreIngest + Extract + Link + Shim + Cache + Bootstrap; }
  // "ZARN_PROFILE download_ms=..." (empty when not enabled).
  std::string Line() const;
};

// Runs `fn`, adding its time to `field` of the profile (when there is one).
template <class F>
auto Timed(Profile* prof, std::chrono::nanoseconds Profile::*field, F&& fn) {
  auto start = std::chrono::steady_clock::now();
  struct Add {
    Profile* p;
    std::chrono::nanoseconds Profile::*f;
    std::chrono::steady_clock::time_point s;
    ~Add() {
      if (p) p->*f += std::chrono::steady_clock::now() - s;
    }
  } add{prof, field, start};
  return fn();
}

// ---- Fetch helpers (pure) -----------------------------------------------------------

struct URLHashPair {
  std::string URL;
  std::string HashAlgo;   // lower case
  std::string HashValue;  // as written, trimmed
};

struct ParsedHash {
  std::string Algo;
  std::string Value;
};
ParsedHash parseHash(std::string_view text);
std::vector<URLHashPair> buildURLHashPairs(const std::vector<std::string>& urls,
                                           const std::vector<std::string>& hashes);
bool manifestUsesMultiArtifactURLs(const std::vector<std::string>& urls, const std::vector<std::string>& hashes);
std::string findCacheArchiveHash(const cache::PackageEntry& entry, std::string_view download_name,
                                 std::string_view hash_value);
bool cacheArtifactConflictsWithDownload(std::string_view recorded, std::string_view download_name);
bool cacheReusableForInstall(const store::Store& st, const cache::PackageEntry* entry, std::string_view version,
                             std::string_view download_name, std::string_view first_hash, std::string_view first_algo);
bool installNeedsSevenZip(const manifest::Manifest* m, std::string_view download_name, std::string_view ext,
                          std::string_view arch);
std::string DownloadNameFromManifest(const manifest::Manifest& m);
std::string downloadFilename(std::string_view url);
std::string getFileExtensionFromURL(std::string_view url);
// ".tar.gz", ".tar.xz", ".tar.bz2" and ".tgz" read ".tar".
std::string normalizeArchiveExt(std::string_view ext);
bool isHTTPNotFound(const Error& err);

// ---- Deploy tests (pure) --------------------------------------------------------------

bool isPortableExeInstall(const manifest::Manifest& m, std::string_view download_name, std::string_view arch);
bool preInstallExtractsDownloadBlob(const std::vector<std::string>& lines);
bool isPreInstall7zHookInstall(const manifest::Manifest& m, std::string_view download_name, std::string_view arch,
                               std::string_view package);
bool isSevenZipArm64SFXPreInstall(std::string_view package, std::string_view arch,
                                  const std::vector<std::string>& lines);
bool isExeInstallerScriptInstall(std::string_view ext, const manifest::Manifest& m, std::string_view arch);
std::string innounpComponentArg(std::string_view extract_dir);

// ---- Errors --------------------------------------------------------------------------

// The hint every phase gives when the disk is full, in place of its own.
inline constexpr std::string_view kDiskFullHint =
    "Free disk space (zarn cache gc removes what nothing uses), then retry";
Error phaseError(std::string_view summary, const Error& err, std::string_view hint);
Error downloadPhaseError(size_t tried, const Error& err);

// ---- The install -----------------------------------------------------------------------

// The package's base name: the reference without "@version" and without any
// bucket prefix.
std::string RefBaseName(std::string_view ref);
// The bucket named by a reference ("main" when none).
std::string RefBucket(std::string_view ref);
// The architecture an install chooses: the request's "architecture" option
// through the manifest, else the manifest's selected one.
std::string installArchitecture(const InstallRequest& req, const manifest::Manifest& m);
bool IsPackageVersionLocked(runtime::Engine& e, std::string_view name);
// The version `current` points at when populated, else the default one;
// empty when the package is not installed.
std::string ActiveInstallVersion(const layout::RootLayout& root, std::string_view name);
// The version folder can become the active version without a download: it
// is populated and has its install.json, or is an orphan that registers in
// place (no installer script, or every declared executable present).
bool LocalVersionReadyToActivate(const fs::path& version_dir, const manifest::Manifest* m);

// What one install of one reference did (for the command line's summary).
struct Outcome {
  std::string Name;
  std::string Version;
  bool AlreadyInstalled = false;
  bool Repaired = false;    // broken `current` or orphan registered
  bool Activated = false;   // switched to a local version
  bool FromCache = false;   // nothing downloaded
  bool Unverified = false;  // a download without a hash
  int64_t Files = 0;
  int64_t Size = 0;
  std::vector<std::string> SkippedScripts;  // script kinds not run (--skip-scripts)
};

// Installs one reference. Progress (steps, bars and console lines) goes to
// `reporter` with the reference as the event's package; `ctx` cancels.
Status PackageFull(runtime::Engine& e, const Context& ctx, std::string_view ref, const InstallRequest& req,
                   std::shared_ptr<progress::ProgressReporter> reporter, Outcome* outcome = nullptr);

// Removes what a failed attempt at name@version made: its `current` link
// (pointed back at `previous_current` when given), the package's shims
// (the install puts back those of a version that stays active), its cache
// entry and the version directory, unless the cache index lists that
// version as installed or `keep_dir` says the directory was there before
// the attempt. A persisted folder linked into the version is unlinked, never
// emptied.
void cleanupIncompleteInstall(runtime::Engine& e, std::string_view name, std::string_view version,
                              std::string_view previous_current = {}, bool keep_dir = false);

// ---- Finalize pieces shared with uninstall and repair ----------------------------------

// The package a shim target belongs to: its first folder below the root's
// apps folder `apps_dir` (backslashes read as slashes); empty for a target
// outside it.
std::string ShimOwner(std::string_view target, const fs::path& apps_dir);
// Removes the shims owned by `name`; when `only_under` is given, only those
// whose target lies below it. Returns the names removed.
Result<std::vector<std::string>> removeShimsForPackage(runtime::Engine& e, std::string_view name,
                                                       const fs::path& only_under = {});
bool HasShimsForPackage(runtime::Engine& e, std::string_view name);
// What the env and env_set values of a manifest may name: "$dir" and
// "$original_dir" (the version folder, not `current`), "$persist_dir",
// "$version", "$app", "$bucket" and "$architecture".
struct PackageVars {
  fs::path dir;
  fs::path persistDir;
  std::string version;
  std::string app;
  std::string bucket = "main";
  std::string arch;
};
std::string ExpandPackageVars(std::string_view text, const PackageVars& vars);
std::map<std::string, std::string> ShimEnvForPackage(const manifest::Manifest& m, const PackageVars& vars);

// Persisted data.
Status restorePersistOnInstall(const fs::path& version_dir, const fs::path& persist_dir,
                               const std::vector<manifest::PersistEntry>& entries);
Status SavePersistOnUninstall(const fs::path& version_dir, const fs::path& persist_dir,
                              const std::vector<manifest::PersistEntry>& entries);
// An upgrade: the active version's data goes to the store (its data is the
// newer) and the version is pointed at the store, never lacking its data
// in between.
Status HandOverPersist(const fs::path& version_dir, const fs::path& persist_dir,
                       const std::vector<manifest::PersistEntry>& entries);
// Before pre_install: where nothing is persisted yet, clear what the archive
// put at the persisted path. Before post_install: persisted folders exist.
Status prepareInstallDirForPreInstallHooks(const fs::path& version_dir, const fs::path& persist_dir,
                                           const std::vector<manifest::PersistEntry>& entries);
Status prepareInstallDirForPostInstallHooks(const fs::path& version_dir, const fs::path& persist_dir,
                                            const std::vector<manifest::PersistEntry>& entries);
// A directory link at `link` pointing to `target` (kept when it already does).
Status linkDirectoryJunction(const fs::path& link, const fs::path& target);

// ---- Uninstall and switching versions ------------------------------------------------

// Uninstalls the version the reference names (else the active one); the
// last version takes the package's shims, environment and installed record
// with it. Returns the version removed. Console lines go to `reporter`.
Result<std::string> PackageFull(runtime::Engine& e, const Context& ctx, std::string_view ref,
                                const types::UninstallRequest& req,
                                std::shared_ptr<progress::ProgressReporter> reporter);
// Points the package at NAME[@VERSION] (else its active version): `current`,
// that version's shims, shortcuts and shell integration, and the active
// version in the cache index. Environment variables are not rewritten.
Status ResetPackage(runtime::Engine& e, std::string_view ref,
                    std::shared_ptr<progress::ProgressReporter> reporter = nullptr);
// The manifest a version was installed with, else the bucket's.
Result<manifest::Manifest> LoadManifestForReset(runtime::Engine& e, const fs::path& version_dir, std::string_view name);
Status RemovePackageShortcuts(const manifest::Manifest& m, std::string_view arch);
// Removes the user variables and PATH additions the environment store
// records as set by `name`; nothing another owner (or the user) set.
Status RemovePackageEnvSet(runtime::Engine& e, std::string_view name,
                           const std::function<void(std::string_view)>& line = {});

// ---- Dependencies ------------------------------------------------------------------------

// Collects the dependencies an install is missing, depth first: each
// package after the ones it needs, each once (references as the catalog
// resolves them). A package that needs itself, directly or through others,
// fails with "circular dependency involving REF (A -> B -> A)".
class DependencyCollector {
 public:
  // `allowed`: the buckets manifests may come from (empty: any).
  DependencyCollector(runtime::Engine& e, const Context& ctx, std::vector<std::string> allowed);
  // The missing pre-dependencies of `ref` (`depends_pre`, then `depends`).
  // With `check_installed` an installed `ref` needs nothing.
  Result<std::vector<std::string>> Missing(std::string_view ref, bool check_installed = false,
                                           std::string_view from = {});
  // The missing post-dependencies of `ref`, each after its own missing
  // pre-dependencies.
  Result<std::vector<std::string>> MissingPost(std::string_view ref);

 private:
  bool installed(std::string_view ref) const;
  // `from`: the bucket of the package that names `ref`, looked in first.
  Result<std::string> resolve(std::string_view ref, std::string_view from = {});
  Result<manifest::Manifest> load(const std::string& resolved);
  Result<std::string> enter(std::string_view ref, std::string_view from = {});
  void leave();
  // Each dependency's own missing ones, then itself when missing; each once.
  Status addMissing(const std::vector<std::string>& deps, std::string_view from, std::vector<std::string>& out);

  runtime::Engine& e_;
  Context ctx_;
  std::vector<std::string> allowed_;
  std::vector<std::string> path_;   // keys of the packages being examined, outermost first
  std::vector<std::string> names_;  // their references
};

// ---- Manifest scripts ------------------------------------------------------------------

// Request option "interactive" is "true" (trimmed, any case).
bool installInteractive(const InstallRequest& req);
// A script host for this engine: its "script_interpreter" setting, the
// request's --skip-scripts, console lines to `line`.
scripthost::Host::Options ScriptHostOptions(runtime::Engine& e, bool skip_scripts,
                                            std::function<void(std::string_view)> line);
// The uninstall hooks of an installed version: pre_uninstall, then the
// uninstaller script (each announced), the tools they need resolved once;
// waits 1.5 s afterwards when they stop processes or services. `bucket` is
// the install record's ("main" when empty).
Status runUninstallHooks(runtime::Engine& e, const Context& ctx, scripthost::Host& host, std::string_view name,
                         const fs::path& version_dir, const manifest::Manifest& m, std::string_view bucket,
                         std::string_view arch);
// post_uninstall of that version, announced.
Status runPostUninstallHook(runtime::Engine& e, const Context& ctx, scripthost::Host& host, std::string_view name,
                            const fs::path& version_dir, const manifest::Manifest& m, std::string_view bucket,
                            std::string_view arch);

}  // namespace zarn::install
