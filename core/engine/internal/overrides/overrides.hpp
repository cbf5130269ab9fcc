#pragma once
// Manifest overrides: a user's replacement download URLs (and hashes) or a
// whole edited manifest for one package, kept in config.json with the hash
// of the bucket manifest they were made against. A bucket change makes an
// override stale and it is then no longer applied, so an install never uses
// URLs or a manifest meant for another version. Also the inspection record
// that shows a package's effective manifest next to its bucket's.
//
// An override is outside input like any bucket manifest: its text is parsed
// and validated as one, its paths, names, versions and hash forms are
// checked when it is saved (not first at install time), and its URLs must
// be addresses the downloader can fetch.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/apperr/error.hpp"
#include "core/base/context.hpp"
#include "core/base/json.hpp"
#include "core/engine/internal/catalog/catalog.hpp"
#include "core/engine/types/types.hpp"
#include "core/layout/layout.hpp"
#include "core/manifest/manifest.hpp"

namespace zarn::overrides {

namespace fs = std::filesystem;

// What the engine lends these operations; all owned elsewhere.
struct OverrideEnv {
  // Null for an engine without configuration: nothing is read or stored.
  const layout::RootLayout* Layout = nullptr;
  // Resolving references needs the registry and the index; either may be
  // null for callers that only resolve and store under a given reference.
  catalog::Components Catalog;
};

// Displayed manifests are cut after this many bytes.
inline constexpr size_t kMaxDisplayedManifestBytes = 262144;
inline constexpr std::string_view kTruncatedLine = "\xE2\x80\xA6 (truncated)";

// The override key a reference is stored and found under: trimmed, lower
// case, '/' separators, no "@version", and the bare name for main.
std::string OverrideKey(std::string_view ref);

// ---- Resolution -------------------------------------------------------------

struct Resolution {
  std::optional<manifest::Manifest> Effective;  // empty only without a manifest
  bool JSONOverrideActive = false;
  bool JSONOverrideStale = false;
  bool URLOverrideActive = false;
  bool URLOverrideStale = false;
  // Set when a stored override was left out because it was saved for this
  // version of the bucket manifest and the manifest resolved is of another
  // (a pinned install); it counts as stale.
  std::string IgnoredSavedForVersion;
};

// Stale unless both are non-blank, the file hashes and the digest equals
// `base_hash` exactly.
bool OverrideStale(const fs::path& manifest_path, std::string_view base_hash);

// The effective manifest for `ref` from its bucket manifest `m` (at
// `manifest_path`) for architecture `arch`, with the download URLs of
// `request` (may be null) taking the place of a stored download override.
// Without `m` the result is empty. Fails when config.json does not read
// ("read manifest overrides: ..."), when a fresh manifest override no longer
// passes the checks ("parse manifest override: ...") and when the URLs to
// apply are not fetchable ("invalid download override: ..."); the caller
// still holds `m`, but should not install from it silently.
Result<Resolution> ResolveManifestOverrides(const OverrideEnv& env, std::string_view ref, const fs::path& manifest_path,
                                            const manifest::Manifest* m, std::string_view arch,
                                            const types::InstallRequest* request);
// The same, the effective manifest alone.
Result<std::optional<manifest::Manifest>> ApplyManifestOverrides(const OverrideEnv& env, std::string_view ref,
                                                                 const fs::path& manifest_path,
                                                                 const manifest::Manifest* m, std::string_view arch,
                                                                 const types::InstallRequest* request);

// ---- Setters ----------------------------------------------------------------

// Resolves the reference and finds its bucket manifest; no URLs clears.
Status SetManifestDownloadOverrideForRef(const OverrideEnv& env, const Context& ctx, std::string_view ref,
                                         const std::vector<std::string>& urls, const std::vector<std::string>& hashes);
// Stored under `ref` without a base hash, so it is always stale.
Status SetManifestDownloadOverride(const OverrideEnv& env, std::string_view ref, const std::vector<std::string>& urls,
                                   const std::vector<std::string>& hashes);
Status ClearManifestDownloadOverride(const OverrideEnv& env, std::string_view ref);
// Removes download overrides that are stale, have no base hash or whose
// manifest the registry no longer finds; returns their keys. Without a
// registry, overrides with a base hash stay.
Result<std::vector<std::string>> PruneStaleManifestDownloadOverrides(const OverrideEnv& env);

Status SetManifestJSONOverrideForRef(const OverrideEnv& env, const Context& ctx, std::string_view ref,
                                     std::string_view json);
// Blank `json` clears; a text that encodes like the bucket manifest clears
// too. Does nothing without configuration.
Status SetManifestJSONOverride(const OverrideEnv& env, std::string_view ref, const fs::path& manifest_path,
                               std::string_view json);
Status ClearManifestJSONOverride(const OverrideEnv& env, std::string_view ref);

// ---- Validation ---------------------------------------------------------------

// The checks every manifest meets before an install writes anything: paths
// (bin, persist, shortcuts, extract folders, env_add_path) stay inside their
// base, names and versions are safe folder names, URLs and hashes are ones
// the downloader accepts.
Status ValidateInstallManifest(const manifest::Manifest& m);
// Manifest text from a user, parsed and checked as described above.
Result<manifest::Manifest> ParseOverrideManifest(std::string_view text);
// Download URLs and hashes from a user (after trimming, blanks dropped).
Status ValidateDownloadOverride(const std::vector<std::string>& urls, const std::vector<std::string>& hashes);

// ---- Inspection -------------------------------------------------------------

struct InstallManifestInfo {
  std::string ManifestPath;
  std::string ManifestJSON;        // effective, formatted for display
  std::string BucketManifestJSON;  // formatted for display
  std::string Version;
  std::vector<std::string> DownloadURLs;
  std::vector<std::string> BucketDownloadURLs;
  bool URLOverrideActive = false;
  bool URLOverrideStale = false;
  bool JSONOverrideActive = false;
  bool JSONOverrideStale = false;
  std::vector<std::string> Hashes;
  std::string Architecture;
  std::vector<std::string> AvailableArchitectures;
  std::string DefaultArchitecture;
  bool HasInstallerScript = false;
  // An override in effect leaves a download without a hash to check it by.
  bool Unverified = false;
};
Json ToJson(const InstallManifestInfo& info);

// Encoded text shown to the user: the first kMaxDisplayedManifestBytes
// (never ending inside a UTF-8 character), re-indented when that still
// parses, else the raw bytes, and the truncation line when cut.
std::string FormatManifestForDisplay(std::string_view compact);

Result<InstallManifestInfo> BuildInstallManifestInfo(const fs::path& manifest_path, const manifest::Manifest& bucket,
                                                     const manifest::Manifest& effective, const Resolution& flags);

// A package's bucket manifest and what its overrides make of it, for the
// architecture this host selects.
struct PackageManifest {
  std::string Ref;  // the resolved install reference
  fs::path Path;    // the bucket manifest file
  manifest::Manifest Bucket;
  Resolution Overrides;  // Overrides.Effective is always set
};
Result<PackageManifest> ResolvePackageManifest(const OverrideEnv& env, const Context& ctx, std::string_view ref);

Result<InstallManifestInfo> InspectPackageManifest(const OverrideEnv& env, const Context& ctx, std::string_view ref);
Result<InstallManifestInfo> InspectInstalledManifest(const OverrideEnv& env, std::string_view name,
                                                     std::string_view version);

}  // namespace zarn::overrides
