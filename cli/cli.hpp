#pragma once
// Shared plumbing of the command-line program. Each command family lives in
// its own cmd_<family>.cpp and registers itself through a Register* function.

#include <CLI/CLI.hpp>
#include <filesystem>
#include <functional>
#include <string>

#include "core/apperr/error.hpp"

namespace zarn::cli {

struct Globals {
  bool json = false;     // --json: machine-readable output on stdout
  bool verbose = false;  // --verbose: debug lines on stderr
  int exit_code = 0;
  // The command chosen on the command line; run after parsing.
  std::function<int()> run;
};

// Exit statuses, chosen by the kind of the error that ended a command.
inline constexpr int kExitFailure = 1;   // anything else
inline constexpr int kExitUsage = 2;     // refused arguments or input
inline constexpr int kExitNotFound = 3;  // no such package, manifest, bucket or file
// Ctrl-C: 130 (kExitInterrupted).
int ExitStatusFor(const Error& err);

// The one way a command ends in failure: "zarn: <text>" on one line of
// stderr, and under --json also {"error": {"message", "kind"}} on stdout.
// Returns the exit status for the error's kind.
int Failed(const Globals& g, const Error& err);
int Failed(const Globals& g, std::string_view text);

// One-line error on stderr: "zarn: <text>" (what Failed prints).
void PrintError(const Error& err);
void PrintError(std::string_view text);
bool StderrIsTerminal();
// Someone could answer a question typed on stdin.
bool StdinIsTerminal();

void RegisterManifestCommands(CLI::App& app, Globals& g);
void RegisterConfigCommands(CLI::App& app, Globals& g);
void RegisterDeviceCommands(CLI::App& app, Globals& g);
void RegisterCacheCommands(CLI::App& app, Globals& g);
void RegisterHistoryCommands(CLI::App& app, Globals& g);
void RegisterShimCommands(CLI::App& app, Globals& g);
void RegisterDownloadCommands(CLI::App& app, Globals& g);
void RegisterExtractCommands(CLI::App& app, Globals& g);
void RegisterBucketCommands(CLI::App& app, Globals& g);
void RegisterSearchCommands(CLI::App& app, Globals& g);
void RegisterToolCommands(CLI::App& app, Globals& g);
void RegisterOverrideCommands(CLI::App& app, Globals& g);
void RegisterInstallCommands(CLI::App& app, Globals& g);
void RegisterUninstallCommands(CLI::App& app, Globals& g);
void RegisterUpdateCommands(CLI::App& app, Globals& g);
void RegisterDoctorCommands(CLI::App& app, Globals& g);
void RegisterOpenCommands(CLI::App& app, Globals& g);
void RegisterListCommands(CLI::App& app, Globals& g);
void RegisterSnapshotCommands(CLI::App& app, Globals& g);

}  // namespace zarn::cli
