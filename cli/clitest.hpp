#pragma once
// Fixture for end-to-end tests: runs the real zarn binary (ZARN_BIN) with a
// temporary HOME, so ~/.zarn is private to the test.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/base/json.hpp"
#include "core/platform/platform.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::cli {

struct ZarnCliTest : ::testing::Test {
  zarn::testing::TempDir home;
  std::filesystem::path root = home / ".zarn";

  platform::ProcessResult zarn(std::vector<std::string> args) {
    platform::ProcessSpec spec;
    spec.argv = {ZARN_BIN};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env_overlay["HOME"] = home.path().string();
    spec.separate_stderr = true;
    auto r = platform::RunProcess(spec);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : platform::ProcessResult{};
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
