#pragma once
// Fixture for end-to-end tests: runs the real zarn binary (ZARN_BIN) with a
// temporary HOME, so ~/.zarn is private to the test.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/base/json.hpp"
#include "core/platform/platform.hpp"
#include "tests/support/process.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::cli {

struct ZarnCliTest : ::testing::Test {
  zarn::testing::TempDir home;
  std::filesystem::path root = home / ".zarn";

  platform::ProcessResult zarn(std::vector<std::string> args) { return zarnWith(std::move(args), {}); }
  // zarn with variables of its own on top of the private HOME.
  platform::ProcessResult zarnWith(std::vector<std::string> args, std::map<std::string, std::string> env) {
    args.insert(args.begin(), ZARN_BIN);
    env["HOME"] = home.path().string();
    return zarn::testing::Run(std::move(args), {.env = std::move(env)});
  }

  // Runs with success expected and parses stdout as JSON.
  Json zarnJson(std::vector<std::string> args) {
    auto r = zarn(std::move(args));
    EXPECT_EQ(r.exit_code, 0) << r.error_output;
    auto j = ParseJson(r.output);
    EXPECT_TRUE(j) << r.output;
    return j ? *j : Json();
  }
};

}  // namespace zarn::cli
