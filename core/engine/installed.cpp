// The facade's view of what is installed: which version of each package
// under apps is listed, where its description comes from, whether its bucket
// offers something newer, and the version order all of these share.

#include <fmt/format.h>

#include <algorithm>

#include "core/apps/apps.hpp"
#include "core/base/parallel.hpp"
#include "core/base/strings.hpp"
#include "core/engine/engine.hpp"
#include "core/platform/platform.hpp"
#include "core/safepath/safepath.hpp"

namespace zarn::engine {

namespace {

// The version folder of one package that the listing stands on.
struct Listed {
  std::string Name;
  std::string Version;
  apps::InstallRecord Record;
};

bool versionPopulated(const std::vector<std::string>& versions, std::string_view v) {
  return !v.empty() && std::find(versions.begin(), versions.end(), v) != versions.end();
}

std::optional<apps::InstallRecord> loadRecord(const fs::path& pkg, std::string_view version) {
  auto rec = apps::LoadInstallRecord(pkg / version);
  if (!rec) return std::nullopt;
  return std::move(*rec);
}

// The cache index's row when its folder is there, else the version
// `current` names, else the last populated version with a readable record.
std::optional<Listed> findListed(cache::Index& idx, const fs::path& apps_dir, const std::string& name) {
  fs::path pkg = apps_dir / name;
  auto versions = apps::ListVersions(pkg);
  if (!versions || versions->empty()) return std::nullopt;
  if (auto row = idx.GetInstalled(name); row && versionPopulated(*versions, row->Version)) {
    auto rec = loadRecord(pkg, row->Version);
    return Listed{name, row->Version, rec ? std::move(*rec) : apps::InstallRecord{}};
  }
  if (auto cur = apps::ReadCurrent(pkg); cur && versionPopulated(*versions, *cur)) {
    if (auto rec = loadRecord(pkg, *cur)) return Listed{name, *cur, std::move(*rec)};
  }
  for (auto it = versions->rbegin(); it != versions->rend(); ++it) {
    if (auto rec = loadRecord(pkg, *it)) return Listed{name, *it, std::move(*rec)};
  }
  return std::nullopt;
}

Result<std::vector<std::string>> packageDirs(const fs::path& apps_dir) {
  std::error_code ec;
  if (!fs::exists(apps_dir, ec)) return std::vector<std::string>{};
  auto entries = platform::ListDirWithIds(apps_dir);
  if (!entries) return FailWrap("read apps dir", entries.error());
  std::vector<std::string> names;
  for (const auto& e : *entries) {
    if (e.Type != fs::file_type::directory || !safepath::IsSafeSegment(e.Name)) continue;
    names.push_back(e.Name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The version to report: what `current` names when the index knows the
// package (correcting the index when they differ), else the index's own.
std::string reportedVersion(cache::Index& idx, const fs::path& apps_dir, const Listed& l,
                            const std::optional<cache::PackageEntry>& entry) {
  if (!entry) return l.Version;
  fs::path pkg = apps_dir / l.Name;
  if (auto cur = apps::ReadCurrent(pkg); cur && !cur->empty()) {
    if (*cur != entry->Version) (void)idx.SetActiveVersionInstallDir(l.Name, *cur, (pkg / *cur).string());
    return *cur;
  }
  return entry->Version;
}

// The bucket the package came from: its record's, else the first bucket
// folder whose manifest of that name parses.
std::string bucketOf(const fs::path& buckets_dir, const Listed& l) {
  if (!l.Record.Bucket.empty()) return l.Record.Bucket;
  std::error_code ec;
  std::vector<fs::path> dirs;
  for (const auto& d : fs::directory_iterator(buckets_dir, ec)) dirs.push_back(d.path());
  for (const auto& d : dirs) {
    fs::path file = d / "bucket" / (l.Name + ".json");
    if (fs::is_regular_file(file, ec) && manifest::ParseFile(file)) return d.filename().string();
  }
  return {};
}

}  // namespace

Result<std::vector<types::Package>> Engine::ListInstalled() {
  fs::path apps_dir = Layout().Apps();
  auto names = packageDirs(apps_dir);
  if (!names) return Fail(names.error());
  cache::Index& idx = e_->Cache();
  std::vector<types::Package> out;
  for (const auto& name : *names) {
    auto listed = findListed(idx, apps_dir, name);
    if (!listed) continue;
    auto entry = idx.Get(name);
    types::Package p;
    p.Name = name;
    p.Version = reportedVersion(idx, apps_dir, *listed, entry);
    if (entry) {
      p.InstalledAt = entry->Installed;
      p.InstalledSize = entry->Size;
    }
    if (p.Version != listed->Version) {
      if (auto rec = loadRecord(apps_dir / name, p.Version)) listed->Record = std::move(*rec);
    }
    p.Bucket = bucketOf(Layout().Buckets(), *listed);
    const Json& m = listed->Record.Manifest;
    if (m.is_object()) {
      p.Description = JsonString(m, "description");
      p.Homepage = JsonString(m, "homepage");
    }
    out.push_back(std::move(p));
  }
  return out;
}

bool Engine::IsPackageVersionLocked(std::string_view name) {
  auto row = e_->Cache().GetInstalled(name);
  if (!row) return false;
  auto it = row->Metadata.find("versionLocked");
  return it != row->Metadata.end() && it->is_boolean() && it->get<bool>();
}

Result<std::vector<PackageUpdate>> Engine::CheckPackageUpdates() {
  auto installed = ListInstalled();
  if (!installed) return Fail(installed.error());
  std::vector<PackageUpdate> updates;
  std::mutex mu;
  auto& reg = e_->BucketRegistry();
  (void)ParallelFor(Context(), installed->size(), 8, [&](size_t i) {
    const types::Package& p = (*installed)[i];
    if (p.Version.empty() || IsPackageVersionLocked(p.Name)) return;
    std::string ref = (p.Bucket.empty() || p.Bucket == "main") ? p.Name : p.Bucket + "/" + p.Name;
    auto found = reg.FindManifest(ref);
    if (!found || !UpdateAvailable(p.Version, found->Manifest.Version)) return;
    std::lock_guard lock(mu);
    updates.push_back({p.Name, p.Version, found->Manifest.Version, found->Bucket});
  });
  std::sort(updates.begin(), updates.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return updates;
}

}  // namespace zarn::engine
