// The facade's view of what is installed: which version of each package
// under apps is listed and what the copy on disk really is, one package in
// detail, the versions kept side by side with their lock, and whether a
// bucket offers something newer.

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "core/apperr/kinds.hpp"
#include "core/apps/apps.hpp"
#include "core/base/parallel.hpp"
#include "core/base/strings.hpp"
#include "core/cache/activity.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/internal/install/pipeline.hpp"
#include "core/engine/internal/runtime/pkgref.hpp"
#include "core/engine/versions.hpp"
#include "core/platform/platform.hpp"
#include "core/safepath/safepath.hpp"
#include "core/shim/shim.hpp"

namespace zarn::engine {

namespace {

// Package work under apps runs this many at once: listing is file reads and
// small probes, update checks are manifest reads.
constexpr int kInstalledWorkers = 8;

// The version folder of one package that the listing stands on.
struct Listed {
  // The package's folder name under apps, as packageDirs returned it.
  std::string Name;
  std::string Version;
  // Left empty when the index vouches for the version but its install record cannot be read, so
  // users must cope with a missing bucket or manifest.
  apps::InstallRecord Record;
};

// An empty version never matches, so an index row or `current` without a version falls through to
// the next source.
bool versionPopulated(const std::vector<std::string>& versions, std::string_view v) {
  return !v.empty() && std::find(versions.begin(), versions.end(), v) != versions.end();
}

// Drops the reason for a failure: callers treat a missing and an unreadable record alike and move
// on to their fallback.
std::optional<apps::InstallRecord> loadRecord(const fs::path& pkg, std::string_view version) {
  auto rec = apps::LoadInstallRecord(pkg / version);
  if (!rec) return std::nullopt;
  return std::move(*rec);
}

// What the index knows, read once per call rather than once per package.
struct IndexView {
  std::map<std::string, cache::PackageEntry> entries;  // without files
  // Keyed by package name; this is where the lock flag lives, in each row's metadata.
  std::map<std::string, cache::InstalledPackage> rows;

  // If the installed rows cannot be read, rows stays empty and the call goes on: findListed then
  // relies on the disk, and no package counts as locked.
  static IndexView Read(cache::Index& idx) {
    IndexView v;
    v.entries = idx.ListPackages();
    if (auto rows = idx.ListInstalled()) {
      // The pair builds its key before its value, so the name is copied before the row is moved
      // from.
      for (auto& r : *rows) v.rows.emplace(r.Name, std::move(r));
    }
    return v;
  }
  const cache::PackageEntry* entry(const std::string& name) const {
    auto it = entries.find(name);
    return it == entries.end() ? nullptr : &it->second;
  }
  // A missing row, a missing key or a value that is not a boolean all mean unlocked. The type is
  // tested before get<bool> reads it. Engine::IsPackageVersionLocked applies the same rule to a
  // single row, so the two must change together.
  bool locked(const std::string& name) const {
    auto it = rows.find(name);
    if (it == rows.end()) return false;
    auto m = it->second.Metadata.find("versionLocked");
    return m != it->second.Metadata.end() && m->is_boolean() && m->get<bool>();
  }
};

// The cache index's row when its folder is there, else the version
// `current` names, else the last populated version with a readable record.
std::optional<Listed> findListed(const IndexView& iv, const fs::path& apps_dir, const std::string& name) {
  fs::path pkg = apps_dir / name;
  auto versions = apps::ListVersions(pkg);
  // A package whose versions cannot be listed is treated like one with none and left out of the
  // listing.
  if (!versions || versions->empty()) return std::nullopt;
  // The row is believed only while its version is still among the populated folders; a row left
  // behind by a deleted folder is passed over.
  if (auto row = iv.rows.find(name); row != iv.rows.end() && versionPopulated(*versions, row->second.Version)) {
    const std::string& v = row->second.Version;
    auto rec = loadRecord(pkg, v);
    // An unreadable record does not hide a package the index knows. The two fallbacks below are
    // stricter and need a record that loads.
    return Listed{name, v, rec ? std::move(*rec) : apps::InstallRecord{}};
  }
  if (auto cur = apps::ReadCurrent(pkg); cur && versionPopulated(*versions, *cur)) {
    if (auto rec = loadRecord(pkg, *cur)) return Listed{name, *cur, std::move(*rec)};
  }
  // Goes from the end of the list towards the front, skipping versions whose record does not load.
  for (auto it = versions->rbegin(); it != versions->rend(); ++it) {
    if (auto rec = loadRecord(pkg, *it)) return Listed{name, *it, std::move(*rec)};
  }
  return std::nullopt;
}

// Whether there is an apps folder to read. Only a missing one means "none
// installed": one that cannot be looked at (a link going nowhere or round in
// a loop, no permission) is an error, or a listing would say nothing is
// installed and a snapshot would be written empty.
Result<bool> appsDirExists(const fs::path& apps_dir) {
  std::error_code ec;
  // Follows links, so a link whose target is missing also comes out as not_found.
  auto st = fs::status(apps_dir, ec);
  // Tested before ec, because a missing path may set ec as well and would otherwise be reported as
  // a read error.
  if (st.type() == fs::file_type::not_found) {
    std::error_code lec;
    // Looks at the link itself, which tells an absent folder (false, nothing installed) from a
    // dangling link (an error).
    if (!fs::is_symlink(fs::symlink_status(apps_dir, lec))) return false;
    return Fail(Error("read apps dir: " + apps_dir.string() + " is a link to a folder that does not exist",
                      ErrorKind::NotExist));
  }
  if (ec) return Fail(Error::FromErrno("read apps dir " + apps_dir.string(), ec.value()));
  return true;
}

// Package folders under apps, byte-wise; none when apps does not exist.
Result<std::vector<std::string>> packageDirs(const fs::path& apps_dir) {
  auto exists = appsDirExists(apps_dir);
  if (!exists) return Fail(exists.error());
  if (!*exists) return std::vector<std::string>{};
  auto entries = platform::ListDirWithIds(apps_dir);
  if (!entries) return FailWrap("read apps dir", entries.error());
  std::vector<std::string> names;
  for (const auto& e : *entries) {
    // Stray files and links are skipped, and so are names unfit as a single path segment, since
    // callers join the name straight onto the apps folder.
    if (e.Type != fs::file_type::directory || !safepath::IsSafeSegment(e.Name)) continue;
    names.push_back(e.Name);
  }
  // listPackages relies on this order for its own result and does not sort again.
  std::sort(names.begin(), names.end());
  return names;
}

// An empty filter lets all names through; otherwise one entry that SamePackageName accepts is
// enough.
bool inFilter(const std::vector<std::string>& filter, const std::string& name) {
  return filter.empty() || std::any_of(filter.begin(), filter.end(),
                                       [&](const std::string& f) { return apps::SamePackageName(f, name); });
}

// The version to report: what `current` names when the index knows the
// package (correcting the index when they differ), else the index's own.
std::string reportedVersion(cache::Index& idx, const fs::path& apps_dir, const Listed& l,
                            const cache::PackageEntry* entry) {
  // Without an index entry there is nothing to correct, so the version found on disk stands.
  if (!entry) return l.Version;
  fs::path pkg = apps_dir / l.Name;
  if (auto cur = apps::ReadCurrent(pkg); cur && !cur->empty()) {
    // Reading a listing can therefore write to the index. If `current` names 1.1 and the entry
    // says 1.0, the index is set to 1.1 with the folder pkg/1.1, and 1.1 is returned. A failed
    // write is ignored, as the answer does not depend on it.
    if (*cur != entry->Version) (void)idx.SetActiveVersionInstallDir(l.Name, *cur, (pkg / *cur).string());
    return *cur;
  }
  return entry->Version;
}

// The bucket the package came from: its record's, else the first bucket
// folder whose manifest of that name parses.
std::string bucketOf(const fs::path& buckets_dir, const Listed& l) {
  // The record was written for this install, so it wins over a search, which can only show which
  // bucket has a manifest of that name today.
  if (!l.Record.Bucket.empty()) return l.Record.Bucket;
  std::error_code ec;
  std::vector<fs::path> dirs;
  for (const auto& d : fs::directory_iterator(buckets_dir, ec)) dirs.push_back(d.path());
  // Taken in the order directory_iterator gave, which the standard leaves unspecified.
  for (const auto& d : dirs) {
    fs::path file = d / "bucket" / (l.Name + ".json");
    if (fs::is_regular_file(file, ec) && manifest::ParseFile(file)) return d.filename().string();
  }
  // Empty means the bucket is unknown; CheckInstalledUpdates then looks the package up by its bare
  // name.
  return {};
}

// Gives the manifest stored with the install, not the bucket's present one. A record without a
// manifest object and one that does not decode both give nullopt.
std::optional<manifest::Manifest> recordManifest(const apps::InstallRecord& rec) {
  if (!rec.Manifest.is_object()) return std::nullopt;
  auto m = manifest::Decode(rec.Manifest);
  if (!m) return std::nullopt;
  return std::move(*m);
}

// Accepts a field that may be a string or a list: "a" gives [a], and ["a", 1, "b"] gives [a, b].
// Any other type gives an empty list.
std::vector<std::string> stringsOf(const Json& v) {
  std::vector<std::string> out;
  if (v.is_string()) out.push_back(v.get<std::string>());
  if (v.is_array()) {
    for (const auto& el : v) {
      if (el.is_string()) out.push_back(el.get<std::string>());
    }
  }
  return out;
}

types::ManifestInfo manifestSummary(const manifest::Manifest& m) {
  types::ManifestInfo info;
  std::string arch = m.SelectedArchitecture();
  info.URL = m.GetURL();
  // The summary has room for one hash, so a package with several downloads shows just the first.
  if (auto hashes = m.GetHashesForInstall(arch); !hashes.empty()) info.Hash = hashes.front();
  info.ExtractDir = m.GetExtractDirForInstall(arch);
  for (const auto& b : m.Binaries()) info.Binaries.push_back({b, b, {}, {}});
  info.EnvPath = stringsOf(m.EnvAddPath);
  info.Architecture = arch;
  info.Depends = m.Depends;
  // A script given as a list of lines becomes one text with line breaks between them.
  info.PostInstall = Join(stringsOf(m.PostInstall), "\n");
  info.Description = m.Description;
  info.Homepage = m.Homepage;
  return info;
}

// The shim's target, mapped back to the package folder it runs from.
apps::PackageVersion shimOwner(const shim::Config& cfg) {
  // The path is preferred; the command is used when the shim has no path.
  return apps::ParseInstallFilePath(cfg.path.empty() ? cfg.command : cfg.path);
}

// Groups shims by the package they run from. If the shims cannot be listed the map is empty, so
// callers carry on without shim names instead of failing.
std::map<std::string, std::vector<std::string>> shimNamesByPackage(shim::Manager& shims) {
  std::map<std::string, std::vector<std::string>> out;
  auto list = shims.List();
  if (!list) return out;
  for (const auto& cfg : *list) {
    // A shim whose target does not map to a package has an empty owner name and is left out.
    if (auto owner = shimOwner(cfg); !owner.Name.empty()) out[owner.Name].push_back(cfg.name);
  }
  // Sorted so that the result does not hang on the order in which the manager lists shims.
  for (auto& [_, names] : out) std::sort(names.begin(), names.end());
  return out;
}

Error notInstalled(std::string_view name) {
  return Error(fmt::format("{} is not installed", name), ErrorKind::PackageNotInstalled);
}

}  // namespace

// ---- listing ----------------------------------------------------------------

namespace {

// What the workers of one listing share. It holds references and a pointer into listPackages'
// frame, so it must not outlive that call. The index view and shim map are read without a lock,
// which works because they are const here.
struct ListEnv {
  runtime::Engine& e;
  const IndexView& iv;
  const Context& ctx;
  bool detect = false;
  const std::map<std::string, std::vector<std::string>>* shims = nullptr;  // with Detailed
};

// Builds the entry for one folder, on a worker thread. The order matters: the reported version is
// settled first, then the record is matched to it, and bucket, manifest and detection all build on
// that record. Returns nullopt when no version can be listed.
std::optional<types::Package> listOne(const ListEnv& env, const std::string& name) {
  fs::path apps_dir = env.e.Layout().Apps();
  auto listed = findListed(env.iv, apps_dir, name);
  if (!listed) return std::nullopt;
  const cache::PackageEntry* entry = env.iv.entry(name);
  types::Package p;
  p.Name = name;
  p.Version = reportedVersion(env.e.Cache(), apps_dir, *listed, entry);
  // Install time and size come from the index alone and keep their defaults for a package it does
  // not know.
  if (entry) {
    p.InstalledAt = entry->Installed;
    p.InstalledSize = entry->Size;
  }
  // findListed may have picked 1.0 from the index row while `current` names 1.1; the record of 1.1
  // is then loaded so that bucket and manifest describe the version shown. If it does not load,
  // the earlier record stays.
  if (p.Version != listed->Version) {
    if (auto rec = loadRecord(apps_dir / name, p.Version)) listed->Record = std::move(*rec);
  }
  p.Bucket = bucketOf(env.e.Layout().Buckets(), *listed);
  auto m = recordManifest(listed->Record);
  if (m) {
    p.Manifest = manifestSummary(*m);
    p.Description = p.Manifest->Description;
    p.Homepage = p.Manifest->Homepage;
  }
  if (env.detect) {
    // The manifest is optional here: detection gets a null pointer when the record holds none.
    auto d = DetectInstalledVersion(apps_dir / name / p.Version, p.Version, m ? &*m : nullptr, env.ctx);
    p.DetectedVersion = d.Detected;
    p.VersionDetectSrc = d.Source;
    p.ExternallyUpdated = d.ExternallyUpdated;
  }
  if (env.shims) {
    if (auto it = env.shims->find(name); it != env.shims->end()) {
      // Shim names are carried inside the manifest summary, so an empty one is made for a package
      // without a recorded manifest. A filled Manifest is thus no proof that one was recorded.
      if (!p.Manifest) p.Manifest = types::ManifestInfo{};
      // Added after the manifest's own binaries, with just the name set.
      for (const auto& s : it->second) p.Manifest->Binaries.push_back({s, {}, {}, {}});
    }
  }
  return p;
}

Result<std::vector<types::Package>> listPackages(runtime::Engine& e, const Context& ctx, const ListOptions& opts,
                                                 bool detect) {
  auto names = packageDirs(e.Layout().Apps());
  if (!names) return Fail(names.error());
  // Filtering comes before the per-package reads, so packages that were not asked for cost nothing
  // further.
  std::erase_if(*names, [&](const std::string& n) { return !inFilter(opts.Filter, n); });
  IndexView iv = IndexView::Read(e.Cache());
  // Kept in this frame because ListEnv holds only a pointer to it; without Detailed it stays empty
  // and the pointer is null.
  std::optional<std::map<std::string, std::vector<std::string>>> shims;
  if (opts.Detailed) shims = shimNamesByPackage(e.ShimMgr());
  ListEnv env{e, iv, ctx, detect, shims ? &*shims : nullptr};
  // One slot per name, sized before the workers start. Each worker writes its own element and the
  // vector never grows, so no lock is needed.
  std::vector<std::optional<types::Package>> slots(names->size());
  auto st = ParallelFor(ctx, names->size(), kInstalledWorkers, [&](size_t i) { slots[i] = listOne(env, (*names)[i]); });
  // A run that ends in an error gives up the whole listing, including slots already filled.
  if (!st) return Fail(st.error());
  std::vector<types::Package> out;
  for (auto& s : slots) {
    // Folders without a listable version left their slot empty; dropping them keeps the rest in
    // order.
    if (s) out.push_back(std::move(*s));
  }
  return out;  // names were sorted
}

}  // namespace

// The plain form: no filter, no shim names and no probing of the files, so the detection fields
// stay unset.
Result<std::vector<types::Package>> Engine::ListInstalled() {
  return listPackages(*e_, Context::Background(), {}, false);
}

Result<std::vector<types::Package>> Engine::List(const Context& ctx, const types::ListRequest& request,
                                                 std::shared_ptr<progress::ProgressReporter> reporter) {
  // The reporter may be null; when present it gets this one event before the work starts.
  if (reporter) {
    auto ev = types::NewProgressEvent(types::kPhaseResolve, "list", types::kStatusRunning, "");
    ev.Message = "Listing installed packages";
    reporter->ReportProgress(ev);
  }
  ListOptions opts;
  opts.Detailed = request.Details;
  return ListInstalledPackages(ctx, opts, std::move(reporter));
}

Result<std::vector<types::Package>> Engine::ListInstalledPackages(const Context& ctx, const ListOptions& options,
                                                                  std::shared_ptr<progress::ProgressReporter>) {
  // Unlike ListInstalled, this asks for detection, which probes each package's folder.
  return listPackages(*e_, ctx, options, true);
}

// Builds the listing from shims alone, without reading the apps folder or the index, so a package
// without a shim does not appear. Two shims of one package give one entry with two binaries.
Result<std::vector<types::Package>> Engine::ListLegacy(const Context&, const ListOptions& options,
                                                       std::shared_ptr<progress::ProgressReporter>) {
  auto list = e_->ShimMgr().List();
  if (!list) return FailWrap("list shims", list.error());
  std::map<std::string, types::Package> byName;
  for (const auto& cfg : *list) {
    auto owner = shimOwner(cfg);
    if (owner.Name.empty() || !inFilter(options.Filter, owner.Name)) continue;
    // For a package already seen this returns the existing entry, so name and version come from
    // its first shim and later shims add just a binary.
    auto [it, fresh] = byName.try_emplace(owner.Name);
    types::Package& p = it->second;
    if (fresh) {
      p.Name = owner.Name;
      p.Version = owner.Version;
      p.Manifest = types::ManifestInfo{};
    }
    p.Manifest->Binaries.push_back({cfg.name, {}, {}, {}});
  }
  std::vector<types::Package> out;
  for (auto& [_, p] : byName) out.push_back(std::move(p));
  return out;
}

// An empty list of names means all packages. The result is sorted by name and holds no duplicates.
Result<std::vector<InstalledPackageVersions>> Engine::ListInstalledAllVersions(const std::vector<std::string>& names) {
  fs::path apps_dir = Layout().Apps();
  std::vector<std::string> wanted;
  // Spelling is settled before the sort and unique below, so two requests that resolve to the same
  // folder give one entry.
  for (const auto& n : names) wanted.push_back(apps::InstalledSpelling(apps_dir, n));
  if (wanted.empty()) {
    auto dirs = packageDirs(apps_dir);
    if (!dirs) return Fail(dirs.error());
    wanted = std::move(*dirs);
  }
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  std::vector<InstalledPackageVersions> out;
  for (const auto& name : wanted) {
    // The names can come from the caller and become a path under apps, so they are checked before
    // the join. One bad name fails the whole call.
    if (auto st = safepath::ValidateSegment("package name", name); !st) return Fail(st.error());
    fs::path pkg = apps_dir / name;
    auto versions = apps::ListVersions(pkg);
    if (!versions) return FailWrap(fmt::format("list versions for {}", name), versions.error());
    // A package without versions is left out without an error, even when it was asked for by name.
    if (versions->empty()) continue;
    auto cur = apps::ReadCurrent(pkg);
    // An unreadable `current` gives an empty string, and the versions are still returned.
    out.push_back({name, std::move(*versions), cur ? *cur : std::string()});
  }
  return out;
}

// ---- one package ------------------------------------------------------------

Result<InstalledPackageDetail> Engine::GetInstalledPackageDetail(std::string_view name_in) {
  std::string name = apps::InstalledSpelling(Layout().Apps(), name_in);
  if (auto st = safepath::ValidateSegment("package name", name); !st) return Fail(st.error());
  fs::path pkg = Layout().Apps() / name;
  // EnsureCurrent is used instead of ReadCurrent because the details below need a current version
  // to stand on; an empty answer is reported as not installed.
  auto version = apps::EnsureCurrent(pkg);
  if (!version) return Fail(version.error());
  if (version->empty()) return Fail(MakePackageNotInstalled(name));
  InstalledPackageDetail d;
  d.Name = name;
  d.Version = *version;
  d.InstallPath = (pkg / d.Version).string();
  d.CurrentPath = (pkg / apps::kCurrent).string();
  // The index already holds size and file count; the folder is walked only for a package it does
  // not know.
  if (auto entry = e_->Cache().Get(name)) {
    d.InstalledAt = entry->Installed;
    d.Size = entry->Size;
    d.FileCount = static_cast<int>(entry->Paths.size());
  } else {
    auto count = apps::CountInstallDir(pkg / d.Version);
    d.Size = count.Bytes;
    d.FileCount = static_cast<int>(count.Files);
  }
  if (auto it = shimNamesByPackage(e_->ShimMgr()); it.contains(name)) d.Shims = it[name];

  auto found = e_->BucketRegistry().FindManifest(name);
  // No bucket manifest is not a failure: the detail is returned with what the disk and index gave,
  // and the bucket and detection fields stay unset.
  if (!found) return d;
  const manifest::Manifest& bm = found->Manifest;
  d.Bucket = found->Bucket;
  d.Description = bm.Description;
  d.Homepage = bm.Homepage;
  d.License = bm.GetLicense();
  d.Depends = bm.Depends;
  d.Notes = bm.GetNotes();
  d.ManifestVersion = bm.Version;
  // A plain inequality, not an ordering; a bucket manifest without a version never sets it.
  d.UpdateAvailable = !bm.Version.empty() && bm.Version != d.Version;
  auto rec = loadRecord(pkg, d.Version);
  // Detection is given the manifest recorded at install time, since the bucket's may already
  // describe another version.
  auto m = rec ? recordManifest(*rec) : std::nullopt;
  auto det = DetectInstalledVersion(pkg / d.Version, d.Version, m ? &*m : nullptr);
  d.DetectedVersion = det.Detected;
  d.VersionDetectSrc = det.Source;
  d.ExternallyUpdated = det.ExternallyUpdated;
  return d;
}

Result<std::string> Engine::PackageHomepage(const Context& ctx, std::string_view ref) {
  std::string name = runtime::PackageBaseName(ref);
  if (safepath::IsSafeSegment(name)) {
    // An installed package is tried first; a failed lookup or an empty homepage falls through to
    // the manifest below.
    if (auto d = GetInstalledPackageDetail(name); d && !d->Homepage.empty()) return d->Homepage;
  }
  // Takes the full reference, not the base name, so a bucket or version in it still counts.
  auto pm = EffectiveManifest(ctx, ref);
  if (!pm) return Fail(pm.error());
  if (pm->Bucket.Homepage.empty()) return Fail(fmt::format("no homepage for {}", Trim(ref)));
  return pm->Bucket.Homepage;
}

// Both numbers come from the index without a look at the disk, and if either query fails there is
// no partial answer.
Result<PackageStats> Engine::GetPackageStats() {
  auto count = e_->Cache().CountPackages();
  if (!count) return Fail(count.error());
  auto size = e_->Cache().SumInstalledSize();
  if (!size) return Fail(size.error());
  return PackageStats{*count, *size};
}

// ---- versions and the lock --------------------------------------------------

Result<PackageVersionsInfo> Engine::GetPackageVersions(std::string_view name_in) {
  std::string name = apps::InstalledSpelling(Layout().Apps(), name_in);
  if (auto st = safepath::ValidateSegment("package name", name); !st) return Fail(st.error());
  fs::path pkg = Layout().Apps() / name;
  auto versions = apps::ListVersions(pkg);
  if (!versions) return FailWrap(fmt::format("list versions for {}", name), versions.error());
  if (versions->empty()) return Fail(notInstalled(name));
  // Newest first, by VersionCompare instead of by text.
  std::sort(versions->begin(), versions->end(),
            [](const std::string& a, const std::string& b) { return VersionCompare(a, b) > 0; });
  PackageVersionsInfo info;
  info.Name = name;
  // A missing or empty `current` is repaired through EnsureCurrent where possible. If that fails
  // too, ActiveVersion stays empty and no version is marked active.
  if (auto cur = apps::ReadCurrent(pkg); cur && !cur->empty()) {
    info.ActiveVersion = *cur;
  } else if (auto relinked = apps::EnsureCurrent(pkg)) {
    info.ActiveVersion = *relinked;
  }
  info.VersionLocked = IsPackageVersionLocked(name);
  for (const auto& v : *versions) info.Versions.push_back({v, v == info.ActiveVersion});
  return info;
}

bool Engine::IsPackageVersionLocked(std::string_view name_in) {
  auto row = e_->Cache().GetInstalled(apps::InstalledSpelling(Layout().Apps(), name_in));
  // A package without an index row counts as unlocked, not as an error.
  if (!row) return false;
  auto it = row->Metadata.find("versionLocked");
  return it != row->Metadata.end() && it->is_boolean() && it->get<bool>();
}

Status Engine::SetPackageVersionLock(std::string_view name_in, bool locked) {
  const std::string name = apps::InstalledSpelling(Layout().Apps(), name_in);
  auto row = e_->Cache().GetInstalled(name);
  // The lock is stored in the index row, so a package that exists only on disk is reported as not
  // installed.
  if (!row) return Fail(notInstalled(name));
  if (auto st = e_->Cache().SetVersionLocked(name, locked); !st) return st;
  // The lock is already stored at this point, so an error from here concerns the activity record
  // alone.
  return e_->Cache().RecordActivity(locked ? cache::kOpVersionLock : cache::kOpVersionUnlock,
                                    cache::VersionLockSubject(name, row->Version), row->Version, cache::kStatusSuccess,
                                    Json{{"locked", locked}});
}

Status Engine::SwitchPackageVersion(std::string_view name_in, std::string_view version,
                                    std::shared_ptr<progress::ProgressReporter> reporter) {
  // Checked first, as a blank version would turn the reference below into "tool@".
  if (Trim(version).empty()) return Fail("version is required", ErrorKind::InvalidArgument);
  const std::string name = apps::InstalledSpelling(Layout().Apps(), name_in);
  // Read before ResetPackage runs, which may change `current`. The index's version is the
  // fallback, and if neither is known the record shows an empty "from".
  std::string from;
  if (auto cur = apps::ReadCurrent(Layout().Apps() / std::string(name)); cur && !cur->empty()) {
    from = *cur;
  } else if (auto row = e_->Cache().GetInstalled(name)) {
    from = row->Version;
  }
  std::string to = Trim(version);
  Status st = install::ResetPackage(*e_, std::string(name) + "@" + to, std::move(reporter));
  Json details{{"from", from}, {"to", to}};
  // Failed switches are recorded too, with their error. The outcome of writing the record is
  // ignored, so the caller gets the result of the switch itself.
  if (!st) details["error"] = st.error().Message();
  (void)e_->Cache().RecordActivity(cache::kOpVersionSwitch, name, to,
                                   st ? cache::kStatusSuccess : cache::kStatusFailed, details);
  return st;
}

// ---- updates ----------------------------------------------------------------

Result<std::vector<PackageUpdate>> Engine::CheckPackageUpdates() {
  // Returns just the updates; the packages that could not be checked are dropped here, so use
  // CheckInstalledUpdates to see them.
  auto check = CheckInstalledUpdates();
  if (!check) return Fail(check.error());
  return std::move(check->Updates);
}

// Works in two steps: candidates are gathered one by one from disk and index, then compared with
// their buckets in parallel. A package whose manifest cannot be found goes to Unchecked with the
// reason and does not stop the others.
Result<UpdateCheck> Engine::CheckInstalledUpdates() {
  struct Candidate {
    std::string Name;
    std::string Version;
    // Unset when there is no apps folder and the candidate comes from the index alone.
    std::optional<Listed> Found;
  };
  fs::path apps_dir = Layout().Apps();
  cache::Index& idx = e_->Cache();
  IndexView iv = IndexView::Read(idx);
  std::vector<Candidate> candidates;
  auto apps_exists = appsDirExists(apps_dir);
  if (!apps_exists) return Fail(apps_exists.error());
  if (*apps_exists) {
    auto names = packageDirs(apps_dir);
    if (!names) return Fail(names.error());
    for (const auto& name : *names) {
      auto listed = findListed(iv, apps_dir, name);
      if (!listed) continue;
      const cache::PackageEntry* entry = iv.entry(name);
      // The index's version is preferred and the one found on disk fills in when it is missing or
      // empty.
      std::string v = entry && !entry->Version.empty() ? entry->Version : listed->Version;
      candidates.push_back({name, std::move(v), std::move(listed)});
    }
  } else {
    // Without an apps folder the index is all there is to go by; these candidates have no record,
    // so their bucket stays unknown.
    for (const auto& [name, entry] : iv.entries) candidates.push_back({name, entry.Version, std::nullopt});
  }

  UpdateCheck out;
  // Guards the two result lists. Candidates need no lock, since each worker touches the one at its
  // own index.
  std::mutex mu;
  auto& reg = e_->BucketRegistry();
  (void)ParallelFor(Context::Background(), candidates.size(), kInstalledWorkers, [&](size_t i) {
    Candidate& c = candidates[i];
    // Locked packages, and those without a known version, appear in neither list.
    if (c.Version.empty() || iv.locked(c.Name)) return;
    std::string installed = c.Version, bucket;
    if (c.Found) {
      // The gathered version may lag behind `current`, so the comparison uses the reported one,
      // and the record is reloaded to match it before the bucket is read from it.
      installed = reportedVersion(idx, apps_dir, *c.Found, iv.entry(c.Name));
      if (installed != c.Found->Version) {
        if (auto rec = loadRecord(apps_dir / c.Name, installed)) c.Found->Record = std::move(*rec);
      }
      bucket = bucketOf(Layout().Buckets(), *c.Found);
    }
    // A package from another bucket is looked up as bucket/name, so that a package of the same
    // name elsewhere is not compared with it. The default bucket and an unknown one use the bare
    // name.
    std::string ref = (bucket.empty() || bucket == runtime::kDefaultBucket) ? c.Name : bucket + "/" + c.Name;
    auto found = reg.FindManifest(ref);
    if (!found) {
      std::string in = bucket.empty() ? std::string(runtime::kDefaultBucket) : bucket;
      std::string why = found.error().Is(ErrorKind::ManifestNotFound) ? "manifest not found in bucket " + in
                                                                      : found.error().Message();
      // Taken after the lookup, so workers wait for each other only while adding a result.
      std::lock_guard lock(mu);
      out.Unchecked.push_back({c.Name, installed, std::move(in), std::move(why)});
      return;
    }
    if (!UpdateAvailable(installed, found->Manifest.Version)) return;
    std::lock_guard lock(mu);
    out.Updates.push_back({c.Name, installed, found->Manifest.Version, found->Bucket});
  });
  auto byName = [](const auto& a, const auto& b) { return a.Name < b.Name; };
  // Workers finish in no fixed order, so both lists are sorted by name to give the same output
  // each time.
  std::sort(out.Updates.begin(), out.Updates.end(), byName);
  std::sort(out.Unchecked.begin(), out.Unchecked.end(), byName);
  return out;
}

int Engine::CountPackageUpdates() {
  auto u = CheckPackageUpdates();
  // A failed check also gives 0, so 0 does not prove that all packages are up to date.
  return u ? static_cast<int>(u->size()) : 0;
}

// ---- broken installs --------------------------------------------------------

Result<std::vector<BrokenInstall>> Engine::ListBrokenInstalls() {
  fs::path apps_dir = Layout().Apps();
  auto names = packageDirs(apps_dir);
  if (!names) return Fail(names.error());
  std::vector<BrokenInstall> out;
  for (const auto& name : *names) {
    fs::path pkg = apps_dir / name;
    auto versions = apps::ListVersions(pkg);
    std::error_code ec;
    auto cur = apps::ReadCurrent(pkg);
    if (!cur || cur->empty()) {
      // Tells a package that has versions but lost its `current` from a folder with nothing usable
      // in it. The version is left empty in both cases.
      bool any = versions && !versions->empty();
      out.push_back({name, {}, any ? "current is missing" : "no installed version"});
      continue;
    }
    fs::path dir = pkg / *cur;
    // Comes before the populated test, which a missing folder would fail too and so be reported as
    // merely empty.
    if (!fs::is_directory(dir, ec)) {
      out.push_back({name, *cur, fmt::format("current points to missing version {}", *cur)});
    } else if (!versions || !versionPopulated(*versions, *cur)) {
      out.push_back({name, *cur, fmt::format("version {} is empty", *cur)});
    } else if (!apps::LoadInstallRecord(dir)) {
      out.push_back({name, *cur, fmt::format("version {} has no readable install.json", *cur)});
    }
  }
  return out;
}

// ---- JSON forms -------------------------------------------------------------

Json ToJson(const InstalledPackageDetail& d) {
  // Names, paths, size and file count are written even when zero or empty. The fields passed to
  // SetIfNotEmpty may be absent, so a reader should take a missing key as the empty value.
  Json j = Json::object();
  j["name"] = d.Name;
  j["version"] = d.Version;
  j["installPath"] = d.InstallPath;
  j["currentPath"] = d.CurrentPath;
  SetIfNotEmpty(j, "installedAt", d.InstalledAt);
  j["size"] = d.Size;
  j["fileCount"] = d.FileCount;
  SetIfNotEmpty(j, "shims", d.Shims);
  SetIfNotEmpty(j, "bucket", d.Bucket);
  SetIfNotEmpty(j, "description", d.Description);
  SetIfNotEmpty(j, "homepage", d.Homepage);
  SetIfNotEmpty(j, "license", d.License);
  SetIfNotEmpty(j, "depends", d.Depends);
  SetIfNotEmpty(j, "notes", d.Notes);
  SetIfNotEmpty(j, "manifestVersion", d.ManifestVersion);
  SetIfNotEmpty(j, "updateAvailable", d.UpdateAvailable);
  SetIfNotEmpty(j, "detectedVersion", d.DetectedVersion);
  SetIfNotEmpty(j, "versionDetectSrc", d.VersionDetectSrc);
  SetIfNotEmpty(j, "externallyUpdated", d.ExternallyUpdated);
  return j;
}

Json ToJson(const PackageVersionsInfo& v) {
  // Starts as an array, so a package without versions gives [] and not null. An entry looks like
  // {"version": "1.1", "active": true}.
  Json list = Json::array();
  for (const auto& e : v.Versions) list.push_back({{"version", e.Version}, {"active", e.Active}});
  return Json{{"name", v.Name},
              {"activeVersion", v.ActiveVersion},
              {"versionLocked", v.VersionLocked},
              {"versions", std::move(list)}};
}

Json ToJson(const InstalledPackageVersions& v) {
  // The "current" key is present even when no current version could be read; its value is then an
  // empty string.
  return Json{{"name", v.Name}, {"versions", v.Versions}, {"current", v.Current}};
}

Json ToJson(const BrokenInstall& b) {
  Json j{{"name", b.Name}};
  // Without a readable `current` there is no version to name, so the key may be absent while the
  // reason is still given.
  SetIfNotEmpty(j, "version", b.Version);
  j["reason"] = b.Reason;
  return j;
}

}  // namespace zarn::engine
