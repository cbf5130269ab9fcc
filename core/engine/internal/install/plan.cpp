// Which dependencies an install of a reference is missing, in the order they
// must be installed: depth first, every package after the ones it needs,
// each once, and a package that needs itself refused.
#include <fmt/format.h>

#include <algorithm>

#include "core/apps/apps.hpp"
#include "core/base/strings.hpp"
#include "core/engine/internal/catalog/catalog.hpp"
#include "core/engine/internal/install/state.hpp"
#include "core/engine/internal/runtime/pkgref.hpp"
#include "core/engine/internal/runtime/rootlayout.hpp"

namespace zarn::install {

namespace {

// One package however it is written: "foo", "main/foo" and "Main/foo@1"
// name the same.
std::string packageKey(std::string_view ref) {
  return ToLower(runtime::PackageBucketName(ref) + "/" + runtime::PackageBaseName(ref));
}

// Refs are compared by key, so "foo" and "Main/foo@1" count as one entry and the first spelling
// added stays.
bool listed(const std::vector<std::string>& list, std::string_view ref) {
  std::string key = packageKey(ref);
  return std::any_of(list.begin(), list.end(), [&](const std::string& r) { return packageKey(r) == key; });
}

}  // namespace

DependencyCollector::DependencyCollector(runtime::Engine& e, const Context& ctx, std::vector<std::string> allowed)
    : e_(e), ctx_(ctx), allowed_(std::move(allowed)) {}

// Installed means on disk and recorded at that version: a dependency whose
// install was stopped before its record (shims missing) goes through the
// install again, which finishes it.
bool DependencyCollector::installed(std::string_view ref) const {
  // Just the base name is looked up, so a dependency counts as installed whichever bucket or
  // version the ref asks for.
  const std::string name = apps::InstalledSpelling(e_.Layout().Apps(), runtime::PackageBaseName(ref));
  auto version = runtime::InstalledPackage(e_.Layout(), name);
  if (!version) return false;
  auto rec = e_.Cache().GetInstalled(name);
  return rec && rec->Version == *version;
}

Result<std::string> DependencyCollector::resolve(std::string_view ref, std::string_view from) {
  return catalog::ResolveInstallRef(e_.Catalog(), ctx_, ref, from);
}

Result<manifest::Manifest> DependencyCollector::load(const std::string& resolved) {
  auto cat = e_.Catalog();
  std::string lookup = ReplaceAll(runtime::ManifestLookupRef(resolved), "\\", "/");
  // The bucket has to be in place before the registry is searched, because FindManifest below
  // works on the same lookup ref.
  if (auto st = catalog::EnsureBucketForInstall(cat, ctx_, lookup, allowed_); !st)
    return FailWrap("find manifest", st.error());
  auto found = e_.BucketRegistry().FindManifest(lookup);
  if (!found) return FailWrap("find manifest", found.error());
  return std::move(found->Manifest);
}

// On success the package is on the path and the caller owes exactly one leave(). On failure
// nothing was pushed, so the caller returns without it.
Result<std::string> DependencyCollector::enter(std::string_view ref, std::string_view from) {
  auto resolved = resolve(ref, from);
  if (!resolved) return FailWrap(fmt::format("resolve {}", Quote(Trim(ref))), resolved.error());
  std::string key = packageKey(*resolved);
  // The search covers the chain now being followed, not everything seen so far, so two packages
  // may share a dependency without it looking like a cycle.
  auto at = std::find(path_.begin(), path_.end(), key);
  if (at != path_.end()) {
    std::vector<std::string> cycle;
    // path_ and names_ grow and shrink together, so an index into one fits the other. With a, b, c
    // on the path and b coming up again, the message shows "b -> c -> b" and leaves a out.
    for (auto it = at; it != path_.end(); ++it) cycle.push_back(names_[static_cast<size_t>(it - path_.begin())]);
    cycle.push_back(*resolved);
    return Fail(fmt::format("circular dependency involving {} ({})", *resolved, Join(cycle, " -> ")));
  }
  path_.push_back(key);
  names_.push_back(*resolved);
  return resolved;
}

void DependencyCollector::leave() {
  path_.pop_back();
  names_.pop_back();
}

// Each dependency is added after whatever it lacks itself. If a needs b and c, and both need d,
// out becomes d, b, c: the second d is dropped by listed().
Status DependencyCollector::addMissing(const std::vector<std::string>& deps, std::string_view from,
                                       std::vector<std::string>& out) {
  for (const auto& raw : deps) {
    std::string dep = Trim(raw);
    if (dep.empty()) continue;
    auto sub = Missing(dep, true, from);
    if (!sub) return Fail(sub.error());
    for (auto& s : *sub) {
      if (!listed(out, s)) out.push_back(std::move(s));
    }
    // Missing() returns what lies beneath dep but not dep itself, so the ref is resolved again
    // here to add it last.
    auto r = resolve(dep, from);
    if (!r) {
      return Fail(Error::WrapText(fmt::format("resolve dependency {}: {}", Quote(dep), r.error().Message()), r.error(),
                                  ErrorKind::DependencyFailed));
    }
    if (!installed(*r) && !listed(out, *r)) out.push_back(*r);
  }
  return {};
}

// The result leaves out ref itself. With check_installed, an installed package gives an empty list
// without its manifest being read, so what lies beneath it is not examined. Post-install
// dependencies are not followed here; MissingPost() handles those.
Result<std::vector<std::string>> DependencyCollector::Missing(std::string_view ref, bool check_installed,
                                                              std::string_view from) {
  auto resolved = enter(ref, from);
  if (!resolved) return Fail(resolved.error());
  // The lambda keeps its early returns inside, so every outcome after a successful enter() still
  // reaches leave().
  auto result = [&]() -> Result<std::vector<std::string>> {
    std::vector<std::string> out;
    if (check_installed && installed(*resolved)) return out;
    auto m = load(*resolved);
    if (!m) return Fail(m.error());
    std::vector<std::string> deps = m->DependsPreList();
    deps.insert(deps.end(), m->Depends.begin(), m->Depends.end());
    // The package's own bucket goes along as the place its dependencies are resolved from.
    if (auto st = addMissing(deps, runtime::PackageBucketName(*resolved), out); !st) return Fail(st.error());
    return out;
  }();
  leave();
  return result;
}

// The package's manifest is loaded whether or not it is installed. It stays on the path meanwhile,
// so a post dependency that is not installed and leads back to it is refused as circular.
Result<std::vector<std::string>> DependencyCollector::MissingPost(std::string_view ref) {
  auto resolved = enter(ref);
  if (!resolved) return Fail(resolved.error());
  auto result = [&]() -> Result<std::vector<std::string>> {
    std::vector<std::string> out;
    auto m = load(*resolved);
    if (!m) return Fail(m.error());
    if (auto st = addMissing(m->DependsPostList(), runtime::PackageBucketName(*resolved), out); !st)
      return Fail(st.error());
    return out;
  }();
  leave();
  return result;
}

}  // namespace zarn::install
