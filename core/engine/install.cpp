// The engine's install and uninstall entries: what the user typed becomes
// one manifest reference, missing dependencies are installed first (and
// post-dependencies after), the pipeline does the package, and the outcome
// becomes a result, progress events and an activity record.
#include <fmt/format.h>

#include "core/apperr/kinds.hpp"
#include "core/apps/apps.hpp"
#include "core/base/json.hpp"
#include "core/base/strings.hpp"
#include "core/cache/activity.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/internal/install/pipeline.hpp"
#include "core/engine/internal/runtime/pkgref.hpp"
#include "core/engine/internal/runtime/rootlayout.hpp"

namespace zarn::engine {

namespace {

// Either slash counts: "main/tool" and "main\tool" are qualified, "tool" is bare.
bool qualified(std::string_view ref) { return ref.find_first_of("/\\") != std::string_view::npos; }

// Gives the bucket check and FindManifest one spelling of a resolved reference, with forward
// slashes only, so a reference resolved with backslashes is looked up the same way.
std::string lookupForm(std::string_view resolved) {
  return ReplaceAll(runtime::ManifestLookupRef(resolved), "\\", "/");
}

// Lets callers send events without checking for a reporter, which may be null.
void report(const std::shared_ptr<progress::ProgressReporter>& rep, progress::ProgressEvent ev) {
  if (rep) rep->ReportProgress(ev);
}

// Sends finished text to show as it is, unlike the events made with a message key such as
// "progress.install.starting".
void line(const std::shared_ptr<progress::ProgressReporter>& rep, std::string_view text) {
  if (!rep) return;
  progress::ProgressEvent ev;
  ev.Kind = progress::EventKind::Line;
  ev.Phase = progress::kPhaseResolve;
  ev.Status = progress::kStatusRunning;
  ev.Message = std::string(text);
  ev.Timestamp = std::chrono::system_clock::now();
  rep->ReportProgress(ev);
}

// Only the exact text "true" skips dependencies; a missing option, "1" or "True" leaves them on.
bool skipDepends(const types::InstallRequest& req) {
  auto it = req.Options.find("skip_depends");
  return it != req.Options.end() && it->second == "true";
}

// The reference names a manifest in a bucket the request allows; not-found
// errors of a bare name carry the buckets that do have it.
Result<manifest::Manifest> validateInstallTarget(runtime::Engine& e, const Context& ctx,
                                                 const types::InstallRequest& req) {
  auto cat = e.Catalog();
  auto resolved = catalog::ResolveInstallRef(cat, ctx, req.Name);
  if (!resolved) {
    // The wrapped error is used only when it really carries suggestions. Otherwise the resolver's
    // own error goes out unchanged, as it does for a qualified reference.
    if (!qualified(req.Name)) {
      Error wrapped = catalog::WrapManifestNotFound(cat, req.Name, resolved.error());
      if (wrapped.Is(ErrorKind::ManifestSuggest)) return Fail(wrapped);
    }
    return Fail(resolved.error());
  }
  std::string lookup = lookupForm(*resolved);
  // The check runs on the resolved reference, so a bare name is held to the request's buckets just
  // like a qualified one.
  if (auto st = catalog::EnsureBucketForInstall(cat, ctx, lookup, req.Buckets); !st) return Fail(st.error());
  auto found = e.BucketRegistry().FindManifest(lookup);
  if (!found) return Fail(catalog::WrapManifestNotFound(cat, req.Name, found.error()));
  return std::move(found->Manifest);
}

// Best effort, because it runs after the package is already installed: a reference that no longer
// resolves or has no manifest gives an empty list, not an error.
std::vector<types::PackageSuggestion> suggestionsFor(runtime::Engine& e, const Context& ctx, std::string_view ref) {
  std::vector<types::PackageSuggestion> out;
  auto cat = e.Catalog();
  auto resolved = catalog::ResolveInstallRef(cat, ctx, ref);
  if (!resolved) return out;
  auto found = e.BucketRegistry().FindManifest(lookupForm(*resolved));
  if (!found) return out;
  for (const auto& s : found->Manifest.Suggestions()) {
    std::string r = s.Ref;
    // A suggestion that does not resolve is still offered, under the reference its manifest gives.
    if (auto rr = catalog::ResolveInstallRef(cat, ctx, s.Ref)) r = *rr;
    // Suggestions already installed are dropped. The name is first brought to the spelling used
    // under apps, so a difference in case does not hide an installed package.
    if (runtime::InstalledPackage(e.Layout(), apps::InstalledSpelling(e.Layout().Apps(), runtime::PackageBaseName(r))))
      continue;
    out.push_back({s.Label, r});
  }
  return out;
}

// An empty text stands for "no record" and for a failed read alike; install() takes an empty
// earlier version to mean a new package.
std::string installedVersion(runtime::Engine& e, std::string_view name) {
  auto rec = e.Cache().GetInstalled(name);
  return rec ? rec->Version : std::string();
}

// The request for a dependency: the requesting install's force, buckets
// and options.
types::InstallRequest dependencyRequest(const types::InstallRequest& req, const std::string& ref, bool pre) {
  types::InstallRequest d;
  d.Name = ref;
  d.Force = req.Force;
  d.Buckets = req.Buckets;
  d.Options = req.Options;
  // A post-dependency goes without the option, so its own install collects whatever it is missing
  // in turn.
  d.Options.erase("skip_depends");
  // The list is already complete: a pre-dependency's own are in it.
  if (pre) d.Options["skip_depends"] = "true";
  d.Context = req.Context;
  return d;
}

}  // namespace

// The caller's package is the one run with `dependency` false; the recursive calls pass true,
// which is how the observer tells them apart.
types::Result Engine::Install(const Context& ctx, const types::InstallRequest& req,
                              std::shared_ptr<progress::ProgressReporter> reporter, const InstallObserver& observer) {
  return install(ctx, req, std::move(reporter), observer, false);
}

// Runs validation, pre-dependencies, the pipeline and post-dependencies as one block that yields a
// single Status, then turns that into a result, events, counters and an activity record.
// Dependencies come back through this same method, so each has its own record and counts, and
// shares the caller's reporter and observer.
types::Result Engine::install(const Context& ctx_in, const types::InstallRequest& req,
                              std::shared_ptr<progress::ProgressReporter> reporter, const InstallObserver& observer,
                              bool dependency) {
  runtime::Engine& e = *e_;
  Context ctx = runtime::OperationContext(ctx_in, &req);
  const auto start = std::chrono::steady_clock::now();
  // The installed package's own spelling, whatever case was typed.
  std::string name = apps::InstalledSpelling(e.Layout().Apps(), runtime::ParsePkgRef(req.Name).Name);
  // Has to be read before the pipeline runs, which changes the record; comparing it with the
  // version found afterwards is what tells an upgrade from an install.
  const std::string before = installedVersion(e, name);
  report(reporter, progress::NewProgressEvent(progress::kPhaseResolve, req.Name, progress::kStatusRunning,
                                              "progress.install.starting"));

  bool pipeline_failed = false;
  install::Outcome outcome;
  // Stops at the first dependency that fails. Those installed before it stay installed, as nothing
  // here rolls them back.
  auto installDeps = [&](const std::vector<std::string>& deps, bool pre) -> Status {
    for (const auto& dep : deps) {
      line(reporter, fmt::format("  Installing {}dependency {}...", pre ? "" : "post-", dep));
      auto r = install(ctx, dependencyRequest(req, dep, pre), reporter, observer, true);
      if (r.Status != progress::kStatusSuccess) {
        Error err = r.Error ? *r.Error : Error(r.Message);
        // Each level adds its own prefix, so a failure below post-dependency a reads "dependency
        // a: dependency b: ...". The DependencyFailed kind selects the result message further
        // down.
        return Fail(Error::WrapText(fmt::format("dependency {}: {}", dep, err.Message()), err,
                                    ErrorKind::DependencyFailed));
      }
    }
    return {};
  };
  Status st = [&]() -> Status {
    // Comes before any dependency work, so an unknown name or a bucket that is not allowed fails
    // before anything is installed.
    if (auto m = validateInstallTarget(e, ctx, req); !m) return Fail(m.error());
    const bool skip = skipDepends(req);
    if (!skip) {
      install::DependencyCollector deps(e, ctx, req.Buckets);
      auto pre = deps.Missing(req.Name);
      if (!pre) return Fail(pre.error());
      if (auto s = installDeps(*pre, true); !s) return s;
    }
    auto s = install::PackageFull(e, ctx, req.Name, req, reporter, &outcome);
    // Called for a failed pipeline as well as a successful one, but not when validation or a
    // pre-dependency has already ended the install.
    if (observer) observer(req.Name, dependency, outcome, s);
    if (!s) {
      pipeline_failed = true;
      return s;
    }
    if (!skip) {
      // Collected after the pipeline, so what is missing is judged on the root as the package and
      // its pre-dependencies have left it.
      install::DependencyCollector deps(e, ctx, req.Buckets);
      auto post = deps.MissingPost(req.Name);
      if (!post) return Fail(post.error());
      // The package itself is already in place here, yet a failing post-dependency still makes the
      // whole result a failed one.
      if (auto s2 = installDeps(*post, false); !s2) return s2;
    }
    return {};
  }();
  // Covers the time spent on dependencies too. When a dependency fails, both its own run and this
  // one pass their elapsed time to RecordFailedOp.
  const auto elapsed = std::chrono::steady_clock::now() - start;

  types::Result r;
  r.Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
  if (!st) {
    const Error& err = st.error();
    // A failure is logged as an install with an empty version, even if an older version was
    // installed before; the error text is its only detail.
    Json details{{"error", err.Message()}};
    (void)e.Cache().RecordActivity(cache::kOpInstall, name, "", cache::kStatusFailed, details);
    // No error event is sent from here when PackageFull failed. A dependency's failure is not a
    // pipeline failure at this level, so the event then names the package that needed it.
    if (!pipeline_failed) {
      auto ev = progress::NewProgressEvent(progress::kPhaseError, req.Name, progress::kStatusFailed, "");
      ev.Message = err.Message();
      ev.Error = err;
      report(reporter, ev);
    }
    r.Name = req.Name;
    r.Status = progress::kStatusFailed;
    // The message is a short fixed heading; the actual cause travels in Error.
    if (IsResolveNotice(err)) {
      r.Message = "Package not found";
    } else if (err.Is(ErrorKind::DependencyFailed)) {
      r.Message = "Dependency installation failed";
    } else {
      r.Message = "Installation failed";
    }
    r.Error = err;
    e.RecordFailedOp(elapsed);
    return r;
  }
  if (!outcome.Name.empty()) name = outcome.Name;  // a new package takes its manifest's spelling
  // Looked up only once `name` has its final spelling, so the version, the activity record and the
  // result all speak of the same name.
  const std::string after = installedVersion(e, name);
  report(reporter, progress::NewProgressEvent(progress::kPhaseComplete, req.Name, progress::kStatusSuccess,
                                              "progress.install.complete", Json::object(), 100));
  e.RecordSuccessfulInstall();
  // Any change from a known version counts, whatever its direction: 1.0 to 1.1 is logged as an
  // upgrade with from and to. A forced reinstall of 1.0, or a package with no earlier record, is
  // logged as an install.
  const bool upgrade = !before.empty() && before != after;
  Json details = Json::object();
  if (upgrade) {
    details["from"] = before;
    details["to"] = after;
  }
  if (outcome.Unverified) details["unverified"] = true;
  (void)e.Cache().RecordActivity(upgrade ? cache::kOpUpgrade : cache::kOpInstall, name, after, cache::kStatusSuccess,
                                 details);
  r.Name = name;
  r.Version = after;
  r.Status = progress::kStatusSuccess;
  r.Message = "Package installed successfully";
  r.Size = outcome.Size;
  // Worked out last, so a package that has just come in as a dependency is not suggested.
  r.Suggestions = suggestionsFor(e, ctx, req.Name);
  return r;
}

// Has the same frame as install(), without dependencies or observer. The request's type picks the
// PackageFull overload that removes a package and returns the version it removed.
types::Result Engine::Uninstall(const Context& ctx_in, const types::UninstallRequest& req,
                                std::shared_ptr<progress::ProgressReporter> reporter) {
  runtime::Engine& e = *e_;
  Context ctx = runtime::OperationContext(ctx_in, &req);
  const auto start = std::chrono::steady_clock::now();
  auto ref = runtime::ParsePkgRef(req.Name);
  // The installed spelling is for the activity record and the successful result; the pipeline and
  // the events get the reference as typed.
  ref.Name = apps::InstalledSpelling(e.Layout().Apps(), ref.Name);
  report(reporter, progress::NewProgressEvent(progress::kPhaseResolve, req.Name, progress::kStatusRunning,
                                              "progress.uninstall.starting"));
  auto removed = install::PackageFull(e, ctx, req.Name, req, reporter);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  types::Result r;
  r.Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
  // A failure is logged with the version asked for, which is empty if none was named, while a
  // success is logged with the version actually removed.
  if (!removed) {
    (void)e.Cache().RecordActivity(cache::kOpUninstall, ref.Name, ref.Version, cache::kStatusFailed,
                                   Json{{"error", removed.error().Message()}});
    r.Name = req.Name;
    r.Status = progress::kStatusFailed;
    r.Message = "Uninstall failed";
    r.Error = removed.error();
    e.RecordFailedOp(elapsed);
    return r;
  }
  report(reporter, progress::NewProgressEvent(progress::kPhaseComplete, req.Name, progress::kStatusSuccess,
                                              "progress.uninstall.complete", Json::object(), 100));
  // Counts an operation but not a package, unlike RecordSuccessfulInstall.
  e.RecordSuccessfulOp();
  (void)e.Cache().RecordActivity(cache::kOpUninstall, ref.Name, *removed, cache::kStatusSuccess);
  r.Name = ref.Name;
  r.Version = *removed;
  r.Status = progress::kStatusSuccess;
  r.Message = "Package uninstalled successfully";
  return r;
}

// Follows the resolving, bucket check and dependency collection of an install but stops before the
// pipeline. It applies no bucket restriction and has no skip_depends option. A failure in any of
// these steps fails the plan, whereas a suggestion that does not resolve does not.
Result<InstallPlan> Engine::PlanInstall(const Context& ctx, std::string_view ref) {
  runtime::Engine& e = *e_;
  auto cat = e.Catalog();
  auto resolved = catalog::ResolveInstallRef(cat, ctx, ref);
  if (!resolved) return Fail(resolved.error());
  std::string lookup = lookupForm(*resolved);
  if (auto st = catalog::EnsureBucketForInstall(cat, ctx, lookup, {}); !st) return Fail(st.error());
  auto found = e.BucketRegistry().FindManifest(lookup);
  if (!found) return FailWrap("find manifest", found.error());
  InstallPlan plan;
  plan.Package = *resolved;
  auto info = overrides::InspectPackageManifest(e.Overrides(), ctx, *resolved);
  if (!info) return Fail(info.error());
  // The public header only declares this type; a shared_ptr can hold it there without the full
  // definition, which is needed only here.
  plan.Manifest = std::make_shared<overrides::InstallManifestInfo>(std::move(*info));

  install::DependencyCollector deps(e, ctx, {});
  auto pre = deps.Missing(*resolved);
  if (!pre) return Fail(pre.error());
  auto post = deps.MissingPost(*resolved);
  if (!post) return Fail(post.error());
  for (const auto& d : *pre) plan.Depends.push_back({d, "", false});
  for (const auto& d : *post) {
    auto key = runtime::PackageBaseName(d);
    // Compares base names, not whole references, so a package that is both a pre- and a
    // post-dependency is listed once, in its earlier place.
    bool dup = std::any_of(plan.Depends.begin(), plan.Depends.end(),
                           [&](const InstallPlanItem& i) { return runtime::PackageBaseName(i.Ref) == key; });
    if (!dup) plan.Depends.push_back({d, "", false});
  }
  for (const auto& s : found->Manifest.Suggestions()) {
    InstallPlanItem item{s.Ref, s.Label, false};
    if (auto rr = catalog::ResolveInstallRef(cat, ctx, s.Ref)) {
      item.Ref = *rr;
      // Installed suggestions stay in the plan and are marked, while the result of an install
      // leaves them out. An unresolved one keeps Installed false.
      item.Installed = runtime::InstalledPackage(e.Layout(), runtime::PackageBaseName(*rr)).has_value();
    }
    plan.Suggestions.push_back(std::move(item));
  }
  const std::string name = runtime::PackageBaseName(*resolved);
  std::string wanted = runtime::ParsePkgRef(ref).Version;
  if (wanted.empty()) wanted = found->Manifest.Version;
  // The order matters: name and version must pass validation before they are joined into a path
  // under apps. The version that is already active is ruled out before the folder is examined.
  if (runtime::ValidatePackageName(name) && runtime::ValidatePackageVersion(wanted) && !wanted.empty() &&
      wanted != install::ActiveInstallVersion(e.Layout(), name) &&
      install::LocalVersionReadyToActivate(e.Layout().Apps() / name / wanted, &found->Manifest)) {
    plan.LocalActivateVersion = wanted;
  }
  return plan;
}

Status Engine::ResetPackage(std::string_view ref, std::shared_ptr<progress::ProgressReporter> reporter) {
  return install::ResetPackage(*e_, ref, std::move(reporter));
}

// "label" is left out when empty, as it is for dependencies; "installed" is always written.
Json ToJson(const InstallPlanItem& item) {
  Json j{{"ref", item.Ref}};
  if (!item.Label.empty()) j["label"] = item.Label;
  j["installed"] = item.Installed;
  return j;
}

// "depends" and "suggestions" are arrays even when empty and "manifest" is null when unset, but
// "localActivateVersion" appears only when there is one, so readers must allow for its absence.
Json ToJson(const InstallPlan& plan) {
  Json j{{"package", plan.Package}, {"depends", Json::array()}, {"suggestions", Json::array()}};
  for (const auto& d : plan.Depends) j["depends"].push_back(ToJson(d));
  for (const auto& s : plan.Suggestions) j["suggestions"].push_back(ToJson(s));
  j["manifest"] = plan.Manifest ? overrides::ToJson(*plan.Manifest) : Json(nullptr);
  if (!plan.LocalActivateVersion.empty()) j["localActivateVersion"] = plan.LocalActivateVersion;
  return j;
}

}  // namespace zarn::engine
