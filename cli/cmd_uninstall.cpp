// zarn uninstall NAME... [--purge]: takes versions off, one reference after
// another, going on past a failed one.
// zarn reset NAME[@VERSION]: points a package at one of its versions again
// (current, shims, shortcuts).
// zarn plan REF: what an install would do, changing nothing.
#include <iostream>

#include "cli/cli.hpp"
#include "cli/session.hpp"
#include "core/apperr/kinds.hpp"
#include "core/apps/apps.hpp"
#include "core/base/json.hpp"
#include "core/base/strings.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/internal/install/pipeline.hpp"
#include "core/engine/internal/overrides/overrides.hpp"

namespace zarn::cli {
namespace {

// Nothing is installed in a root that does not exist.
Result<engine::Engine*> existingRoot(Session& s, std::string_view name) {
  // A null engine means there is no root, which is turned into the usual not-installed error for
  // the given name. Callers therefore get either an error or a pointer they can use without a null
  // check, and use it only while their Session is alive.
  auto e = s.Engine(Open::Existing);
  if (!e) return Fail(e.error());
  if (!*e) return Fail(MakePackageNotInstalled(std::string(name)));
  return *e;
}

struct UninstallArgs {
  std::vector<std::string> refs;
  bool purge = false;
  bool skip_scripts = false;
};

// Each reference gets its own request, its own record and its own outcome, so one failure does not
// undo or block the others. A missing root ends the command before the loop and prints no JSON
// array.
int runUninstall(Session& s, const UninstallArgs& a) {
  const Globals& g = s.globals();
  // The first reference only supplies the name for the not-installed error. Taking front() relies
  // on the NAME option being required, which keeps refs from being empty.
  auto e = existingRoot(s, install::RefBaseName(a.refs.front()));
  if (!e) return s.Failed(e.error());
  Json records = Json::array();
  int status = 0;
  for (const auto& ref : a.refs) {
    types::UninstallRequest req;
    req.Name = ref;
    req.Purge = a.purge;
    // Options travel as text, so the flag becomes the string "true"; without the flag the key is
    // left out altogether.
    if (a.skip_scripts) req.Options["skip_scripts"] = "true";
    auto r = (*e)->Uninstall(s.Ctx(), req, s.Reporter());
    s.FinishProgress();
    Json rec = {{"ref", ref}, {"name", install::RefBaseName(ref)}, {"status", r.Status}};
    if (!r.Version.empty()) rec["version"] = r.Version;
    if (r.Status != progress::kStatusSuccess) {
      // A result may carry a typed error or only a message. The message is wrapped into an Error
      // so that the printing and the exit status below work the same for both.
      Error err = r.Error ? *r.Error : Error(r.Message);
      rec["error"] = err.Message();
      records.push_back(rec);
      PrintError(Error::Wrap(Trim(ref), err));
      // A later success does not reset this, so the command fails if any reference failed. With
      // several failures the last one decides the exit status.
      status = ExitStatusFor(err);
      // After a cancellation the remaining references are not tried and get no record; the
      // cancelled one was recorded just above.
      if (err.Is(ErrorKind::Cancelled)) break;
      continue;
    }
    records.push_back(rec);
    if (!g.json) std::cout << "Uninstalled " << r.Name << " " << r.Version << '\n';
  }
  // Printed after failures too, so the array holds the successes and the failures up to the point
  // where the loop ended.
  if (g.json) std::cout << DumpJson(records) << '\n';
  return status;
}

int runReset(Session& s, const std::string& ref) {
  auto e = existingRoot(s, install::RefBaseName(ref));
  if (!e) return s.Failed(e.error());
  // Takes the whole reference, version included, while the lookups below need the bare name.
  auto st = (*e)->ResetPackage(ref, s.Reporter());
  s.FinishProgress();
  if (!st) return s.Failed(st.error());
  // Name and version are read back from the layout after the reset, because the typed reference
  // may differ in case from the installed name and may have no @VERSION at all.
  std::string name = apps::InstalledSpelling((*e)->Layout().Apps(), install::RefBaseName(ref));
  std::string version = install::ActiveInstallVersion((*e)->Layout(), name);
  if (s.globals().json) {
    std::cout << DumpJson(Json{{"name", name}, {"version", version}}) << '\n';
  } else {
    std::cout << "Reset " << name << " to " << version << '\n';
  }
  return 0;
}

int runPlan(Session& s, const std::string& ref) {
  auto e = s.Engine(Open::Existing);
  if (!e) return s.Failed(e.error());
  // Without a root there are no buckets to look the package up in, so the user is told how to add
  // one. Opening with Open::Existing keeps the command from creating a root.
  if (!*e) return s.Failed(Error("no buckets: add one with zarn bucket add main", ErrorKind::BucketNotInstalled));
  auto plan = (*e)->PlanInstall(s.Ctx(), ref);
  s.FinishProgress();
  if (!plan) return s.Failed(plan.error());
  // The JSON form prints the plan as a whole and returns here, so the optional parts below apply
  // to the text form only.
  if (s.globals().json) {
    std::cout << DumpJson(engine::ToJson(*plan)) << '\n';
    return 0;
  }
  std::cout << "Package: " << plan->Package << '\n';
  // The plan may come without a manifest, and then the version line is left out.
  if (plan->Manifest) std::cout << "Version: " << plan->Manifest->Version << '\n';
  if (plan->Depends.empty()) {
    std::cout << "Dependencies to install: none\n";
  } else {
    std::cout << "Dependencies to install, in order:\n";
    // Printed in the order the plan holds them, which is the order the heading promises.
    for (const auto& d : plan->Depends) std::cout << "  " << d.Ref << '\n';
  }
  if (!plan->Suggestions.empty()) {
    std::cout << "Suggestions:\n";
    for (const auto& sg : plan->Suggestions) {
      std::cout << "  " << sg.Label << ": " << sg.Ref << (sg.Installed ? " (installed)" : "") << '\n';
    }
  }
  if (!plan->LocalActivateVersion.empty()) {
    std::cout << "Switches to the local version " << plan->LocalActivateVersion << " without a download\n";
  }
  return 0;
}

}  // namespace

// The option targets live behind shared pointers because they are filled during parsing and read
// when g.run is called, both after this function has returned. Each closure holds its own copy of
// the pointer.
void RegisterUninstallCommands(CLI::App& app, Globals& g) {
  auto a = std::make_shared<UninstallArgs>();
  auto* un = app.add_subcommand("uninstall", "Uninstall packages (NAME or NAME@VERSION)");
  un->fallthrough();
  un->add_option("NAME", a->refs, "Package references")->required();
  un->add_flag("--purge", a->purge, "Also drop the package's cached files once no version is left");
  un->add_flag("--skip-scripts", a->skip_scripts, "Uninstall without running the manifest's uninstall scripts");
  un->callback([&g, a] {
    g.run = [&g, a] {
      Session s(g);
      return runUninstall(s, *a);
    };
  });

  auto reset_ref = std::make_shared<std::string>();
  auto* reset = app.add_subcommand("reset", "Point a package at one of its versions again (NAME[@VERSION])");
  reset->fallthrough();
  reset->add_option("NAME", *reset_ref, "Package, optionally with @VERSION")->required();
  reset->callback([&g, reset_ref] {
    g.run = [&g, reset_ref] {
      Session s(g);
      return runReset(s, *reset_ref);
    };
  });

  auto plan_ref = std::make_shared<std::string>();
  auto* plan = app.add_subcommand("plan", "Show what installing REF would do, changing nothing");
  plan->fallthrough();
  plan->add_option("REF", *plan_ref, "Package reference")->required();
  plan->callback([&g, plan_ref] {
    g.run = [&g, plan_ref] {
      Session s(g);
      return runPlan(s, *plan_ref);
    };
  });
}

}  // namespace zarn::cli
