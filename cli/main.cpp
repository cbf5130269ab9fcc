// zarn: the command-line program over the engine library.
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "cli/cli.hpp"
#include "cli/interrupt.hpp"
#include "core/base/json.hpp"
#include "core/base/strings.hpp"
#include "core/base/log.hpp"
#include "core/platform/platform.hpp"

namespace zarn::cli {

void PrintError(std::string_view text) {
  std::string one(text);
  // Keep the error on one line so scripts can read it, and show control
  // characters (names and texts in errors may come from buckets) as
  // escapes rather than hand them to the terminal.
  for (char& c : one) {
    if (c == '\n') c = ' ';
  }
  std::cerr << "zarn: " << EscapeControls(one) << '\n';
}

void PrintError(const Error& err) { PrintError(err.Message()); }

int ExitStatusFor(const Error& err) {
  if (err.Is(ErrorKind::Cancelled)) return kExitInterrupted;
  for (auto kind : {ErrorKind::InvalidArgument, ErrorKind::UnsafePath}) {
    if (err.Is(kind)) return kExitUsage;
  }
  for (auto kind : {ErrorKind::NotExist, ErrorKind::ManifestNotFound, ErrorKind::ManifestAmbiguous,
                    ErrorKind::ManifestSuggest, ErrorKind::BucketNotInstalled, ErrorKind::PackageNotInstalled}) {
    if (err.Is(kind)) return kExitNotFound;
  }
  return kExitFailure;
}

namespace {

std::string_view kindName(int status) {
  switch (status) {
    case kExitUsage:
      return "usage";
    case kExitNotFound:
      return "not_found";
    case kExitInterrupted:
      return "cancelled";
    default:
      return "failure";
  }
}

}  // namespace

int Failed(const Globals& g, const Error& err) {
  int status = ExitStatusFor(err);
  if (g.json) {
    std::cout << DumpJsonCompact(Json{{"error", {{"message", err.Message()}, {"kind", kindName(status)}}}}) << '\n';
  }
  PrintError(err);
  return status;
}

int Failed(const Globals& g, std::string_view text) { return Failed(g, Error(std::string(text))); }

bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }
bool StdinIsTerminal() { return isatty(STDIN_FILENO) == 1; }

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
  RegisterOverrideCommands(app, g);
  RegisterInstallCommands(app, g);
  RegisterUninstallCommands(app, g);
  RegisterUpdateCommands(app, g);
  RegisterDoctorCommands(app, g);
  RegisterOpenCommands(app, g);
  RegisterListCommands(app, g);
  RegisterSnapshotCommands(app, g);

  // UTF-8 arguments on every system (Windows hands argv over in the ANSI
  // code page).
  std::vector<std::string> args = zarn::platform::ProgramArguments(argc, argv);
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  try {
    app.parse(static_cast<int>(argp.size()), argp.data());
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // Usage errors take the same one-line form as every other failure.
    return Failed(g, zarn::Error(e.what(), zarn::ErrorKind::InvalidArgument));
  }
  zarn::log::SetVerbose(g.verbose);
  if (!g.run) return 0;
  int status = kExitFailure;
  try {
    status = g.run();
  } catch (const std::exception& e) {
    // A fault below (say, text that is not UTF-8 reaching a strict encoder)
    // still ends as one line, never as an abort.
    status = Failed(g, std::string("internal error: ") + e.what());
  }
  return Interrupted() ? kExitInterrupted : status;
}
