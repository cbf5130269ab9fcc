#pragma once
// Shared by the config module's own files.

#include <functional>

#include "core/config/config.hpp"

namespace zarn::config {

// Read, change, write under the file's lock. `change` returns whether it
// changed anything; nothing is written otherwise, nor after any failure.
Status Update(const fs::path& root, const std::function<Result<bool>(Config&)>& change);
// Appends the normalised reference unless blank or present; true when added.
bool AddHidden(Config& cfg, std::string_view ref);
// The entries trimmed, blank ones dropped.
std::vector<std::string> TrimmedNonBlank(const std::vector<std::string>& in);

}  // namespace zarn::config
