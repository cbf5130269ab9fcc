// Finalize: a filled version folder becomes an installed package. Also the
// persist model and shim ownership, shared with uninstall and repair.
#include <fmt/format.h>

#include <system_error>

#include "core/apps/apps.hpp"
#include "core/base/strings.hpp"
#include "core/engine/internal/install/state.hpp"
#include "core/platform/exchange.hpp"
#include "core/platform/platform.hpp"
#include "core/safepath/safepath.hpp"
#include "core/shim/shim.hpp"

namespace zarn::install {

namespace {

// Turns a filled version folder into an installed package, and keeps its persisted data and shims
// in order. Finalizing restores persisted data, runs hooks, flattens wrapper folders, then links
// the version as current, makes shims and user settings, and writes the install record before the
// cache index. Steps that may change files rescan the folder, because the path map and total size
// on the install state feed that index. Persisted data is copied for file entries and linked for
// folder entries. The existence test here does not follow links, so a dangling link counts as
// present.
bool pathExists(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

struct PersistPaths {
  fs::path install;
  fs::path data;
  bool file = false;
};

// Maps an entry to its place in the version folder and in the persist folder; a name that
// JoinUnderBase refuses on either side is an error. `file` comes from the manifest entry, not from
// the disk, so callers still check what is really there.
Result<PersistPaths> persistPaths(const fs::path& version_dir, const fs::path& persist_dir,
                                  const manifest::PersistEntry& e) {
  auto in = safepath::JoinUnderBase(version_dir, ReplaceAll(e.InstallName(), "\\", "/"));
  if (!in) return Fail(in.error());
  auto data = safepath::JoinUnderBase(persist_dir, ReplaceAll(e.DataName(), "\\", "/"));
  if (!data) return Fail(data.error());
  return PersistPaths{*in, *data, e.LooksLikeFile()};
}

// Both paths reach the same file or folder. The root may be spelled
// through a link (a linked HOME), so path texts cannot tell.
bool sameFile(const fs::path& a, const fs::path& b) {
  // A path without a readable file id counts as different, so a missing file never passes for the
  // same one.
  auto x = platform::GetFileId(a);
  if (!x) return false;
  auto y = platform::GetFileId(b);
  return y && *x == *y;
}

// The version's entry is a link to the persist store's data.
bool linksToStore(const PersistPaths& p) {
  if (!platform::IsDirLink(p.install)) return false;
  std::error_code ec;
  auto cur = platform::ReadDirLink(p.install);
  if (!cur) return false;
  return platform::PathsEqual(*cur, fs::absolute(p.data, ec)) || sameFile(p.install, p.data);
}

// An existing directory or directory link is kept; anything else becomes an
// empty directory.
Status ensureInstallPersistDirectory(const fs::path& p) {
  std::error_code ec;
  if (platform::IsDirLink(p) || (fs::is_directory(fs::symlink_status(p, ec)))) return {};
  if (pathExists(p)) {
    if (auto st = platform::RemoveAll(p); !st) return st;
  }
  fs::create_directories(p, ec);
  if (ec) return Fail(Error::FromErrno("create " + p.string(), ec.value()));
  return {};
}

Status copyPersistFile(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  // The source is read in full before the target is touched, so an unreadable source leaves the
  // old target in place.
  auto data = platform::ReadFile(from);
  if (!data) return Fail(data.error());
  if (pathExists(to)) {
    (void)platform::ClearReadOnly(to);
    if (auto st = platform::RemoveAll(to); !st) return st;
  }
  return platform::WriteFile(to, *data, fs::perms(0644));
}

Status ensurePersistDir(const fs::path& persist_dir) {
  std::error_code ec;
  fs::create_directories(persist_dir, ec);
  if (ec) return FailWrap("create persist dir", Error::FromErrno(persist_dir.string(), ec.value()));
  return {};
}

}  // namespace

// ---- Persisted data -----------------------------------------------------------------

Status linkDirectoryJunction(const fs::path& link, const fs::path& target) {
  // Makes `link` a directory link to `target`, and does nothing if it already leads there. A link
  // to somewhere else is removed as a link, without touching what it points at. A real file or
  // folder at `link` is deleted with its contents, so the caller must have saved anything worth
  // keeping.
  std::error_code ec;
  fs::path abs_link = fs::absolute(link, ec);
  if (ec) return Fail(Error::FromErrno("absolute " + link.string(), ec.value()));
  fs::path abs_target = fs::absolute(target, ec);
  if (ec) return Fail(Error::FromErrno("absolute " + target.string(), ec.value()));
  if (platform::IsDirLink(abs_link)) {
    if (auto cur = platform::ReadDirLink(abs_link); cur && platform::PathsEqual(*cur, abs_target)) return {};
    if (sameFile(abs_link, abs_target)) return {};
    if (auto st = platform::RemoveDirLink(abs_link); !st) return st;
  } else if (pathExists(abs_link)) {
    if (auto st = platform::RemoveAll(abs_link); !st) return st;
  }
  // The link's parent may not exist yet, as with the entry "data/cache" in a new version folder.
  fs::create_directories(abs_link.parent_path(), ec);
  if (ec) return Fail(Error::FromErrno("create " + abs_link.parent_path().string(), ec.value()));
  return platform::CreateDirLink(abs_link, abs_target);
}

// Brings the version folder in line with the persist folder. Stored files are copied in and stored
// folders are linked. With nothing stored, a folder entry gets a directory in the version folder,
// and a file entry is left as the package delivered it.
Status restorePersistOnInstall(const fs::path& version_dir, const fs::path& persist_dir,
                               const std::vector<manifest::PersistEntry>& entries) {
  if (auto st = ensurePersistDir(persist_dir); !st) return st;
  std::error_code ec;
  for (const auto& e : entries) {
    auto p = persistPaths(version_dir, persist_dir, e);
    if (!p) return Fail(p.error());
    std::string name = e.InstallName();
    if (pathExists(p->data)) {
      if (p->file) {
        // A directory stored where the manifest wants a file cannot be copied, so it is removed.
        // That is why existence is tested a second time below: there may now be nothing to
        // restore.
        if (fs::is_directory(fs::symlink_status(p->data, ec))) {
          if (auto st = platform::RemoveAll(p->data); !st)
            return FailWrap(fmt::format("normalize persist file {}", name), st.error());
        }
        if (pathExists(p->data)) {
          if (auto st = copyPersistFile(p->data, p->install); !st) {
            return FailWrap(fmt::format("restore persist file {}", name), st.error());
          }
        }
      } else if (auto st = linkDirectoryJunction(p->install, p->data); !st) {
        return FailWrap(fmt::format("link persist {}", name), st.error());
      }
    } else if (!p->file) {
      if (auto st = ensureInstallPersistDirectory(p->install); !st)
        return FailWrap(fmt::format("ensure {}", name), st.error());
    }
  }
  return {};
}

// Hooks start from a clean slate where nothing is persisted yet: what the
// archive put at such a path is cleared (a non-empty folder kept for a
// folder entry).
Status prepareInstallDirForPreInstallHooks(const fs::path& version_dir, const fs::path& persist_dir,
                                           const std::vector<manifest::PersistEntry>& entries) {
  if (auto st = ensurePersistDir(persist_dir); !st) return st;
  std::error_code ec;
  for (const auto& e : entries) {
    auto p = persistPaths(version_dir, persist_dir, e);
    if (!p) return Fail(p.error());
    if (pathExists(p->data) || !pathExists(p->install)) continue;
    Status st;
    // Tested before the directory checks, so that a link is unlinked and the folder behind it is
    // not emptied.
    if (platform::IsDirLink(p->install)) {
      st = platform::RemoveDirLink(p->install);
    } else if (!fs::is_directory(fs::symlink_status(p->install, ec))) {
      st = platform::RemoveFile(p->install);
    } else if (p->file || fs::is_empty(p->install, ec)) {
      st = platform::RemoveAll(p->install);
    }
    if (!st) return FailWrap(fmt::format("remove stale {}", e.InstallName()), st.error());
  }
  return {};
}

// Gives post-install hooks the folders they may write to. File entries are skipped, because an
// empty folder under a file's name would be in the way, and entries with stored data are left to
// the restore.
Status prepareInstallDirForPostInstallHooks(const fs::path& version_dir, const fs::path& persist_dir,
                                            const std::vector<manifest::PersistEntry>& entries) {
  for (const auto& e : entries) {
    auto p = persistPaths(version_dir, persist_dir, e);
    if (!p) return Fail(p.error());
    if (p->file || pathExists(p->data)) continue;
    if (auto st = ensureInstallPersistDirectory(p->install); !st) {
      return FailWrap(fmt::format("prepare {}", e.InstallName()), st.error());
    }
  }
  return {};
}

namespace {

// Moves what the version folder holds at `from` into the persist store at
// `to`; the version's data wins over older persisted data.
Status moveInstallPersistToStore(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // Already the store's own (reached through a link): moving it onto itself
  // would delete it.
  if (sameFile(from, to)) return {};
  bool from_dir = fs::is_directory(from, ec);
  if (from_dir) {
    // With nothing stored yet the whole folder moves in a single rename; the merge below is for a
    // store that already has this folder.
    if (!pathExists(to)) {
      fs::create_directories(to.parent_path(), ec);
      fs::rename(from, to, ec);
      if (ec) return Fail(Error::FromErrno("rename " + from.string(), ec.value()));
      return {};
    }
    if (!fs::is_directory(fs::symlink_status(to, ec))) {
      if (auto st = platform::RemoveAll(to); !st) return st;
      fs::rename(from, to, ec);
      if (ec) return Fail(Error::FromErrno("rename " + from.string(), ec.value()));
      return {};
    }
    // Merges name by name: if the store holds a and b and the version holds b and c, the store
    // ends with its own a and the version's b and c. The source folder is deleted once every child
    // has moved.
    for (const auto& entry : fs::directory_iterator(from, ec)) {
      fs::path dest = to / entry.path().filename();
      if (auto st = moveInstallPersistToStore(entry.path(), dest); !st) return st;
    }
    if (ec) return Fail(Error::FromErrno("read " + from.string(), ec.value()));
    return platform::RemoveAll(from);
  }
  if (fs::is_directory(fs::symlink_status(to, ec))) {
    if (auto st = platform::RemoveAll(to); !st) return st;
  }
  fs::create_directories(to.parent_path(), ec);
  if (pathExists(to)) {
    auto data = platform::ReadFile(from);
    if (!data) return Fail(data.error());
    // The version's file is removed after the write has succeeded, so a failed write does not cost
    // the newer data.
    if (auto st = platform::WriteFile(to, *data, fs::perms(0644)); !st) return st;
    return platform::RemoveFile(from);
  }
  fs::rename(from, to, ec);
  if (ec) return Fail(Error::FromErrno("rename " + from.string(), ec.value()));
  return {};
}

}  // namespace

// Moves the persisted paths of a version out to the store before the version goes away. Paths the
// version does not have are skipped, so a second run after a partial one carries on with what is
// left.
Status SavePersistOnUninstall(const fs::path& version_dir, const fs::path& persist_dir,
                              const std::vector<manifest::PersistEntry>& entries) {
  if (auto st = ensurePersistDir(persist_dir); !st) return st;
  std::error_code ec;
  for (const auto& e : entries) {
    auto p = persistPaths(version_dir, persist_dir, e);
    if (!p) return Fail(p.error());
    std::string name = e.InstallName();
    if (!pathExists(p->install)) continue;
    // The data already lives in the store, so removing the link is enough; moving through it would
    // act on the stored data itself.
    if (linksToStore(*p)) {
      if (auto st = platform::RemoveDirLink(p->install); !st)
        return FailWrap(fmt::format("remove persist link {}", name), st.error());
      continue;
    }
    // Refused rather than moved, because the move would put a folder in place of the stored file.
    if (p->file && fs::is_directory(fs::symlink_status(p->install, ec))) {
      return Fail(fmt::format("save persist {}: expected file at {}", name, p->install.string()));
    }
    if (auto st = moveInstallPersistToStore(p->install, p->data); !st) {
      return FailWrap(fmt::format("save persist {}", name), st.error());
    }
  }
  return {};
}

namespace {

// Hard links (copies across devices) of everything below `from` into `to`,
// folders made as needed; what `to` already holds at a path is replaced.
// Links inside are copied as links, never followed.
Status linkTreeInto(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return Fail(Error::FromErrno("create " + to.string(), ec.value()));
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path src = it->path();
    const fs::path dst = to / src.filename();
    std::error_code sec;
    // The type is read without following links, so a link to a folder is not mistaken for a folder
    // and walked into.
    const auto type = fs::symlink_status(src, sec).type();
    if (sec) return Fail(Error::FromErrno("stat " + src.string(), sec.value()));
    if (type == fs::file_type::directory) {
      // A file or link standing where a folder belongs has to go, or the recursion could not
      // create its directory there.
      if (pathExists(dst) && !fs::is_directory(fs::symlink_status(dst, sec))) {
        if (auto st = platform::RemoveAll(dst); !st) return st;
      }
      if (auto st = linkTreeInto(src, dst); !st) return st;
      continue;
    }
    // The old name is removed, never written through. It may be a hard link to a file in another
    // tree, as when handOverPersistFolder lays the version's files over links to the stored ones.
    if (pathExists(dst)) {
      if (auto st = platform::RemoveAll(dst); !st) return st;
    }
    if (type == fs::file_type::symlink) {
      fs::copy_symlink(src, dst, sec);
      if (sec) return Fail(Error::FromErrno("copy link " + src.string(), sec.value()));
    } else if (type == fs::file_type::regular) {
      if (auto st = platform::HardLinkOrCopy(src, dst); !st) return Fail(st.error());
    }
  }
  // An error while opening or advancing the iterator ends the loop quietly, so it is picked up
  // here. Without this test a partly read folder would pass as complete.
  if (ec) return Fail(Error::FromErrno("read " + from.string(), ec.value()));
  return {};
}

// A unique name beside `p` for a short-lived entry: "." + its name + tag.
Result<fs::path> nameBeside(const fs::path& p, std::string_view tag) {
  // The temporary folder is made for its unique name and removed again, since the caller needs a
  // free name for a link. Staying in the same parent keeps later renames within one folder.
  auto dir = platform::MakeTempDir(p.parent_path(), "." + p.filename().string() + std::string(tag));
  if (!dir) return Fail(dir.error());
  std::error_code ec;
  fs::remove(*dir, ec);
  return *dir;
}

// A persisted folder of the active version that is still its own (a first
// install keeps it there) goes to the store, and the version is pointed at
// it, with no moment where the version lacks it: the store gets links of the
// files first (over what it had: the version's data is the newer), then the
// folder is exchanged for its link in one step (two renames where the
// system has no exchange).
Status handOverPersistFolder(const PersistPaths& p) {
  std::error_code ec;
  fs::create_directories(p.data.parent_path(), ec);
  if (ec) return Fail(Error::FromErrno("create " + p.data.parent_path().string(), ec.value()));
  // Staged beside the data, so the finished tree reaches its place by a rename instead of another
  // copy.
  auto staged = platform::MakeTempDir(p.data.parent_path(), "." + p.data.filename().string() + ".handover-");
  if (!staged) return Fail(staged.error());
  const fs::path tree = *staged / "d";
  Status st;
  // The stored files go in first and the version's over them. With a and b stored and a newer b in
  // the version, the tree holds the stored a and the newer b.
  if (fs::is_directory(fs::symlink_status(p.data, ec))) st = linkTreeInto(p.data, tree);
  if (st) st = linkTreeInto(p.install, tree);
  if (st && pathExists(p.data)) {
    // Set aside inside the staging folder, so that it is cleared together with it.
    fs::rename(p.data, *staged / "old", ec);
    if (ec) st = Fail(Error::FromErrno("rename " + p.data.string(), ec.value()));
  }
  if (st) {
    fs::rename(tree, p.data, ec);
    if (ec) st = Fail(Error::FromErrno("rename " + tree.string(), ec.value()));
  }
  (void)platform::RemoveAll(*staged);
  if (!st) return st;

  auto link = nameBeside(p.install, ".handover-");
  if (!link) return Fail(link.error());
  // The link is completed under a spare name first. The version's path then changes in the
  // exchange alone, when the stored tree is already in its place.
  if (auto made = platform::CreateDirLink(*link, fs::absolute(p.data, ec)); !made) return made;
  if (auto swapped = platform::ExchangePaths(p.install, *link); !swapped) {
    // InvalidArgument is taken to mean that paths cannot be exchanged here, and leads to the two
    // renames. Other errors are real failures: the spare link is removed and the error returned.
    if (!swapped.error().Is(ErrorKind::InvalidArgument)) {
      (void)platform::RemoveDirLink(*link);
      return swapped;
    }
    const fs::path aside = link->string() + "-old";
    fs::rename(p.install, aside, ec);
    if (ec) {
      (void)platform::RemoveDirLink(*link);
      return Fail(Error::FromErrno("rename " + p.install.string(), ec.value()));
    }
    fs::rename(*link, p.install, ec);
    if (ec) return Fail(Error::FromErrno("rename " + link->string(), ec.value()));
    return platform::RemoveAll(aside);
  }
  return platform::RemoveAll(*link);  // the version's own folder, now under the spare name
}

}  // namespace

// Gives the store the active version's data while that version stays usable. Entries that already
// link to the store are skipped, real files are copied, and real folders are exchanged for a link.
// What fits none of these is saved and restored as separate steps.
Status HandOverPersist(const fs::path& version_dir, const fs::path& persist_dir,
                       const std::vector<manifest::PersistEntry>& entries) {
  if (auto st = ensurePersistDir(persist_dir); !st) return st;
  std::error_code ec;
  for (const auto& e : entries) {
    auto p = persistPaths(version_dir, persist_dir, e);
    if (!p) return Fail(p.error());
    const std::string name = e.InstallName();
    if (!pathExists(p->install)) continue;
    // Asked of the entry itself, so a symbolic link to a folder does not count as a directory.
    const bool is_dir = fs::is_directory(fs::symlink_status(p->install, ec));
    if (linksToStore(*p)) continue;
    const bool own = !platform::IsDirLink(p->install);
    if (own && p->file && !is_dir) {
      // The store's copy, put in place by rename; the version keeps its own.
      if (fs::is_directory(fs::symlink_status(p->data, ec))) {
        if (auto st = platform::RemoveAll(p->data); !st)
          return FailWrap(fmt::format("save persist {}", name), st.error());
      }
      fs::create_directories(p->data.parent_path(), ec);
      if (auto st = platform::CopyFile(p->install, p->data); !st) {
        return FailWrap(fmt::format("save persist {}", name), st.error());
      }
      continue;
    }
    if (own && !p->file && is_dir) {
      if (auto st = handOverPersistFolder(*p); !st) return FailWrap(fmt::format("save persist {}", name), st.error());
      continue;
    }
    // Anything else (a link elsewhere, a file where a folder belongs): moved
    // and linked back as an uninstall and an install would.
    if (auto st = SavePersistOnUninstall(version_dir, persist_dir, {e}); !st) return st;
    if (auto st = restorePersistOnInstall(version_dir, persist_dir, {e}); !st) return st;
  }
  return {};
}

// ---- Shims --------------------------------------------------------------------------------

namespace {

// The first element of `p` below `base`, empty when `p` is not below it.
std::string firstElementBelow(const fs::path& p, const fs::path& base) {
  // For the base /apps, the path /apps/git/current/git.exe gives "git". The path /other/x starts
  // with ".." relative to the base and gives an empty string, as does the base itself, which is
  // ".".
  auto rel = p.lexically_relative(base);
  if (rel.empty() || rel.begin()->empty() || *rel.begin() == "." || *rel.begin() == "..") return {};
  return rel.begin()->string();
}

fs::path slashPath(std::string_view p) {
  // Trailing slashes are cut because a normalized path would keep an empty last element for them.
  // "/apps/" becomes "/apps", and the length test lets a lone "/" survive.
  std::string t = safepath::SlashSeparators(p);
  while (t.size() > 1 && t.ends_with('/')) t.pop_back();
  return fs::path(t).lexically_normal();
}

}  // namespace

// Finds the package a shim leads to from the target path alone: with the apps folder /apps, the
// target /apps/git/current/bin/git.exe belongs to "git". An empty result means the target lies
// outside the apps folder or could not be resolved.
std::string ShimOwner(std::string_view target, const fs::path& apps_dir) {
  const fs::path t = slashPath(target), base = slashPath(apps_dir.string());
  if (auto owner = firstElementBelow(t, base); !owner.empty()) return owner;
  // The root spelled another way (a linked HOME) when the shim was made.
  std::error_code ec1, ec2;
  // The weak form accepts paths whose last parts no longer exist, so a shim to a deleted file can
  // still be matched to its package.
  const fs::path real_t = fs::weakly_canonical(t, ec1), real_base = fs::weakly_canonical(base, ec2);
  if (ec1 || ec2) return {};
  return firstElementBelow(real_t, real_base);
}

namespace {

// The shims-meta entries that parse, with their names.
std::vector<std::pair<std::string, shim::Config>> shimConfigs(const fs::path& meta) {
  std::vector<std::pair<std::string, shim::Config>> out;
  std::error_code ec;
  // The error code is not examined: a missing folder yields an empty list, which callers treat as
  // having no shims. Files that cannot be read or decoded are skipped in the same way.
  for (const auto& entry : fs::directory_iterator(meta, ec)) {
    std::string file = entry.path().filename().string();
    if (!file.ends_with(".json")) continue;
    auto text = platform::ReadFile(entry.path(), 1 << 20);
    if (!text) continue;
    auto cfg = shim::DecodeConfig(*text);
    if (!cfg) continue;
    // Cuts the five characters of ".json", so "git.json" is listed as "git".
    out.emplace_back(file.substr(0, file.size() - 5), std::move(*cfg));
  }
  return out;
}

// A purely textual test on normalized paths. The base counts as being under itself, since its
// relative path is ".", while a sibling starts with ".." and is refused.
bool isUnder(const fs::path& p, const fs::path& base) {
  auto rel = fs::path(p).lexically_normal().lexically_relative(base.lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

Result<std::vector<std::string>> removeShimsForPackage(runtime::Engine& e, std::string_view name,
                                                       const fs::path& only_under) {
  std::vector<std::string> removed;
  // The whole list is read before the first removal, so the folder is not changed while it is
  // being walked.
  for (const auto& [shim_name, cfg] : shimConfigs(e.Layout().ShimsMeta())) {
    std::string target = cfg.path.empty() ? cfg.command : cfg.path;
    if (!apps::SamePackageName(ShimOwner(target, e.Layout().Apps()), name)) continue;
    // An empty only_under lifts this limit, and every shim of the package qualifies.
    if (!only_under.empty() && !isUnder(target, only_under)) continue;
    // A shim that cannot be removed is left out of the result and does not stop the others, so the
    // returned names are those really removed.
    if (auto st = e.ShimMgr().Remove(shim_name); !st) continue;
    removed.push_back(shim_name);
  }
  return removed;
}

bool HasShimsForPackage(runtime::Engine& e, std::string_view name) {
  for (const auto& [shim_name, cfg] : shimConfigs(e.Layout().ShimsMeta())) {
    if (apps::SamePackageName(ShimOwner(cfg.path.empty() ? cfg.command : cfg.path, e.Layout().Apps()), name)) return true;
  }
  return false;
}

// vars.arch does double duty: it selects the manifest's variables and also fills "$architecture"
// in their values, so it has to be set by the caller.
std::map<std::string, std::string> ShimEnvForPackage(const manifest::Manifest& m, const PackageVars& vars) {
  std::map<std::string, std::string> env;
  for (const auto& [k, v] : m.EnvVarsForInstall(vars.arch)) env[k] = ExpandPackageVars(v, vars);
  return env;
}

namespace {

// Each ending is tried once, in the order given, so more than one can go: "run.sh.cmd" first loses
// ".cmd" and then ".sh", giving "run". A name that consists of just an ending, such as ".exe", is
// kept, so the result does not become empty.
std::string stripShimSuffix(std::string name, std::initializer_list<std::string_view> endings) {
  for (auto end : endings) {
    if (name.size() > end.size() && name.ends_with(end)) name.resize(name.size() - end.size());
  }
  return name;
}

std::string lastElement(std::string_view p) {
  std::string s = ReplaceAll(std::string(p), "\\", "/");
  auto cut = s.rfind('/');
  return cut == std::string::npos ? s : s.substr(cut + 1);
}

// A command the shim starts must be executable; archives and plain
// downloads do not always say so. Windows has no such bit.
void makeRunnable(const fs::path& target) {
#ifndef _WIN32
  std::error_code ec;
  // Follows links, so the bits land on the file that would run. A missing target or a folder is
  // left alone, and a failed change is not reported.
  auto st = fs::status(target, ec);
  if (ec || !fs::is_regular_file(st)) return;
  constexpr auto exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  if ((st.permissions() & exec) == exec) return;
  fs::permissions(target, exec, fs::perm_options::add, ec);
#else
  (void)target;
#endif
}

}  // namespace

// Creates shims for the manifest's bins, then for programs found in its env_add_path folders.
// Files are looked up in version_dir, but the shims point below target_dir when one is given.
// Finalize passes the "current" link there, so the shims follow a switch of version.
Status createPackageShims(InstallState& s, const fs::path& version_dir, const fs::path& target_dir) {
  const auto& m = *s.manifest;
  const std::string arch = s.req ? installArchitecture(*s.req, m) : s.installArch;
  auto env = ShimEnvForPackage(m, packageVars(s, version_dir, arch));
  const fs::path base = target_dir.empty() ? version_dir : target_dir;
  // A failed shim does not stop the others. The first error is kept and returned at the end, after
  // as many shims as possible have been made.
  std::optional<Error> first;
  auto make = [&](const std::string& name, const fs::path& target, const std::vector<std::string>& args,
                  const std::string& label, const std::string& from) {
    auto text = platform::ReadFile(s.engine->Layout().ShimsMeta() / (name + ".json"), 1 << 20);
    if (text) {
      if (auto cfg = shim::DecodeConfig(*text)) {
        std::string owner = ShimOwner(cfg->path.empty() ? cfg->command : cfg->path, s.engine->Layout().Apps());
        // A name already served by another package is left to it and is not an error. A shim whose
        // target lies outside the apps folder has no owner and does not block the new one.
        if (!owner.empty() && !apps::SamePackageName(owner, s.pkgName)) {
          s.Line(fmt::format("    skipped shim {} (already provided by {})", name, owner));
          return;
        }
      }
    }
    makeRunnable(target);
    shim::CreateOpts opts;
    opts.args = args;
    opts.env = env;
    auto st = s.engine->ShimMgr().Create(name, target.string(), opts);
    if (!st) {
      s.Line(fmt::format("    {} failed to create shim for {}: {}", kRedCross, label, st.error().Message()));
      if (!first) first = Error::Wrap(fmt::format("shim {}", name), st.error());
      return;
    }
    if (from.empty()) {
      s.Line(fmt::format("    {} {}", kGreenCheck, name));
    } else {
      s.Line(fmt::format("    {} {} (from {})", kGreenCheck, name, from));
    }
  };
  auto bins = m.BinariesForInstall(arch);
  bool any = false;
  for (const auto& entry : bins) {
    auto bin = ParseBinPatternParts(entry);
    if (bin.Path.empty()) continue;
    if (!any) s.Line("  Creating shims...");
    any = true;
    std::string name = stripShimSuffix(lastElement(bin.Alias.empty() ? bin.Path : bin.Alias),
                                       {".exe", ".bat", ".cmd", ".sh", ".EXE", ".BAT", ".CMD", ".SH"});
    auto resolved = resolveInstalledBinPath(version_dir, bin.Path, bin.Alias);
    // The lookup runs against the real version folder, while the target is put together on the
    // base. "bin/tool.exe" found in version 1.2 thus becomes "current/bin/tool.exe".
    auto target = safepath::JoinUnderBase(base, resolved.Found ? resolved.Rel : bin.Path);
    if (!target) {
      if (!first) first = Error::Wrap(fmt::format("shim {}", name), target.error());
      continue;
    }
    make(name, *target, bin.Args, bin.Path, "");
  }
  // Carries over whether a heading was printed, so a package with bins does not get a second one.
  bool announced = any;
  for (const auto& dir : m.EnvAddPathsForInstall(arch)) {
    if (!announced) {
      s.Line("  Creating shims (from env_add_path)...");
      announced = true;
    }
    // A "." stands for the version folder itself and is passed on as an empty path.
    auto abs = safepath::JoinUnderBase(version_dir, dir == "." ? std::string() : dir);
    if (!abs) {
      if (!first) first = Error::Wrap(fmt::format("read {}", dir), abs.error());
      continue;
    }
    std::error_code ec;
    // A listed folder that does not exist is no error; one that exists but cannot be read is
    // reported and fails the step at the end.
    if (!fs::exists(*abs, ec)) continue;
    fs::directory_iterator it(*abs, ec);
    if (ec) {
      s.Line(fmt::format("    cannot read directory {}: {}", abs->string(), ec.message()));
      if (!first) first = Error::FromErrno(fmt::format("read {}", abs->string()), ec.value());
      continue;
    }
    std::vector<fs::path> files;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      std::string lower = ToLower(it->path().filename().string());
      if (lower.ends_with(".exe") || lower.ends_with(".cmd")) files.push_back(it->path());
    }
    // Directory order is unspecified, so sorting gives the same order of shims and messages on
    // each run.
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      std::string fname = f.filename().string();
      std::string name = fname;
      // Stops after one ending, unlike stripShimSuffix: "run.cmd.exe" becomes "run.cmd".
      for (std::string_view end : {".exe", ".cmd", ".EXE", ".CMD"}) {
        if (name.size() > end.size() && name.ends_with(end)) {
          name.resize(name.size() - end.size());
          break;
        }
      }
      // Swaps the version folder for the base while keeping the path inside: "1.2/tools/a.exe"
      // becomes "current/tools/a.exe".
      fs::path target = base / f.lexically_relative(version_dir);
      make(name, target, {}, fname, dir);
    }
  }
  if (first) return Fail(*first);
  return {};
}

// ---- Scripts -------------------------------------------------------------------------------

std::vector<std::string> scriptsNeeded(const manifest::Manifest& m, std::string_view arch, std::string_view package,
                                       std::string_view download_name, std::string_view ext) {
  // Lists the kinds of scripts the install would run, in running order. Pre-install hooks that are
  // recognized as a move-flatten or as the 7-Zip arm64 case are left out, because
  // finalizePackageInstall does their work natively. An MSI hook install is listed as pre_install
  // when nothing else was found.
  std::vector<std::string> kinds;
  auto pre = m.PreInstallHooksForInstall(arch);
  if (!pre.empty() && !isMoveFlattenPreInstall(pre) && !isSevenZipArm64SFXPreInstall(package, arch, pre)) {
    kinds.push_back("pre_install");
  }
  if (m.HasInstallerScriptForInstall(arch)) kinds.push_back("installer script");
  if (!m.PostInstallHooksForInstall(arch).empty()) kinds.push_back("post_install");
  if (manifest::IsMsiHookInstall(download_name, ext) && kinds.empty()) kinds.push_back("pre_install");
  return kinds;
}

// ---- Finalize ---------------------------------------------------------------------------------

namespace {

std::string firstSegment(std::string_view path) {
  // Lowercase with forward slashes, so ".\Tool\bin\a.exe" gives "tool". A path without a separator
  // is returned whole.
  std::string p = ToLower(ReplaceAll(std::string(path), "\\", "/"));
  while (p.starts_with("./")) p = p.substr(2);
  return p.substr(0, p.find('/'));
}

// Whether the manifest refers to the single top folder by name (a bin, an
// env_add_path folder, a persisted path or a shortcut inside it): then the
// folder is the layout the manifest wants, not a wrapper to flatten.
bool manifestNamesTopFolder(const InstallState& s, std::string_view arch) {
  std::error_code ec;
  // Looks at a single entry, so the answer has a meaning just for a folder with one top entry.
  // Finalize therefore asks installNeedsMoveFlatten first.
  fs::directory_iterator it(s.installDir, ec);
  if (ec || it == fs::directory_iterator()) return false;
  std::string top = ToLower(it->path().filename().string());
  const auto& m = *s.manifest;
  std::vector<std::string> paths = m.EnvAddPathsForInstall(arch);
  for (const auto& b : m.BinariesForInstall(arch)) paths.push_back(ParseBinPatternParts(b).Path);
  for (const auto& p : m.PersistEntriesForInstall(arch)) paths.push_back(p.InstallName());
  for (const auto& sc : m.ShortcutEntriesForInstall(arch)) paths.push_back(sc.Target);
  for (const auto& p : paths) {
    if (!p.empty() && firstSegment(p) == top) return true;
  }
  return false;
}

}  // namespace

Status refreshInstalledFiles(InstallState& s) {
  // Emptied first, so files that a hook deleted or moved do not linger in the map or in the size.
  s.installedPaths.clear();
  s.totalSize = 0;
  return refreshInstalledFilesFromDir(s.engine->Store(), s.installDir, s.installedPaths, s.totalSize);
}

Status restorePersistForInstall(InstallState& s, const std::vector<manifest::PersistEntry>& persist) {
  const fs::path persist_dir = s.engine->Layout().Persist() / s.pkgName;
  const fs::path pkg_dir = s.installDir.parent_path();
  const std::string& version = s.manifest->Version;
  // An upgrade: the data of the active version moves to the persist store
  // first, so the new version starts with it, and the old version is
  // pointed at the store too, so switching back finds the same data.
  if (auto cur = apps::ReadCurrent(pkg_dir); cur && !cur->empty() && *cur != version && DirPopulated(pkg_dir / *cur)) {
    // The entries belong to the manifest being installed, so they decide which paths of the old
    // version are handed over.
    fs::path old = pkg_dir / *cur;
    if (auto st = HandOverPersist(old, persist_dir, persist); !st)
      return FailWrap("save persist of " + *cur, st.error());
  }
  // Runs after the handover, since it chooses between linking, copying and leaving alone by what
  // the store holds at that moment.
  return restorePersistOnInstall(s.installDir, persist_dir, persist);
}

// These are defined in envshort.cpp. The signatures have to match the definitions there, or the
// program will not link.
Status applyPackageEnvSet(InstallState& s, const std::string& arch);
Status createPackageShortcuts(InstallState& s, const std::string& arch);
void applyInstallContextRegistry(InstallState& s);

// The order is the contract here: files are settled first, then current is linked, then shims and
// user settings are made, then the record and the index are written. A failed step returns at
// once, so nothing later claims success. An .exe install driven by its own script skips persist
// handling, hooks and the registry import.
Status finalizePackageInstall(InstallState& s, std::string_view ext) {
  const auto& m = *s.manifest;
  std::string arch = installArchitecture(*s.req, m);
  bool script_install = isExeInstallerScriptInstall(ext, m, arch);
  const fs::path pkg_dir = s.installDir.parent_path();
  auto persist = m.PersistEntriesForInstall(arch);
  // Persisted data is in place before any hook runs, so hooks work on the user's data and not on
  // the package's defaults.
  if (!persist.empty() && !script_install) {
    if (auto st = restorePersistForInstall(s, persist); !st) return st;
  }
  auto pre = m.PreInstallHooksForInstall(arch);
  if (!script_install) {
    if (isMoveFlattenPreInstall(pre)) {
      if (auto st = ensureMoveFlattenInstallDir(s.installDir, s.installedPaths); !st) return st;
    } else if (isSevenZipArm64SFXPreInstall(s.pkgName, arch, pre)) {
      std::string key;
      for (const auto& [rel, k] : s.installedPaths) {
        // Matched by the last path element, because the archive may be recorded below a subfolder.
        // With no match the key stays empty.
        if (lastElement(rel) == s.downloadName) key = k;
      }
      SevenZipArm64Sfx in;
      in.Store = &s.engine->Store();
      in.VersionDir = s.installDir;
      in.Manifest = &m;
      in.DownloadName = s.downloadName;
      in.StoreKey = key;
      in.Ctx = s.ctx;
      // The path of 7-Zip is looked up when the step asks for it, so its absence is an error just
      // for a run that needs it.
      in.EnsureSevenZip = [&s]() -> Result<fs::path> {
        auto p = s.engine->Extractor().SevenZipPath();
        if (p.empty()) return Fail("7-Zip not available");
        return p;
      };
      if (auto st = applySevenZipArm64SFXInstall(in); !st) return st;
    } else if (!pre.empty()) {
      if (auto st = runPreInstallHook(s, arch); !st) return st;
      if (auto st = refreshInstalledFiles(s); !st)
        return FailWrap("index installed files after pre_install", st.error());
    }
  }
  if (m.HasInstallerScriptForInstall(arch) && !script_install) {
    if (auto st = runManifestInstallerHook(s, arch); !st) return st;
    if (auto st = refreshInstalledFiles(s); !st) {
      return FailWrap("index installed files after installer script", st.error());
    }
  }
  auto moved = ensureExtractDirFlattened(s.installDir, &m, arch);
  if (!moved) return Fail(moved.error());
  if (*moved) {
    // Flattening changes the paths relative to the version folder, so the recorded ones are out of
    // date.
    if (auto st = refreshInstalledFiles(s); !st) return FailWrap("index installed files after flatten", st.error());
  }
  // Checked before current is linked, so a version with missing bins does not become the active
  // one. It follows the flattening because bin paths are relative to the flattened folder.
  if (auto st = validateManifestBins(s.installDir, m, arch); !st) return st;
  if (!script_install) {
    // A single top folder is unwrapped unless the manifest mentions it. With the bin "tool\a.exe"
    // the folder "tool" is part of the wanted layout, and moving its contents up would break that
    // path.
    if (isMoveFlattenPreInstall(pre) || (installNeedsMoveFlatten(s.installDir) && !manifestNamesTopFolder(s, arch))) {
      if (auto st = ensureMoveFlattenInstallDir(s.installDir, s.installedPaths); !st) return st;
    }
    if (auto st = runManifestPostInstall(s, arch); !st) return st;
    // The rescan is limited to hooks that write files; for others the recorded paths still hold.
    if (postInstallWritesFiles(m.PostInstallHooksForInstall(arch))) {
      if (auto st = refreshInstalledFiles(s); !st)
        return FailWrap("index installed files after post_install", st.error());
    }
    if (auto st = repairSevenZipArm64Layout(s.installDir); !st) return FailWrap("repair 7zip arm64 layout", st.error());
    applyInstallContextRegistry(s);
  }

  s.Step(progress::kPhaseLink, progress::kStatusRunning, "progress.link.files");
  // Every file is in place: the folder is a version from here on, before
  // anything (current, shims) leads to it.
  if (auto st = apps::ClearVersionIncomplete(s.installDir); !st) return FailWrap("mark install dir", st.error());
  if (auto st = apps::LinkCurrent(pkg_dir, m.Version); !st) return FailWrap("link current", st.error());
  s.Line(fmt::format("  Linking current => {}", (pkg_dir / m.Version).string()));

  s.Step(progress::kPhaseShim, progress::kStatusRunning, "progress.shim.creating");
  // Old shims go first, so a command that the new manifest no longer lists disappears. Creation
  // then writes the full set again.
  auto removed = removeShimsForPackage(*s.engine, s.pkgName);
  if (!removed) return FailWrap("remove old shims", removed.error());
  auto shims = Timed(s.prof.get(), &Profile::Shim,
                     [&] { return createPackageShims(s, s.installDir, pkg_dir / std::string(apps::kCurrent)); });
  if (!shims) return FailWrap("create shims", shims.error());

  if (auto st = applyPackageEnvSet(s, arch); !st) return FailWrap("apply env_set", st.error());
  if (auto st = createPackageShortcuts(s, arch); !st) return FailWrap("create shortcuts", st.error());

  // The install record comes last: a version folder that has one finished
  // every step, so a run killed before it is finished again, not taken for
  // installed with its shims missing.
  if (auto st = apps::SaveInstallRecord(s.installDir, InstallBucket(s), manifest::Encode(m), s.unverified, arch);
      !st) {
    return FailWrap("save install record", st.error());
  }

  s.Step(progress::kPhaseIndex, progress::kStatusRunning, "progress.index.updating");
  auto cached = Timed(s.prof.get(), &Profile::Cache, [&]() -> Status {
    auto& idx = s.engine->Cache();
    Json meta = Json::object();
    // Starts from the metadata of the earlier install, so other keys survive an upgrade. The
    // "unverified" mark is set or erased each time, as it describes this download and not the
    // previous one.
    if (auto prev = idx.GetInstalled(s.pkgName)) meta = prev->Metadata;
    if (s.unverified) {
      meta["unverified"] = true;
    } else if (meta.is_object()) {
      meta.erase("unverified");
    }
    // A relink from the cache records what the index already holds.
    bool same = s.fromCache && s.cachedEntry && s.cachedEntry->Version == m.Version &&
                s.cachedEntry->Paths == s.installedPaths && s.cachedEntry->Size == s.totalSize;
    if (!same) {
      // Skipped for an unchanged relink; the installed entry below is written in either case,
      // since it names the folder that is now in use.
      if (auto st = idx.AddPaths(s.pkgName, m.Version, s.installedPaths, s.totalSize); !st) return st;
    }
    return idx.AddInstalled(s.pkgName, m.Version, s.installDir.string(), s.totalSize, meta);
  });
  // The install record already exists at this point, so a failure here reports an error for a
  // version whose folder is complete.
  if (!cached) return FailWrap("update cache index", cached.error());
  s.Line(fmt::format("  {} {}@{} installed", kGreenCheck, s.pkgName, m.Version));
  s.Step(progress::kPhaseComplete, progress::kStatusSuccess, "progress.install.package_complete",
         Json{{"package", s.pkgName}}, 100);
  return {};
}

}  // namespace zarn::install
