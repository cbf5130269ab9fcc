// Installs that need no download: a broken `current` link restored, files
// on disk registered (orphan repair), and a local version activated.
#include <fmt/format.h>

#include "core/apps/apps.hpp"
#include "core/engine/internal/install/state.hpp"

namespace zarn::install {

std::string ActiveInstallVersion(const layout::RootLayout& root, std::string_view name) {
  fs::path pkg = root.Apps() / std::string(name);
  if (auto cur = apps::ReadCurrent(pkg); cur && !cur->empty() && DirPopulated(pkg / *cur)) return *cur;
  if (auto active = apps::ActiveInstallDir(pkg)) return active->Version;
  return {};
}

bool orphanInstallRepairable(const fs::path& version_dir, const manifest::Manifest* m) {
  if (!m || !m->HasInstallerScriptForInstall({})) return true;
  return installBinLayoutReady(version_dir, m);
}

bool LocalVersionReadyToActivate(const fs::path& version_dir, const manifest::Manifest* m) {
  if (!DirPopulated(version_dir)) return false;
  if (apps::LoadInstallRecord(version_dir)) return true;
  return orphanInstallRepairable(version_dir, m);
}

Status repairBrokenCurrentInstall(InstallState& s, std::string_view version) {
  fs::path pkg = s.engine->Layout().Apps() / s.pkgName;
  fs::path dir = pkg / std::string(version);
  if (!DirPopulated(dir)) return Fail(fmt::format("repair {}@{}: install directory missing", s.pkgName, version));
  s.Line(fmt::format("  Restoring broken install for {}@{} (current link missing)...", s.pkgName, version));
  if (auto st = apps::LinkCurrent(pkg, version); !st) return FailWrap("restore current link", st.error());
  auto removed = removeShimsForPackage(*s.engine, s.pkgName);
  if (!removed) return FailWrap("remove broken shims", removed.error());
  if (auto st = createPackageShims(s, dir, pkg / std::string(apps::kCurrent)); !st) {
    return FailWrap("recreate shims", st.error());
  }
  s.Line(fmt::format("  {} Restored {}@{}", kGreenCheck, s.pkgName, version));
  return {};
}

Status repairOrphanInstall(InstallState& s, std::string_view version) {
  fs::path dir = s.engine->Layout().Apps() / s.pkgName / std::string(version);
  if (!DirPopulated(dir)) return Fail(fmt::format("repair {}@{}: install directory missing", s.pkgName, version));
  // Files that cannot be read are left out of the map.
  auto files = cache::ScanInstallDir(dir, s.engine->Store(), nullptr);
  if (files.Files.empty()) {
    return Fail(fmt::format("repair {}@{}: install directory has no indexed files", s.pkgName, version));
  }
  s.Line(fmt::format("  Completing registration for {}@{} (files on disk, missing cache index)...", s.pkgName, version));
  s.installDir = dir;
  s.installedFiles = files.Files;
  s.totalSize = files.Size;
  s.downloadName = DownloadNameFromManifest(*s.manifest);
  s.fileExt = getFileExtensionFromURL(s.manifest->GetURL());
  return finalizePackageInstall(s, s.fileExt);
}

Status activateLocalVersion(InstallState& s, std::string_view version) {
  fs::path pkg = s.engine->Layout().Apps() / s.pkgName;
  fs::path dir = pkg / std::string(version);
  if (!apps::LoadInstallRecord(dir)) {
    if (orphanInstallRepairable(dir, &*s.manifest)) return repairOrphanInstall(s, version);
    return Fail(fmt::format("local version {}@{} is incomplete", s.pkgName, version));
  }
  s.Line(fmt::format("  Switching to locally installed {}@{} (skipping download)...", s.pkgName, version));
  s.Step(progress::kPhaseLink, progress::kStatusRunning, "progress.link.files");
  auto files = cache::ScanInstallDir(dir, s.engine->Store(), nullptr);
  if (files.Files.empty()) return Fail(fmt::format("local install {}@{} has no indexed files", s.pkgName, version));
  auto& idx = s.engine->Cache();
  Json meta = Json::object();
  if (auto prev = idx.GetInstalled(s.pkgName)) meta = prev->Metadata;
  if (auto st = idx.Add(s.pkgName, version, files.Files, files.Size); !st) {
    return FailWrap(fmt::format("update cache for {}@{}", s.pkgName, version), st.error());
  }
  if (auto st = idx.AddInstalled(s.pkgName, version, dir.string(), files.Size, meta); !st) {
    return FailWrap(fmt::format("update installed record for {}@{}", s.pkgName, version), st.error());
  }
  // The switch: `current`, the shims of that version, its active record.
  if (auto st = apps::LinkCurrent(pkg, version); !st) return FailWrap("link current", st.error());
  auto removed = removeShimsForPackage(*s.engine, s.pkgName);
  if (!removed) return FailWrap("remove old shims", removed.error());
  if (auto rec = apps::LoadInstallRecord(dir); rec && rec->Manifest.is_object()) {
    if (auto m = manifest::Decode(rec->Manifest)) s.manifest = std::move(*m);
  }
  if (auto st = createPackageShims(s, dir, pkg / std::string(apps::kCurrent)); !st) return FailWrap("create shims", st.error());
  if (auto st = idx.SetActiveVersionInstallDir(s.pkgName, version, dir.string()); !st) return st;
  s.Line(fmt::format("  {} {}@{} activated", kGreenCheck, s.pkgName, version));
  s.Step(progress::kPhaseComplete, progress::kStatusSuccess, "progress.install.package_complete",
         Json{{"package", s.pkgName}}, 100);
  return {};
}

}  // namespace zarn::install
