#pragma once
// Pieces shared by the cleanup, the purge and their scans.

#include <atomic>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/gc/gc.hpp"

namespace zarn::gc::detail {

// The work ledger of one operation: planned and finished units of work give
// the percentage; the last percentage sent never drops unless new work is
// planned. Without a reporter every call does nothing.
class Ledger {
 public:
  explicit Ledger(const Context& ctx) : ctx_(ctx) {}
  bool Active() const { return ctx_.Reporting(); }
  const Context& Ctx() const { return ctx_; }

  void AddPlanned(int64_t n);
  void Complete(int64_t n = 1);
  int64_t Done() const { return done_.load(); }
  // Recomputes the percentage (never below the last one sent) and reports.
  void Report(std::string_view phase, std::string_view key, Json args = Json::object());
  // Reports with the last percentage sent, without recomputing.
  void Info(std::string_view phase, std::string_view key, Json args = Json::object());
  // Marks everything planned as done and reports 100.
  void Finish(std::string_view phase, std::string_view key, Json args = Json::object());

 private:
  int percent() const;
  void send(std::string_view phase, std::string_view key, const Json& args, int pct);

  const Context& ctx_;
  std::atomic<int64_t> planned_{0};
  std::atomic<int64_t> done_{0};
  std::mutex mu_;
  int last_ = 0;
};

// A package folder under apps and its active version folder.
struct Package {
  std::string Name;
  fs::path Dir;     // apps/<name>
  fs::path Active;  // empty when no version folder is active
};

// Real (not linked) subfolders of apps, sorted by name, with their active
// version folders. A missing apps folder gives none.
Result<std::vector<Package>> ListPackages(const fs::path& apps_dir);

// One folder of an install, scanned without recursion: its non-hidden
// regular files with their identities. Links are never followed.
struct FileRef {
  std::string Name;
  platform::FileId Id;
};
struct ScanTask {
  size_t Pkg = 0;  // index into the package list
  fs::path Dir;
  std::vector<FileRef> Files;
};
// The install folder and every non-hidden folder below it. A folder that
// cannot be listed is an error.
Status EnumerateTasks(size_t pkg, const fs::path& active, std::vector<ScanTask>& out);


struct Doomed {
  fs::path Path;
  int64_t Size = 0;
};
// Deletes the files in parallel; a file that cannot be removed is skipped.
// Reports ("delete", key, {current, total}) for the first, every 50th and the
// last deletion.
Result<SpaceFreed> DeleteFiles(const std::vector<Doomed>& files, std::string_view key, Ledger& ledger,
                               const Context& ctx);

}  // namespace zarn::gc::detail
