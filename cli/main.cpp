// zarn: the command-line program over the engine library.
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "cli/cli.hpp"
#include "cli/interrupt.hpp"
#include "core/base/log.hpp"
#include "core/platform/platform.hpp"

namespace zarn::cli {

Result<std::filesystem::path> RootDir() {
  auto home = platform::HomeDir();
  if (!home) return FailWrap("find home directory", home.error());
  return *home / ".zarn";
}

void PrintError(std::string_view text) {
  std::string line = "zarn: ";
  line += text;
  // Keep the error on one line so scripts can read it.
  for (char& c : line) {
    if (c == '\n') c = ' ';
  }
  std::cerr << line << '\n';
}

void PrintError(const Error& err) { PrintError(err.Message()); }

bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

}  // namespace zarn::cli

int main(int argc, char** argv) {
  using namespace zarn::cli;
  InstallInterruptHandler();  // before any thread starts
  Globals g;
  CLI::App app{"zarn: per-user package manager"};
  app.require_subcommand(1);
  app.set_version_flag("--version", "zarn 0.1.0");
  app.add_flag("--json", g.json, "Print machine-readable JSON on stdout");
  app.add_flag("-v,--verbose", g.verbose, "Print diagnostic detail on stderr");

  RegisterManifestCommands(app, g);
  RegisterConfigCommands(app, g);
  RegisterDeviceCommands(app, g);
  RegisterCacheCommands(app, g);
  RegisterHistoryCommands(app, g);
  RegisterShimCommands(app, g);
  RegisterDownloadCommands(app, g);
  RegisterExtractCommands(app, g);
  RegisterBucketCommands(app, g);
  RegisterSearchCommands(app, g);
  RegisterToolCommands(app, g);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  zarn::log::SetVerbose(g.verbose);
  if (!g.run) return 0;
  int status = g.run();
  return Interrupted() ? kExitInterrupted : status;
}
