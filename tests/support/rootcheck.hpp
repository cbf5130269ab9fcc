#pragma once
// Checks over a test's home folder after the program under test ran in it:
// what it wrote where, what the root's entries point at, and whether every
// store object still holds the bytes its key names. Each returns readable
// problems, empty when all is well.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace zarn::testing {

// Every file under a shard of the store holds the bytes its key names; a
// temporary left in the store root counts as a problem too.
std::vector<std::string> StoreProblems(const std::filesystem::path& store);

// Files left behind in a folder the program uses for temporary work (its
// TMPDIR): it should leave none.
std::vector<std::string> LeftoverProblems(const std::filesystem::path& dir);

// What a test home looked like before the program ran, for what it looks
// like afterwards.
class HomeWatch {
 public:
  // `root` is the program's root inside `home`; `own` are the test's own
  // folders (its remotes, archives and scratch), which nobody checks.
  HomeWatch(std::filesystem::path home, std::filesystem::path root, std::vector<std::filesystem::path> own);

  // Entries of the home outside the root and the test's folders that are
  // new, changed or gone; inside the root, symbolic links that lead out of
  // it, files sharing their inode with a file outside it, device files,
  // fifos and sockets, and set-id files.
  std::vector<std::string> Problems() const;

 private:
  struct Entry {
    std::filesystem::file_type type;
    uintmax_t size;
    long long mtime_ns;
    bool operator==(const Entry&) const = default;
  };
  std::map<std::filesystem::path, Entry> snapshot() const;
  bool skipped(const std::filesystem::path& p) const;

  std::filesystem::path home_;
  std::filesystem::path root_;
  std::vector<std::filesystem::path> own_;
  std::map<std::filesystem::path, Entry> before_;
};

}  // namespace zarn::testing
