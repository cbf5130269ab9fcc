// The difference plan between two machine states, and the small rules it
// and its apply rely on.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <map>
#include <set>

#include "core/base/strings.hpp"
#include "core/crypto/crypto.hpp"
#include "core/engine/internal/runtime/pkgref.hpp"
#include "core/engine/internal/snapshot/snapshot.hpp"

namespace zarn::snapshot {
namespace {

std::string key(std::string_view s) { return ToLower(Trim(s)); }

PackageEntry trimmed(const PackageEntry& p) {
  return {Trim(p.Name), Trim(p.Bucket), Trim(p.Version), p.Current, p.VersionLocked};
}

std::string workersText(const std::optional<int>& n) { return n ? std::to_string(*n) : std::string(); }

void addConfigChanges(const ConfigState& live, const ConfigState& target, std::vector<ConfigChange>& out) {
  std::string from = Trim(live.GitHubProxy), to = Trim(target.GitHubProxy);
  if (from != to) out.push_back({std::string(kKeyGitHubProxy), from, to});
  if (target.DownloadWorkers && workersText(target.DownloadWorkers) != workersText(live.DownloadWorkers)) {
    out.push_back(
        {std::string(kKeyDownloadWorkers), workersText(live.DownloadWorkers), workersText(target.DownloadWorkers)});
  }
  std::string mode = Trim(target.BucketSyncMode);
  if (!mode.empty() && mode != Trim(live.BucketSyncMode)) {
    out.push_back({std::string(kKeyBucketSyncMode), Trim(live.BucketSyncMode), mode});
  }
}

// Removals, computed only to be shown: nothing applies them.
void addRemovals(const CoreState& live, const CoreState& target, Plan& plan) {
  std::set<std::string> target_buckets, target_packages;
  for (const auto& b : target.Buckets) target_buckets.insert(key(b.Name));
  for (const auto& p : target.Packages) target_packages.insert(key(p.Name));
  for (const auto& b : live.Buckets) {
    if (!target_buckets.contains(key(b.Name))) plan.BucketsToRemove.push_back(b.Name);
  }
  std::set<std::string> seen;
  for (const auto& p : live.Packages) {
    if (!target_packages.contains(key(p.Name)) && seen.insert(key(p.Name)).second)
      plan.PackagesToRemove.push_back(p.Name);
  }
  std::sort(plan.BucketsToRemove.begin(), plan.BucketsToRemove.end());
  std::sort(plan.PackagesToRemove.begin(), plan.PackagesToRemove.end());
}

bool credentialScheme(std::string_view scheme) {
  // ssh names its user in the address; everything else that carries a user
  // part there carries a login (a token, a password).
  return scheme != "ssh" && scheme != "git+ssh" && scheme != "ssh+git";
}

}  // namespace

bool Plan::Empty() const {
  return BucketsToAdd.empty() && PackagesToInstall.empty() && PackagesToActivate.empty() && ConfigChanges.empty() &&
         BucketsToRemove.empty() && PackagesToRemove.empty();
}

const ConfigChange* Plan::GitHubProxyChange() const {
  for (const auto& c : ConfigChanges) {
    if (c.Key == kKeyGitHubProxy) return &c;
  }
  return nullptr;
}

std::string NormalizeMode(std::string_view mode) {
  return key(mode) == kModeReconcile ? std::string(kModeReconcile) : std::string(kModeInstallMissing);
}

std::string InstallRef(const PackageEntry& p) {
  std::string ref = Trim(p.Name);
  std::string bucket = Trim(p.Bucket);
  if (!bucket.empty() && !EqualFold(bucket, runtime::kDefaultBucket)) ref = bucket + "/" + ref;
  std::string version = Trim(p.Version);
  if (!version.empty()) ref += "@" + version;
  return ref;
}

Result<std::string> ResolveBucketURL(std::string_view name, std::string_view url, const KnownBucketLookup& known) {
  if (std::string u = Trim(url); !u.empty()) return u;
  if (known) {
    if (auto k = known(Trim(name)); k && !TrimView(*k).empty()) return Trim(*k);
  }
  return Fail(fmt::format("bucket {} has no URL and is not a known bucket", Quote(Trim(name))));
}

Result<std::string> NewID() {
  std::array<std::byte, 16> bytes{};
  if (auto st = crypto::RandomBytes(bytes); !st) return FailWrap("generate snapshot id", st.error());
  return crypto::ToHex(bytes);
}

Plan Diff(std::string_view mode, const CoreState& live, const CoreState& target) {
  Plan plan;
  std::set<std::string> live_buckets;
  for (const auto& b : live.Buckets) live_buckets.insert(key(b.Name));
  std::set<std::string> live_names;
  std::set<std::pair<std::string, std::string>> live_versions;
  std::map<std::string, std::string> live_current;
  for (const auto& p : live.Packages) {
    live_names.insert(key(p.Name));
    live_versions.emplace(key(p.Name), Trim(p.Version));
    if (p.Current) live_current[key(p.Name)] = Trim(p.Version);
  }

  std::set<std::string> planned_buckets;
  for (const auto& b : target.Buckets) {
    std::string k = key(b.Name);
    if (k.empty() || live_buckets.contains(k) || !planned_buckets.insert(k).second) continue;
    plan.BucketsToAdd.push_back({Trim(b.Name), Trim(b.URL)});
  }

  std::set<std::pair<std::string, std::string>> planned;
  for (const auto& p : target.Packages) {
    std::string k = key(p.Name), version = Trim(p.Version);
    if (k.empty()) continue;
    bool missing = version.empty() ? !live_names.contains(k) : !live_versions.contains({k, version});
    if (missing && planned.emplace(k, version).second) plan.PackagesToInstall.push_back(trimmed(p));
  }

  for (const auto& p : target.Packages) {
    std::string k = key(p.Name), version = Trim(p.Version);
    if (!p.Current || k.empty() || version.empty()) continue;
    auto it = live_current.find(k);
    if (it != live_current.end() && it->second == version) continue;
    PackageEntry e = trimmed(p);
    e.Current = true;
    plan.PackagesToActivate.push_back(std::move(e));
  }

  addConfigChanges(live.Config, target.Config, plan.ConfigChanges);
  if (NormalizeMode(mode) == kModeReconcile) addRemovals(live, target, plan);

  std::stable_sort(plan.BucketsToAdd.begin(), plan.BucketsToAdd.end(),
                   [](const BucketEntry& a, const BucketEntry& b) { return key(a.Name) < key(b.Name); });
  std::stable_sort(plan.PackagesToInstall.begin(), plan.PackagesToInstall.end(),
                   [](const PackageEntry& a, const PackageEntry& b) {
                     return std::pair(key(a.Name), a.Version) < std::pair(key(b.Name), b.Version);
                   });
  std::stable_sort(plan.PackagesToActivate.begin(), plan.PackagesToActivate.end(),
                   [](const PackageEntry& a, const PackageEntry& b) { return key(a.Name) < key(b.Name); });
  return plan;
}

std::string StripURLCredentials(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep > url.find('/')) return std::string(url);  // scp-like or a path
  std::string scheme = ToLower(url.substr(0, sep));
  size_t auth_start = sep + 3;
  size_t auth_end = url.find_first_of("/?#", auth_start);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  std::string_view auth = url.substr(auth_start, auth_end - auth_start);
  size_t at = auth.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string_view user = auth.substr(0, at);
  std::string keep;
  if (!credentialScheme(scheme)) {
    keep = std::string(user.substr(0, user.find(':')));
    if (!keep.empty()) keep += '@';
  }
  return std::string(url.substr(0, auth_start)) + keep + std::string(auth.substr(at + 1)) +
         std::string(url.substr(auth_end));
}

}  // namespace zarn::snapshot
