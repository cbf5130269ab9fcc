/*
 * Builds throwaway git repositories by running the real git command. Each remote is a bare
 * repository paired with a work tree; a commit writes files into the work tree, commits them and
 * pushes to the bare side, which is what the code under test reads. The environment has to be
 * isolated before the first git call, as it also supplies the commit identity.
 */
#include "tests/support/gitrepo.hpp"

#include <gtest/gtest.h>

#include "core/base/strings.hpp"
#include "core/platform/platform.hpp"
#include "tests/support/process.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::testing {

namespace fs = std::filesystem;

void IsolateGit() {
  SetEnv("GIT_CONFIG_GLOBAL", "/dev/null");
  SetEnv("GIT_CONFIG_NOSYSTEM", "1");
  SetEnv("GIT_AUTHOR_NAME", "Zarn Test");
  SetEnv("GIT_AUTHOR_EMAIL", "test@zarn.invalid");
  SetEnv("GIT_COMMITTER_NAME", "Zarn Test");
  SetEnv("GIT_COMMITTER_EMAIL", "test@zarn.invalid");
  // An inherited GIT_DIR or GIT_WORK_TREE, as inside a git hook, would point git at that
  // repository instead of `cwd`.
  SetEnv("GIT_DIR", std::nullopt);
  SetEnv("GIT_WORK_TREE", std::nullopt);
}

std::string GitProblem() {
  if (platform::FindExecutable("git", std::nullopt)) return "";
  return "needs git, which is not installed here (no git for Windows on this machine)";
}

std::string Git(const fs::path& cwd, std::vector<std::string> args) {
  // Joined before `args` is moved into Run, so the failure message can still name the command.
  const std::string command = "git " + Join(args, " ");
  args.insert(args.begin(), "git");
  auto r = Run(std::move(args), {.cwd = cwd});
  // Records a non-fatal failure: the caller goes on and gets whatever git printed.
  if (!r.Ok()) ADD_FAILURE() << command << ": " << r.error_output;
  return Trim(r.output);
}

GitRemote::GitRemote(const fs::path& dir, std::string name)
    : bare_(dir / (name + ".git")), work_(dir / (name + "-work")) {
  fs::create_directories(bare_);
  fs::create_directories(work_);
  Git(bare_, {"init", "-q", "--bare", "-b", "main"});
  Git(work_, {"init", "-q", "-b", "main"});
  Git(work_, {"remote", "add", "origin", bare_.string()});
}

std::string GitRemote::Commit(const std::map<std::string, std::string>& files, const std::string& message) {
  for (const auto& [rel, content] : files) {
    if (content == kDelete) {
      fs::remove(work_ / rel);
    } else {
      WriteFile(work_ / rel, content);
    }
  }
  Git(work_, {"add", "-A"});
  // With --allow-empty, unchanged files still give a commit instead of an error.
  Git(work_, {"commit", "-q", "--allow-empty", "-m", message});
  Git(work_, {"push", "-q", "origin", "main"});
  return Git(work_, {"rev-parse", "HEAD"});
}

// The texts are pasted in without escaping, so they must already be valid inside JSON strings.
// `extra` is raw members without a leading comma, such as "bin": "a.sh".
std::string ManifestJSON(const std::string& version, const std::string& description, const std::string& extra) {
  std::string doc = "{\"version\": \"" + version + "\", \"description\": \"" + description +
                    "\", \"homepage\": \"https://example.invalid/\", \"url\": \"https://example.invalid/a.zip\", "
                    "\"hash\": \"" +
                    std::string(64, 'a') + "\"";
  if (!extra.empty()) doc += ", " + extra;
  return doc + "}";
}

}  // namespace zarn::testing
