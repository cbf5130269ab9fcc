#pragma once
// Real git repositories made by tests: a bare "remote" over a local path and
// a work tree that commits and pushes to it. Git is isolated from the
// machine's configuration so results do not depend on who runs them.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace zarn::testing {

// Call once per process before running git (the variables are inherited by
// every child, the runner's included).
void IsolateGit();
// Why git cannot run here (a reason to skip a test with), or empty.
std::string GitProblem();

// Runs git in `cwd` and fails the test when it fails; returns trimmed stdout.
std::string Git(const std::filesystem::path& cwd, std::vector<std::string> args);

// A bare repository at <dir>/<name>.git on branch main, fed from a work tree
// at <dir>/<name>-work.
class GitRemote {
 public:
  explicit GitRemote(const std::filesystem::path& dir, std::string name = "remote");

  // Writes the files (content kDelete removes one), commits everything and
  // pushes; returns the new commit id.
  std::string Commit(const std::map<std::string, std::string>& files, const std::string& message = "change");

  std::string URL() const { return bare_.string(); }
  const std::filesystem::path& Bare() const { return bare_; }
  const std::filesystem::path& Work() const { return work_; }

  static constexpr const char* kDelete = "\x01<delete>";

 private:
  std::filesystem::path bare_;
  std::filesystem::path work_;
};

// A small manifest document of the given version and description, for the
// buckets these repositories hold.
std::string ManifestJSON(const std::string& version, const std::string& description = "",
                         const std::string& extra = "");

}  // namespace zarn::testing
