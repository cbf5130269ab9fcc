/*
 * Inspects folders after a program ran and collects readable problems instead of stopping at the
 * first. StoreProblems rehashes store objects and LeftoverProblems lists what remains in a folder.
 * HomeWatch takes a snapshot of the home in its constructor, so it must be built before the
 * program runs; Problems takes a second one, compares the two, and then walks the root separately
 * for links, special files and set-id bits.
 */
#include "tests/support/rootcheck.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "core/store/store.hpp"

namespace zarn::testing {

namespace fs = std::filesystem;

namespace {

// Compares whole path components, so /h/root2 is not under /h/root, while a folder counts as under
// itself. It is purely lexical: links and ".." are not resolved here.
bool under(const fs::path& p, const fs::path& dir) {
  auto [d, pe] = std::mismatch(dir.begin(), dir.end(), p.begin(), p.end());
  return d == dir.end();
}

std::string rel(const fs::path& p, const fs::path& base) { return p.lexically_relative(base).string(); }

// Walks `dir` without following links; entries of folders that cannot be
// read are skipped.
template <typename F>
void walk(const fs::path& dir, F&& visit) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // A visitor returning false keeps the walk out of that folder; this must be set before the
    // iterator is incremented.
    if (!visit(it)) it.disable_recursion_pending();
  }
}

}  // namespace

std::vector<std::string> StoreProblems(const fs::path& store) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(store, ec)) {
    const std::string name = e.path().filename().string();
    if (e.is_regular_file()) {
      // The store's own lock files are dot files; temporaries start with
      // the writer's prefix.
      if (name.starts_with(store::kTempPrefix)) out.push_back("store: temporary left behind: " + name);
      // Dot files pass unless they carry the temporary prefix tested above.
      if (!name.starts_with(".")) out.push_back("store: stray file " + name);
      continue;
    }
    if (name.size() != 2 || !e.is_directory()) continue;  // .partial, .zip-index and other sidecar folders
    for (const auto& obj : fs::directory_iterator(e.path(), ec)) {
      // The key is split between folder and file name: folder "ab" with file "cdef" gives
      // "abcdef".
      std::string key = name + obj.path().filename().string();
      if (!store::ValidKey(key)) {
        out.push_back("store: not an object: " + rel(obj.path(), store));
        continue;
      }
      auto hash = store::Store::HashForPath(obj.path());
      // An object that cannot be hashed is reported like one whose hash differs.
      if (!hash || *hash != key) out.push_back("store: object " + key + " does not hold its bytes");
    }
  }
  return out;
}

// Looks at the top level only, where a subfolder counts as one entry; a folder that does not exist
// yields no problems.
std::vector<std::string> LeftoverProblems(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back("left behind in " + dir.string() + ": " + e.path().filename().string());
  return out;
}

HomeWatch::HomeWatch(fs::path home, fs::path root, std::vector<fs::path> own)
    : home_(std::move(home)), root_(std::move(root)), own_(std::move(own)) {
  before_ = snapshot();
}

bool HomeWatch::skipped(const fs::path& p) const {
  if (under(p, root_)) return true;
  return std::any_of(own_.begin(), own_.end(), [&](const fs::path& o) { return under(p, o); });
}

std::map<fs::path, HomeWatch::Entry> HomeWatch::snapshot() const {
  std::map<fs::path, Entry> out;
  walk(home_, [&](const fs::recursive_directory_iterator& it) {
    const fs::path& p = it->path();
    // Returning false leaves out the whole subtree, so neither the root nor the test's own folders
    // enter the comparison.
    if (skipped(p)) return false;
    struct stat st {};
    // lstat describes a link itself, so a changed target file elsewhere does not show up as a
    // change to the link.
    if (::lstat(p.c_str(), &st) != 0) return false;
    Entry e{it->symlink_status().type(), S_ISREG(st.st_mode) ? static_cast<uintmax_t>(st.st_size) : 0,
            static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
    // A folder's time changes with its entries, which are listed themselves.
    if (S_ISDIR(st.st_mode)) e.mtime_ns = 0;
    out[p] = e;
    return true;
  });
  return out;
}

std::vector<std::string> HomeWatch::Problems() const {
  std::vector<std::string> out;
  auto after = snapshot();
  // This pass finds new and changed entries; removed ones appear only in the old snapshot and need
  // the second loop.
  for (const auto& [p, e] : after) {
    auto it = before_.find(p);
    if (it == before_.end()) {
      out.push_back("written outside the root: " + rel(p, home_));
    } else if (!(it->second == e)) {
      out.push_back("changed outside the root: " + rel(p, home_));
    }
  }
  for (const auto& [p, e] : before_) {
    if (!after.contains(p)) out.push_back("removed outside the root: " + rel(p, home_));
  }

  std::error_code ec;
  // Resolved link targets are compared with the resolved root, as the root's own path may run
  // through a link.
  const fs::path root = fs::weakly_canonical(root_, ec);
  std::map<std::pair<dev_t, ino_t>, std::pair<nlink_t, int>> links;  // inode -> (link count, names seen)
  std::map<std::pair<dev_t, ino_t>, fs::path> names;
  walk(root_, [&](const fs::recursive_directory_iterator& it) {
    const fs::path& p = it->path();
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) {
      fs::path target = fs::read_symlink(p, ec);
      // A relative target counts from the link's folder: in root /h/r, the link /h/r/a/l to
      // ../../x becomes /h/x and is reported. The resolved path also catches a target that looks
      // inside but passes through another link leading out; if resolving fails, the lexical test
      // alone decides.
      fs::path lexical = (target.is_absolute() ? target : p.parent_path() / target).lexically_normal();
      fs::path real = fs::weakly_canonical(p.parent_path() / target, ec);
      if (!under(lexical, root_) || (!ec && !under(real, root))) {
        out.push_back("link leads out of the root: " + rel(p, root_) + " -> " + target.string());
      }
      return false;
    }
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
      out.push_back("special file in the root: " + rel(p, root_));
    }
    if (S_ISREG(st.st_mode)) {
      if (st.st_mode & (S_ISUID | S_ISGID)) out.push_back("set-id file in the root: " + rel(p, root_));
      if (st.st_nlink > 1) {
        // Inode numbers are unique only within one device, so the key holds both. Each name met in
        // the root adds one to the count.
        auto& l = links[{st.st_dev, st.st_ino}];
        l.first = st.st_nlink;
        ++l.second;
        names.try_emplace({st.st_dev, st.st_ino}, p);
      }
    }
    return true;
  });
  for (const auto& [id, l] : links) {
    // With a link count of 3 and 2 names seen, one name lies outside the root; with 2 and 2 all
    // are inside. This can be judged only after the whole root has been walked.
    if (static_cast<nlink_t>(l.second) < l.first) {
      out.push_back("hard link shared with a file outside the root: " + rel(names[id], root_));
    }
  }
  return out;
}

}  // namespace zarn::testing
