#pragma once
// Helpers for tests: a private temporary directory per test, file writers,
// waiting on conditions.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Skips a test on Windows with the reason given (stand-ins written as shell
// scripts, POSIX-only behaviour); a no-op elsewhere. For a test body or a
// fixture's SetUp.
#ifdef _WIN32
#define ZARN_SKIP_ON_WINDOWS(why) GTEST_SKIP() << (why)
#else
#define ZARN_SKIP_ON_WINDOWS(why) static_cast<void>(0)
#endif

namespace zarn::testing {

// A fresh directory from mkdtemp, removed (recursively) on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // `rel` is UTF-8 on every system.
  std::filesystem::path operator/(std::string_view rel) const;

 private:
  std::filesystem::path path_;
};

void WriteFile(const std::filesystem::path& p, std::string_view content);

// Sets (a value) or removes (nullopt) an environment variable for the rest
// of the process, on every system (the system's copy and the C runtime's).
void SetEnv(const std::string& name, const std::optional<std::string>& value);

// Sets (a value) or removes (nullopt) an environment variable for one
// scope, on every system, and puts the old state back.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Why symbolic links cannot be made in `dir` here (a reason to skip a test
// with), or empty when a probe link really appeared. Windows needs a
// privilege for them, and Wine reports success without making one.
std::string SymlinkProblem(const std::filesystem::path& dir);
// The same for the directory links the platform layer makes ("current":
// junctions on Windows, which Wine 8 cannot make).
std::string DirLinkProblem(const std::filesystem::path& dir);
std::string ReadFile(const std::filesystem::path& p);

// Whether this Windows program runs under Wine (false elsewhere): for the
// few places where Wine's system libraries differ from Windows.
bool UnderWine();

// The file:// URL of an absolute path: "file:///tmp/x" on POSIX,
// "file:///C:/Users/x" on Windows; the path's text as UTF-8, unescaped.
std::string FileURL(const std::filesystem::path& p);

// The WiX source (for wixl) of a per-user MSI that installs one file, found
// next to the source as `file_name`, into Program Files\<folder>; the
// cabinet names the file by `file_id`.
std::string OneFileMsiSource(std::string_view product, std::string_view folder, std::string_view file_id,
                             std::string_view file_name);

// Runs work(i) in `n` forked child processes at once (i = 0..n-1) and waits
// for them all; true when every child's work returned true. For tests of
// what several programs sharing one root do at the same time. Windows has
// no fork: there each piece of work runs on a thread.
bool RunInProcesses(int n, const std::function<bool(int)>& work);

// Looks at `condition` every few milliseconds until it holds or `limit` has
// passed; true when it held. For what a test is not told about directly
// (another process's files, a thread's progress). The limit is generous: a
// passing test never reaches it, so it costs nothing on a slow machine.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(30));

// Descriptors open on `file` in every process the test can look into, its
// own included (from /proc): shows that a program has opened a lock file
// and so is waiting on it. 0 when the file is missing; -1 where the system
// gives no such view (Windows).
int DescriptorsOpenOn(const std::filesystem::path& file);

}  // namespace zarn::testing
