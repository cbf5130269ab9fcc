#pragma once
// Test helpers for the shim runner: run a program with a given environment
// and standard input (through the shared test runner), and read the probe
// program's report.

#include <chrono>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.hpp"

extern char** environ;

namespace zarn::shimtest {

struct Ran {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

using EnvMap = std::map<std::string, std::string>;

// The current environment with `set` applied; names in `unset` are removed.
inline EnvMap EnvWith(const EnvMap& set, const std::vector<std::string>& unset = {}) {
  EnvMap env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& n : unset) env.erase(n);
  for (const auto& [k, v] : set) env[k] = v;
  return env;
}

// Runs a program with exactly `env` as its environment. A target that hangs
// (or a shim that starts itself over and over) is killed at the time limit
// instead of hanging the test run.
inline Ran RunProgram(const std::vector<std::string>& argv, const EnvMap& env, const std::string& input = "",
                      const std::string& cwd = "") {
  auto r = zarn::testing::Run(argv, {.cwd = cwd,
                                     .full_env = env,
                                     .input = input,
                                     .timeout = std::chrono::minutes(2)});
  return {zarn::testing::ExitStatus(r), r.output, r.error_output};
}

// Runs a program with its standard streams on /dev/null, for daemons that
// would otherwise hold the test's pipes open; returns its status.
inline int RunQuiet(const std::vector<std::string>& argv, const EnvMap& env) {
  return zarn::testing::ExitStatus(
      zarn::testing::Run(argv, {.full_env = env, .capture = false, .timeout = std::chrono::minutes(2)}));
}

// The probe program's report (see testdata/probe.cpp).
struct ProbeReport {
  long pid = 0;
  long ppid = 0;  // POSIX builds only
  std::vector<std::string> args;
  std::map<std::string, std::optional<std::string>> env;
  std::map<std::string, int> envcount;
  std::optional<std::string> stdin_text;
};

inline std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

inline ProbeReport ParseProbe(const std::string& text) {
  ProbeReport r;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream ls(line);
    std::string kind, a, b;
    ls >> kind >> a;
    std::getline(ls >> std::ws, b);
    if (kind == "pid") r.pid = std::stol(a);
    if (kind == "ppid") r.ppid = std::stol(a);
    if (kind == "arg") r.args.push_back(Unhex(b));
    if (kind == "env") r.env[a] = b == "unset" ? std::nullopt : std::optional(Unhex(b));
    if (kind == "envcount") r.envcount[a] = std::stoi(b);
    if (kind == "stdin") r.stdin_text = Unhex(a);
  }
  return r;
}

}  // namespace zarn::shimtest
