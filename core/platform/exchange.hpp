// Swapping two names at once, apart from platform.hpp: few callers need it.
#pragma once

#include <filesystem>

#include "core/apperr/error.hpp"

namespace zarn::platform {

// Swaps two existing entries (files, folders or links) in one step, so no
// reader ever finds either name missing. Where the system cannot (Windows,
// file systems without the Linux exchange), fails with InvalidArgument and
// changes nothing; the caller then falls back to two renames.
Status ExchangePaths(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace zarn::platform
