// zarn tool list | zarn tool ensure NAME: the helper tools (7-Zip, Git, WiX
// dark, innounp) and where each one is, fetching a missing one on request.
// Progress lines of a fetch go to stderr; stdout carries only the answer.
#include <iostream>

#include "cli/cli.hpp"
#include "cli/session.hpp"
#include "core/base/json.hpp"
#include "core/bootstrap/bootstrap.hpp"

namespace zarn::cli {
namespace {

// Answers where each helper tool is and fetches one by name. Both commands build a Bootstrap from
// the root path and the settings; list asks it to locate every known tool, while ensure first
// turns the typed name into a tool and then has that one made available. The parser callbacks only
// store a closure in g.run, which opens a Session when it is called. The joined list of tool names
// feeds both the help text and the unknown-tool error, so the two cannot disagree.
std::string toolNames() {
  std::string out;
  for (auto t : bootstrap::kAllTools) {
    if (!out.empty()) out += ", ";
    out += bootstrap::ToolName(t);
  }
  return out;
}

// The root path and the settings can each fail, and either error is passed on unchanged for the
// caller to report through the session.
Result<bootstrap::Bootstrap> open(Session& s) {
  auto root = s.RootPath();
  if (!root) return Fail(root.error());
  auto settings = s.Settings();
  if (!settings) return Fail(settings.error());
  return bootstrap::NewBootstrap(*root, bootstrap::OptionsFrom(**settings));
}

int runList(Session& s) {
  const Globals& g = s.globals();
  auto b = open(s);
  if (!b) {
    return s.Failed(b.error());
  }
  Json rows = Json::array();
  for (auto t : bootstrap::kAllTools) {
    auto where = b->Locate(t);
    std::string name(bootstrap::ToolName(t));
    if (g.json) {
      // A missing tool stays in the array with found false and an empty path, so readers get one
      // entry per known tool. A missing tool does not make the command fail.
      rows.push_back(Json{{"name", name}, {"found", where.has_value()}, {"path", where ? where->string() : ""}});
    } else {
      // Sets the name column to eight characters: a shorter name is filled with blanks and a
      // longer one would be cut.
      name.resize(8, ' ');
      std::cout << name << (where ? where->string() : "missing") << '\n';
    }
  }
  if (g.json) std::cout << DumpJson(rows) << '\n';
  return 0;
}

int runEnsure(Session& s, const std::string& name) {
  const Globals& g = s.globals();
  // Checked before the root and settings are opened, so a mistyped name is answered with the list
  // of valid ones and nothing else is touched.
  auto tool = bootstrap::ParseTool(name);
  if (!tool) {
    return s.Failed(Error("unknown tool: " + name + " (one of " + toolNames() + ")", ErrorKind::InvalidArgument));
  }
  auto b = open(s);
  if (!b) {
    return s.Failed(b.error());
  }
  auto path = b->Ensure(*tool, s.Ctx());
  // Ends the progress output before either the error or the path is printed.
  s.FinishProgress();
  if (!path) {
    return s.Failed(Error::Wrap("ensure " + name, path.error()));
  }
  if (g.json) {
    std::cout << DumpJson(Json{{"name", name}, {"path", path->string()}}) << '\n';
  } else {
    std::cout << path->string() << '\n';
  }
  return 0;
}

}  // namespace

void RegisterToolCommands(CLI::App& app, Globals& g) {
  auto* tool = app.add_subcommand("tool", "Show and fetch the helper tools (7-Zip, Git, WiX dark, innounp)");
  tool->require_subcommand(1);
  tool->fallthrough();

  auto* list = tool->add_subcommand("list", "Print each helper tool and its path, or missing");
  list->fallthrough();
  list->callback([&g] { g.run = [&g] { Session s(g); return runList(s); }; });

  auto name = std::make_shared<std::string>();
  auto* ensure = tool->add_subcommand("ensure", "Fetch a helper tool when it is missing and print its path");
  ensure->fallthrough();
  ensure->add_option("NAME", *name, "One of " + toolNames())->required();
  ensure->callback([&g, name] { g.run = [&g, name] { Session s(g); return runEnsure(s, *name); }; });
}

}  // namespace zarn::cli
