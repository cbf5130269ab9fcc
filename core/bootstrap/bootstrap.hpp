#pragma once
// The helper-tool bootstrapper: fetches 7-Zip, MinGit, WiX dark and innounp
// into <root>/bin on first need, checks that they run, and clears its own
// download leftovers. It needs no manifests and no store: plain downloads held
// in memory, 7-Zip runs and file copies.
//
// Every download is checked against the SHA-256 its source names in the
// settings (config.json "tool_sources"); a body that does not match is
// dropped before it touches the disk, and a seed file kept from an earlier
// attempt is checked again before it is reused or run. A source without an
// expected SHA-256 is never downloaded.
//
// Each Ensure is idempotent, cheap once the tool is in place, and safe from
// several threads: one lock per tool family and root, the family's lock
// always taken before the 7-Zip lock.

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
#include "core/config/config.hpp"
#include "core/crypto/crypto.hpp"

namespace zarn::bootstrap {

namespace fs = std::filesystem;

// Source names, as keys of "tool_sources" in config.json.
inline constexpr std::string_view kSource7zr = "7zr";
inline constexpr std::string_view kSource7zExtra = "7z-extra";
inline constexpr std::string_view kSource7zInstaller = "7z-installer";
inline constexpr std::string_view kSourceMinGit = "mingit";
inline constexpr std::string_view kSourceDark = "dark";
inline constexpr std::string_view kSourceInnounp = "innounp";
inline constexpr std::string_view kSourceNames[] = {kSource7zr,    kSource7zExtra, kSource7zInstaller,
                                                    kSourceMinGit, kSourceDark,    kSourceInnounp};

inline constexpr std::chrono::seconds kDownloadTimeout{300};
// The tools are tens of megabytes; anything far larger is not one of them.
inline constexpr int64_t kDefaultMaxDownloadBytes = int64_t(256) << 20;

#ifdef _WIN32
inline constexpr bool kPreferLocalToolsDefault = false;
#else
inline constexpr bool kPreferLocalToolsDefault = true;
#endif

// One source as the bootstrapper uses it: candidate URLs in order (GitHub
// URLs already expanded through the mirror prefixes) and the expected digest
// (64 lower-case hexadecimal characters).
struct ResolvedSource {
  std::vector<std::string> Candidates;
  std::string Sha256;
};

// The built-in source of a tool; GitHub addresses are built on `hosts`. The
// built-in entries carry no digest: a user sets tool_sources.<name>.sha256.
config::ToolSource DefaultToolSource(std::string_view name, const config::GitHubHosts& hosts);

// Lower-case hexadecimal SHA-256 of `data`.
using crypto::Sha256Hex;

// The tools a caller can ask for by name.
enum class Tool { SevenZip, SevenZipFull, Git, Dark, Innounp };
inline constexpr Tool kAllTools[] = {Tool::SevenZip, Tool::SevenZipFull, Tool::Git, Tool::Dark, Tool::Innounp};
// "7z", "7zip", "git", "dark", "innounp".
std::string_view ToolName(Tool tool);
std::optional<Tool> ParseTool(std::string_view name);

struct BootstrapOptions {
  // Use the machine's own programs first (7zz or 7z, git, innoextract) and
  // download only when none of them runs.
  bool prefer_local_tools = kPreferLocalToolsDefault;
  // The search list for those programs; the PATH value when unset.
  std::optional<std::string> local_search_path;
  // A larger response body fails that candidate.
  int64_t max_download_bytes = kDefaultMaxDownloadBytes;
  // From the root's settings (OptionsFrom): mirror prefixes, which URLs are
  // GitHub's, and the user's tool sources by name.
  std::vector<std::string> github_proxies;
  config::GitHubHosts github_hosts;
  std::map<std::string, config::ToolSource> tool_sources;
};

// The options a root's settings give; the rest keep their defaults.
BootstrapOptions OptionsFrom(const config::Settings& settings);

// The built-in source with the user's entry laid over it field by field
// (URLs replace URLs, a digest replaces the digest), expanded through
// `proxies`. Fails for an unknown name, a missing or malformed digest, or no
// URL, naming the setting to change.
Result<ResolvedSource> ResolveToolSource(const BootstrapOptions& options, std::string_view name,
                                         const std::vector<std::string>& proxies);

class Bootstrap {
 public:
  const fs::path& RootDir() const;
  fs::path BinDir() const;

  // Stores a copy; an empty list clears.
  void SetGitHubProxies(std::vector<std::string> prefixes);
  std::vector<std::string> GitHubProxies() const;
  // The 7-Zip last obtained while bootstrapping Git; empty before.
  fs::path SevenZipPath() const;

  // bin/7z.exe (the standalone console 7-Zip at least).
  Result<fs::path> Ensure7z(const Context& ctx);
  // bin/7z.exe with 7z.dll (and its codecs) beside it.
  Result<fs::path> Ensure7zip(const Context& ctx);
  // bin/git/mingw64/bin/git.exe.
  Result<fs::path> EnsureGit(const Context& ctx);
  // bin/wix/dark.exe with wix.dll.
  Result<fs::path> EnsureDark(const Context& ctx);
  // bin/innounp/innounp.exe.
  Result<fs::path> EnsureInnounp(const Context& ctx);
  Result<fs::path> Ensure(Tool tool, const Context& ctx);

  // Removes the 7-Zip seed files once a 7-Zip that runs is in place.
  void CleanupSevenZipSeeds();

  // Where the tool is now, without downloading anything; nothing when it is
  // missing. Local programs count when the options prefer them.
  std::optional<fs::path> Locate(Tool tool) const;

  struct State;  // the bootstrapper's own files only

 private:
  friend Bootstrap NewBootstrap(fs::path root, BootstrapOptions options);
  explicit Bootstrap(std::shared_ptr<State> state);
  std::shared_ptr<State> s_;
};

// An empty root means ~/.zarn of the current user. The mirror prefixes are
// those the settings of the root give (GITHUB_PROXY first). Copies of a
// Bootstrap share their state.
Bootstrap NewBootstrap(fs::path root, BootstrapOptions options = {});

// True when `path` is non-empty and running it with "--version" succeeds.
bool GitExecutableReady(const fs::path& path);

}  // namespace zarn::bootstrap
