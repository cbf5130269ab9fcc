#pragma once
// Every path that comes from outside (manifests, archives, references, bucket
// names, snapshot files, UI calls) is checked here before it is joined.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/apperr/error.hpp"

namespace zarn::safepath {

// The sentinel text every rejection wraps; errors carry ErrorKind::UnsafePath.
inline constexpr std::string_view kUnsafePath = "unsafe path";

// A path as manifests write it, with Windows separators ("bin\\tool.exe"),
// in slash form: every check and join below starts from this text.
std::string SlashSeparators(std::string_view path);

// Cleans a manifest-relative path: slash separators, no absolute or drive
// prefix, no "..", no empty segments. Empty means "the base itself".
Result<std::string> ValidateManifestRelPath(std::string_view path);

// Joins a validated relative path under base; fails when the result would
// leave base.
Result<std::filesystem::path> JoinUnderBase(const std::filesystem::path& base, std::string_view rel);

// A single folder or file name taken from outside: never empty, ".", "..",
// absolute or drive-qualified, never carrying a separator, control
// characters or characters Windows forbids in file names, no trailing dot or
// blank, and not a reserved device name. `what` names the value in the
// error ("package name", "version", ...).
Status ValidateSegment(std::string_view what, std::string_view segment);
bool IsSafeSegment(std::string_view segment);

}  // namespace zarn::safepath
