// The facade's environment snapshots: capturing this root's state, comparing
// a snapshot with it, and applying the difference through the engine's own
// install, version switch and lock operations.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "core/apps/apps.hpp"
#include "core/base/strings.hpp"
#include "core/base/timefmt.hpp"
#include "core/cache/index.hpp"
#include "core/config/config.hpp"
#include "core/engine/engine.hpp"

namespace zarn::engine {
namespace {

using snapshot::ConfigChange;
using snapshot::PackageEntry;

Result<std::vector<snapshot::BucketEntry>> captureBuckets(bucket::Registry& reg) {
  std::vector<snapshot::BucketEntry> out;
  for (const auto& b : reg.List()) {
    if (TrimView(b.Name).empty()) continue;
    // The file travels: a login in a repository address stays here.
    out.push_back({b.Name, snapshot::StripURLCredentials(Trim(b.RepoURL))});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return ToLower(a.Name) < ToLower(b.Name); });
  return out;
}

// config.json as stored; GITHUB_PROXY belongs to this machine's session.
Result<snapshot::ConfigState> captureConfig(const fs::path& root) {
  auto cfg = config::ReadConfig(root);
  if (!cfg) return Fail(cfg.error());
  snapshot::ConfigState c;
  std::vector<std::string> prefixes;
  for (const auto& part : Split(Trim(cfg->GitHubProxy), ',')) {
    if (std::string p = Trim(part); !p.empty()) prefixes.push_back(snapshot::StripURLCredentials(p));
  }
  c.GitHubProxy = Join(prefixes, ",");
  c.DownloadWorkers = cfg->DownloadWorkers;
  if (cfg->BucketSyncMode) c.BucketSyncMode = config::NormalizeBucketSyncMode(*cfg->BucketSyncMode);
  return c;
}

Result<int> parseWorkers(std::string_view text) {
  std::string t = Trim(text);
  if (t.empty()) return Fail("downloadWorkers value is empty");
  int n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || end != t.data() + t.size() || n <= 0)
    return Fail(fmt::format("invalid downloadWorkers {}", Quote(t)));
  return n;
}

// Joins collected failures into one error; a single one keeps its chain.
// The failures one text per line. A cancellation among them keeps its kind
// (the caller stops as for any cancellation) and the failures before it.
Status joined(std::vector<Error> errors) {
  if (errors.empty()) return {};
  if (errors.size() == 1) return Fail(std::move(errors.front()));
  std::vector<std::string> texts;
  for (const auto& e : errors) texts.push_back(e.Message());
  std::string text = Join(texts, "\n");
  for (auto& e : errors) {
    for (ErrorKind stop : {ErrorKind::Cancelled, ErrorKind::DeadlineExceeded}) {
      if (e.Is(stop)) return Fail(Error::WrapText(std::move(text), std::move(e), stop));
    }
  }
  return Fail(std::move(text));
}

}  // namespace

Result<snapshot::CoreState> Engine::CaptureCoreState() {
  snapshot::CoreState state;
  auto listed = ListInstalledAllVersions({});
  if (!listed) return FailWrap("list installed packages", listed.error());
  for (const auto& pkg : *listed) {
    bool locked = IsPackageVersionLocked(pkg.Name);
    for (const auto& version : pkg.Versions) {
      if (TrimView(version).empty()) continue;
      PackageEntry e;
      e.Name = pkg.Name;
      e.Version = version;
      if (auto rec = apps::LoadInstallRecord(Layout().Apps() / pkg.Name / version)) e.Bucket = Trim(rec->Bucket);
      e.Current = version == pkg.Current;
      e.VersionLocked = e.Current && locked;
      state.Packages.push_back(std::move(e));
    }
  }
  std::stable_sort(state.Packages.begin(), state.Packages.end(), [](const PackageEntry& a, const PackageEntry& b) {
    return std::pair(ToLower(a.Name), a.Version) < std::pair(ToLower(b.Name), b.Version);
  });
  auto buckets = captureBuckets(e_->BucketRegistry());
  if (!buckets) return Fail(buckets.error());
  state.Buckets = std::move(*buckets);
  auto cfg = captureConfig(Layout().Root());
  if (!cfg) return Fail(cfg.error());
  state.Config = std::move(*cfg);
  return state;
}

Result<snapshot::Snapshot> Engine::ExportCoreSnapshot(const snapshot::Meta& meta) {
  auto dev = DeviceInfo();
  if (!dev) return FailWrap("read device identity", dev.error());
  auto state = CaptureCoreState();
  if (!state) return Fail(state.error());
  snapshot::Snapshot s;
  s.ID = Trim(meta.ID);
  if (s.ID.empty()) {
    auto id = snapshot::NewID();
    if (!id) return Fail(id.error());
    s.ID = *id;
  }
  s.Source = Trim(meta.Source);
  if (s.Source.empty()) s.Source = snapshot::kDefaultSource;
  s.Notes = Trim(meta.Notes);
  s.CreatedAt = FormatUTC(std::chrono::system_clock::now());
  s.Device = {dev->DeviceID, dev->DisplayName, dev->Platform.Hostname, dev->Platform.OS, dev->Platform.Arch};
  s.Core = std::move(*state);
  return s;
}

Result<snapshot::Plan> Engine::DiffCoreSnapshot(const snapshot::Snapshot& s, const snapshot::ApplyOptions& options) {
  if (auto st = snapshot::Validate(s); !st) return Fail(st.error());
  auto live = CaptureCoreState();
  if (!live) return Fail(live.error());
  return snapshot::Diff(options.Mode, *live, s.Core);
}

std::pair<snapshot::Plan, Status> Engine::ApplyCoreSnapshot(const Context& ctx, const snapshot::Snapshot& s,
                                                            const snapshot::ApplyOptions& options,
                                                            std::shared_ptr<progress::ProgressReporter> reporter) {
  auto notify = [&](std::string_view action, std::string_view subject, const Status& st) {
    if (options.Observer) options.Observer(action, subject, st);
  };
  if (auto st = snapshot::Validate(s); !st) return {{}, Fail(st.error())};
  std::string mode = snapshot::NormalizeMode(options.Mode);
  if (mode == snapshot::kModeReconcile) {
    return {{},
            Fail(fmt::format("apply mode {} is not enabled yet; use {}", Quote(snapshot::kModeReconcile),
                             Quote(snapshot::kModeInstallMissing)),
                 ErrorKind::InvalidArgument)};
  }
  auto planned = DiffCoreSnapshot(s, options);
  if (!planned) return {{}, Fail(planned.error())};
  snapshot::Plan plan = std::move(*planned);
  if (options.DryRun || plan.Empty()) return {plan, {}};

  // Everything that can be refused is refused before the first change.
  if (const ConfigChange* proxy = plan.GitHubProxyChange(); proxy && !options.ConfirmGitHubProxy) {
    return {plan, Fail(fmt::format("the snapshot changes github_proxy to {}: confirm it to apply the snapshot",
                                   proxy->To.empty() ? "nothing" : Quote(proxy->To)),
                       ErrorKind::InvalidArgument)};
  }
  bucket::Registry& reg = e_->BucketRegistry();
  std::vector<std::string> urls;
  for (const auto& b : plan.BucketsToAdd) {
    auto url = snapshot::ResolveBucketURL(b.Name, b.URL, [&](std::string_view n) { return reg.GetKnownBucketURL(n); });
    if (!url) return {plan, Fail(url.error())};
    urls.push_back(std::move(*url));
  }

  // Buckets and settings first: the installs after them depend on both.
  for (size_t i = 0; i < plan.BucketsToAdd.size(); ++i) {
    const std::string& name = plan.BucketsToAdd[i].Name;
    if (auto err = ctx.Err()) return {plan, Fail(*err)};
    auto added = reg.Add(name, urls[i], ctx.WithReporter(nullptr));
    Status st = added ? Status{} : Status(FailWrap(fmt::format("add bucket {}", Quote(name)), added.error()));
    notify("bucket", name, st);
    if (!st) return {plan, st};
    ReloadBuckets(false);
    (void)RecordBucketAddActivity(name, "");
  }
  const fs::path& root = Layout().Root();
  for (const auto& c : plan.ConfigChanges) {
    Status st;
    if (c.Key == snapshot::kKeyGitHubProxy) {
      st = config::WriteConfigGitHubProxy(root, c.To);
      if (st) ReloadGitHubProxies();
    } else if (c.Key == snapshot::kKeyBucketSyncMode) {
      st = config::WriteConfigBucketSyncMode(root, c.To);
    } else if (c.Key == snapshot::kKeyDownloadWorkers) {
      // The running engine keeps its worker count until the next start.
      auto n = parseWorkers(c.To);
      st = n ? config::WriteConfigDownloadWorkers(root, *n) : Status(Fail(n.error()));
    } else {
      st = Fail(fmt::format("unknown config change key {}", Quote(c.Key)));
    }
    notify("config", c.Key, st);
    if (!st) return {plan, st};
  }

  // One broken package must not keep the others out.
  std::vector<Error> errors;
  // A cancellation ends the run with the failures so far; an install it
  // broke off already said so.
  auto stopped = [](std::vector<Error> so_far, Error cancel) {
    if (so_far.empty() || !so_far.back().Is(cancel.Kind())) so_far.push_back(std::move(cancel));
    return joined(std::move(so_far));
  };
  auto lock = [&](const PackageEntry& p) {
    Status st = SetPackageVersionLock(p.Name, true);
    notify("lock", p.Name, st);
    if (!st) errors.push_back(Error::Wrap(fmt::format("lock {}", p.Name), st.error()));
  };
  for (const auto& p : plan.PackagesToInstall) {
    if (auto err = ctx.Err()) return {plan, stopped(std::move(errors), std::move(*err))};
    std::string ref = snapshot::InstallRef(p);
    types::InstallRequest req;
    req.Name = ref;
    types::Result r = Install(ctx, req, reporter ? reporter : std::make_shared<progress::SilentReporter>());
    Status st;
    if (r.Status != progress::kStatusSuccess) {
      st = r.Error ? Status(FailWrap(fmt::format("install {}", ref), *r.Error))
                   : Status(Fail(fmt::format("install {} failed: {}", ref, r.Message)));
    }
    notify("install", ref, st);
    if (!st) {
      errors.push_back(st.error());
      continue;
    }
    if (p.VersionLocked) lock(p);
  }
  for (const auto& p : plan.PackagesToActivate) {
    if (auto err = ctx.Err()) return {plan, stopped(std::move(errors), std::move(*err))};
    // An install above may have made it current already.
    if (auto cur = apps::ReadCurrent(Layout().Apps() / p.Name); cur && *cur == p.Version) {
      if (p.VersionLocked && !IsPackageVersionLocked(p.Name)) lock(p);
      continue;
    }
    Status st = SwitchPackageVersion(p.Name, p.Version, reporter);
    if (!st) st = FailWrap(fmt::format("activate {}@{}", p.Name, p.Version), st.error());
    notify("activate", p.Name + "@" + p.Version, st);
    if (!st) {
      errors.push_back(st.error());
      continue;
    }
    if (p.VersionLocked) lock(p);
  }
  return {plan, joined(std::move(errors))};
}

}  // namespace zarn::engine
