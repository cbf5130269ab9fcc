/*
 * Manages the version folders of an installed package: which ones count as installed, which one
 * the `current` link selects, and which are half filled or half removed. The state lives on disk
 * as folders, the link and empty marker files beside the folders. ListVersions filters out links,
 * empty folders and marked folders; PickDefaultVersion, ActiveInstallDir and EnsureCurrent build
 * on that list, and of these only EnsureCurrent writes the link. The remaining functions match
 * typed names to stored folders, read a package and version out of a file path, and total up files
 * and bytes.
 */
#include "core/apps/apps.hpp"

#include <algorithm>

#include "core/base/strings.hpp"
#include "core/platform/platform.hpp"
#include "core/safepath/safepath.hpp"

namespace zarn::apps {
namespace {

// symlink_status does not follow links, so a link to a folder is not a real one; an error also
// gives false.
bool isRealDir(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

// Looks at the entry itself, so a link whose target is gone still exists; a path that cannot be
// examined counts as absent.
bool entryExists(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// A directory with at least one entry (following a link, as the active
// version is reached through `current`) that no install is still filling.
bool populatedDir(const fs::path& p);

bool populatedDir(const fs::path& p) { return platform::DirHasEntries(p) && !VersionIncomplete(p); }

Result<fs::path> absolutePath(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return Fail(Error::FromErrno("absolute path " + p.string(), ec.value()));
  return abs.lexically_normal();
}

std::string lastElement(const fs::path& p) {
  fs::path clean = p.lexically_normal();
  if (!clean.has_filename()) clean = clean.parent_path();
  return clean.filename().string();
}

}  // namespace

namespace {

// Drops a trailing separator before splitting: "pkg/1.0/" and "pkg/1.0" must both give
// "pkg/.1.0.incomplete", or the marker would land inside the version folder under another name.
fs::path markerPath(const fs::path& version_dir, std::string_view suffix) {
  fs::path dir = version_dir.lexically_normal();
  if (!dir.has_filename()) dir = dir.parent_path();
  return dir.parent_path() / ("." + dir.filename().string() + std::string(suffix));
}

// fs::remove reports no error for a missing file, so clearing a marker that is not there succeeds.
Status removeMarker(const fs::path& marker) {
  std::error_code ec;
  fs::remove(marker, ec);
  if (ec) return Fail(Error::FromErrno("remove " + marker.string(), ec.value()));
  return {};
}

}  // namespace

fs::path IncompleteMarkerPath(const fs::path& version_dir) { return markerPath(version_dir, kIncompleteSuffix); }
fs::path RemovingMarkerPath(const fs::path& version_dir) { return markerPath(version_dir, kRemovingSuffix); }

bool VersionIncomplete(const fs::path& version_dir) {
  return entryExists(IncompleteMarkerPath(version_dir)) || VersionBeingRemoved(version_dir);
}

bool VersionBeingRemoved(const fs::path& version_dir) { return entryExists(RemovingMarkerPath(version_dir)); }

Status MarkVersionIncomplete(const fs::path& version_dir) {
  return platform::WriteFile(IncompleteMarkerPath(version_dir), "", fs::perms(0644));
}

Status ClearVersionIncomplete(const fs::path& version_dir) { return removeMarker(IncompleteMarkerPath(version_dir)); }

Status MarkVersionRemoving(const fs::path& version_dir) {
  return platform::WriteFile(RemovingMarkerPath(version_dir), "", fs::perms(0644));
}

Status ClearVersionRemoving(const fs::path& version_dir) { return removeMarker(RemovingMarkerPath(version_dir)); }

std::vector<std::string> VersionsBeingRemoved(const fs::path& package_dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(package_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string file = it->path().filename().string();
    // The size test also refuses a name with nothing between the dot and the suffix. For
    // ".1.0.removing" the size is 13 and the suffix 9, so substr(1, 3) below gives "1.0".
    if (file.size() <= 1 + kRemovingSuffix.size() || file.front() != '.' || !file.ends_with(kRemovingSuffix)) continue;
    std::string version = file.substr(1, file.size() - 1 - kRemovingSuffix.size());
    if (safepath::ValidateSegment("version", version)) out.push_back(std::move(version));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Validates the name and finds the target folder before the old link is removed, so a bad or
// missing version leaves `current` as it was.
Status LinkCurrent(const fs::path& package_dir, std::string_view version) {
  if (auto ok = safepath::ValidateSegment("version", version); !ok) return ok;
  auto target = absolutePath(package_dir / platform::PathFromUtf8(version));
  if (!target) return Fail(target.error());
  if (!isRealDir(*target)) {
    std::error_code ec;
    if (!fs::is_directory(*target, ec))
      return Fail("version directory not found: " + target->string(), ErrorKind::NotExist);
  }
  auto link = absolutePath(package_dir / std::string(kCurrent));
  if (!link) return Fail(link.error());
  std::error_code ec;
  fs::create_directories(link->parent_path(), ec);
  if (ec) return Fail(Error::FromErrno("create " + link->parent_path().string(), ec.value()));
  (void)RemoveCurrent(package_dir);
  if (auto st = platform::CreateDirLink(*link, *target); !st) return FailWrap("link current", st.error());
  return {};
}

Status RemoveCurrent(const fs::path& package_dir) {
  fs::path link = package_dir / std::string(kCurrent);
  std::error_code ec;
  auto st = fs::symlink_status(link, ec);
  // Tested before `ec`, because a missing path may also set an error code, and having no link to
  // remove is a success.
  if (st.type() == fs::file_type::not_found) return {};
  if (ec) return Fail(Error::FromErrno("stat " + link.string(), ec.value()));
  if (auto r = platform::RemoveDirLink(link); !r) return FailWrap("rmdir current", r.error());
  return {};
}

// Yields only the last folder name of the link's target and does not check that the target exists;
// EnsureCurrent and ActiveInstallDir test that themselves.
Result<std::string> ReadCurrent(const fs::path& package_dir) {
  auto target = platform::ReadDirLink(package_dir / std::string(kCurrent));
  if (!target) return Fail(target.error());
  fs::path t = *target;
  // A relative target is relative to the folder holding the link, not to the working directory.
  if (t.is_relative()) t = package_dir / t;
  auto abs = absolutePath(t);
  if (!abs) return Fail(abs.error());
  return lastElement(*abs);
}

Result<InstalledPath> CurrentInstalledPath(const layout::RootLayout& root, std::string_view name) {
  auto dir = root.PackageDir(name);
  if (!dir) return Fail(dir.error());
  const fs::path& pkg = *dir;
  if (!entryExists(pkg / std::string(kCurrent)))
    return Fail("package not installed: " + std::string(name), ErrorKind::NotExist);
  auto ver = ReadCurrent(pkg);
  if (!ver) return FailWrap("failed to read current version", ver.error());
  return InstalledPath{pkg, *ver};
}

Result<std::vector<std::string>> ListVersions(const fs::path& package_dir) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(package_dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return Fail(Error::FromErrno("read " + package_dir.string(), ec.value()));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Fail(Error::FromErrno("read " + package_dir.string(), ec.value()));
    std::string name = it->path().filename().string();
    // Without this the active version could appear a second time, under the name "current".
    if (name == kCurrent || !isRealDir(it->path())) continue;
    if (populatedDir(it->path())) out.push_back(std::move(name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::string> PickDefaultVersion(const fs::path& package_dir) {
  auto versions = ListVersions(package_dir);
  if (!versions || versions->empty()) return std::nullopt;
  return versions->back();
}

std::optional<ActiveDir> ActiveInstallDir(const fs::path& package_dir) {
  if (auto cur = ReadCurrent(package_dir); cur && !cur->empty()) {
    // Uses the real version name rather than the link, because markers are named after the version
    // folder and would not be found through `current`.
    fs::path dir = package_dir / *cur;
    if (populatedDir(dir)) return ActiveDir{dir, *cur};
  }
  if (auto v = PickDefaultVersion(package_dir)) return ActiveDir{package_dir / *v, *v};
  return std::nullopt;
}

Result<std::string> EnsureCurrent(const fs::path& package_dir) {
  if (auto cur = ReadCurrent(package_dir); cur && !cur->empty()) {
    // Only existence is tested here, unlike in ActiveInstallDir: an empty or marked target keeps
    // its link.
    if (entryExists(package_dir / *cur)) return *cur;
  }
  auto v = PickDefaultVersion(package_dir);
  if (!v) return std::string();
  if (auto st = LinkCurrent(package_dir, *v); !st) return Fail(st.error());
  return *v;
}

bool SamePackageName(std::string_view a, std::string_view b) { return EqualFold(a, b); }

std::string InstalledSpelling(const fs::path& apps_dir, std::string_view name) {
  std::string out(name);
  if (!safepath::IsSafeSegment(name)) return out;
  // The listing, not a lookup of the path: a file system that ignores case
  // would find the folder under the typed spelling too.
  std::vector<std::string> same;
  std::error_code ec;
  for (fs::directory_iterator it(apps_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string n = it->path().filename().string();
    // A separate code, so that one entry whose type cannot be read does not end the loop, which
    // stops on `ec`.
    std::error_code dec;
    if (!SamePackageName(n, name) || !it->is_directory(dec)) continue;
    if (n == name) return out;
    same.push_back(std::move(n));
  }
  if (same.empty()) return out;
  // The listing order is unspecified, so the smallest is taken to give a stable answer: "ZED"
  // typed with "Zed" and "zed" present gives "Zed", as 'Z' sorts before 'z'.
  return *std::min_element(same.begin(), same.end());
}

PackageVersion ParseInstallFilePath(std::string_view path) {
  // Both separators are accepted: records may come from either platform.
  fs::path p = platform::PathFromUtf8(ReplaceAll(std::string(path), "\\", "/")).lexically_normal();
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (!ec) p = abs.lexically_normal();
  // Climbs from the file: "apps/7zip/24.08/7z.exe" gives 24.08, then 7zip, whose parent must be
  // named apps. With an extra "bin" level these become bin and 24.08, the parent is 7zip, and the
  // path is refused.
  fs::path versionDir = p.parent_path();
  fs::path packageDir = versionDir.parent_path();
  std::string version = versionDir.filename().string();
  std::string name = packageDir.filename().string();
  if (packageDir.parent_path().filename() != layout::kAppsFolderName) return {};
  if (version == kCurrent) {
    if (auto cur = ReadCurrent(packageDir); cur && !cur->empty()) version = *cur;
  }
  if (name.empty() || version.empty()) return {};
  return {name, version};
}

DirCount CountInstallDir(const fs::path& dir) {
  DirCount count;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    auto st = it->symlink_status(sec);
    if (sec) continue;
    bool isDir = st.type() == fs::file_type::directory;
    if (it->path().filename() == kCurrent && (isDir || platform::IsDirLink(it->path()))) {
      // `continue` alone would not be enough: the next increment would still descend into the
      // folder.
      if (isDir) it.disable_recursion_pending();
      continue;
    }
    if (isDir) continue;
    ++count.Files;
    // Links and other special entries count as files but add no bytes; only a regular file has its
    // size added.
    if (st.type() == fs::file_type::regular) {
      auto size = it->file_size(sec);
      if (!sec) count.Bytes += static_cast<int64_t>(size);
    }
  }
  return count;
}

}  // namespace zarn::apps
