// GitHub mirror prefixes and the rewriting of GitHub URLs into candidates.
#include "core/base/strings.hpp"
#include "core/config/config.hpp"
#include "core/platform/platform.hpp"

namespace zarn::config {
// Compares plain text from the start, scheme and letter case included. An empty prefix is skipped
// because every string starts with the empty string, so it would match any URL.
bool IsGitHubURL(std::string_view url, const GitHubHosts& hosts) {
  for (const std::string* prefix : {&hosts.Web, &hosts.Raw, &hosts.ReleaseAssets, &hosts.SourceArchives}) {
    if (!prefix->empty() && url.starts_with(*prefix)) return true;
  }
  return false;
}

std::string EnvGitHubProxy() { return Trim(platform::GetEnv(kGitHubProxyEnv).value_or("")); }

// Blank parts are dropped, so "a ,, b" gives two entries.
std::vector<std::string> SplitProxies(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& part : Split(text, ',')) {
    std::string p = Trim(part);
    if (!p.empty()) out.push_back(std::move(p));
  }
  return out;
}

// A non-blank environment value replaces the file's list outright; the two are not merged and the
// file is not read.
std::vector<std::string> LoadProxies(const fs::path& root) {
  if (std::string env = EnvGitHubProxy(); !env.empty()) return SplitProxies(env);
  auto proxy = ReadConfigGitHubProxy(root);
  if (!proxy) return {};
  return SplitProxies(*proxy);
}

std::vector<std::string> MirrorURLs(std::string_view url, const std::vector<std::string>& prefixes,
                                    const GitHubHosts& hosts) {
  if (prefixes.empty() || !IsGitHubURL(url, hosts)) return {std::string(url)};
  std::vector<std::string> out;
  for (const auto& prefix : prefixes) {
    std::string_view base = prefix;
    if (base.ends_with('/')) base.remove_suffix(1);
    std::string candidate = std::string(base) + "/" + std::string(url);
    // Compared after joining, so prefixes differing only in one final slash give one candidate;
    // the order of first appearance is kept. The plain URL is not added as a fallback.
    if (std::find(out.begin(), out.end(), candidate) == out.end()) out.push_back(std::move(candidate));
  }
  return out;
}

}  // namespace zarn::config

namespace zarn::config {

Settings DefaultSettings() {
  Settings s;
  s.ZipMaxExpansionRatio = kDefaultZipMaxExpansionRatio;
  if (std::string env = EnvGitHubProxy(); !env.empty()) s.GitHubProxies = SplitProxies(env);
  return s;
}

// Starts from the defaults and lets the file override them, except that its proxies count only
// when the environment gave none.
Result<Settings> LoadSettings(const fs::path& root) {
  auto cfg = ReadConfig(root);
  if (!cfg) return Fail(cfg.error());
  Settings s = DefaultSettings();
  // `cfg` is moved from here, so what follows reads through s.File.
  s.File = std::move(*cfg);
  if (s.GitHubProxies.empty()) s.GitHubProxies = SplitProxies(s.File.GitHubProxy);
  if (s.File.GitHubHostsSetting) s.Hosts = *s.File.GitHubHostsSetting;
  if (s.File.DownloadWorkers) s.DownloadWorkers = NormalizeDownloadWorkers(*s.File.DownloadWorkers);
  if (s.File.ZipMaxExpansionRatio) s.ZipMaxExpansionRatio = *s.File.ZipMaxExpansionRatio;
  if (s.File.DownloadStallTimeout) s.DownloadStallTimeoutSeconds = *s.File.DownloadStallTimeout;
  s.Verbose = s.File.Verbose;
  return s;
}

// The error is dropped, and one bad key costs all the file's settings, not just its own.
Settings LoadSettingsOrDefault(const fs::path& root) {
  auto s = LoadSettings(root);
  return s ? std::move(*s) : DefaultSettings();
}

}  // namespace zarn::config
