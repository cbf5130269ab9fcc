#pragma once
// Helpers for tests: a private temporary directory per test, file writers.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace zarn::testing {

// A fresh directory from mkdtemp, removed (recursively) on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

void WriteFile(const std::filesystem::path& p, std::string_view content);
std::string ReadFile(const std::filesystem::path& p);

// Runs work(i) in `n` forked child processes at once (i = 0..n-1) and waits
// for them all; true when every child's work returned true. For tests of
// what several programs sharing one root do at the same time.
bool RunInProcesses(int n, const std::function<bool(int)>& work);

}  // namespace zarn::testing
