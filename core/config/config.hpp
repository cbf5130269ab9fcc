#pragma once
// User settings in <root>/config.json. Every function reads the file afresh;
// every setter reads, changes one key and writes the whole file back. Setters
// of the same file run one at a time, within a process and across processes
// (config.json.lock), and the file is replaced atomically, so concurrent
// setters never lose each other's changes
// and a crash leaves the old or the new file. A file that does not parse is
// never rewritten: setters fail and leave it for the user to inspect.

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/apperr/error.hpp"
#include "core/base/json.hpp"

namespace zarn::config {

namespace fs = std::filesystem;

inline constexpr std::string_view kConfigFile = "config.json";
// Held while a setter reads, changes and writes the file.
inline constexpr std::string_view kConfigLockFile = "config.json.lock";
inline constexpr std::string_view kGitHubProxyEnv = "GITHUB_PROXY";

inline constexpr int kDefaultDownloadWorkers = 4;
inline constexpr int kMinDownloadWorkers = 2;
inline constexpr int kMaxDownloadWorkers = 8;
inline constexpr int kDownloadWorkersStep = 2;
inline constexpr int kDefaultBucketCheckInterval = 15;
inline constexpr std::array<int, 3> kBucketCheckIntervals = {5, 15, 30};
inline constexpr std::string_view kSyncManual = "manual";
inline constexpr std::string_view kSyncAuto = "auto";

// Replacement download URLs chosen by the user for one package.
struct DownloadOverride {
  std::vector<std::string> URLs;
  std::vector<std::string> Hashes;
  std::string BaseHash;  // hash of the manifest the override was made against
};

// Where one helper tool is downloaded from: mirror URLs in order and the
// SHA-256 every download of it must match. Either part may be absent; the
// bootstrapper fills an absent part from its built-in source.
struct ToolSource {
  std::vector<std::string> URLs;
  std::string Sha256;
};

// The URL prefixes (scheme, host, trailing slash) that mark a GitHub URL;
// each is a setting ("github_hosts"), so tests and users can point GitHub
// elsewhere. An empty prefix matches nothing.
struct GitHubHosts {
  std::string Web = "https://github.com/";
  std::string Raw = "https://raw.githubusercontent.com/";
  std::string ReleaseAssets = "https://objects.githubusercontent.com/";
  std::string SourceArchives = "https://codeload.github.com/";
  bool operator==(const GitHubHosts&) const = default;
};

// A user-edited manifest for one package.
struct ManifestOverride {
  std::string JSON;
  std::string BaseHash;
};

// The whole file as readers see it: every key normalised, except the two the
// callers normalise themselves (github_proxy, download_workers).
struct Config {
  std::string GitHubProxy;
  std::optional<int> DownloadWorkers;
  std::optional<int> BucketCheckIntervalMinutes;  // 5, 15 or 30 when present
  std::optional<std::string> BucketSyncMode;      // "auto" or "manual" when present
  std::map<std::string, std::string> BucketDescriptions;
  std::map<std::string, DownloadOverride> ManifestDownloadOverrides;
  std::map<std::string, ManifestOverride> ManifestJSONOverrides;
  std::vector<std::string> HiddenCatalogPackages;  // file order, no duplicates
  bool Verbose = false;
  bool ParallelDownload = false;  // kept, no behaviour depends on it
  bool Color = false;             // kept, no behaviour depends on it
  // Repository address per well-known bucket name, replacing the built-in one
  // (a mirror, a fork, a local clone); names are exact, entries trimmed.
  std::map<std::string, std::string> KnownBucketURLs;
  // How many times its own size (plus a fixed floor) a zip may expand to
  // before its ingest is refused; 0 turns the check off. Absent: default.
  std::optional<double> ZipMaxExpansionRatio;
  // Seconds a download may go without receiving a byte before the attempt
  // is given up (and retried). Absent: default.
  std::optional<int> DownloadStallTimeout;
  // Download sources of the helper tools by tool name ("7zr", "mingit", ...);
  // names and entries trimmed, blank URLs dropped, empty entries dropped.
  std::map<std::string, ToolSource> ToolSources;
  // Absent: the real GitHub hosts.
  std::optional<GitHubHosts> GitHubHostsSetting;
  // The PowerShell that runs manifest scripts: a program name looked up on
  // PATH or an absolute path (trimmed). Empty: the platform's default.
  std::string ScriptInterpreter;
};

// The settings of one root, read once: modules get these values through
// their options and never read config.json themselves.
struct Settings {
  Config File;                             // the file as read
  std::vector<std::string> GitHubProxies;  // GITHUB_PROXY when set, else the file's
  GitHubHosts Hosts;
  int DownloadWorkers = kDefaultDownloadWorkers;  // normalised
  double ZipMaxExpansionRatio = 200.0;
  int DownloadStallTimeoutSeconds = 60;
  bool Verbose = false;
};
// Fails as ReadConfig does; callers that only need defaults go on with
// DefaultSettings() (which still honours GITHUB_PROXY).
Result<Settings> LoadSettings(const fs::path& root);
Settings DefaultSettings();
// The settings, or the defaults when the file does not read.
Settings LoadSettingsOrDefault(const fs::path& root);

fs::path ConfigPath(const fs::path& root);
// An empty root, or no file, reads as a file with no keys.
Result<Config> ReadConfig(const fs::path& root);
// The file's JSON form: keys in their fixed order, only those with a value.
Json ConfigToJson(const Config& cfg);

// ---- Normalisation -----------------------------------------------------------
// 2, 4, 6 or 8: <= 2 gives 2, >= 8 gives 8, odd values between drop by one.
int NormalizeDownloadWorkers(int n);
// 5, 15 or 30; anything else is 15.
int NormalizeBucketCheckInterval(int minutes);
// Trimmed and lower-cased "auto" stays "auto"; everything else is "manual".
std::string NormalizeBucketSyncMode(std::string_view mode);
// Trimmed and lower-cased.
std::string NormalizeManifestOverrideKey(std::string_view ref);
// As the override key, then "main/" in front when there is no '/';
// empty when blank.
std::string NormalizeCatalogPackageRef(std::string_view ref);

// ---- Readers and setters -------------------------------------------------------
Result<bool> ReadConfigVerbose(const fs::path& root);
Result<bool> ReadConfigParallelDownload(const fs::path& root);
Result<bool> ReadConfigColor(const fs::path& root);
Status WriteConfigVerbose(const fs::path& root, bool on);
Status WriteConfigParallelDownload(const fs::path& root, bool on);
Status WriteConfigColor(const fs::path& root, bool on);

// The raw stored value; callers normalise and apply the default.
Result<std::optional<int>> ReadConfigDownloadWorkers(const fs::path& root);
Status WriteConfigDownloadWorkers(const fs::path& root, int n);  // stored as given

Result<std::optional<int>> ReadConfigBucketCheckInterval(const fs::path& root);
Status WriteConfigBucketCheckInterval(const fs::path& root, int minutes);

// Absent or blank: no value.
Result<std::optional<std::string>> ReadConfigBucketSyncMode(const fs::path& root);
Status WriteConfigBucketSyncMode(const fs::path& root, std::string_view mode);

// The stored text as it is (the environment override is not applied).
Result<std::string> ReadConfigGitHubProxy(const fs::path& root);
// Stored as given; an empty text removes the key.
Status WriteConfigGitHubProxy(const fs::path& root, std::string_view text);

Result<std::map<std::string, std::string>> ReadConfigBucketDescriptions(const fs::path& root);
// A blank text removes the entry; a blank bucket name is refused.
Status SetConfigBucketDescription(const fs::path& root, std::string_view bucket, std::string_view text);

Result<std::map<std::string, DownloadOverride>> ReadConfigManifestDownloadOverrides(const fs::path& root);
// URLs and hashes are trimmed and blank ones dropped; with no URL left the
// package's override is removed.
Status SetConfigManifestDownloadOverride(const fs::path& root, std::string_view ref,
                                         const std::vector<std::string>& urls, std::string_view base_hash,
                                         const std::vector<std::string>& hashes);

// Decides per override whether it stays. Must not call the setters of the
// same file (they wait for the pruning to finish).
using KeepOverride = std::function<bool(const std::string& key, const std::vector<std::string>& urls,
                                        const std::vector<std::string>& hashes, const std::string& base_hash)>;
// Drops the overrides `keep` refuses and returns their keys (in no set order).
Result<std::vector<std::string>> PruneManifestDownloadOverrides(const fs::path& root, const KeepOverride& keep);

Result<std::map<std::string, ManifestOverride>> ReadConfigManifestJSONOverrides(const fs::path& root);
// A blank json removes the package's override.
Status SetConfigManifestJSONOverride(const fs::path& root, std::string_view ref, std::string_view json,
                                     std::string_view base_hash);

Result<std::set<std::string>> ReadConfigHiddenCatalogPackages(const fs::path& root);
// Appends the normalised reference unless it is already hidden.
Status AddConfigHiddenCatalogPackage(const fs::path& root, std::string_view ref);

// ---- Archive limits ------------------------------------------------------------
inline constexpr double kDefaultZipMaxExpansionRatio = 200.0;
// The stored ratio, or the default when the key is absent.
Result<double> ReadConfigZipMaxExpansionRatio(const fs::path& root);
// Negative ratios are refused; 0 disables the check.
Status WriteConfigZipMaxExpansionRatio(const fs::path& root, double ratio);

// ---- Download stalls -----------------------------------------------------------
inline constexpr int kDefaultDownloadStallTimeout = 60;
// At least 1 second.
Status WriteConfigDownloadStallTimeout(const fs::path& root, int seconds);

// ---- Script interpreter -------------------------------------------------------
Result<std::string> ReadConfigScriptInterpreter(const fs::path& root);
// Trimmed; empty removes the key. A relative path with a folder part is
// refused (it would depend on the current folder).
Status WriteConfigScriptInterpreter(const fs::path& root, std::string_view program);

// ---- Known bucket addresses ----------------------------------------------------
Result<std::map<std::string, std::string>> ReadConfigKnownBucketURLs(const fs::path& root);
// A blank URL removes the entry; a blank bucket name is refused.
Status SetConfigKnownBucketURL(const fs::path& root, std::string_view bucket, std::string_view url);

// ---- Helper-tool sources ------------------------------------------------------
Result<std::map<std::string, ToolSource>> ReadConfigToolSources(const fs::path& root);
// URLs and the hash are trimmed, blank URLs dropped; with neither left the
// tool's entry is removed. A blank tool name is refused.
Status SetConfigToolSource(const fs::path& root, std::string_view tool, const std::vector<std::string>& urls,
                           std::string_view sha256);

// ---- GitHub mirrors --------------------------------------------------------------
// The trimmed value of GITHUB_PROXY.
std::string EnvGitHubProxy();
// Cut at commas, trim, drop blanks, keep the order.
std::vector<std::string> SplitProxies(std::string_view text);
// GITHUB_PROXY when set, else the file's github_proxy; a failed read gives none.
std::vector<std::string> LoadProxies(const fs::path& root);

bool IsGitHubURL(std::string_view url, const GitHubHosts& hosts);

// Mirror candidates for a GitHub URL, one per distinct prefix, in order:
// "<prefix without one trailing slash>/<url>". Any other URL, or no
// prefixes, gives the URL alone.
std::vector<std::string> MirrorURLs(std::string_view url, const std::vector<std::string>& prefixes,
                                    const GitHubHosts& hosts = GitHubHosts{});

}  // namespace zarn::config
