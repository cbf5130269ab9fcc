#include "cli/cli.hpp"

namespace zarn::cli {

void RegisterManifestCommands(CLI::App& app, Globals& g) {
  auto* manifest = app.add_subcommand("manifest", "Work with manifest files");
  manifest->require_subcommand(1);
  (void)g;
}

}  // namespace zarn::cli
