#pragma once
// Shared by the cache module's source files only.

#include <string>

#include "core/cache/index.hpp"
#include "core/cache/sqlite.hpp"

namespace zarn::cache {

struct Index::Impl {
  detail::Sqlite db;
};

// The current local time as stored in every time column.
std::string NowText();

// A version counts as present when its version folder under the root's apps
// folder has at least one entry. Names and versions from the database are
// checked as single path segments first, so a stored ".." never leads
// elsewhere.
bool VersionPresent(const layout::RootLayout& root, std::string_view name, std::string_view version);

// A version whose install ran to the end: its folder holds the install record.
bool VersionFinished(const layout::RootLayout& root, std::string_view name, std::string_view version);

// The package folder for a stored name, or nothing for an unsafe name.
std::optional<fs::path> PackageDirFor(const fs::path& apps_dir, std::string_view name);

}  // namespace zarn::cache
