// zarn open NAME [TARGET] | zarn open NAME --list: starts a program of an
// installed package (detached; zarn does not wait for it), or lists what the
// package offers to start. TARGET is a label or a path relative to the
// package's active version, in any letter case.
#include <iostream>
#include <mutex>

#include "cli/cli.hpp"
#include "cli/session.hpp"
#include "cli/table.hpp"
#include "core/base/json.hpp"
#include "core/base/strings.hpp"
#include "core/engine/internal/launch/launch.hpp"

namespace zarn::cli {
namespace {

struct OpenArgs {
  std::string name;
  std::string target;
  bool list = false;
};

std::string names(const std::vector<launch::LaunchCandidate>& cands) {
  std::vector<std::string> out;
  for (const auto& c : cands) {
    if (c.Openable) out.push_back(c.RelPath);
  }
  return Join(out, ", ");
}

int runList(Session& s, const std::vector<launch::LaunchCandidate>& cands) {
  if (s.globals().json) {
    Json rows = Json::array();
    for (const auto& c : cands) rows.push_back(launch::ToJson(c));
    std::cout << DumpJson(rows) << '\n';
    return 0;
  }
  std::vector<std::vector<std::string>> rows;
  for (const auto& c : cands) {
    rows.push_back({EscapeControls(c.Label), c.Kind + (c.UserSet ? " (set)" : ""), EscapeControls(c.RelPath)});
  }
  PrintTable(std::cout, {"Label", "Kind", "Path"}, rows);
  return 0;
}

int runOpen(Session& s, const OpenArgs& a) {
  auto layout = s.Layout();
  if (!layout) return s.Failed(layout.error());
  // One command, one index user in this process; the file lock covers the
  // desktop program.
  std::mutex mu;
  const launch::Env env{.Root = *layout, .Mu = &mu};
  auto cands = launch::ListLaunchCandidates(env, a.name);
  if (!cands) return s.Failed(cands.error());
  if (a.list) return runList(s, *cands);

  const launch::LaunchCandidate* pick = nullptr;
  if (a.target.empty()) {
    int openable = 0;
    for (const auto& c : *cands) {
      if (c.Openable && !pick) pick = &c;
      openable += c.Openable ? 1 : 0;
    }
    if (openable == 0) return s.Failed(Error(a.name + " has nothing to open", ErrorKind::NotExist));
    if (openable > 1) {
      return s.Failed(
          Error(a.name + " has several programs; name one of: " + names(*cands), ErrorKind::InvalidArgument));
    }
  } else {
    const std::string want = launch::NormalizeRelPath(a.target);
    for (const auto& c : *cands) {
      if (EqualFold(c.Label, a.target) || EqualFold(c.RelPath, want)) {
        pick = &c;
        break;
      }
    }
    if (!pick) {
      return s.Failed(Error("no program " + Quote(a.target) + " in " + a.name + " (one of: " + names(*cands) + ")",
                            ErrorKind::NotExist));
    }
  }
  if (auto st = launch::OpenLaunchTarget(env, a.name, pick->Path); !st) return s.Failed(st.error());
  if (s.globals().json) {
    std::cout << DumpJson(Json{{"started", pick->Path.string()}, {"kind", pick->Kind}}) << '\n';
  } else {
    std::cout << "started " << pick->Path.string() << '\n';
  }
  return 0;
}

}  // namespace

void RegisterOpenCommands(CLI::App& app, Globals& g) {
  auto args = std::make_shared<OpenArgs>();
  auto* cmd = app.add_subcommand("open", "Start a program of an installed package, or list them");
  cmd->fallthrough();
  cmd->add_option("NAME", args->name, "Installed package")->required();
  cmd->add_option("TARGET", args->target, "Label or path of the program (needed when there are several)");
  cmd->add_flag("--list", args->list, "List the package's programs and how each opens");
  cmd->callback([&g, args] {
    g.run = [&g, args] {
      Session s(g);
      return runOpen(s, *args);
    };
  });
}

}  // namespace zarn::cli
