// Runs the real zarn binary against a temporary HOME: `zarn config` and
// `zarn device` read and write what the library reads and writes.

#include <gtest/gtest.h>

#include "core/base/json.hpp"
#include "core/config/config.hpp"
#include "core/device/device.hpp"
#include "core/platform/platform.hpp"
#include "cli/clitest.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::cli {
namespace {

using zarn::testing::ReadFile;
using zarn::testing::TempDir;
using zarn::testing::WriteFile;

using Cli = ZarnCliTest;

// Drives the zarn binary through `zarn` and `zarnJson` and checks both the text it prints and the
// state it leaves under `root`. The config tests set values from a table, then read them back by
// command, through the library and as raw file text; a second table pins the exact message and
// exit status for refused input. The device test compares what the command prints with what
// device::Get finds in the same root. Steps within a test build on each other because they share
// one root.
TEST_F(Cli, ConfigSetStoresTheNormalisedValueAndEchoesIt) {
  auto fresh = zarnJson({"config", "list", "--json"});
  EXPECT_EQ(fresh["download_workers"], 4);
  EXPECT_EQ(fresh["bucket_check_interval_minutes"], 15);
  EXPECT_EQ(fresh["bucket_sync_mode"], "manual");
  // The check has to come before the first `config set`, because that writes config.json and so
  // creates the root.
  EXPECT_FALSE(std::filesystem::exists(root)) << "reading must not create the root";

  struct Case {
    std::string key, value, echoed;
  };
  // The value typed and the value echoed can differ: 10 minutes comes back as 15, 7 workers as 6
  // and 50 as 50.0, while text loses its outer spaces and the sync mode its capitals.
  const Case cases[] = {
      {"bucket_check_interval_minutes", "10", "15"},
      {"download_workers", "7", "6"},
      {"bucket_sync_mode", " AUTO ", "auto"},
      {"verbose", "yes", "true"},
      {"github_proxy", " https://mirror.example/ ", "https://mirror.example/"},
      {"bucket_descriptions.extras", " Extra apps ", "Extra apps"},
      {"zip_max_expansion_ratio", "50", "50.0"},
      {"download_stall_timeout", "5", "5"},
  };
  // The rows pile up in one config.json, so the whole-file comparison further down depends on each
  // of them.
  for (const auto& c : cases) {
    auto r = zarn({"config", "set", c.key, c.value});
    EXPECT_EQ(r.exit_code, 0) << c.key << ": " << r.error_output;
    EXPECT_EQ(r.output, c.echoed + "\n") << c.key;
  }
  EXPECT_EQ(zarn({"config", "get", "download_workers"}).output, "6\n");
  EXPECT_EQ(zarnJson({"--json", "config", "get", "bucket_descriptions.extras"}),
            (Json{{"bucket_descriptions.extras", "Extra apps"}}));

  // The library reads back exactly what the command wrote.
  auto cfg = config::ReadConfig(root);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  // Comparing compact text also pins the key order, the form 50.0 and the absence of keys that
  // were not set.
  EXPECT_EQ(DumpJsonCompact(config::ConfigToJson(*cfg)),
            R"({"github_proxy":"https://mirror.example/","download_workers":6,"bucket_check_interval_minutes":15,)"
            R"("bucket_sync_mode":"auto","bucket_descriptions":{"extras":"Extra apps"},"verbose":true,)"
            R"("zip_max_expansion_ratio":50.0,"download_stall_timeout":5})");

  // An empty description removes it, and with it the emptied map.
  EXPECT_EQ(zarn({"config", "set", "bucket_descriptions.extras", ""}).exit_code, 0);
  // "extras" was the one entry in the map, so a search of the raw text shows that the map is gone
  // and not left behind as {}.
  EXPECT_EQ(ReadFile(root / "config.json").find("bucket_descriptions"), std::string::npos);
}

TEST_F(Cli, ConfigErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Messages are compared whole: a value that does not parse is quoted back, a value out of range
  // gets the limit. In "bucket_descriptions. " a lone space follows the dot, which counts as no
  // name.
  const Case cases[] = {
      {{"config", "get", "nope"}, "zarn: unknown config key \"nope\"\n"},
      {{"config", "set", "nope", "1"}, "zarn: unknown config key \"nope\"\n"},
      {{"config", "set", "download_workers", "four"}, "zarn: download_workers: not a whole number: \"four\"\n"},
      {{"config", "set", "color", "maybe"}, "zarn: color: not true or false: \"maybe\"\n"},
      {{"config", "set", "hidden_catalog_packages", "x"},
       "zarn: config key \"hidden_catalog_packages\" cannot be set from the command line\n"},
      {{"config", "set", "bucket_descriptions. ", "x"}, "zarn: bucket name is required\n"},
      {{"config", "set", "zip_max_expansion_ratio", "-1"},
       "zarn: zip_max_expansion_ratio must be 0 or a positive number\n"},
      {{"config", "set", "zip_max_expansion_ratio", "lots"}, "zarn: zip_max_expansion_ratio: not a number: \"lots\"\n"},
      {{"config", "set", "download_stall_timeout", "0"}, "zarn: download_stall_timeout must be at least 1 second\n"},
  };
  for (const auto& c : cases) {
    auto r = zarn(c.args);
    EXPECT_EQ(r.exit_code, 2) << c.args[2];  // refused input
    EXPECT_EQ(r.error_output, c.error);
    EXPECT_EQ(r.output, "");
  }

  // A damaged file is reported by name and left as it is.
  WriteFile(root / "config.json", "{\"verbose\": tru");
  // The arguments are fine and the stored file is not, hence status 1 and not 2. Overwriting the
  // file would lose whatever settings it still holds.
  auto r = zarn({"config", "set", "verbose", "true"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.error_output.starts_with("zarn: parse config: " + (root / "config.json").string() + ": "))
      << r.error_output;
  EXPECT_EQ(ReadFile(root / "config.json"), "{\"verbose\": tru");
  EXPECT_EQ(zarn({"config", "list"}).exit_code, 1);
}

TEST_F(Cli, DeviceShowAndRename) {
  Json first = zarnJson({"device", "--json"});
  ASSERT_TRUE(first.contains("deviceId"));
  EXPECT_EQ(first["deviceId"].get<std::string>().size(), 32u);
  EXPECT_EQ(first["schemaVersion"], 1);
  EXPECT_EQ(first["platform"]["os"], platform::HostOS());
  EXPECT_EQ(first["platform"]["arch"], platform::HostArch());
  // The same id on a second run shows that it was stored and not made up per run.
  EXPECT_EQ(zarnJson({"--json", "device"})["deviceId"], first["deviceId"]);

  auto renamed = zarn({"device", "rename", "  Build box "});
  EXPECT_EQ(renamed.exit_code, 0) << renamed.error_output;
  EXPECT_NE(renamed.output.find("Device:    Build box\n"), std::string::npos) << renamed.output;
  EXPECT_NE(renamed.output.find("ID:        " + first["deviceId"].get<std::string>() + "\n"), std::string::npos);
  // Reading through the library shows that the trimmed name was stored, not just printed that way.
  EXPECT_EQ(device::Get(root).value().DisplayName, "Build box");

  // One character over the limit of 64; the earlier name has to survive the refusal.
  auto tooLong = zarn({"device", "rename", std::string(65, 'x')});
  EXPECT_EQ(tooLong.exit_code, 2);
  EXPECT_EQ(tooLong.error_output, "zarn: display name too long (max 64 characters)\n");
  EXPECT_EQ(device::Get(root).value().DisplayName, "Build box");

  // An empty name clears the custom one, and the JSON then leaves the field out.
  EXPECT_FALSE(zarnJson({"--json", "device", "rename", ""}).contains("displayName"));
}

}  // namespace
}  // namespace zarn::cli
