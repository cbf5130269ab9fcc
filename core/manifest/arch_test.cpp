/*
 * Checks the way from the processor environment variables to a preference order, and from that
 * order to the architecture block a manifest selects, accepts for install or falls back to. Host
 * facts are replaced through scoped objects that live for one loop pass or one test body, so a
 * query has to run while its override is alive. Manifests come from inline JSON, and the expected
 * values are block names, with an empty string for no match.
 */
#include <gtest/gtest.h>

#include "core/manifest/manifest.hpp"
#include "core/manifest/testutil.hpp"

namespace zarn::manifest {
namespace {

using testutil::MustParse;
using testutil::ScopedEnv;
using testutil::ScopedHost;
using Strings = std::vector<std::string>;

// The WOW64 variable overrides the plain one for arm64 but not for AMD64, where x86 still gives
// 32bit. Surrounding whitespace is ignored, and a missing, empty or IA64 value ends as 64bit.
TEST(HostArchitecture, FromEnvironment) {
  struct Case {
    std::optional<std::string> wow64;
    std::optional<std::string> arch;
    const char* want;
  } cases[] = {
      {std::nullopt, "AMD64", "64bit"},
      {std::nullopt, std::nullopt, "64bit"},
      {std::nullopt, "", "64bit"},
      {std::nullopt, " x86 ", "32bit"},
      {std::nullopt, "arm64", "arm64"},
      {std::nullopt, "IA64", "64bit"},
      // A 32-bit process on an arm64 machine still sees the machine.
      {" arm64\n", "x86", "arm64"},
      {"AMD64", "x86", "32bit"},
  };
  for (const auto& c : cases) {
    ScopedEnv wow("PROCESSOR_ARCHITEW6432", c.wow64);
    ScopedEnv arch("PROCESSOR_ARCHITECTURE", c.arch);
    EXPECT_EQ(HostArchitecture(), c.want) << c.wow64.value_or("-") << "/" << c.arch.value_or("-");
  }
}

// In the ARM64 rows 64bit joins the order from build 22000 on; the rows for 21999 and 22000 pin
// that bound as inclusive.
TEST(ArchitecturePreference, DependsOnHostAndBuild) {
  struct Case {
    const char* host;
    int build;
    Strings want;
  } cases[] = {
      {"x86", 22621, {"32bit"}},
      {"AMD64", 0, {"64bit", "32bit"}},
      {"ARM64", 19045, {"arm64", "32bit"}},
      {"ARM64", 21999, {"arm64", "32bit"}},
      {"ARM64", 22000, {"arm64", "64bit", "32bit"}},
      {"ARM64", 22621, {"arm64", "64bit", "32bit"}},
  };
  for (const auto& c : cases) {
    ScopedHost host(c.host, c.build);
    EXPECT_EQ(ArchitecturePreference(), c.want) << c.host << " " << c.build;
  }
}

constexpr const char* kTwoBlocks = R"({"version": "1", "architecture": {
    "64bit": {"url": "http://example.invalid/64.zip", "hash": "a"},
    "32bit": {"url": "http://example.invalid/32.zip", "hash": "b"}}})";

TEST(SelectedArchitecture, FollowsHostPreference) {
  // Parsed once, before a host is set, so the loop also shows that selection reads the host at
  // call time.
  auto m = MustParse(kTwoBlocks);
  struct Case {
    const char* host;
    int build;
    const char* want;
  } cases[] = {
      {"ARM64", 22621, "64bit"}, {"ARM64", 19045, "32bit"}, {"AMD64", 0, "64bit"}, {"x86", 0, "32bit"},
  };
  for (const auto& c : cases) {
    ScopedHost host(c.host, c.build);
    EXPECT_EQ(m.SelectedArchitecture(), c.want) << c.host << " " << c.build;
  }
  // An x86 host accepts 32bit alone, so a manifest with just a 64bit block selects nothing.
  ScopedHost x86("x86");
  EXPECT_EQ(MustParse(R"({"version": "1", "architecture": {"64bit": {"url": "http://example.invalid/64.zip"}}})")
                .SelectedArchitecture(),
            "");
  EXPECT_EQ(MustParse(R"({"version": "1", "url": "http://example.invalid/a.zip", "hash": "ab"})").SelectedArchitecture(),
            "");
}

TEST(Architecture, UsableBlocksAndAvailability) {
  ScopedHost host("ARM64", 22621);
  // A block counts as usable through one non-blank hash or extract_to, but not through a blank
  // extract_dir plus a bin.
  auto m = MustParse(R"({"version": "1", "architecture": {
      "32bit": {"hash": ["", "abc"]},
      "64bit": {"extract_dir": "   ", "bin": "x.exe"},
      "arm64": {"extract_to": "arm"},
      "ia64": {"url": "http://example.invalid/ia64.zip"}}})");
  EXPECT_EQ(m.AvailableArchitectures(), (Strings{"arm64", "32bit"}));
  EXPECT_EQ(m.SelectedArchitecture(), "arm64");
  EXPECT_EQ(m.ArchitectureForInstall("32bit"), "32bit");
  EXPECT_EQ(m.ArchitectureForInstall("64bit"), "arm64");  // unusable: the host decides
  EXPECT_EQ(m.ArchitectureForInstall(""), "arm64");
  // InstallBlock filters out unusable blocks, while ArchitectureBlock finds them by name.
  EXPECT_EQ(m.InstallBlock("64bit"), nullptr);
  EXPECT_NE(m.ArchitectureBlock("64bit"), nullptr);
}

TEST(FallbackArchitecture, NextInPreferenceWithAUrl) {
  ScopedHost host("AMD64");
  auto both = MustParse(kTwoBlocks);
  EXPECT_EQ(both.FallbackArchitecture("64bit"), "32bit");
  EXPECT_EQ(both.FallbackArchitecture("32bit"), "");
  EXPECT_EQ(both.FallbackArchitecture(""), "");
  EXPECT_EQ(both.FallbackArchitecture("arm64"), "");  // not in this host's order

  // A hash makes a block usable but does not make it a fallback, which needs a URL.
  auto hashOnly32 = MustParse(R"({"version": "1", "architecture": {
      "64bit": {"url": "http://example.invalid/64.zip"}, "32bit": {"hash": "abc"}}})");
  EXPECT_EQ(hashOnly32.FallbackArchitecture("64bit"), "");

  ScopedHost arm("ARM64", 22621);
  auto skip = MustParse(R"({"version": "1", "architecture": {
      "arm64": {"url": "http://example.invalid/arm.zip"}, "64bit": {"url": ""},
      "32bit": {"url": ["http://example.invalid/32.zip"]}}})");
  EXPECT_EQ(skip.FallbackArchitecture("arm64"), "32bit");
}

}  // namespace
}  // namespace zarn::manifest
