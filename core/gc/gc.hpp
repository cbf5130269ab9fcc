#pragma once
// Reclaiming store space. The cache cleanup deletes every store object that
// nothing references any more: no cache index row names it and no file in
// an installed package's active version folder has its content. The purge
// drops one package from the cache index and deletes those of its objects
// that no other package row and no installed file still uses.
//
// Both scan the installed apps in parallel and recognise installed files
// that are hard links of store objects by file identity, without reading
// them. Progress goes to an optional reporter as keyed messages with a
// percentage that does not run backwards within a phase unless new work was
// discovered. Both hold the store's cleanup lock while they read references
// and delete, so an install holding a lease never loses an object.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/apperr/error.hpp"
#include "core/base/context.hpp"
#include "core/base/json.hpp"
#include "core/cache/index.hpp"
#include "core/store/store.hpp"

namespace zarn::gc {

namespace fs = std::filesystem;

struct SpaceFreed {
  int64_t Removed = 0;  // files deleted
  int64_t Freed = 0;    // sum of their sizes
};

struct GCOptions {
  // Find the orphans and report what would be freed, deleting nothing.
  bool DryRun = false;
  // A cleanup lock the caller already holds (for several steps in a row);
  // otherwise the cleanup takes one itself.
  const store::CleanupLock* Held = nullptr;
};

// Deletes every orphaned store object. `apps_dir` may be empty or missing:
// then only the index rows keep objects alive.
// Progress goes to the context's reporter as steps with the cleanup's
// phases ("prepare", "collect", "scan", "delete", "complete") and message keys.
Result<SpaceFreed> PurgeOrphanBlobs(const Context& ctx, cache::Index& index, const store::Store* st,
                                    const fs::path& apps_dir, const GCOptions& opts = {});

// Removes the package from the cache index and deletes its objects that the
// index and installed files no longer use. Fails with "package not in cache
// index: NAME" for a package the index does not hold.
Result<SpaceFreed> PurgePackage(const Context& ctx, cache::Index& index, const store::Store* st,
                                const fs::path& apps_dir, std::string_view name);

// "~/" plus the forward-slash path relative to the home folder when the path
// lies inside it; otherwise the path as given.
std::string FriendlyDisplayPath(const fs::path& path);

}  // namespace zarn::gc
