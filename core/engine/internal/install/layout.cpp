// extract_to / extract_dir placement and flattening, install folder checks.

#include <fmt/format.h>

#include <algorithm>

#include "core/archmember/archmember.hpp"
#include "core/base/strings.hpp"
#include "core/engine/internal/install/layout.hpp"
#include "core/platform/platform.hpp"
#include "core/safepath/safepath.hpp"

namespace zarn::install {

namespace {

// Strips slashes and backslashes from both ends, then turns the inner backslashes into slashes, so
// "\app\bin/" becomes "app/bin". Doubled separators inside the path stay doubled.
std::string trimSeps(std::string_view s) {
  while (!s.empty() && (s.front() == '/' || s.front() == '\\')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.remove_suffix(1);
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// symlink_status does not follow a link in the last component, so a symlink to a directory counts
// as not a directory. A missing path also gives false.
bool isDir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}

// Takes a full snapshot before returning, so callers can rename or delete entries without
// disturbing a live iterator. Sorting makes the processing order independent of the filesystem. On
// error the list may be partial; ec tells the caller.
std::vector<fs::directory_entry> listDir(const fs::path& dir, std::error_code& ec) {
  std::vector<fs::directory_entry> out;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(*it);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path() < b.path(); });
  return out;
}

struct Found {
  fs::path parent;
  std::string candidate;
};

// Tries each spelling in order, first directly under dir, then one level down inside each
// subdirectory. For "app", dir/app gives parent dir, while dir/pkg/app gives parent dir/pkg.
std::optional<Found> findExtractDirParent(const fs::path& dir, std::string_view extract_dir) {
  for (const auto& cand : extractDirLookupPaths(extract_dir)) {
    if (isDir(dir / cand)) return Found{dir, cand};
    std::error_code ec;
    std::optional<fs::path> only;
    int matches = 0;
    for (const auto& e : listDir(dir, ec)) {
      if (!isDir(e.path())) continue;
      if (isDir(e.path() / cand)) {
        ++matches;
        only = e.path();
      }
    }
    // Two or more subdirectories holding the candidate are ambiguous, so none is picked and the
    // next spelling is tried.
    if (matches == 1) return Found{*only, cand};
  }
  return std::nullopt;
}

}  // namespace

// Judges the last component only: "a/.git/" is hidden, ".git/config" is not. A path that
// normalizes to nothing also counts as hidden.
bool IsHiddenInstallPath(std::string_view rel) {
  std::string norm = archmember::NormalizeMember(rel);
  while (!norm.empty() && norm.back() == '/') norm.pop_back();
  if (norm.empty()) return true;
  auto cut = norm.rfind('/');
  return norm[cut == std::string::npos ? 0 : cut + 1] == '.';
}

Result<fs::path> installExtractDest(const fs::path& version_dir, std::string_view extract_to) {
  auto to = safepath::ValidateManifestRelPath(extract_to);
  if (!to) return Fail(to.error());
  if (to->empty()) return version_dir;
  return safepath::JoinUnderBase(version_dir, *to);
}

// Lists the spellings to try, most specific first and without duplicates. "PFiles64/App/bin"
// yields itself, "Program Files/App/bin" and "bin". Empty or "." yields an empty list, meaning
// nothing to strip.
std::vector<std::string> extractDirLookupPaths(std::string_view extract_dir) {
  std::string norm = trimSeps(Trim(extract_dir));
  std::vector<std::string> out;
  if (norm.empty() || norm == ".") return out;
  auto add = [&](std::string s) {
    if (!s.empty() && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  };
  add(norm);
  if (norm.starts_with("PFiles64/")) add("Program Files/" + norm.substr(9));
  if (norm.starts_with("PFiles/")) add("Program Files (x86)/" + norm.substr(7));
  auto cut = norm.rfind('/');
  add(cut == std::string::npos ? norm : norm.substr(cut + 1));
  return out;
}

// Maps an archive member to its path under the install folder. With extract_dir "PFiles/App" and
// extract_to "bin", "Program Files (x86)/App/x.exe" becomes "bin/x.exe". A member outside
// extract_dir keeps its whole path. An empty result means the member is the root itself and has no
// path of its own.
Result<std::string> installMemberRelPath(std::string_view extract_to, std::string_view extract_dir,
                                         std::string_view member) {
  std::string norm = archmember::NormalizeMember(member);
  std::string rest = norm;
  for (const auto& cand : extractDirLookupPaths(extract_dir)) {
    // Inside extract_dir means equal to it or continuing with a slash:
    // "app" does not claim "apple/x".
    if (norm == cand) {
      rest.clear();
      break;
    }
    if (norm.size() > cand.size() && norm.starts_with(cand) && norm[cand.size()] == '/') {
      rest = norm.substr(cand.size() + 1);
      break;
    }
  }
  if (rest.empty()) return std::string();
  // Validation runs on the remainder, after the prefix is cut, because that is the part joined to
  // extract_to.
  auto valid = safepath::ValidateManifestRelPath(rest);
  if (!valid) {
    return Fail(Error::WrapText(fmt::format("archive member {:?}: {}", std::string(member), valid.error().Message()),
                                valid.error(), ErrorKind::UnsafePath));
  }
  if (valid->empty()) return std::string();
  auto to = safepath::ValidateManifestRelPath(extract_to);
  if (!to) return Fail(to.error());
  if (to->empty()) return *valid;
  return *to + "/" + *valid;
}

Status flattenExtractDir(const fs::path& base, std::string_view rel_dir) {
  auto rel = safepath::ValidateManifestRelPath(rel_dir);
  if (!rel) return Fail(rel.error());
  if (rel->empty()) return {};
  auto src = safepath::JoinUnderBase(base, *rel);
  if (!src) return Fail(src.error());
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(*src, ec))) {
    return FailWrap(fmt::format("read extract_dir {}", src->string()), Error("no such file or directory", ErrorKind::NotExist));
  }
  // Renaming first frees the directory's own name. If app contains a child also called app, that
  // child's target would otherwise be the directory being emptied.
  fs::path staging = src->string() + ".zarn-staging";
  fs::rename(*src, staging, ec);
  if (ec) return FailWrap(fmt::format("stage extract_dir {}", src->string()), Error::FromErrno("rename", ec.value()));
  auto entries = listDir(staging, ec);
  if (ec) return FailWrap(fmt::format("read extract_dir {}", staging.string()), Error::FromErrno("list", ec.value()));
  for (const auto& e : entries) {
    fs::path target = base / e.path().filename();
    // Existing targets are replaced, not merged. A dangling symlink counts as existing too, since
    // the link is not followed.
    if (fs::exists(fs::symlink_status(target, ec))) {
      if (auto st = platform::RemoveAll(target); !st) return FailWrap(fmt::format("replace {}", target.string()), st.error());
    }
    fs::rename(e.path(), target, ec);
    if (ec) return FailWrap(fmt::format("move {}", e.path().string()), Error::FromErrno("rename", ec.value()));
  }
  return platform::RemoveAll(staging);
}

// Returns false when extract_dir is empty or not found, leaving dir untouched, and true once the
// contents have been moved up.
Result<bool> applyExtractDirLayout(const fs::path& dir, std::string_view extract_dir) {
  auto valid = safepath::ValidateManifestRelPath(extract_dir);
  if (!valid) return Fail(valid.error());
  if (valid->empty()) return false;
  auto found = findExtractDirParent(dir, *valid);
  if (!found) return false;
  if (auto st = flattenExtractDir(found->parent, found->candidate); !st) return Fail(st.error());
  // For dir/pkg/app, the first call lifted app's contents into pkg; this one lifts pkg's contents
  // into dir. The inner level must go first, while its path is still valid.
  if (found->parent != dir) {
    if (auto st = flattenExtractDir(dir, found->parent.filename().string()); !st) return Fail(st.error());
  }
  return true;
}

// Empties dir but keeps dir itself. Stops at the first entry that cannot be removed, with earlier
// ones already gone.
Status cleanInstallDir(const fs::path& dir) {
  std::error_code ec;
  auto entries = listDir(dir, ec);
  if (ec) return Fail(Error::FromErrno("read " + dir.string(), ec.value()));
  for (const auto& e : entries) {
    if (auto st = platform::RemoveAll(e.path()); !st) return st;
  }
  return {};
}

// The hint names the parent folder, so for "foo/1.0" it suggests forcing an install of foo.
Status validateInstallDir(const fs::path& dir) {
  if (!platform::DirHasEntries(dir)) {
    return Fail(fmt::format("install directory is empty after cache install (try zarn install --force {})",
                            dir.parent_path().filename().string()));
  }
  return {};
}

}  // namespace zarn::install
