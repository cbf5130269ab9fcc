// Re-pointing a package at one of its versions: `current`, the shims of that
// version, its shortcuts and shell integration, and the active version in
// the cache index. Version switching, local activation and uninstall share it.
#include <algorithm>

#include <fmt/format.h>

#include "core/apperr/kinds.hpp"
#include "core/apps/apps.hpp"
#include "core/base/strings.hpp"
#include "core/engine/internal/install/state.hpp"
#include "core/engine/internal/overrides/overrides.hpp"
#include "core/engine/internal/runtime/pkgref.hpp"
#include "core/envset/envset.hpp"
#include "core/shortcut/shortcut.hpp"

namespace zarn::install {

Status createPackageShortcuts(InstallState& s, const std::string& arch);
void applyInstallContextRegistry(InstallState& s);

Result<manifest::Manifest> LoadManifestForReset(runtime::Engine& e, const fs::path& version_dir,
                                                std::string_view name) {
  if (auto rec = apps::LoadInstallRecord(version_dir); rec && rec->Manifest.is_object()) {
    if (auto m = manifest::Decode(rec->Manifest)) return std::move(*m);
  }
  auto found = e.BucketRegistry().FindManifest(std::string(name));
  if (!found) return Fail(found.error());
  return std::move(found->Manifest);
}

Status RemovePackageShortcuts(const manifest::Manifest& m, std::string_view arch) {
  auto entries = m.ShortcutEntriesForInstall(arch);
  if (entries.empty()) return {};
  auto folder = shortcut::ShortcutsFolder();
  if (!folder) return Fail(folder.error());
  for (const auto& entry : entries) {
    if (entry.Label.empty()) continue;
    if (auto st = shortcut::RemoveStartMenuShortcut(*folder, entry.Label); !st) {
      return FailWrap("remove shortcut " + entry.Label, st.error());
    }
  }
  return {};
}

Status RemovePackageEnvSet(runtime::Engine& e, std::string_view name,
                           const std::function<void(std::string_view)>& line) {
  // The variables the store records as this package's: its env_set names
  // and what its shell-integration import wrote; the value each replaced
  // goes back. A variable the user or another package set since has another
  // owner and stays, but forgets the package's value beneath it.
  std::vector<std::string> owned, names;
  auto vars = envset::ListUser(e.Layout());
  if (!vars) return Fail(vars.error());
  for (const auto& v : *vars) {
    if (v.Owner == name) {
      owned.push_back(v.Name);
    } else if (std::none_of(v.Replaced.begin(), v.Replaced.end(),
                            [&](const envset::ReplacedValue& r) { return r.Owner == name; })) {
      continue;
    }
    names.push_back(v.Name);
  }
  if (!names.empty()) {
    if (auto st = envset::RemoveUser(e.Layout(), name, names); !st) return st;
    for (const auto& n : owned) {
      if (line) line(fmt::format("    {} removed env_set {}", kGreenCheck, n));
    }
  }
  return envset::RemoveUserPath(e.Layout(), name);
}

namespace {

// A state for the finalize pieces that a switch reuses (shims, shortcuts,
// shell integration) on an installed version.
InstallState switchState(runtime::Engine& e, std::shared_ptr<InstallReporter> rep, std::string_view name,
                         const fs::path& version_dir, manifest::Manifest m, const InstallRequest& req) {
  InstallState s;
  s.engine = &e;
  s.req = &req;
  s.rep = std::move(rep);
  s.pkgName = std::string(name);
  s.pkgRef = std::string(name);
  s.installDir = version_dir;
  s.manifest = std::move(m);
  return s;
}

}  // namespace

Status RefreshPackageShellIntegration(InstallState& s, std::string_view arch) {
  if (auto st = repairSevenZipArm64Layout(s.installDir); !st) return FailWrap("repair 7zip arm64 layout", st.error());
  if (auto st = createPackageShortcuts(s, std::string(arch)); !st) return st;
  applyInstallContextRegistry(s);
  return {};
}

Status resetPackage(runtime::Engine& e, std::string_view ref, std::shared_ptr<InstallReporter> rep) {
  auto parsed = runtime::ParsePkgRefChecked(ref);
  if (!parsed) return Fail(parsed.error());
  const std::string name = apps::InstalledSpelling(e.Layout().Apps(), parsed->Name);
  std::string version = parsed->Version;
  const fs::path pkg = e.Layout().Apps() / name;
  if (version.empty()) {
    if (auto cur = apps::ReadCurrent(pkg); cur && !cur->empty() && DirPopulated(pkg / *cur)) version = *cur;
  }
  if (version.empty()) {
    if (auto v = apps::EnsureCurrent(pkg); v) version = *v;
  }
  if (version.empty()) return Fail(MakePackageNotInstalled(name));
  // A version read off the disk becomes a path like any other.
  if (auto st = runtime::ValidatePackageVersion(version); !st) return st;
  const fs::path dir = pkg / version;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return Fail(MakePackageNotInstalled(name, version));
  // An install that never finished is no version to point at.
  if (apps::VersionIncomplete(dir)) {
    return Fail(fmt::format("{}@{} was not installed completely; install it again", name, version));
  }
  // Everything that can refuse the version is checked before `current`
  // moves, so a refused reset leaves the working version as it was.
  auto m = LoadManifestForReset(e, dir, name);
  if (!m) return FailWrap("load manifest", m.error());
  if (auto v = overrides::ValidateInstallManifest(*m); !v) return FailWrap("unsafe manifest", v.error());
  std::string previous;
  if (auto cur = apps::ReadCurrent(pkg); cur && *cur != version && DirPopulated(pkg / *cur)) previous = *cur;
  if (auto st = apps::LinkCurrent(pkg, version); !st) return FailWrap("link current", st.error());
  InstallRequest req;
  // The block that was installed, so an install for another architecture
  // gets its own shims and shortcuts back.
  if (auto rec = apps::LoadInstallRecord(dir); rec && !rec->Architecture.empty()) {
    req.Options["architecture"] = rec->Architecture;
  }
  auto s = switchState(e, rep, name, dir, std::move(*m), req);
  s.installArch = installArchitecture(req, *s.manifest);
  const std::string arch = s.installArch;
  auto switched = [&]() -> Status {
    auto removed = removeShimsForPackage(e, name);
    if (!removed) return FailWrap("remove shims", removed.error());
    if (auto st = createPackageShims(s, dir, pkg / std::string(apps::kCurrent)); !st) {
      return FailWrap("create shims", st.error());
    }
    if (auto st = RefreshPackageShellIntegration(s, arch); !st) {
      return FailWrap("refresh shortcuts", st.error());
    }
    return {};
  }();
  if (!switched) {
    // Back to the version that worked, with its shims.
    if (!previous.empty() && apps::LinkCurrent(pkg, previous)) {
      if (auto back = resetPackage(e, name + "@" + previous, rep); !back) {
        s.Line(fmt::format("  Warning: could not switch back to {}@{}: {}", name, previous, back.error().Message()));
      }
    }
    return switched;
  }
  if (e.Cache().Get(name)) {
    if (auto st = e.Cache().SetActiveVersionInstallDir(name, version, dir.string()); !st) {
      return FailWrap("update cache index", st.error());
    }
  }
  return {};
}

Status ResetPackage(runtime::Engine& e, std::string_view ref, std::shared_ptr<progress::ProgressReporter> reporter) {
  auto parsed = runtime::ParsePkgRefChecked(ref);
  if (!parsed) return Fail(parsed.error());
  // Not while an install or uninstall of the package is under way.
  auto held = LockPackage(e.Layout(), parsed->Name);
  if (!held) return Fail(held.error());
  return resetPackage(e, ref, std::make_shared<InstallReporter>(std::move(reporter), runtime::PackageBaseName(ref)));
}

}  // namespace zarn::install
