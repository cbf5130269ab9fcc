#pragma once
// The package manifest: one package at one version. The record keeps the
// flexible JSON values of a document as they are (Json) and interprets them in
// the accessors, so a document of an unusual shape still parses and consumers
// see one well-defined view of it. Every consumer reads architecture-specific
// values through the *ForInstall accessors.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/apperr/error.hpp"
#include "core/base/context.hpp"
#include "core/base/json.hpp"

namespace zarn::manifest {

inline constexpr std::string_view kArch64 = "64bit";
inline constexpr std::string_view kArch32 = "32bit";
inline constexpr std::string_view kArchArm64 = "arm64";

// The sentinel wrapped by ForVersion when a manifest cannot derive versions.
inline constexpr std::string_view kNoAutoupdate = "manifest does not have autoupdate capability";

struct InstallerInfo {
  Json Script;  // string, array of strings, or an object holding "bin"
  std::vector<std::string> Args;
  bool Keep = false;
  std::vector<std::string> Changes;
};

struct UninstallerInfo {
  Json Script;  // string or array of strings
};

struct VersionProbeInfo {
  std::string File;
  std::vector<std::string> Strategies;
  std::vector<std::string> Args;
  std::string Pattern;
  std::string JsonKey;

  bool Empty() const;
};

struct ShortcutEntry {
  std::string Target;
  std::string Label;
  std::string Args;
  std::string Icon;
  friend bool operator==(const ShortcutEntry&, const ShortcutEntry&) = default;
};

struct PersistEntry {
  std::string Install;
  std::string Data;

  std::string InstallName() const { return Install.empty() ? Data : Install; }
  std::string DataName() const { return Data.empty() ? Install : Data; }
  // Whether a missing entry should be created as an empty file, not a folder.
  bool LooksLikeFile() const;
  friend bool operator==(const PersistEntry&, const PersistEntry&) = default;
};

struct ManifestSuggestion {
  std::string Label;
  std::string Ref;
  friend bool operator==(const ManifestSuggestion&, const ManifestSuggestion&) = default;
};

// Variables of a version for autoupdate templates ("$version" -> "1.2.3", ...).
using Variables = std::map<std::string, std::string, std::less<>>;

struct Manifest {
  std::string Version;
  std::string Description;
  std::string Homepage;
  Json License;
  Json URL;
  Json Hash;
  InstallerInfo Installer;
  std::string Extractor;
  std::vector<std::string> Depends;
  std::vector<std::string> DependsPre;
  std::vector<std::string> DependsPost;
  Json Suggest;
  std::map<std::string, std::string> Env;
  std::map<std::string, std::string> EnvSet;
  Json PreInstall;
  Json PostInstall;
  Json PreUninstall;
  Json PostUninstall;
  UninstallerInfo Uninstaller;
  Json Bin;
  Json Shortcuts;
  Json EnvAddPath;
  bool InnoSetup = false;
  Json Architecture;  // an object, or null (other values are dropped on reading)
  Json ExtractDir;  // a string, or an array with one entry per URL
  Json ExtractTo;   // likewise
  Json Persist;
  Json Notes;
  Json Deprecated;
  Json Autoupdate;  // an object, or null
  VersionProbeInfo VersionProbe;

  // ---- Architecture views ("arch" empty lets the host decide) ----
  std::string SelectedArchitecture() const;
  std::string ArchitectureForInstall(std::string_view arch) const;
  std::string FallbackArchitecture(std::string_view arch) const;
  std::vector<std::string> AvailableArchitectures() const;
  // The architecture block of `arch` when it is an object, usable or not.
  const Json* ArchitectureBlock(std::string_view arch) const;
  // The block an install of `arch` reads from (see ArchitectureForInstall).
  const Json* InstallBlock(std::string_view arch) const;

  // ---- Accessors ----
  std::string GetURL() const;
  std::vector<std::string> GetURLs() const { return GetURLsForInstall({}); }
  std::vector<std::string> GetURLsForInstall(std::string_view arch) const;
  std::string GetHash() const;
  std::vector<std::string> GetHashes() const { return GetHashesForInstall({}); }
  std::vector<std::string> GetHashesForInstall(std::string_view arch) const;
  std::string GetExtractDir() const { return GetExtractDirForInstall({}); }
  std::string GetExtractDirForInstall(std::string_view arch) const;
  std::string GetExtractTo() const { return GetExtractToForInstall({}); }
  std::string GetExtractToForInstall(std::string_view arch) const;
  // One entry per URL of GetURLsForInstall(arch), "" where a download has
  // none: an array gives its elements in URL order, a single text belongs to
  // the first URL (as a single hash does). Precedence as in the forms above.
  std::vector<std::string> GetExtractDirsForInstall(std::string_view arch) const;
  std::vector<std::string> GetExtractTosForInstall(std::string_view arch) const;

  std::vector<std::string> Binaries() const { return BinariesForInstall({}); }
  std::vector<std::string> BinariesForInstall(std::string_view arch) const;
  std::vector<std::string> LaunchBinaries() const;
  std::vector<ShortcutEntry> ShortcutEntries() const { return ShortcutEntriesForInstall({}); }
  std::vector<ShortcutEntry> ShortcutEntriesForInstall(std::string_view arch) const;
  std::vector<ShortcutEntry> LaunchShortcuts() const;
  bool HasLaunchDefinitions() const;

  std::vector<std::string> DependsPreList() const;
  std::vector<std::string> DependsPostList() const;
  // Empty when neither the top level nor the block sets variables.
  std::map<std::string, std::string> EnvVarsForInstall(std::string_view arch) const;
  std::map<std::string, std::string> EnvSetForInstall(std::string_view arch) const;
  std::vector<std::string> EnvAddPaths() const { return EnvAddPathsForInstall({}); }
  std::vector<std::string> EnvAddPathsForInstall(std::string_view arch) const;

  std::vector<std::string> PreInstallHooks() const { return PreInstallHooksForInstall({}); }
  std::vector<std::string> PreInstallHooksForInstall(std::string_view arch) const;
  std::vector<std::string> PostInstallHooks() const { return PostInstallHooksForInstall({}); }
  std::vector<std::string> PostInstallHooksForInstall(std::string_view arch) const;
  std::vector<std::string> PreUninstallHooks() const { return PreUninstallHooksForInstall({}); }
  std::vector<std::string> PreUninstallHooksForInstall(std::string_view arch) const;
  std::vector<std::string> PostUninstallHooks() const { return PostUninstallHooksForInstall({}); }
  std::vector<std::string> PostUninstallHooksForInstall(std::string_view arch) const;
  std::vector<std::string> InstallerScriptHooks() const { return InstallerScriptHooksForInstall({}); }
  std::vector<std::string> InstallerScriptHooksForInstall(std::string_view arch) const;
  std::vector<std::string> UninstallerScriptHooks() const { return UninstallerScriptHooksForInstall({}); }
  std::vector<std::string> UninstallerScriptHooksForInstall(std::string_view arch) const;
  bool HasInstallerScript() const { return HasInstallerScriptForInstall({}); }
  bool HasInstallerScriptForInstall(std::string_view arch) const;

  std::vector<PersistEntry> PersistEntries() const { return PersistEntriesForInstall({}); }
  std::vector<PersistEntry> PersistEntriesForInstall(std::string_view arch) const;
  std::vector<std::string> GetNotes() const;
  std::string GetLicense() const;
  std::vector<ManifestSuggestion> Suggestions() const;
  bool IsDeprecatedMarked() const;

  // ---- Other versions ----
  // The manifest of `version`, derived from the autoupdate block. Hash files
  // named there are fetched over the network, observing `ctx`.
  Result<Manifest> ForVersion(std::string_view name, std::string_view version,
                              const Context& ctx = Context::Background()) const;
};

// One search hit over manifests.
struct Match {
  std::string Name;
  std::string Bucket;
  std::string Description;
  std::string Version;
  std::shared_ptr<const zarn::manifest::Manifest> Manifest;  // optional
};

// ---- Reading and writing ----
// Real manifests are far below 1 MiB. A bigger file is refused unread, so a
// bucket cannot make every lookup and the search index hold a huge text.
inline constexpr std::uintmax_t kMaxManifestBytes = 4u << 20;

Result<Manifest> Parse(std::string_view text);
// What Parse does after the JSON parse, for a document parsed elsewhere.
Result<Manifest> DecodeChecked(Json doc);
// The text of a manifest file. A file above kMaxManifestBytes is not read: it
// fails (kind InvalidArgument) and a warning naming the file is logged.
Result<std::string> ReadManifestFile(const std::filesystem::path& path);
Result<Manifest> ParseFile(const std::filesystem::path& path);
// Reads the record from a decoded document without the required-field checks;
// wrongly typed fields still fail.
Result<Manifest> Decode(Json doc);
// The document form, keys in the fixed order, for install.json and copies.
Json Encode(const Manifest& m);

// ---- Host architecture ----
// "64bit", "32bit" or "arm64", from the environment on every call.
std::string HostArchitecture();
// The Windows build number from the installed provider (0 when unknown).
int WindowsBuildNumber();
// Installs the build-number lookup (the Windows build reads the registry);
// null restores the default, which reports 0.
void SetWindowsBuildNumberProvider(std::function<int()> provider);
// Architectures the host can run, most preferred first.
std::vector<std::string> ArchitecturePreference();

// ---- Versions, substitution, overrides, digests ----
Variables VersionSubstitutions(std::string_view version);
std::string Substitute(std::string_view text, const Variables& vars);
// A copy with the download URL(s) (and hashes, when given) replaced; a null
// manifest fails with "manifest is nil".
Result<Manifest> ApplyDownloadOverride(const Manifest* m, std::string_view arch,
                                       const std::vector<std::string>& urls,
                                       const std::vector<std::string>& hashes);
std::string HashBytes(std::string_view bytes);
Result<std::string> HashFile(const std::filesystem::path& path);

// ---- Download names ----
struct ParsedURL {
  std::string URL;        // without the fragment
  std::string FileName;   // one safe file-name segment
  std::string Extension;  // lower case, with the dot; may be empty
};
// Splits a download URL into the URL to fetch and the local file name; a
// "#/name" fragment renames the download. Path and fragment are
// percent-decoded first (an invalid escape is a parse error), then the last
// segment is taken, "/" and "\" both separating. The name is always one safe
// segment: forbidden characters become '_', trailing dots and blanks go, and
// when neither the fragment nor the path leave a usable name it is "download".
Result<ParsedURL> ParseURL(std::string_view raw);
std::string ExtensionForName(std::string_view name);
bool IsMsiDownloadAlias(std::string_view name);
bool IsMsiHookInstall(std::string_view name, std::string_view extension);
bool IsArchiveDownloadAlias(std::string_view name);
bool ShouldNativeZipIngest(std::string_view name, std::string_view url);

// ---- Bucket paths ----
bool IsDeprecatedManifestPath(const std::filesystem::path& bucket_root, const std::filesystem::path& path);
std::vector<std::filesystem::path> BucketManifestCandidatePaths(const std::filesystem::path& bucket_root,
                                                                std::string_view bucket_name,
                                                                std::string_view name);

}  // namespace zarn::manifest
