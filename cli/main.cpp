// zarn: the command-line program over the engine library.
#include <CLI/CLI.hpp>
#include <cstdio>

int main(int argc, char** argv) {
  CLI::App app{"zarn: per-user package manager"};
  app.require_subcommand(1);
  app.set_version_flag("--version", "zarn 0.1.0");
  CLI11_PARSE(app, argc, argv);
  return 0;
}
