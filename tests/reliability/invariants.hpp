#pragma once
// What a root must look like whatever happened to the last program that
// wrote it (killed, out of disk, racing another): a version that counts as
// installed has all its files, `current` leads to such a version or is
// absent, every store object holds the content its name says, and every
// shim starts something that exists. Read-only: nothing in the root is
// changed, so it may run between a kill and the next zarn.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace zarn::reliability {

// Relative path inside a version folder (with '/') -> SHA-256 of its
// content, as the test that built the package knows it. Paths are followed
// through links (persisted folders are links into persist/).
using FileDigests = std::map<std::string, std::string>;

struct Expectations {
  // "name@version" -> the files that version must hold when complete.
  std::map<std::string, FileDigests> versions;
};

// Each violation as one readable line naming the path at fault; empty when
// the root is sound. A root that does not exist is sound.
std::vector<std::string> CheckRoot(const std::filesystem::path& root, const Expectations& expect = {});

// The marker an install or uninstall keeps in a version folder while the
// folder is not a whole version.
bool VersionMarkedIncomplete(const std::filesystem::path& version_dir);

}  // namespace zarn::reliability
