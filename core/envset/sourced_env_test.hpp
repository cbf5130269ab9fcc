#pragma once
// What a POSIX shell holds after sourcing a generated env.sh: the real
// /bin/sh sources it and prints its environment, NUL-separated.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "core/base/strings.hpp"
#include "tests/support/process.hpp"

namespace zarn::envset {

using EnvMap = std::map<std::string, std::string>;

// `start` is the whole environment the shell starts with; `times` sources
// the script that many times (a nested shell sourcing it again).
inline EnvMap SourcedEnv(const std::filesystem::path& script, const EnvMap& start, const std::filesystem::path& cwd,
                         int times = 1) {
  std::string body;
  for (int i = 0; i < times; ++i) body += ". \"$1\" || exit 3\n";
  body += "exec /usr/bin/env -0\n";
  testing::RunOptions opt;
  opt.full_env = start;
  opt.cwd = cwd;
  auto r = testing::Run({"/bin/sh", "-c", body, "sh", script.string()}, opt);
  EXPECT_EQ(r.exit_code, 0) << r.output << r.error_output;
  EXPECT_EQ(r.error_output, "");
  EnvMap out;
  for (const auto& entry : Split(r.output, '\0')) {
    if (auto eq = entry.find('='); eq != std::string::npos) out[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return out;
}

}  // namespace zarn::envset
