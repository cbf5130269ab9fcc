// The install driver: builds the per-install state, runs resolve, fetch and
// deploy in order, and tears down what a failed attempt made.
#include <fmt/format.h>

#include <system_error>

#include "core/apps/apps.hpp"
#include "core/base/strings.hpp"
#include "core/engine/internal/catalog/catalog.hpp"
#include "core/engine/internal/install/state.hpp"
#include "core/engine/internal/overrides/overrides.hpp"
#include "core/engine/internal/runtime/pkgref.hpp"
#include "core/message/message.hpp"
#include "core/platform/platform.hpp"
#include "core/safepath/safepath.hpp"

namespace zarn::install {

// ---- Progress ----------------------------------------------------------------------

InstallReporter::InstallReporter(std::shared_ptr<progress::ProgressReporter> out, std::string ref)
    : out_(std::move(out)),
      ref_(std::move(ref)),
      bytes_([this](int64_t done, int64_t total, std::string_view) {
        Json args = Json::object();
        if (!download_file.empty()) args["file"] = download_file;
        auto ev = progress::NewProgressEvent(progress::kPhaseDownload, ref_, progress::kStatusRunning,
                                             "progress.download.active", args,
                                             total > 0 ? 100.0 * static_cast<double>(done) / total : 0, done, total);
        ev.Kind = progress::EventKind::Bytes;
        ev.Item = download_file;
        forward(std::move(ev));
      }),
      files_([this](int64_t done, int64_t total, std::string_view) {
        if (fetching) saw_extract_during_fetch = true;
        auto ev = progress::NewProgressEvent(progress::kPhaseExtract, ref_, progress::kStatusRunning,
                                             "progress.extract.processing", Json{{"current", done}, {"total", total}},
                                             total > 0 ? 100.0 * static_cast<double>(done) / total : 0, done, total);
        ev.Kind = progress::EventKind::Files;
        forward(std::move(ev));
      }) {}

void InstallReporter::forward(progress::ProgressEvent ev) {
  if (!out_) return;
  if (ev.Package.empty()) ev.Package = ref_;
  std::lock_guard lock(mu_);
  out_->ReportProgress(ev);
}

void InstallReporter::ReportProgress(const progress::ProgressEvent& ev) {
  switch (ev.Kind) {
    case progress::EventKind::Bytes:
      // A transfer's end carries its final status: pass it on unthrottled.
      if (ev.Status != progress::kStatusRunning) {
        bytes_.Flush();
        return;
      }
      bytes_.Report(ev.Bytes, ev.TotalBytes, ev.Message);
      return;
    case progress::EventKind::Files:
      files_.Report(ev.Bytes, ev.TotalBytes, {});
      return;
    default:
      forward(ev);
  }
}

void InstallReporter::Step(std::string_view phase, std::string_view status, std::string_view key, Json args,
                           double percent, int64_t bytes, int64_t total) {
  forward(progress::NewProgressEvent(phase, ref_, status, key, std::move(args), percent, bytes, total));
}

void InstallReporter::Line(std::string_view text) {
  progress::ProgressEvent ev;
  ev.Kind = progress::EventKind::Line;
  ev.Phase = progress::kPhaseResolve;
  ev.Status = progress::kStatusRunning;
  ev.Message = text;
  ev.Timestamp = std::chrono::system_clock::now();
  forward(std::move(ev));
}

void InstallReporter::Flush() {
  bytes_.Flush();
  files_.Flush();
}

// ---- Small pieces ----------------------------------------------------------------------

std::string Profile::Line() const {
  if (!Enabled) return {};
  auto ms = [](std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  return fmt::format(
      "ZARN_PROFILE download_ms={} cas_ms={} extract_ms={} link_ms={} shim_ms={} cache_ms={} bootstrap_ms={} "
      "total_ms={}",
      ms(Download), ms(StoreIngest), ms(Extract), ms(Link), ms(Shim), ms(Cache), ms(Bootstrap), ms(Total()));
}

namespace {

// A full disk: no phase's own hint (network, 7-Zip, permissions) is what
// helps then.
bool diskFull(const Error& err) { return err.Is(ErrorKind::DiskFull); }

}  // namespace

Error phaseError(std::string_view summary, const Error& err, std::string_view hint) {
  if (diskFull(err)) hint = kDiskFullHint;
  if (TrimView(hint).empty()) return Error::Wrap(summary, err);
  return Error::WrapText(fmt::format("{}: {}\n\n{}", summary, err.Message(), hint), err, err.Kind());
}

Error downloadPhaseError(size_t tried, const Error& err) {
  std::string hint = isHTTPNotFound(err)
                         ? "The download URL does not exist. If you pinned @version, that release may be source-only "
                           "or missing this architecture."
                         : "Check your network connection or configure a GitHub mirror, then retry";
  return phaseError(fmt::format("download failed after trying {} URL(s)", tried), err, hint);
}

std::string RefBaseName(std::string_view ref) {
  std::string r = Trim(ref);
  if (auto at = r.rfind('@'); at != std::string::npos) r.resize(at);
  if (auto sep = r.find_last_of("/\\"); sep != std::string::npos) r = r.substr(sep + 1);
  return r;
}

std::string RefBucket(std::string_view ref) {
  std::string r = Trim(ref);
  auto sep = r.find_first_of("/\\");
  return sep == std::string::npos ? std::string("main") : r.substr(0, sep);
}

std::string InstallBucket(const InstallState& s) {
  return s.manifestBucket.empty() ? RefBucket(s.pkgRef) : s.manifestBucket;
}

std::string installArchitecture(const InstallRequest& req, const manifest::Manifest& m) {
  auto it = req.Options.find("architecture");
  if (it != req.Options.end() && !TrimView(it->second).empty()) return m.ArchitectureForInstall(Trim(it->second));
  return m.ArchitectureForInstall({});
}

bool IsPackageVersionLocked(runtime::Engine& e, std::string_view name) {
  auto rec = e.Cache().GetInstalled(name);
  if (!rec || !rec->Metadata.is_object()) return false;
  auto it = rec->Metadata.find("versionLocked");
  return it != rec->Metadata.end() && it->is_boolean() && it->get<bool>();
}

bool DirPopulated(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return false;
  fs::directory_iterator it(dir, ec);
  return !ec && it != fs::directory_iterator();
}

Result<platform::FileLock> LockPackage(const layout::RootLayout& root, std::string_view name) {
  if (auto v = safepath::ValidateSegment("package name", name); !v) return Fail(v.error());
  // One lock per package however its name is spelled.
  fs::path path = root.PackageLock(ToLower(name));
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return Fail(Error::FromErrno("create " + path.parent_path().string(), ec.value()));
  auto lock = platform::FileLock::TryAcquire(path, platform::FileLock::Mode::Exclusive);
  if (!lock) return Fail(lock.error());
  if (!*lock) return Fail(fmt::format("{} is being installed or removed by another process; retry when it ends", name));
  return std::move(**lock);
}

// ---- Teardown ----------------------------------------------------------------------------

void cleanupIncompleteInstall(runtime::Engine& e, std::string_view name, std::string_view version,
                              std::string_view previous_current, bool keep_dir) {
  if (name.empty() || version.empty()) return;
  if (auto rec = e.Cache().GetInstalled(name); rec && rec->Version == version) return;
  fs::path pkg_dir = e.Layout().Apps() / std::string(name);
  fs::path ver_dir = pkg_dir / std::string(version);
  if (auto cur = apps::ReadCurrent(pkg_dir); cur && *cur == version) {
    (void)apps::RemoveCurrent(pkg_dir);
    // The version that was active before this attempt stays active.
    if (!previous_current.empty() && previous_current != version &&
        DirPopulated(pkg_dir / std::string(previous_current))) {
      (void)apps::LinkCurrent(pkg_dir, previous_current);
    }
  }
  // The package's shims go; the caller puts back those of a version that
  // stays active (their names may differ from the failed version's).
  (void)removeShimsForPackage(e, name);
  if (auto entry = e.Cache().Get(name); entry && entry->Version == version) (void)e.Cache().Remove(name);
  if (!keep_dir && DirPopulated(ver_dir)) (void)platform::RemoveAll(ver_dir);
  if (!keep_dir) {
    std::error_code ec;
    if (fs::is_directory(ver_dir, ec) && fs::is_empty(ver_dir, ec)) fs::remove(ver_dir, ec);
    if (!fs::exists(ver_dir, ec)) (void)apps::ClearVersionIncomplete(ver_dir);
  }
  std::error_code ec;
  if (fs::is_directory(pkg_dir, ec) && fs::is_empty(pkg_dir, ec)) fs::remove(pkg_dir, ec);
}

// ---- Resolve -------------------------------------------------------------------------------

namespace {

Status resolveInstallPhase(InstallState& s) {
  std::string ref = Trim(s.pkgRef);
  std::string before = ref;
  if (auto at = ref.rfind('@'); at != std::string::npos) {
    before = ref.substr(0, at);
    s.pinVersion = ref.substr(at + 1);
  }
  s.pkgName = RefBaseName(ref);
  if (auto v = safepath::ValidateSegment("package name", s.pkgName); !v) return v;
  if (!s.pinVersion.empty()) {
    if (auto v = safepath::ValidateSegment("version", s.pinVersion); !v) return v;
  }
  auto cat = s.engine->Catalog();
  if (auto r = catalog::ResolveInstallRef(cat, s.ctx, s.lookupRef); r && !r->empty()) s.overrideRef = *r;

  s.Step(progress::kPhaseResolve, progress::kStatusRunning, "progress.resolve.manifest");
  std::vector<std::string> allowed = s.req->Buckets;
  // Where the reference resolved to: a bare name may live in another bucket,
  // and main is then neither needed nor cloned.
  std::string lookup = safepath::SlashSeparators(runtime::ManifestLookupRef(s.overrideRef));
  if (auto st = catalog::EnsureBucketForInstall(cat, s.ctx, lookup, allowed); !st) return st;
  auto found = s.engine->BucketRegistry().FindManifest(lookup);
  if (!found) return Fail(catalog::WrapManifestNotFound(cat, s.pkgRef, found.error()));
  s.manifestPath = found->Path;
  s.manifestBucket = found->Bucket;
  // The bucket's spelling of the name, or the one the package already has
  // under apps/, whatever case the user typed.
  if (std::string spelled = found->Path.stem().string();
      apps::SamePackageName(spelled, s.pkgName) && safepath::IsSafeSegment(spelled)) {
    s.pkgName = apps::InstalledSpelling(s.engine->Layout().Apps(), spelled);
  }
  manifest::Manifest m = std::move(found->Manifest);
  if (!s.pinVersion.empty() && s.pinVersion != m.Version) {
    s.Line(fmt::format("  Generating manifest for {}@{} (bucket has {})...", s.pkgName, s.pinVersion, m.Version));
    auto gen = m.ForVersion(s.pkgName, s.pinVersion, s.ctx);
    if (!gen) {
      if (gen.error().Is(ErrorKind::NoAutoupdate)) {
        return Fail(Error::WrapText(
            fmt::format("{}: use a manifest with autoupdate or install without @version", gen.error().Message()),
            gen.error()));
      }
      return Fail(gen.error());
    }
    m = std::move(*gen);
  }
  s.targetVersion = s.pinVersion.empty() ? m.Version : s.pinVersion;
  if (auto v = safepath::ValidateSegment("version", s.targetVersion); !v) return v;

  const fs::path pkg_dir = s.engine->Layout().Apps() / s.pkgName;
  const fs::path target_dir = pkg_dir / s.targetVersion;
  if (!s.req->Force) {
    std::string installed = ActiveInstallVersion(s.engine->Layout(), s.pkgName);
    if (s.pinVersion.empty() && !installed.empty() && installed != s.targetVersion &&
        IsPackageVersionLocked(*s.engine, s.pkgName)) {
      return Fail(
          fmt::format("{} is version-locked at {}; remove the lock or install with @version", s.pkgName, installed));
    }
    std::string active = installed;
    // A folder an earlier install never finished (killed, or stopped with
    // the machine) is neither repaired nor activated: it is filled again.
    if (DirPopulated(target_dir) && apps::VersionIncomplete(target_dir)) {
      s.Line("  Previous install incomplete; reinstalling...");
      s.clearInstallDir = true;
    } else if (DirPopulated(target_dir)) {
      if (active == s.targetVersion) {
        std::error_code ec;
        bool has_current = fs::symlink_status(pkg_dir / apps::kCurrent, ec).type() != fs::file_type::not_found;
        // Only a version that got as far as its install record lost just its
        // link; one without lacks more (finalize did not run to the end).
        if (!has_current && apps::PickDefaultVersion(pkg_dir) == s.targetVersion &&
            apps::LoadInstallRecord(target_dir)) {
          s.manifest = m;
          if (auto st = repairBrokenCurrentInstall(s, s.targetVersion); !st) return st;
          s.done = true;
          if (s.outcome) s.outcome->Repaired = true;
          return {};
        }
        // Installed means recorded as installed at this version: an upgrade
        // stopped after it moved `current` still has the old version's record,
        // and finalize must run again for the new one.
        if (auto rec = s.engine->Cache().GetInstalled(s.pkgName); rec && rec->Version == s.targetVersion) {
          s.Line(fmt::format("  {}@{} is already installed (use --force to reinstall)", s.pkgName, s.targetVersion));
          s.done = true;
          if (s.outcome) s.outcome->AlreadyInstalled = true;
          return {};
        }
        if (orphanInstallRepairable(target_dir, &m)) {
          s.manifest = m;
          s.installArch = installArchitecture(*s.req, m);
          if (auto st = repairOrphanInstall(s, s.targetVersion); !st) return st;
          s.done = true;
          if (s.outcome) s.outcome->Repaired = true;
          return {};
        }
      } else if (LocalVersionReadyToActivate(target_dir, &m)) {
        s.manifest = m;
        s.installArch = installArchitecture(*s.req, m);
        if (auto st = activateLocalVersion(s, s.targetVersion); !st) return st;
        s.done = true;
        if (s.outcome) s.outcome->Activated = true;
        return {};
      }
      s.Line("  Previous install incomplete; reinstalling...");
      s.clearInstallDir = true;
    }
  }
  if (!m.Description.empty()) s.Line("  " + m.Description);
  s.Line("  Version: " + m.Version);
  s.installArch = installArchitecture(*s.req, m);
  if (!s.installArch.empty()) s.Line("  Architecture: " + s.installArch);
  auto eff =
      overrides::ResolveManifestOverrides(s.engine->Overrides(), s.overrideRef, s.manifestPath, &m, s.installArch, s.req);
  if (!eff) return Fail(eff.error());
  if (!eff->Effective) return Fail(fmt::format("manifest is nil after overrides for {} (internal error)", s.pkgRef));
  if (!eff->IgnoredSavedForVersion.empty()) {
    s.Line(fmt::format("  Override saved for {} {} ignored: installing {}", s.pkgName, eff->IgnoredSavedForVersion,
                       m.Version));
  }
  s.manifest = std::move(*eff->Effective);
  // Outside input: nothing it names may lead a write out of its folder.
  if (auto v = overrides::ValidateInstallManifest(*s.manifest); !v) return FailWrap("unsafe manifest", v.error());
  // A manifest that runs scripts needs an interpreter: without one the
  // install stops here, before anything is downloaded or written.
  {
    auto urls = s.manifest->GetURLsForInstall(s.installArch);
    std::string name = urls.empty() ? std::string() : downloadFilename(urls.front());
    auto kinds = scriptsNeeded(*s.manifest, s.installArch, s.pkgName, name, getFileExtensionFromURL(name));
    if (!kinds.empty() && !s.scripts->Skipping()) {
      if (auto interp = s.scripts->Interpreter(Join(kinds, ", ")); !interp) return Fail(interp.error());
    }
  }
  return {};
}

}  // namespace

// ---- Deploy preamble -------------------------------------------------------------------------

Status deployPreamble(InstallState& s) {
  if (!s.manifest) return Fail(fmt::format("manifest is nil for {} (internal error)", s.pkgRef));
  s.appsDir = s.engine->Layout().Apps();
  s.installDir = s.appsDir / s.pkgName / s.manifest->Version;
  std::error_code ec;
  fs::create_directories(s.installDir, ec);
  if (ec) {
    return Fail(phaseError("failed to create install directory", Error(ec.message()),
                           "Check ~/.zarn directory permissions or run as administrator"));
  }
  if (s.clearInstallDir) {
    if (auto st = cleanInstallDir(s.installDir); !st) return FailWrap("clean install dir", st.error());
  }
  // Until finalize has put every file in place, the folder is not a version.
  if (auto st = apps::MarkVersionIncomplete(s.installDir); !st) return FailWrap("mark install dir", st.error());
  s.Line(fmt::format("  Installing to {}", s.installDir.string()));
  return {};
}

// ---- The whole install -------------------------------------------------------------------------

namespace {

// After a failed upgrade the version that was active stays active: its
// shims are made again from the manifest it was installed with.
void restorePreviousShims(InstallState& s) {
  if (s.previousCurrent.empty() || (s.manifest && s.previousCurrent == s.manifest->Version)) return;
  const fs::path pkg_dir = s.engine->Layout().Apps() / s.pkgName;
  auto cur = apps::ReadCurrent(pkg_dir);
  if (!cur || *cur != s.previousCurrent) return;
  const fs::path dir = pkg_dir / s.previousCurrent;
  auto rec = apps::LoadInstallRecord(dir);
  if (!rec || !rec->Manifest.is_object()) return;
  auto m = manifest::Decode(rec->Manifest);
  if (!m) return;
  s.manifest = std::move(*m);
  if (auto st = createPackageShims(s, dir, pkg_dir / std::string(apps::kCurrent)); !st) {
    s.Line("  Warning: could not restore the shims of " + s.pkgName + "@" + s.previousCurrent + ": " +
           st.error().Message());
  }
}

}  // namespace

Status PackageFull(runtime::Engine& e, const Context& ctx, std::string_view ref, const InstallRequest& req,
                   std::shared_ptr<progress::ProgressReporter> reporter, Outcome* outcome) {
  // Held to the end: what resolve sees on disk stays true while we act on it.
  auto held = LockPackage(e.Layout(), RefBaseName(ref));
  if (!held) return Fail(held.error());
  InstallState s;
  s.engine = &e;
  s.req = &req;
  s.pkgRef = std::string(ref);
  s.outcome = outcome;
  s.rep = std::make_shared<InstallReporter>(std::move(reporter), s.pkgRef);
  {
    auto it = req.Options.find("skip_scripts");
    bool skip = it != req.Options.end() && ToLower(Trim(it->second)) == "true";
    auto rep = s.rep;
    s.scripts = std::make_unique<scripthost::Host>(
        ScriptHostOptions(e, skip, [rep](std::string_view line) { rep->Line(line); }));
  }
  // A removal killed halfway is finished before anything is installed over
  // its folder: the persisted data still in it is saved first.
  if (auto fin = FinishInterruptedRemovals(e, apps::InstalledSpelling(e.Layout().Apps(), RefBaseName(ref)), *s.rep);
      !fin)
    return Fail(fin.error());
  std::string trimmed = Trim(ref);
  s.lookupRef = trimmed.substr(0, trimmed.rfind('@') == std::string::npos ? trimmed.size() : trimmed.rfind('@'));
  s.overrideRef = s.lookupRef;
  if (auto it = req.Options.find("profile"); it != req.Options.end() && it->second == "true") {
    s.prof = std::make_unique<Profile>();
    s.prof->Enabled = true;
  }
  // This install's progress reaches only this install's reporter: the
  // context carries it into every download and extraction.
  s.ctx = runtime::OperationContext(ctx, &req).WithReporter(s.rep);

  auto status = [&]() -> Status {
    if (auto st = resolveInstallPhase(s); !st) return st;
    if (s.done) return {};
    // What is on disk now decides what a failure may remove.
    const fs::path pkg_dir = e.Layout().Apps() / s.pkgName;
    s.versionDirExisted = DirPopulated(pkg_dir / s.manifest->Version) && !s.clearInstallDir;
    if (auto cur = apps::ReadCurrent(pkg_dir)) s.previousCurrent = *cur;
    // From the first store lookup until the files are linked and recorded,
    // cleanup must not delete what this install is about to use.
    auto lease = e.Store().AcquireInstallLease(s.ctx);
    if (!lease) return Fail(lease.error());
    s.lease = std::move(*lease);
    s.pastResolve = true;
    if (auto st = fetchInstallPhase(s); !st) return st;
    if (auto st = deployInstallPhase(s); !st) return st;
    s.installSucceeded = true;
    return {};
  }();

  std::string attempted = s.manifest ? s.manifest->Version : s.targetVersion;
  // Teardown of a failed attempt.
  // A refusal in the resolve phase changed nothing, and a repair or switch
  // that failed there must not take the folders it worked on.
  if (s.pastResolve && !s.installSucceeded && !s.done && !s.pkgName.empty() && !s.targetVersion.empty() && s.manifest) {
    bool forced_keep = s.versionDirExisted;
    cleanupIncompleteInstall(e, s.pkgName, s.manifest->Version, s.previousCurrent, forced_keep);
    restorePreviousShims(s);
  }
  s.lease.Release();
  if (s.prof) {
    auto line = s.prof->Line();
    if (!line.empty()) s.Line(line);
  }
  if (outcome && status) {
    outcome->Name = s.pkgName;
    outcome->Version = attempted;
    outcome->FromCache = s.fromCache;
    outcome->Unverified = s.unverified;
    outcome->Files = static_cast<int64_t>(s.installedPaths.size());
    outcome->Size = s.totalSize;
    outcome->SkippedScripts = s.scripts->Skipped();
  } else if (outcome) {
    outcome->Name = s.pkgName;
    outcome->Version = attempted;
  }
  if (!status) {
    auto ev = progress::NewProgressEvent(progress::kPhaseError, s.pkgRef, progress::kStatusFailed, "");
    ev.Message = status.error().Message();
    ev.Error = status.error();
    s.rep->ReportProgress(ev);
  }
  return status;
}

}  // namespace zarn::install
