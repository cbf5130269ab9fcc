// zarn update: brings installed packages up to their buckets' versions, one
// after another, going on past a failed one; zarn switch: activates a
// version kept side by side.
#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <map>

#include "cli/cli.hpp"
#include "cli/session.hpp"
#include "core/apps/apps.hpp"
#include "core/base/json.hpp"
#include "core/base/strings.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/internal/install/pipeline.hpp"

namespace zarn::cli {
namespace {

// Brings installed packages up to the versions in their buckets, and switches a package between
// versions kept side by side. An update collects the installed packages, the available updates and
// the packages that could not be checked into maps by name, then walks the targets and turns each
// into a Row. Nothing about the outcome is printed until the loop is done; the rows then become
// text lines or one JSON array, and their statuses decide the exit code. The parser callbacks only
// store a closure in g.run, so the parsed values are kept in shared pointers until it is called.
struct UpdateArgs {
  std::vector<std::string> names;
  bool all = false;
  bool refresh = false;
};

// The status is one of updated, current, unchecked, locked or failed. It selects the wording in
// line() and counts towards the exit code in runUpdate, so a new status has to be handled in both.
struct Row {
  std::string name, status, from, to, error;
};

// Empty fields are left out, so a package that is not installed has no "from" key and a current
// one has no "to".
Json toJson(const Row& r) {
  Json j{{"name", r.name}, {"status", r.status}};
  if (!r.from.empty()) j["from"] = r.from;
  if (!r.to.empty()) j["to"] = r.to;
  if (!r.error.empty()) j["error"] = r.error;
  return j;
}

// Any status not named here reads as failed. A locked fzf at 1.0 with 1.1 in its bucket gives
// "fzf: held at 1.0, 1.1 available (zarn unhold fzf to update)"; without a newer version the
// middle part is dropped.
std::string line(const Row& r) {
  if (r.status == "updated") return fmt::format("{}: updated {} -> {}", r.name, r.from, r.to);
  if (r.status == "current") return fmt::format("{}: already current ({})", r.name, r.from);
  if (r.status == "unchecked") return fmt::format("{}: could not check: {}", r.name, r.error);
  if (r.status == "locked") {
    return fmt::format("{}: held at {}{} (zarn unhold {} to update)", r.name, r.from,
                       r.to.empty() ? "" : ", " + r.to + " available", r.name);
  }
  return fmt::format("{}: failed: {}", r.name, r.error);
}

// The buckets brought up to date first; a failure is said and the update
// goes on with the manifests at hand.
void refreshBuckets(Session& s, engine::Engine& e) {
  bucket::Registry& reg = e.Runtime().BucketRegistry();
  // With no buckets there is nothing to refresh, and returning here also avoids asking for Git.
  if (reg.List().empty()) return;
  Status st = reg.EnsureGit(s.Ctx());
  // Runs only when Git is available; otherwise st keeps the Git error, which is then recorded and
  // shown as the reason.
  if (st) st = reg.Update({}, s.Ctx());
  s.FinishProgress();
  (void)e.RecordBucketUpdateActivity("", st ? "" : st.error().Message());
  if (!st) std::cerr << "zarn: bucket refresh failed, using the manifests at hand: " << st.error().Message() << '\n';
}

int runUpdate(Session& s, const UpdateArgs& a) {
  const Globals& g = s.globals();
  // A bare "zarn update" is refused rather than taken to mean every package.
  if (a.names.empty() && !a.all) {
    return s.Failed(Error("name the packages to update, or use --all", ErrorKind::InvalidArgument));
  }
  auto e = s.Engine(Open::Existing);
  if (!e) return s.Failed(e.error());
  std::vector<Row> rows;
  if (*e) {
    engine::Engine& eng = **e;
    // Has to come before the update check below, which would otherwise compare against the old
    // manifests.
    if (a.refresh) refreshBuckets(s, eng);
    auto installed = eng.ListInstalled();
    if (!installed) return s.Failed(installed.error());
    std::map<std::string, types::Package> by_name;
    // std::move is only a cast here, so p.Name is still intact when it is used as the key. The map
    // is sorted, which makes --all go through the packages in name order.
    for (auto& p : *installed) by_name[p.Name] = std::move(p);
    // Locked packages are left out of the check; their available version
    // is looked up on its own below.
    auto check = eng.CheckInstalledUpdates();
    if (!check) return s.Failed(check.error());
    std::map<std::string, engine::PackageUpdate> newer;
    for (auto& u : check->Updates) newer[u.Name] = std::move(u);
    std::map<std::string, std::string> unchecked;
    for (auto& u : check->Unchecked) unchecked[u.Name] = std::move(u.Reason);

    std::vector<std::string> targets;
    // With both --all and names given, --all wins and the names are ignored.
    if (a.all) {
      for (const auto& [name, _] : by_name) targets.push_back(name);
    } else {
      for (const auto& n : a.names) targets.push_back(install::RefBaseName(Trim(n)));
    }
    // Taken by copy, since the typed name is replaced below by the installed spelling, which the
    // exact lookups in the other maps need.
    for (std::string name : targets) {
      // "FZF" names the installed fzf: names are one package whatever their case.
      auto it = std::find_if(by_name.begin(), by_name.end(),
                             [&](const auto& kv) { return apps::SamePackageName(kv.first, name); });
      if (it != by_name.end()) name = it->first;
      Row r{name, "", "", "", ""};
      if (it == by_name.end()) {
        r.status = "failed";
        r.error = "not installed";
        rows.push_back(r);
        continue;
      }
      const types::Package& p = it->second;
      r.from = p.Version;
      // Tested before the maps of updates: a locked package is in neither of them and would be
      // reported as current.
      if (eng.IsPackageVersionLocked(name)) {
        r.status = "locked";
        // The main bucket is left implicit: fzf from main stays "fzf", while fzf from extras
        // becomes "extras/fzf". This looks the package up in the bucket it was installed from.
        std::string ref = p.Bucket.empty() || p.Bucket == "main" ? name : p.Bucket + "/" + name;
        if (auto found = eng.Runtime().BucketRegistry().FindManifest(ref);
            found && engine::UpdateAvailable(p.Version, found->Manifest.Version)) {
          // Set only when the bucket's version counts as an update; if it stays empty, the line
          // shows just the held version.
          r.to = found->Manifest.Version;
        }
        rows.push_back(r);
        continue;
      }
      auto u = newer.find(name);
      if (auto why = unchecked.find(name); u == newer.end() && why != unchecked.end()) {
        // Not "current": nothing says it is.
        r.status = "unchecked";
        r.error = why->second;
        rows.push_back(r);
        continue;
      }
      if (u == newer.end()) {
        // Reached only when the package has no update, is not locked and was not listed as
        // unchecked.
        r.status = "current";
        rows.push_back(r);
        continue;
      }
      types::InstallRequest req;
      req.Name = u->second.Bucket.empty() || u->second.Bucket == "main" ? name : u->second.Bucket + "/" + name;
      auto result = eng.Install(s.Ctx(), req, s.Reporter());
      s.FinishProgress();
      if (result.Status == progress::kStatusSuccess) {
        r.status = "updated";
        // Prefers the version the install reports and falls back to the one the check announced
        // when that is empty.
        r.to = result.Version.empty() ? u->second.LatestVersion : result.Version;
      } else {
        r.status = "failed";
        // Keeps the version that was attempted, so the JSON tells what the failed update was
        // aiming for.
        r.to = u->second.LatestVersion;
        r.error = result.Error ? result.Error->Message() : result.Message;
      }
      rows.push_back(r);
      // The cancelled package already has its row; the targets after it are not tried and get
      // none.
      if (result.Error && result.Error->Is(ErrorKind::Cancelled)) break;
    }
  } else if (!a.all) {
    // No root means no package is installed, so every name gets a failed row and the exit code is
    // 1. With --all the rows stay empty instead, which is not an error.
    for (const auto& n : a.names) rows.push_back({install::RefBaseName(Trim(n)), "failed", "", "", "not installed"});
  }
  int failed = 0;
  Json out = Json::array();
  for (const auto& r : rows) {
    // A package named on the command line that could not be checked was
    // not brought up to date; under --all it is reported and the rest go on.
    bool failing = r.status == "failed" || (r.status == "unchecked" && !a.all);
    if (failing) ++failed;
    out.push_back(toJson(r));
    // Failed and unchecked lines go to stderr even when, under --all, an unchecked one does not
    // count as a failure.
    if (!g.json) (r.status == "failed" || r.status == "unchecked" ? std::cerr : std::cout) << line(r) << '\n';
  }
  if (g.json) {
    std::cout << DumpJson(out) << '\n';
  } else if (rows.empty()) {
    std::cout << "Nothing is installed.\n";
  }
  return failed ? 1 : 0;
}

int runSwitch(Session& s, const std::string& name, const std::string& version) {
  auto e = s.Engine(Open::Existing);
  if (!e) return s.Failed(e.error());
  if (!*e) return s.Failed(Error(fmt::format("{} is not installed", name), ErrorKind::PackageNotInstalled));
  // Read before the switch, because afterwards the previously active version could no longer be
  // told from this query.
  auto before = (*e)->GetPackageVersions(name);
  if (!before) return s.Failed(before.error());
  auto st = (*e)->SwitchPackageVersion(name, version, s.Reporter());
  s.FinishProgress();
  if (!st) return s.Failed(st.error());
  if (s.globals().json) {
    std::cout << DumpJson(Json{{"name", name}, {"from", before->ActiveVersion}, {"version", Trim(version)}}) << '\n';
  } else {
    std::cout << "Switched " << name << " from " << before->ActiveVersion << " to " << Trim(version) << '\n';
  }
  return 0;
}

}  // namespace

void RegisterUpdateCommands(CLI::App& app, Globals& g) {
  auto a = std::make_shared<UpdateArgs>();
  auto* cmd = app.add_subcommand("update", "Update installed packages to their buckets' versions");
  cmd->fallthrough();
  cmd->add_option("NAME", a->names, "Package names");
  cmd->add_flag("--all", a->all, "Every installed package that is out of date and not held");
  cmd->add_flag("--bucket-refresh", a->refresh, "Update the buckets first");
  cmd->callback([&g, a] { g.run = [&g, a] { Session s(g); return runUpdate(s, *a); }; });

  auto name = std::make_shared<std::string>();
  auto version = std::make_shared<std::string>();
  auto* sw = app.add_subcommand("switch", "Make another installed version of a package the active one");
  sw->fallthrough();
  sw->add_option("NAME", *name, "Package name")->required();
  sw->add_option("VERSION", *version, "Version kept under apps/NAME")->required();
  sw->callback([&g, name, version] { g.run = [&g, name, version] { Session s(g); return runSwitch(s, *name, *version); }; });
}

}  // namespace zarn::cli
