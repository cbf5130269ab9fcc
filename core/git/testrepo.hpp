#pragma once
// Test helpers: real git repositories made by the tests. A bare "remote" over
// a local path and a work tree that commits and pushes to it. Git is isolated
// from the machine's configuration so results do not depend on who runs them.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/base/strings.hpp"
#include "core/platform/platform.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::gittest {

namespace fs = std::filesystem;

// Call once per process before running git (the variables are inherited by
// every child, the runner's included).
inline void IsolateGit() {
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("GIT_AUTHOR_NAME", "Zarn Test", 1);
  ::setenv("GIT_AUTHOR_EMAIL", "test@zarn.invalid", 1);
  ::setenv("GIT_COMMITTER_NAME", "Zarn Test", 1);
  ::setenv("GIT_COMMITTER_EMAIL", "test@zarn.invalid", 1);
  ::unsetenv("GIT_DIR");
  ::unsetenv("GIT_WORK_TREE");
}

// Runs git and fails the test when it fails; returns trimmed stdout.
inline std::string Git(const fs::path& cwd, std::vector<std::string> args) {
  platform::ProcessSpec spec;
  spec.argv = {"git"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.cwd = cwd;
  spec.separate_stderr = true;
  auto r = platform::RunProcess(spec);
  if (!r) {
    ADD_FAILURE() << "git " << Join(args, " ") << ": " << r.error().Message();
    return {};
  }
  if (!r->Ok()) ADD_FAILURE() << "git " << Join(args, " ") << ": " << r->error_output;
  return Trim(r->output);
}

// A bare repository at <dir>/<name>.git on branch main, fed from a work tree
// at <dir>/<name>-work.
class Remote {
 public:
  Remote(const fs::path& dir, std::string name = "remote")
      : bare_(dir / (name + ".git")), work_(dir / (name + "-work")) {
    fs::create_directories(bare_);
    fs::create_directories(work_);
    Git(bare_, {"init", "-q", "--bare", "-b", "main"});
    Git(work_, {"init", "-q", "-b", "main"});
    Git(work_, {"remote", "add", "origin", bare_.string()});
  }

  // Writes the files (content kDelete removes one), commits everything and
  // pushes; returns the new commit id.
  std::string Commit(const std::map<std::string, std::string>& files, const std::string& message = "change") {
    for (const auto& [rel, content] : files) {
      if (content == kDelete) {
        fs::remove(work_ / rel);
      } else {
        zarn::testing::WriteFile(work_ / rel, content);
      }
    }
    Git(work_, {"add", "-A"});
    Git(work_, {"commit", "-q", "--allow-empty", "-m", message});
    Git(work_, {"push", "-q", "origin", "main"});
    return Git(work_, {"rev-parse", "HEAD"});
  }

  std::string URL() const { return bare_.string(); }
  const fs::path& Bare() const { return bare_; }
  const fs::path& Work() const { return work_; }

  static constexpr const char* kDelete = "\x01<delete>";

 private:
  fs::path bare_;
  fs::path work_;
};

// A small manifest document of the given version and description.
inline std::string ManifestJSON(const std::string& version, const std::string& description = "",
                                const std::string& extra = "") {
  std::string doc = "{\"version\": \"" + version + "\", \"description\": \"" + description +
                    "\", \"homepage\": \"https://example.invalid/\", \"url\": \"https://example.invalid/a.zip\", "
                    "\"hash\": \"" +
                    std::string(64, 'a') + "\"";
  if (!extra.empty()) doc += ", " + extra;
  return doc + "}";
}

}  // namespace zarn::gittest
