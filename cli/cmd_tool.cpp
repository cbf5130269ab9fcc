// zarn tool list | zarn tool ensure NAME: the helper tools (7-Zip, Git, WiX
// dark, innounp) and where each one is, fetching a missing one on request.
// Progress lines of a fetch go to stderr; stdout carries only the answer.
#include <iostream>

#include "cli/cli.hpp"
#include "cli/interrupt.hpp"
#include "cli/progress_view.hpp"
#include "core/base/json.hpp"
#include "core/bootstrap/bootstrap.hpp"

namespace zarn::cli {
namespace {

std::string toolNames() {
  std::string out;
  for (auto t : bootstrap::kAllTools) {
    if (!out.empty()) out += ", ";
    out += bootstrap::ToolName(t);
  }
  return out;
}

Result<bootstrap::Bootstrap> open() {
  auto root = RootDir();
  if (!root) return Fail(root.error());
  auto settings = config::LoadSettings(*root);
  if (!settings) return Fail(settings.error());
  return bootstrap::NewBootstrap(*root, bootstrap::OptionsFrom(*settings));
}

int runList(const Globals& g) {
  auto b = open();
  if (!b) {
    return Failed(g, b.error());
  }
  Json rows = Json::array();
  for (auto t : bootstrap::kAllTools) {
    auto where = b->Locate(t);
    std::string name(bootstrap::ToolName(t));
    if (g.json) {
      rows.push_back(Json{{"name", name}, {"found", where.has_value()}, {"path", where ? where->string() : ""}});
    } else {
      name.resize(8, ' ');
      std::cout << name << (where ? where->string() : "missing") << '\n';
    }
  }
  if (g.json) std::cout << DumpJson(rows) << '\n';
  return 0;
}

int runEnsure(const Globals& g, const std::string& name) {
  auto tool = bootstrap::ParseTool(name);
  if (!tool) {
    return Failed(g, Error("unknown tool: " + name + " (one of " + toolNames() + ")", ErrorKind::InvalidArgument));
  }
  auto b = open();
  if (!b) {
    return Failed(g, b.error());
  }
  auto view = ProgressView::ForStderr(!g.json);
  auto path = b->Ensure(*tool, InterruptibleContext().WithReporter(view));
  view->Finish();
  if (!path) {
    return Failed(g, Error::Wrap("ensure " + name, path.error()));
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
  list->callback([&g] { g.run = [&g] { return runList(g); }; });

  auto name = std::make_shared<std::string>();
  auto* ensure = tool->add_subcommand("ensure", "Fetch a helper tool when it is missing and print its path");
  ensure->fallthrough();
  ensure->add_option("NAME", *name, "One of " + toolNames())->required();
  ensure->callback([&g, name] { g.run = [&g, name] { return runEnsure(g, *name); }; });
}

}  // namespace zarn::cli
