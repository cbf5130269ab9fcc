#pragma once
// Shared by the bootstrapper's own files.

#include <mutex>

#include "core/bootstrap/bootstrap.hpp"
#include "core/platform/platform.hpp"

namespace zarn::bootstrap {

// Lock families; one mutex per family and root in the whole process.
enum class Family { Git, SevenZip, Dark, Innounp };
std::mutex& FamilyLock(Family family, const fs::path& root);
// The same family across processes (a second zarn, the desktop program): a
// file lock on <root>/bin/.lock-<family>, taken after the in-process mutex
// and released with the returned lock.
Result<platform::FileLock> FamilyFileLock(Family family, const fs::path& root, const Context& ctx);

struct Bootstrap::State {
  fs::path root;
  BootstrapOptions options;

  mutable std::mutex mu;  // guards proxies and seven_zip
  std::vector<std::string> proxies;
  fs::path seven_zip;


  fs::path bin() const { return root / "bin"; }
  std::vector<std::string> Proxies() const {
    std::lock_guard g(mu);
    return proxies;
  }
  // One progress line of a fetch, reported through the context.
  void Say(const Context& ctx, std::string_view line);

  // The named source's body, fetched from its candidates in order and
  // checked against its digest.
  Result<std::string> Download(const Context& ctx, std::string_view source);
  // Checks a file kept from an earlier attempt against the source's digest;
  // a file that does not match is removed. True when it may be used.
  Result<bool> KeptSeedMatches(const Context& ctx, const fs::path& file, std::string_view source);

  struct SeedTexts {
    std::string_view downloading, downloaded, download_err, write_err;
  };
  Status fetchSeed(const Context& ctx, const fs::path& file, std::string_view source, const SeedTexts& t);

  // Machine programs, when the options prefer them.
  std::optional<fs::path> Local7z() const;
  std::optional<fs::path> LocalGit() const;
  std::optional<fs::path> LocalInnounp() const;

  // The 7-Zip work without taking a lock (the caller holds the 7-Zip lock).
  Result<fs::path> Ensure7zLocked(const Context& ctx);
  // The machine's 7-Zip or bin/7z.exe, under the 7-Zip family's locks. A
  // caller holding another family's locks takes these after its own.
  Result<fs::path> Ensure7zUnderLock(const Context& ctx);
  Result<fs::path> Ensure7zipLocked(const Context& ctx);
  Result<fs::path> SeedExtractor(const Context& ctx);
  void Remove7zLeftovers();
  void RemoveFullInstallLeftovers();
};

// ---- Steps shared by the tools ----------------------------------------------

// Runs 7-Zip (or any program) with "i" and fails with what it printed.
Status SevenZipRunnable(const fs::path& program);
// True when the program runs with `arg` and exits 0.
bool Answers(const fs::path& program, std::string_view arg);
// 7-Zip's "x -o<out> -y -- <archive>", then every link or device the archive
// left is removed and refused. Failures read "extract <label>: <cause>" with
// 7-Zip's standard error on the next line.
Status Extract(const fs::path& seven_zip, const fs::path& archive, const fs::path& out, std::string_view label,
               const Context& ctx);
// Deletes a file, retrying a few times (a virus scanner or indexer may hold
// it for a moment).
void RemoveSeed(const fs::path& file);
// Removes and creates the folder afresh, so nothing from an earlier run is
// picked up.
Status FreshDir(const fs::path& dir);
Status MakeDir(const fs::path& dir);
// Reads `src` and writes it to `dst` atomically with `mode`; errors name the
// file as "read <src name>" and "write <dst name>".
Status CopyWithMode(const fs::path& src, const fs::path& dst, fs::perms mode, std::string_view src_name,
                    std::string_view dst_name);
bool IsFile(const fs::path& path);

// Removes a path when the scope ends, whatever the outcome.
struct RemoveOnExit {
  fs::path path;
  bool tree = false;
  ~RemoveOnExit() {
    if (path.empty()) return;
    if (tree) {
      (void)platform::RemoveAll(path);
    } else {
      (void)platform::RemoveFile(path);
    }
  }
};

}  // namespace zarn::bootstrap
