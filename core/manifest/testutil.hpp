#pragma once
// Helpers for the manifest tests: parsing that must succeed, and scoped
// changes to the host architecture inputs that are restored afterwards.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "core/manifest/manifest.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::manifest::testutil {

inline Manifest MustParse(std::string_view text) {
  auto m = Parse(text);
  if (!m) ADD_FAILURE() << "parse failed: " << m.error().Message() << "\n" << text;
  return m ? *m : Manifest{};
}

// Sets (or, with nullopt, unsets) an environment variable for one scope.
using ScopedEnv = zarn::testing::ScopedEnv;

// A host of the given kind ("AMD64", "x86", "ARM64") with a build number.
class ScopedHost {
 public:
  explicit ScopedHost(const char* processor_architecture, int build = 0)
      : wow_("PROCESSOR_ARCHITEW6432", std::nullopt), arch_("PROCESSOR_ARCHITECTURE", processor_architecture) {
    SetWindowsBuildNumberProvider([build] { return build; });
  }
  ~ScopedHost() { SetWindowsBuildNumberProvider(nullptr); }

 private:
  ScopedEnv wow_;
  ScopedEnv arch_;
};

}  // namespace zarn::manifest::testutil
