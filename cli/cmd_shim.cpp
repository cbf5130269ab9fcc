// zarn shim list|add|rm and zarn shim-run: the command shims in ~/.zarn/shims.
#include <csignal>
#include <iostream>
#include <system_error>

#include "cli/cli.hpp"
#include "cli/session.hpp"
#include "cli/table.hpp"
#include "core/base/json.hpp"
#include "core/layout/layout.hpp"
#include "core/platform/platform.hpp"
#include "core/shim/shim.hpp"

namespace zarn::cli {
namespace {

namespace fs = std::filesystem;

// Shown form of an argument list: blanks and quotes make an argument quoted.
std::string showArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    if (a.empty() || a.find_first_of(" \t\"'") != std::string::npos) {
      out += DumpJsonCompact(Json(a));
    } else {
      out += a;
    }
  }
  return out;
}

int runList(Session& ses) {
  const Globals& g = ses.globals();
  std::vector<shim::Config> shims;
  // Listing must not create a root: without one there are simply no shims.
  auto m = ses.Shims(Open::Existing);
  if (!m) {
    return ses.Failed(m.error());
  }
  if (*m) {
    auto list = (*m)->List();
    if (!list) {
      return ses.Failed(list.error());
    }
    shims = std::move(*list);
  }
  if (g.json) {
    Json out = Json::array();
    for (const auto& s : shims) out.push_back(shim::ConfigToJson(s));
    std::cout << DumpJson(out) << '\n';
    return 0;
  }
  if (shims.empty()) {
    std::cout << "No shims.\n";
    return 0;
  }
  std::vector<std::vector<std::string>> rows;
  for (const auto& s : shims) rows.push_back({s.name, s.command, showArgs(s.args)});
  PrintTable(std::cout, {"NAME", "COMMAND", "ARGS"}, rows);
  return 0;
}

struct AddArgs {
  std::string name;
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env;
};

int runAdd(Session& ses, const AddArgs& a) {
  shim::CreateOpts opts;
  opts.args = a.args;
  for (const auto& kv : a.env) {
    size_t eq = kv.find('=');
    if (eq == std::string::npos || eq == 0) {
      return ses.Failed(Error("--env wants NAME=VALUE, got " + DumpJsonCompact(Json(kv)), ErrorKind::InvalidArgument));
    }
    opts.env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Checked before the root is opened: a refused shim leaves no folders and
  // no cached runner behind.
  if (auto st = shim::ValidateCreate(a.name, opts); !st) {
    return ses.Failed(st.error());
  }
  // The configuration holds a full path: a bare name is found on PATH now,
  // not each time the shim runs.
  std::string command;
  if (a.program.find('/') == std::string::npos && a.program.find('\\') == std::string::npos) {
    auto found = platform::FindExecutable(a.program);
    if (!found) {
      return ses.Failed(
          Error("program " + DumpJsonCompact(Json(a.program)) + " not found on PATH", ErrorKind::NotExist));
    }
    command = found->string();
  } else {
    std::error_code ec;
    fs::path p = fs::absolute(a.program, ec).lexically_normal();
    if (ec || !fs::is_regular_file(p, ec)) {
      return ses.Failed(Error("no such program: " + a.program, ErrorKind::NotExist));
    }
    command = p.string();
  }
  auto m = ses.Shims(Open::Create);
  if (!m) {
    return ses.Failed(m.error());
  }
  if (auto st = (*m)->Create(a.name, command, opts); !st) {
    return ses.Failed(st.error());
  }
  std::cout << "Created shim " << a.name << " -> " << command << '\n';
  if (!(*m)->InPath()) std::cerr << "note: " << (*m)->BinDir().string() << " is not on your PATH\n";
  return 0;
}

int runRemove(Session& ses, const std::string& name) {
  auto m = ses.Shims(Open::Create);
  if (!m) {
    return ses.Failed(m.error());
  }
  if (auto st = (*m)->Remove(name); !st) {
    return ses.Failed(st.error());
  }
  std::cout << "Removed shim " << name << '\n';
  return 0;
}

int runShim(Session& ses, const std::vector<std::string>& rest) {
  if (rest.empty()) {
    return ses.Failed(Error("shim-run needs a shim name", ErrorKind::InvalidArgument));
  }
  auto m = ses.Shims(Open::Create);
  if (!m) {
    return ses.Failed(m.error());
  }
  // Like a shell waiting for a foreground job: Ctrl+C and Ctrl+\ are the
  // program's to handle; zarn waits and passes its status on.
  std::signal(SIGINT, SIG_IGN);
#ifdef SIGQUIT
  std::signal(SIGQUIT, SIG_IGN);
#endif
  auto status = (*m)->Run(rest.front(), std::vector<std::string>(rest.begin() + 1, rest.end()));
  if (!status) {
    return ses.Failed(status.error());
  }
  return *status;
}

}  // namespace

void RegisterShimCommands(CLI::App& app, Globals& g) {
  auto* group = app.add_subcommand("shim", "Manage the command shims in ~/.zarn/shims");
  group->fallthrough();
  group->require_subcommand(1);

  auto* list = group->add_subcommand("list", "List the shims and what they run");
  list->fallthrough();
  list->callback([&g] {
    g.run = [&g] {
      Session s(g);
      return runList(s);
    };
  });

  auto add_args = std::make_shared<AddArgs>();
  auto* add = group->add_subcommand("add", "Create or replace a shim: zarn shim add NAME PATH [-- ARGS...]");
  add->fallthrough();
  add->add_option("name", add_args->name, "Shim name (the command to type)")->required();
  add->add_option("path", add_args->program, "Program the shim starts (a bare name is looked up on PATH)")->required();
  add->add_option("args", add_args->args, "Arguments placed before the shim's own");
  // One value per --env, so it never swallows the positionals after it.
  add->add_option("--env", add_args->env, "NAME=VALUE set for the program (repeatable)")->allow_extra_args(false);
  add->callback([&g, add_args] {
    g.run = [&g, add_args] {
      Session s(g);
      return runAdd(s, *add_args);
    };
  });

  auto rm_name = std::make_shared<std::string>();
  auto* rm = group->add_subcommand("rm", "Remove a shim");
  rm->fallthrough();
  rm->add_option("name", *rm_name, "Shim name")->required();
  rm->callback([&g, rm_name] {
    g.run = [&g, rm_name] {
      Session s(g);
      return runRemove(s, *rm_name);
    };
  });

  // Everything after the shim name belongs to the program, options included.
  auto* run = app.add_subcommand("shim-run", "Run a shim's program: zarn shim-run NAME [ARGS...]");
  run->prefix_command();
  run->callback([&g, run] {
    auto rest = run->remaining();
    g.run = [&g, rest] {
      Session s(g);
      return runShim(s, rest);
    };
  });
}

}  // namespace zarn::cli
