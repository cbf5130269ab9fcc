// zarn install REF...: installs packages one after another, going on past a
// failed one, with one summary line (or JSON record) per package.
#include <fmt/format.h>

#include <iostream>

#include "cli/cli.hpp"
#include "cli/session.hpp"
#include "core/base/json.hpp"
#include "core/base/strings.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/internal/install/pipeline.hpp"
#include "core/humanize/humanize.hpp"

namespace zarn::cli {
namespace {

// Installs the given references in order through one engine and reports on each package as it
// finishes. For each reference a fresh request is built and passed to Install, which calls the
// observer back for the packages it handles. The observer records and prints successes; failures
// are handled after Install returns. JSON records from both places gather in one array, printed
// once at the end.
struct InstallArgs {
  std::vector<std::string> refs;
  bool force = false;
  std::string arch;
  bool profile = false;
  bool skip_scripts = false;
  bool interactive = false;
};

// The order of the tests matters when more than one flag is set: already installed wins over
// activated, and activated over repaired. The printed lines below follow the same order.
std::string statusWord(const install::Outcome& o) {
  if (o.AlreadyInstalled) return "already-installed";
  if (o.Activated) return "activated";
  if (o.Repaired) return "repaired";
  return "installed";
}

int runInstall(Session& s, const InstallArgs& a) {
  const Globals& g = s.globals();
  // Checked before the engine is opened, so a mistyped value stops the command before any package
  // is touched. Empty means the option was not given.
  if (!a.arch.empty() && a.arch != "64bit" && a.arch != "32bit" && a.arch != "arm64") {
    return s.Failed(Error("--arch must be 64bit, 32bit or arm64", ErrorKind::InvalidArgument));
  }
  auto e = s.Engine(Open::Create);
  if (!e) return s.Failed(e.error());
  Json records = Json::array();
  // Holds the status of the latest failure. A later success does not reset it, so one failed
  // package is enough for the command to report failure.
  int status = 0;
  for (const auto& ref : a.refs) {
    types::InstallRequest req;
    req.Name = ref;
    req.Force = a.force;
    // Options are strings, and one that was not asked for is left out of the map instead of being
    // set to "false".
    if (!a.arch.empty()) req.Options["architecture"] = a.arch;
    if (a.profile) req.Options["profile"] = "true";
    if (a.skip_scripts) req.Options["skip_scripts"] = "true";
    if (a.interactive) req.Options["interactive"] = "true";
    // Each package the install runs (dependencies first) gets its record
    // and its line; a failure is reported once, for the reference asked for.
    auto observe = [&](std::string_view done, bool dependency, const install::Outcome& out, const Status& st) {
      s.FinishProgress();
      // A failed step leaves no record here; the code after Install reports it under the reference
      // the user typed.
      if (!st) return;
      Json rec = {{"ref", std::string(done)}, {"name", out.Name}, {"version", out.Version}};
      // The key is present only for dependencies, so readers of the JSON must treat its absence as
      // false.
      if (dependency) rec["dependency"] = true;
      rec["status"] = statusWord(out);
      rec["fromCache"] = out.FromCache;
      rec["unverified"] = out.Unverified;
      rec["files"] = out.Files;
      rec["size"] = out.Size;
      if (!out.SkippedScripts.empty()) rec["skippedScripts"] = out.SkippedScripts;
      records.push_back(rec);
      // With --json only the record is kept, because printing lines here would break up the single
      // array written at the end.
      if (g.json) return;
      if (out.AlreadyInstalled) {
        std::cout << out.Name << " " << out.Version << " is already installed\n";
      } else {
        std::cout << (out.Activated ? "Activated " : out.Repaired ? "Repaired " : "Installed ") << out.Name << " "
                  << out.Version;
        // File count and size are shown only for a real installation, not for an activation or a
        // repair.
        if (!out.Activated && !out.Repaired) {
          std::cout << " (" << out.Files << " files, " << humanize::Size(out.Size)
                    << (out.FromCache ? ", from cache" : "") << (out.Unverified ? ", unverified" : "") << ")";
        }
        if (dependency) std::cout << " (dependency)";
        std::cout << '\n';
      }
      if (!out.SkippedScripts.empty()) {
        std::cout << "  scripts not run (--skip-scripts): " << Join(out.SkippedScripts, ", ") << '\n';
      }
    };
    auto result = (*e)->Install(s.Ctx(), req, s.Reporter(), observe);
    s.FinishProgress();
    if (result.Status != progress::kStatusSuccess) {
      // A result may fail without an error object; its message then serves as the error.
      Error err = result.Error ? *result.Error : Error(result.Message);
      // There is no Outcome to read on this path, so the name is taken from the reference itself.
      Json rec = {{"ref", ref}, {"name", install::RefBaseName(ref)}, {"status", "failed"}, {"error", err.Message()}};
      records.push_back(rec);
      PrintError(Error::Wrap(Trim(ref), err));
      status = ExitStatusFor(err);
      // Cancelling ends the whole run, and the remaining references get no record. After other
      // errors the loop goes on with the next reference.
      if (err.Is(ErrorKind::Cancelled)) break;
    }
  }
  if (g.json) std::cout << DumpJson(records) << '\n';
  return status;
}

}  // namespace

void RegisterInstallCommands(CLI::App& app, Globals& g) {
  auto a = std::make_shared<InstallArgs>();
  auto* cmd = app.add_subcommand("install", "Install packages (NAME, BUCKET/NAME or NAME@VERSION)");
  cmd->fallthrough();
  cmd->add_option("REF", a->refs, "Package references")->required();
  cmd->add_flag("--force", a->force, "Reinstall even when installed; download again");
  cmd->add_option("--arch", a->arch, "Architecture: 64bit, 32bit or arm64");
  cmd->add_flag("--profile", a->profile, "Print the time spent in each phase");
  cmd->add_flag("--skip-scripts", a->skip_scripts, "Install without running the manifest's scripts");
  cmd->add_flag("--interactive", a->interactive, "Let installer scripts show their windows");
  cmd->callback([&g, a] { g.run = [&g, a] { Session s(g); return runInstall(s, *a); }; });
}

}  // namespace zarn::cli
