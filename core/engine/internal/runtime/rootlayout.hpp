#pragma once
// The root folder (~/.zarn) and the fixed places inside it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/apperr/error.hpp"

namespace zarn::runtime {

namespace fs = std::filesystem;

class RootLayout {
 public:
  explicit RootLayout(fs::path root) : root_(std::move(root)) {}
  // <home>/.zarn
  static RootLayout ForHome(const fs::path& home) { return RootLayout(home / ".zarn"); }

  const fs::path& Root() const { return root_; }
  fs::path Store() const { return root_ / "store"; }
  fs::path StorePartial() const { return Store() / ".partial"; }
  fs::path StoreManifestHash() const { return Store() / ".manifest-hash"; }
  fs::path StoreZipIndex() const { return Store() / ".zip-index"; }
  fs::path Cache() const { return root_ / "cache"; }
  fs::path CacheIndexDB() const { return Cache() / "index.db"; }
  fs::path LegacyCacheIndex() const { return root_ / "cache-index.json"; }
  fs::path Buckets() const { return root_ / "buckets"; }
  fs::path Shims() const { return root_ / "shims"; }
  fs::path ShimsMeta() const { return root_ / "shims-meta"; }
  fs::path Bin() const { return root_ / "bin"; }
  fs::path Apps() const { return root_ / "apps"; }
  fs::path Persist() const { return root_ / "persist"; }
  fs::path Config() const { return root_ / "config.json"; }
  fs::path Device() const { return root_ / "device.json"; }
  fs::path LaunchIndex() const { return root_ / "launch-index.json"; }

  // Checked joins: the name and version must be single safe segments.
  Result<fs::path> PackageDir(std::string_view name) const;
  Result<fs::path> VersionDir(std::string_view name, std::string_view version) const;
  Result<fs::path> PersistDir(std::string_view name) const;
  Result<fs::path> BucketDir(std::string_view bucket) const;

  // The folders made when the engine starts (mode 0755), including the 256
  // store shards "00".."ff".
  Status EnsureDirs() const;

 private:
  fs::path root_;
};

// True only for a non-empty version whose folder holds at least one entry.
bool VersionDirInstalled(const fs::path& root, std::string_view name, std::string_view version);
// The version `current` names when installed, else the default version.
std::optional<std::string> InstalledPackage(const fs::path& root, std::string_view name);

}  // namespace zarn::runtime
