#pragma once
// Package references: [bucket/]name[@version], default bucket "main".
// The functions treat '/' and '\' alike and are pure.

#include <string>
#include <string_view>

#include "core/apperr/error.hpp"

namespace zarn::runtime {

inline constexpr std::string_view kDefaultBucket = "main";

struct PkgRef {
  std::string Name;
  std::string Version;
};

// Trims; splits at the last '@'; the name is the base name of the part before.
PkgRef ParsePkgRef(std::string_view ref);
// Drops everything from the last '@' and returns the part after the last separator.
std::string PackageBaseName(std::string_view ref);
// Drops everything from the last '@' and returns the part before the first separator, or "main".
std::string PackageBucketName(std::string_view ref);
// The form handed to the bucket registry's manifest lookup.
std::string ManifestLookupRef(std::string_view ref);

// Names and versions become folder names under apps/ and persist/, so they
// are checked before any path is built from them.
Status ValidatePackageName(std::string_view name);
Status ValidatePackageVersion(std::string_view version);  // empty is allowed ("latest")
// ParsePkgRef plus both checks.
Result<PkgRef> ParsePkgRefChecked(std::string_view ref);

}  // namespace zarn::runtime
