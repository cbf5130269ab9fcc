#pragma once
// The root folder (~/.zarn): every place inside it is named here, so no
// module spells "apps" or "shims-meta" itself, and the root's in-process lock
// table, so one table replaces a map of mutexes per module.

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "core/apperr/error.hpp"

namespace zarn::layout {

namespace fs = std::filesystem;

// The apps folder's own name. Install records are recognised by it wherever
// their root was, so it is the one folder name callers may need bare.
inline constexpr std::string_view kAppsFolderName = "apps";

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
  // The root's own copy of the shim runner program.
  fs::path ShimStub() const { return root_ / ShimStubFileName(); }
  // "shim" plus the platform's executable suffix.
  static std::string ShimStubFileName();
  fs::path Bin() const { return root_ / "bin"; }
  fs::path Apps() const { return root_ / kAppsFolderName; }
  fs::path Persist() const { return root_ / "persist"; }
  fs::path Config() const { return root_ / "config.json"; }
  fs::path Device() const { return root_ / "device.json"; }
  fs::path LaunchIndex() const { return root_ / "launch-index.json"; }
  // The user environment off Windows: the variables and PATH additions with
  // their owners, the lock their writers take turns through, and the script
  // generated from them for a shell profile to source.
  fs::path EnvStore() const { return root_ / "env.json"; }
  fs::path EnvStoreLock() const { return root_ / "env.json.lock"; }
  fs::path EnvScript() const { return root_ / "env.sh"; }
  // The lock one program holds while it installs or removes a package, so a
  // second program does not work on the same folders at the same time. Kept
  // out of apps/, which uninstall removes. `name` is a checked segment.
  fs::path PackageLock(std::string_view name) const { return root_ / "locks" / (std::string(name) + ".lock"); }

  // Checked joins: the name and version must be single safe segments.
  Result<fs::path> PackageDir(std::string_view name) const;
  Result<fs::path> VersionDir(std::string_view name, std::string_view version) const;
  Result<fs::path> PersistDir(std::string_view name) const;
  Result<fs::path> BucketDir(std::string_view bucket) const;

  // The folders made when the engine starts (mode 0755), including the 256
  // store shards "00".."ff".
  Status EnsureDirs() const;

  // The in-process mutex of one shared thing of this root ("config.json",
  // "bin/git", a partial download's identity...): every RootLayout of the
  // same root, and every module, gets the same one.
  std::mutex& Mutex(std::string_view purpose, std::string_view name = {}) const;

 private:
  fs::path root_;
};

// The process-wide table behind RootLayout::Mutex, for things named by a
// path alone (a repository anywhere): one mutex per purpose and normalised
// absolute path, never removed.
std::mutex& PathMutex(std::string_view purpose, const fs::path& path);

}  // namespace zarn::layout
