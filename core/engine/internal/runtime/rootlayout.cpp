/*
 * Reads the installed version off the folders on disk, accepting the one `current` names only once
 * VersionDirInstalled has found entries in its folder.
 */
#include "core/engine/internal/runtime/rootlayout.hpp"

#include "core/apps/apps.hpp"
#include "core/platform/platform.hpp"

namespace zarn::runtime {

bool VersionDirInstalled(const RootLayout& root, std::string_view name, std::string_view version) {
  if (version.empty()) return false;
  auto dir = root.VersionDir(name, version);
  return dir && platform::DirHasEntries(*dir);
}

std::optional<std::string> InstalledPackage(const RootLayout& root, std::string_view name) {
  auto pkg = root.PackageDir(name);
  if (!pkg) return std::nullopt;
  if (auto cur = apps::ReadCurrent(*pkg); cur && VersionDirInstalled(root, name, *cur)) return *cur;
  // Reached when `current` gives no version or names one that is not installed.
  return apps::PickDefaultVersion(*pkg);
}

}  // namespace zarn::runtime
