// Installs that need no download: a broken `current` link restored, files
// on disk registered (orphan repair), and a local version activated.
#include <fmt/format.h>

#include "core/apps/apps.hpp"
#include "core/engine/internal/install/state.hpp"
#include "core/engine/internal/overrides/overrides.hpp"

namespace zarn::install {

// Brings a version folder that already holds files into use. activateLocalVersion switches to a
// version that has an install record and hands one without a record to repairOrphanInstall,
// provided its layout passes the readiness test. Both take a snapshot before they write to the
// cache index and call rollBack when a later step fails. repairBrokenCurrentInstall is the smaller
// case: it sets the link again and rebuilds the shims. These entry points run validateManifest
// first, and the code after it dereferences the manifest without another test.
Status resetPackage(runtime::Engine& e, std::string_view ref, std::shared_ptr<InstallReporter> rep);

// The link counts only while the folder it names has content, so a dangling link falls through to
// ActiveInstallDir. An empty string means that no version is active.
std::string ActiveInstallVersion(const layout::RootLayout& root, std::string_view name) {
  fs::path pkg = root.Apps() / std::string(name);
  if (auto cur = apps::ReadCurrent(pkg); cur && !cur->empty() && DirPopulated(pkg / *cur)) return *cur;
  if (auto active = apps::ActiveInstallDir(pkg)) return active->Version;
  return {};
}

// Without a manifest or an installer script, files on disk are enough. With a script they do not
// show that it ran to its end, so the bin layout has to be ready too.
bool orphanInstallRepairable(const fs::path& version_dir, const manifest::Manifest* m) {
  if (!m || !m->HasInstallerScriptForInstall({})) return true;
  return installBinLayoutReady(version_dir, m);
}

// The install record settles the matter before the manifest is looked at. A folder with files but
// no record has to pass the orphan test.
bool LocalVersionReadyToActivate(const fs::path& version_dir, const manifest::Manifest* m) {
  if (!DirPopulated(version_dir)) return false;
  if (apps::LoadInstallRecord(version_dir)) return true;
  return orphanInstallRepairable(version_dir, m);
}

namespace {

// These shortcuts write shims, records and links from the manifest as an
// install would: it meets the same checks first.
Status validateManifest(const InstallState& s) {
  if (!s.manifest) return Fail(fmt::format("no manifest for {}", s.pkgName));
  if (auto v = overrides::ValidateInstallManifest(*s.manifest); !v) return FailWrap("unsafe manifest", v.error());
  return {};
}

}  // namespace

Status repairBrokenCurrentInstall(InstallState& s, std::string_view version) {
  if (auto st = validateManifest(s); !st) return st;
  fs::path pkg = s.engine->Layout().Apps() / s.pkgName;
  fs::path dir = pkg / std::string(version);
  if (!DirPopulated(dir)) return Fail(fmt::format("repair {}@{}: install directory missing", s.pkgName, version));
  s.Line(fmt::format("  Restoring broken install for {}@{} (current link missing)...", s.pkgName, version));
  // The link comes before the shims because createPackageShims is given the path through it as
  // well as the real version folder.
  if (auto st = apps::LinkCurrent(pkg, version); !st) return FailWrap("restore current link", st.error());
  auto removed = removeShimsForPackage(*s.engine, s.pkgName);
  if (!removed) return FailWrap("remove broken shims", removed.error());
  if (auto st = createPackageShims(s, dir, pkg / std::string(apps::kCurrent)); !st) {
    return FailWrap("recreate shims", st.error());
  }
  s.Line(fmt::format("  {} Restored {}@{}", kGreenCheck, s.pkgName, version));
  return {};
}

namespace {

// What a switch may change, taken before it starts, so a failed one puts
// the package back as it was: the active version with its shims, and the
// cache index's records. No version folder is deleted either way.
struct SwitchSnapshot {
  // Unset when the link could not be read or was empty. rollBack then takes it that no version was
  // active and may remove the link.
  std::optional<std::string> current;
  std::optional<cache::PackageEntry> entry;
  std::optional<cache::InstalledPackage> installed;
};

// Has to run before the first index write, or rollBack would restore the new values over the old
// ones.
SwitchSnapshot takeSnapshot(InstallState& s) {
  SwitchSnapshot snap;
  const fs::path pkg = s.engine->Layout().Apps() / s.pkgName;
  if (auto cur = apps::ReadCurrent(pkg); cur && !cur->empty()) snap.current = *cur;
  auto& idx = s.engine->Cache();
  snap.entry = idx.Get(s.pkgName);
  snap.installed = idx.GetInstalled(s.pkgName);
  return snap;
}

// Works by best effort: results of the index calls are dropped, and a failed switch back is only
// printed, so the caller still returns the error that started the rollback.
void rollBack(InstallState& s, std::string_view version, const SwitchSnapshot& snap) {
  auto& e = *s.engine;
  auto& idx = e.Cache();
  const fs::path pkg = e.Layout().Apps() / s.pkgName;
  // With no earlier entry, one that names another version is left alone; only the entry for the
  // failed version is removed.
  if (snap.entry) {
    (void)idx.AddPaths(s.pkgName, snap.entry->Version, snap.entry->Paths, snap.entry->Size);
  } else if (auto now = idx.Get(s.pkgName); now && now->Version == version) {
    (void)idx.Remove(s.pkgName);
  }
  if (snap.installed) {
    (void)idx.AddInstalled(s.pkgName, snap.installed->Version, snap.installed->InstallDir, snap.installed->Size,
                           snap.installed->Metadata);
  } else {
    (void)idx.RemoveInstalled(s.pkgName);
  }
  if (snap.current && *snap.current != version && DirPopulated(pkg / *snap.current)) {
    if (auto st = resetPackage(e, s.pkgName + "@" + *snap.current, s.rep); !st) {
      s.Line(
          fmt::format("  Warning: could not switch back to {}@{}: {}", s.pkgName, *snap.current, st.error().Message()));
    }
  } else if (!snap.current) {
    // Nothing was active before, so the link goes, but only if it names the failed version.
    if (auto cur = apps::ReadCurrent(pkg); cur && *cur == version) (void)apps::RemoveCurrent(pkg);
  }
}

Status repairOrphan(InstallState& s, std::string_view version) {
  fs::path dir = s.engine->Layout().Apps() / s.pkgName / std::string(version);
  if (!DirPopulated(dir)) return Fail(fmt::format("repair {}@{}: install directory missing", s.pkgName, version));
  // Files that cannot be read are left out of the map.
  auto files = cache::ScanInstallDir(dir, s.engine->Store(), nullptr);
  // Stops here because registering an empty scan would record a package without files.
  if (files.Files.empty()) {
    return Fail(fmt::format("repair {}@{}: install directory has no indexed files", s.pkgName, version));
  }
  s.Line(
      fmt::format("  Completing registration for {}@{} (files on disk, missing cache index)...", s.pkgName, version));
  // Fills the same state fields the deploy strategies set, so finalizePackageInstall can run as
  // after a download. Name and extension come from the manifest, since nothing was fetched.
  s.installDir = dir;
  s.installedPaths = files.Paths;
  s.totalSize = files.Size;
  s.downloadName = DownloadNameFromManifest(*s.manifest);
  s.fileExt = getFileExtensionFromURL(s.manifest->GetURL());
  return finalizePackageInstall(s, s.fileExt);
}

}  // namespace

Status repairOrphanInstall(InstallState& s, std::string_view version) {
  if (auto st = validateManifest(s); !st) return st;
  // Taken after the manifest check, so a rejected manifest returns with nothing to undo.
  auto snap = takeSnapshot(s);
  auto st = repairOrphan(s, version);
  if (!st) rollBack(s, version, snap);
  return st;
}

Status activateLocalVersion(InstallState& s, std::string_view version) {
  if (auto st = validateManifest(s); !st) return st;
  fs::path pkg = s.engine->Layout().Apps() / s.pkgName;
  fs::path dir = pkg / std::string(version);
  if (!apps::LoadInstallRecord(dir)) {
    if (orphanInstallRepairable(dir, &*s.manifest)) return repairOrphanInstall(s, version);
    return Fail(fmt::format("local version {}@{} is incomplete", s.pkgName, version));
  }
  s.Line(fmt::format("  Switching to locally installed {}@{} (skipping download)...", s.pkgName, version));
  s.Step(progress::kPhaseLink, progress::kStatusRunning, "progress.link.files");
  auto files = cache::ScanInstallDir(dir, s.engine->Store(), nullptr);
  // Sits before the snapshot and the index writes, so this failure needs no rollback.
  if (files.Files.empty()) return Fail(fmt::format("local install {}@{} has no indexed files", s.pkgName, version));
  auto snap = takeSnapshot(s);
  // Gathers the index writes and the reset into one status, so a failure in any of them reaches
  // the single rollback below.
  auto st = [&]() -> Status {
    auto& idx = s.engine->Cache();
    // Metadata of the earlier installed record is carried over to the new version; a package
    // without one starts with an empty object.
    Json meta = snap.installed ? snap.installed->Metadata : Json::object();
    if (auto st = idx.AddPaths(s.pkgName, version, files.Paths, files.Size); !st) {
      return FailWrap(fmt::format("update cache for {}@{}", s.pkgName, version), st.error());
    }
    if (auto st = idx.AddInstalled(s.pkgName, version, dir.string(), files.Size, meta); !st) {
      return FailWrap(fmt::format("update installed record for {}@{}", s.pkgName, version), st.error());
    }
    return resetPackage(*s.engine, s.pkgName + "@" + std::string(version), s.rep);
  }();
  if (!st) {
    rollBack(s, version, snap);
    return st;
  }
  s.Line(fmt::format("  {} {}@{} activated", kGreenCheck, s.pkgName, version));
  s.Step(progress::kPhaseComplete, progress::kStatusSuccess, "progress.install.package_complete",
         Json{{"package", s.pkgName}}, 100);
  return {};
}

}  // namespace zarn::install
