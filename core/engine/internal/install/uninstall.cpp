// Uninstall: one version of a package, or the whole package when it was
// the last. Before anything is removed the uninstall hooks run, shortcuts go
// and no running program may hold the version's files; afterwards `current`
// moves to a remaining version, or the package's shims, environment and
// installed record go with it.
#include <fmt/format.h>

#include <chrono>
#include <system_error>

#include "core/apperr/kinds.hpp"
#include "core/apps/apps.hpp"
#include "core/base/strings.hpp"
#include "core/engine/internal/install/state.hpp"
#include "core/engine/internal/runtime/pkgref.hpp"
#include "core/humanize/humanize.hpp"
#include "core/message/message.hpp"
#include "core/platform/platform.hpp"
#include "core/procutil/procutil.hpp"

namespace zarn::install {

Status resetPackage(runtime::Engine& e, std::string_view ref, std::shared_ptr<InstallReporter> rep);
Status RefreshPackageShellIntegration(InstallState& s, std::string_view arch);

Error processesBlockingUninstallError(std::string_view name, std::string_view version,
                                      const std::vector<procutil::RunningProcess>& procs) {
  std::string text =
      message::FormatEN("error.uninstall.processes_running", Json{{"package", name}, {"version", version}});
  text += "\nThe following processes are still running:\n";
  bool explorer = false;
  for (const auto& p : procs) {
    text += fmt::format("  {} (PID {})\n", p.Name, p.PID);
    if (ToLower(p.Name) == "explorer.exe") explorer = true;
  }
  text += "Close them in Task Manager, then retry uninstall.";
  if (explorer) {
    text += "\nIf the package registered a shell extension (e.g. 7-Zip), restart File Explorer:\n";
    text += "  Stop-Process -Name explorer -Force; Start-Process explorer";
  }
  return Error(std::move(text));
}

std::string accessDeniedUninstallHint(std::string_view name) {
  std::string hint =
      "Files are still locked. Common causes:\n"
      "  - A background service or daemon is still running (e.g. Tailscale: run Zarn as Administrator)\n"
      "  - File Explorer holds a shell extension DLL; restart Explorer:\n"
      "    Stop-Process -Name explorer -Force; Start-Process explorer\n";
  if (!name.empty()) hint += fmt::format("  - Retry after closing all {} processes in Task Manager", name);
  return hint;
}

namespace {

struct ManifestContext {
  std::optional<manifest::Manifest> manifest;
  std::string bucket = "main";
  std::string arch;
};

ManifestContext loadUninstallManifestContext(runtime::Engine& e, const fs::path& version_dir, std::string_view name) {
  ManifestContext c;
  std::string installed_arch;
  if (auto rec = apps::LoadInstallRecord(version_dir); rec && rec->Manifest.is_object()) {
    if (auto m = manifest::Decode(rec->Manifest)) {
      c.manifest = std::move(*m);
      if (!rec->Bucket.empty()) c.bucket = rec->Bucket;
      installed_arch = rec->Architecture;
    }
  }
  if (!c.manifest) {
    if (auto m = LoadManifestForReset(e, version_dir, name)) c.manifest = std::move(*m);
  }
  // The block that was installed: an install may have asked for another
  // architecture than the host's.
  if (c.manifest) c.arch = c.manifest->ArchitectureForInstall(installed_arch);
  return c;
}

bool skipScripts(const types::UninstallRequest& req) {
  auto it = req.Options.find("skip_scripts");
  return it != req.Options.end() && ToLower(Trim(it->second)) == "true";
}

// Where version folders go to be deleted: beside the index, on the root's
// file system, so moving one there is a rename.
fs::path removalArea(const layout::RootLayout& root) { return root.Cache() / "removing"; }

// What earlier removals could not delete. A folder touched in the last
// minutes may be another process's removal in flight (made but not yet
// filled, or being deleted): it is left for a later sweep.
void sweepRemovalArea(const layout::RootLayout& root) {
  constexpr auto kSettled = std::chrono::minutes(10);
  const auto now = fs::file_time_type::clock::now();
  std::error_code ec;
  for (fs::directory_iterator it(removalArea(root), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code tec;
    const auto touched = fs::last_write_time(it->path(), tec);
    if (tec || now - touched < kSettled) continue;
    (void)platform::RemoveAll(it->path());
  }
}

struct Removal {
  std::optional<Error> error;     // the version folder is still in place
  std::optional<Error> leftover;  // it is gone from apps, some files were not deleted
};

// Takes the version folder out of apps in one step, then deletes it. A
// program that holds its files (Windows) makes the rename fail and nothing
// is touched; a deletion that stops halfway leaves only the moved folder
// behind, never a half-emptied version.
Removal removeVersionDir(const layout::RootLayout& root, const fs::path& dir) {
  Removal r;
  (void)platform::ClearReadOnly(dir);  // a folder moved to another parent must be writable
  std::error_code ec;
  fs::create_directories(removalArea(root), ec);
  auto area = platform::MakeTempDir(removalArea(root), dir.filename().string() + "-");
  if (!area) {
    // No room to move it aside: delete in place.
    if (auto st = platform::RemoveAll(dir); !st) r.error = st.error();
    return r;
  }
  fs::path moved = *area / "v";
  fs::rename(dir, moved, ec);
  if (ec) {
    (void)platform::RemoveAll(*area);
    r.error = Error::FromErrorCode("rename " + dir.string(), ec);
    return r;
  }
  if (auto st = platform::RemoveAll(*area); !st) r.leftover = st.error();
  return r;
}

void warnLeftover(InstallReporter& rep, std::string_view name, std::string_view version, const Removal& r) {
  if (!r.leftover) return;
  rep.Line(fmt::format("  Warning: some files of {}@{} could not be deleted yet ({}); the next uninstall retries", name,
                       version, r.leftover->Message()));
}

}  // namespace

Result<std::vector<std::string>> FinishInterruptedRemovals(runtime::Engine& e, std::string_view name,
                                                           InstallReporter& rep) {
  const fs::path pkg = e.Layout().Apps() / std::string(name);
  std::vector<std::string> finished;
  for (const auto& version : apps::VersionsBeingRemoved(pkg)) {
    const fs::path dir = pkg / version;
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(dir, ec))) {
      rep.Line(fmt::format("Finishing the interrupted removal of {}@{}...", name, version));
      // What the stopped removal had not yet moved to the persist store.
      auto mc = loadUninstallManifestContext(e, dir, name);
      if (mc.manifest) {
        auto persist = mc.manifest->PersistEntriesForInstall(mc.arch);
        if (!persist.empty()) {
          if (auto st = SavePersistOnUninstall(dir, e.Layout().Persist() / std::string(name), persist); !st) {
            return FailWrap(fmt::format("finish the removal of {}@{}: save persist data", name, version), st.error());
          }
        }
      }
      if (auto cur = apps::ReadCurrent(pkg); cur && *cur == version) (void)apps::RemoveCurrent(pkg);
      auto removal = removeVersionDir(e.Layout(), dir);
      if (removal.error) {
        return FailWrap(fmt::format("finish the removal of {}@{}: remove version dir", name, version), *removal.error);
      }
      warnLeftover(rep, name, version, removal);
    }
    if (auto st = apps::ClearVersionRemoving(dir); !st) return Fail(st.error());
    finished.push_back(version);
  }
  std::error_code ec;
  if (!finished.empty() && fs::is_directory(pkg, ec) && fs::is_empty(pkg, ec)) fs::remove(pkg, ec);
  return finished;
}

Status finishPackageRemoved(runtime::Engine& e, const Context& ctx, InstallReporter& rep, std::string_view name,
                            std::string_view version, bool purge) {
  auto removed = removeShimsForPackage(e, name);
  if (!removed) {
    rep.Line(fmt::format("    Warning: failed to remove shims: {}", removed.error().Message()));
  } else if (!removed->empty()) {
    rep.Line("  Removing shims...");
    for (const auto& s : *removed) rep.Line(fmt::format("    {} {}", kGreenCheck, s));
  }
  const fs::path pkg = e.Layout().Apps() / std::string(name);
  if (auto st = platform::RemoveAll(pkg); !st && !st.error().Is(ErrorKind::NotExist)) {
    return FailWrap("remove install directory", st.error());
  }
  auto& idx = e.Cache();
  if (purge) {
    if (auto entry = idx.Get(name)) {
      rep.Line("  Purging cache index...");
      rep.Line(fmt::format("    Index entry: {} file(s), {}", entry->Files.size(), humanize::Size(entry->Size)));
      auto freed = e.Maintenance().PurgeCachePackage(name, ctx);
      if (!freed) {
        rep.Line(fmt::format("    Warning: failed to purge cache: {}", freed.error().Message()));
      } else {
        rep.Line(
            fmt::format("    Removed {} cached file(s), {}", freed->RemovedBlobs, humanize::Size(freed->FreedBytes)));
      }
    } else {
      rep.Line("  No cache index entry to purge");
    }
    // The installed record goes even when the purge did not get that far.
    if (idx.GetInstalled(name)) {
      if (auto st = idx.RemoveInstalled(name); !st) return FailWrap("update install registry", st.error());
    }
    rep.Line(fmt::format("  {} {}@{} uninstalled and cache purged", kGreenCheck, name, version));
    return {};
  }
  if (idx.GetInstalled(name)) {
    if (auto st = idx.RemoveInstalled(name); !st) return FailWrap("update install registry", st.error());
  }
  rep.Line(idx.Get(name) ? "  Install removed" : "  Install removed (no content cache entry)");
  rep.Line(fmt::format("  {} {}@{} uninstalled", kGreenCheck, name, version));
  return {};
}

namespace {

Result<std::string> uninstallPackage(runtime::Engine& e, const Context& ctx, std::string_view ref,
                                     const types::UninstallRequest& req, InstallReporter& rep) {
  if (auto err = ctx.Err()) return Fail(*err);
  auto parsed = runtime::ParsePkgRefChecked(ref);
  if (!parsed) return Fail(parsed.error());
  const std::string name = apps::InstalledSpelling(e.Layout().Apps(), parsed->Name);
  auto held = LockPackage(e.Layout(), name);
  if (!held) return Fail(held.error());
  const fs::path pkg = e.Layout().Apps() / name;
  sweepRemovalArea(e.Layout());
  auto interrupted = FinishInterruptedRemovals(e, name, rep);
  if (!interrupted) return Fail(interrupted.error());

  auto versions = apps::ListVersions(pkg);
  if (!versions) return Fail(versions.error());
  if (versions->empty()) {
    auto cached = e.Cache().Get(name);
    auto installed = e.Cache().GetInstalled(name);
    // The cached entry outlives an uninstall on purpose (a later install
    // relinks from it): on its own it is something to clean up only for
    // a purge. A removal just finished still owes the package's cleanup.
    if ((cached && req.Purge) || installed || HasShimsForPackage(e, name) || !interrupted->empty()) {
      std::string v = cached ? cached->Version : installed ? installed->Version : std::string();
      if (!interrupted->empty()) v = interrupted->back();
      rep.Line(fmt::format("Cleaning up {} (no install files on disk)...", name));
      if (auto st = RemovePackageEnvSet(e, name, [&rep](std::string_view l) { rep.Line(l); }); !st) {
        rep.Line(fmt::format("  Warning: failed to remove env_set: {}", st.error().Message()));
      }
      if (auto st = finishPackageRemoved(e, ctx, rep, name, v, req.Purge); !st) return Fail(st.error());
      return v;
    }
    return Fail(MakePackageNotInstalled(name));
  }

  // The version: as asked, else the active one, else the one `current`
  // settles on, else the default.
  std::string version = parsed->Version;
  if (version.empty()) {
    if (auto cur = apps::ReadCurrent(pkg); cur && !cur->empty() && DirPopulated(pkg / *cur)) version = *cur;
  }
  if (version.empty()) {
    if (auto v = apps::EnsureCurrent(pkg); v && !v->empty()) version = *v;
  }
  if (version.empty()) {
    if (auto v = apps::PickDefaultVersion(pkg)) version = *v;
  }
  if (auto st = runtime::ValidatePackageVersion(version); !st) return Fail(st.error());
  const fs::path dir = pkg / version;
  if (version.empty() || !DirPopulated(dir)) return Fail(MakePackageNotInstalled(name, version));
  auto cur = apps::ReadCurrent(pkg);
  const bool active = cur && *cur == version;

  rep.Line(fmt::format("Uninstalling {}@{}...", name, version));
  auto count = apps::CountInstallDir(dir);
  std::string removing = "  Removing " + dir.string();
  if (count.Files > 0) removing += fmt::format(" ({} file(s), {})", count.Files, humanize::Size(count.Bytes));
  rep.Line(removing);

  auto mc = loadUninstallManifestContext(e, dir, name);
  const manifest::Manifest* m = mc.manifest ? &*mc.manifest : nullptr;
  std::optional<scripthost::Host> host;
  auto scriptHost = [&]() -> scripthost::Host& {
    if (!host) host.emplace(ScriptHostOptions(e, skipScripts(req), [&rep](std::string_view l) { rep.Line(l); }));
    return *host;
  };
  if (m) {
    if (!m->PreUninstallHooksForInstall(mc.arch).empty() || !m->UninstallerScriptHooksForInstall(mc.arch).empty()) {
      if (auto st = runUninstallHooks(e, ctx, scriptHost(), name, dir, *m, mc.bucket, mc.arch); !st) {
        return Fail(st.error());
      }
    }
    // The shortcuts carry the active version's labels; a version that is
    // not active leaves them to the one that is.
    if (active) {
      if (auto st = RemovePackageShortcuts(*m, mc.arch); !st) {
        rep.Line(fmt::format("  Warning: failed to remove shortcuts: {}", st.error().Message()));
      }
    }
  }
  if (auto err = ctx.Err()) return Fail(*err);

  std::vector<std::string> watched = {dir.string()};
  if (active) watched.push_back((pkg / apps::kCurrent).string());
  auto running = procutil::ProcessesBlockingRemove(watched);
  if (!running) return FailWrap("check running processes", running.error());
  if (!running->empty()) return Fail(processesBlockingUninstallError(name, version, *running));

  std::vector<manifest::PersistEntry> persist;
  if (m) persist = m->PersistEntriesForInstall(mc.arch);
  const fs::path persist_dir = e.Layout().Persist() / name;
  bool marked = false;
  // Puts the version back as it was when the removal does not happen.
  auto restore = [&] {
    if (marked) {
      if (!persist.empty()) {
        if (auto st = restorePersistOnInstall(dir, persist_dir, persist); !st) {
          rep.Line(fmt::format("  Warning: failed to relink persisted data after uninstall error: {}",
                               st.error().Message()));
          return;  // the marker stays: the next run finishes the removal
        }
      }
      (void)apps::ClearVersionRemoving(dir);
    }
    if (!active) return;
    if (auto st = apps::LinkCurrent(pkg, version); !st) {
      rep.Line(
          fmt::format("  Warning: failed to restore current link after uninstall error: {}", st.error().Message()));
      return;
    }
    if (auto st =
            resetPackage(e, name + "@" + version, std::shared_ptr<InstallReporter>(&rep, [](InstallReporter*) {}));
        !st) {
      rep.Line(fmt::format("  Warning: failed to restore shims after uninstall error: {}", st.error().Message()));
    }
    if (m) {
      InstallRequest none;
      InstallState s;
      s.engine = &e;
      s.req = &none;
      s.rep = std::shared_ptr<InstallReporter>(&rep, [](InstallReporter*) {});
      s.pkgName = name;
      s.installDir = dir;
      s.manifest = *m;
      (void)RefreshPackageShellIntegration(s, mc.arch);
    }
  };
  const auto listed = apps::ListVersions(pkg);
  const bool stillOthers = listed && listed->size() > 1;
  if (active) {
    // The shims lead through `current`: they go first, so a program stopped
    // at any point after leaves no shim that starts nothing. They come back
    // with the next active version (or with this one if removal fails).
    auto removed = removeShimsForPackage(e, name);
    if (!removed) return FailWrap("remove shims", removed.error());
    if (!removed->empty() && !stillOthers) {
      rep.Line("  Removing shims...");
      for (const auto& sh : *removed) rep.Line(fmt::format("    {} {}", kGreenCheck, sh));
    }
    if (auto st = apps::RemoveCurrent(pkg); !st) {
      restore();
      return FailWrap("remove current link", st.error());
    }
  }
  if (auto err = ctx.Err()) {
    restore();
    return Fail(*err);
  }

  // From here the folder is on its way out: marked, so a run stopped while
  // its persisted data moves out never takes it for installed, and the next
  // run finishes the removal (FinishInterruptedRemovals).
  // A package folder that refuses the marker refuses the removal too: told
  // as such, with what may hold the files.
  Removal removal;
  if (auto st = apps::MarkVersionRemoving(dir); !st) {
    removal.error = st.error();
  } else {
    marked = true;
    if (!persist.empty()) {
      if (auto saved = SavePersistOnUninstall(dir, persist_dir, persist); !saved) {
        restore();
        return FailWrap("save persist data", saved.error());
      }
    }
    removal = removeVersionDir(e.Layout(), dir);
  }
  if (removal.error) {
    restore();
    std::vector<std::string> paths = {dir.string()};
    if (auto now = apps::ReadCurrent(pkg); now && *now == version) paths.push_back((pkg / apps::kCurrent).string());
    if (auto procs = procutil::ProcessesBlockingUninstall(paths); procs && !procs->empty()) {
      return Fail(processesBlockingUninstallError(name, version, *procs));
    }
    // Access denied and sharing violations both come as Permission.
    if (removal.error->Is(ErrorKind::Permission)) {
      return Fail(Error::WrapText(
          fmt::format("remove version dir: {}\n{}", removal.error->Message(), accessDeniedUninstallHint(name)),
          *removal.error));
    }
    return FailWrap("remove version dir", *removal.error);
  }
  warnLeftover(rep, name, version, removal);
  if (auto st = apps::ClearVersionRemoving(dir); !st) {
    rep.Line(fmt::format("  Warning: {}", st.error().Message()));
  }

  if (m && !m->PostUninstallHooksForInstall(mc.arch).empty()) {
    if (auto st = runPostUninstallHook(e, ctx, scriptHost(), name, dir, *m, mc.bucket, mc.arch); !st) {
      rep.Line(fmt::format("  Warning: post_uninstall failed: {}", st.error().Message()));
    }
  }
  auto remaining = apps::ListVersions(pkg);
  if (!remaining) return Fail(remaining.error());
  if (!remaining->empty()) {
    if (active) {
      auto next = apps::PickDefaultVersion(pkg);
      if (!next) return Fail(fmt::format("no version left to activate for {}", name));
      rep.Line(fmt::format("  Switching current => {}", *next));
      if (auto st = apps::LinkCurrent(pkg, *next); !st) return FailWrap("link current", st.error());
      auto shared = std::shared_ptr<InstallReporter>(&rep, [](InstallReporter*) {});
      if (auto st = resetPackage(e, name + "@" + *next, shared); !st) return FailWrap("reset shims", st.error());
    } else {
      rep.Line(fmt::format("  {} is not the active version; shims unchanged", version));
    }
    if (req.Purge) rep.Line("  Cache kept (other versions installed; purge after removing all versions)");
    rep.Line(fmt::format("  {} {}@{} uninstalled", kGreenCheck, name, version));
    return version;
  }
  if (auto st = RemovePackageEnvSet(e, name, [&rep](std::string_view l) { rep.Line(l); }); !st) {
    rep.Line(fmt::format("  Warning: failed to remove env_set: {}", st.error().Message()));
  }
  if (auto st = finishPackageRemoved(e, ctx, rep, name, version, req.Purge); !st) return Fail(st.error());
  return version;
}

}  // namespace

Result<std::string> PackageFull(runtime::Engine& e, const Context& ctx, std::string_view ref,
                                const types::UninstallRequest& req,
                                std::shared_ptr<progress::ProgressReporter> reporter) {
  InstallReporter rep(std::move(reporter), Trim(ref));
  return uninstallPackage(e, runtime::OperationContext(ctx, &req), ref, req, rep);
}

}  // namespace zarn::install
