#pragma once
// Whether a package version is installed, read off the root's apps folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/layout/layout.hpp"

namespace zarn::runtime {

namespace fs = std::filesystem;
using layout::RootLayout;

// True only for a non-empty version whose folder holds at least one entry.
bool VersionDirInstalled(const RootLayout& root, std::string_view name, std::string_view version);
// The version `current` names when installed, else the default version.
std::optional<std::string> InstalledPackage(const RootLayout& root, std::string_view name);

}  // namespace zarn::runtime
