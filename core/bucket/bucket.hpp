#pragma once
// The bucket registry: buckets are Git clones in the root's buckets folder,
// one folder per bucket name.
// It adds them by cloning, removes them by deleting their folder, rebuilds
// its list from the disk, pulls and checks them for upstream changes, and
// finds the manifest of a package reference inside one bucket.
//
// Names and references come from users and snapshot files, so a bucket name
// is always one safe folder name, the package part of a reference one safe
// file name, and nothing is ever read or deleted outside the bucket's folder.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/apperr/error.hpp"
#include "core/base/context.hpp"
#include "core/base/json.hpp"
#include "core/git/git.hpp"
#include "core/layout/layout.hpp"
#include "core/manifest/manifest.hpp"

namespace zarn::bucket {

namespace fs = std::filesystem;

struct Bucket {
  std::string Name;
  std::string RepoURL;  // remote.origin.url; empty when unknown or not a clone
  fs::path Root;        // <buckets>/<name>
  bool Updated = false;  // an update check saw upstream commits not pulled yet
};

// Provides a private git when none is on the search path; returns its path.
using GitBootstrapper = std::function<Result<std::string>(const Context&)>;

struct FoundManifest {
  std::string Bucket;
  fs::path Path;
  manifest::Manifest Manifest;
};

// "invalid bucket name: NAME" unless the name is one safe folder name that
// does not start with '-'.
Status ValidateBucketName(std::string_view name);

// "bucket not found: NAME": no bucket of that name is registered (kind
// BucketNotInstalled, with the name as its detail).
Error BucketNotFound(std::string_view name);

// The bucket folders under `buckets_dir` (links followed) whose names pass
// ValidateBucketName, sorted; plain files are ignored and no git runs. A
// missing folder gives an empty list.
Result<std::vector<std::string>> ListBucketDirs(const fs::path& buckets_dir);

class Registry;
// Creates the root's buckets folder; the list stays empty until
// ReloadFromDisk.
Result<std::unique_ptr<Registry>> NewRegistry(const layout::RootLayout& root);

class Registry {
 public:
  explicit Registry(const layout::RootLayout& root);  // use NewRegistry
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  const fs::path& BucketsDir() const { return buckets_dir_; }
  git::Runner& Git() { return git_; }
  void SetGitBootstrapper(GitBootstrapper bootstrap);

  // Verifies git once per registry, bootstrapping a private one when needed.
  // The context stops (and receives the progress of) a git download.
  Status EnsureGit(const Context& ctx = Context::Background());

  // Progress through the context: git's lines as "clone" steps.
  Result<Bucket> Add(std::string_view name, std::string_view url, const Context& ctx = Context::Background());
  Status Remove(std::string_view name);
  Result<Bucket> Get(std::string_view name) const;
  std::vector<Bucket> List() const;
  Status ReloadFromDisk();

  // Pull each named bucket (all when empty) in turn; the first failure stops.
  // Progress through the context: an "update" step per bucket (with a line
  // naming it and one when it is done), then "complete" at 100.
  Status Update(const std::vector<std::string>& names, const Context& ctx = Context::Background());

  std::pair<git::UpdateStatus, Status> CheckUpdate(std::string_view name, const Context& ctx = Context::Background());
  // One concurrent check per bucket; failures live in the statuses.
  std::map<std::string, git::UpdateStatus> CheckUpdates(const Context& ctx = Context::Background());
  Result<std::string> CurrentCommit(std::string_view name);

  // [bucket/]name[@version]; without a bucket only "main" is searched.
  Result<FoundManifest> FindManifest(std::string_view ref) const;
  Result<std::pair<fs::path, manifest::Manifest>> GetManifestPath(std::string_view ref) const;

  // The address of a well-known bucket, from the settings given here or the
  // built-in table.
  std::optional<std::string> GetKnownBucketURL(std::string_view name) const;
  void SetKnownBucketURLs(std::map<std::string, std::string> urls);

 private:
  Status updateOne(const Bucket& b, const Context& ctx);

  std::map<std::string, std::string> known_urls_;  // guarded by mu_
  fs::path buckets_dir_;
  git::Runner git_;
  mutable std::shared_mutex mu_;  // guards buckets_
  std::map<std::string, Bucket, std::less<>> buckets_;
  std::mutex git_check_mu_;  // guards checked_git_ and bootstrap_
  bool checked_git_ = false;
  GitBootstrapper bootstrap_;
};

// ---- Well-known buckets ----------------------------------------------------

struct KnownBucket {
  std::string_view Name;
  std::string_view URL;  // built-in repository address, no ".git"
  std::string_view Description;
};
// The nine names, in their fixed order.
std::span<const KnownBucket> KnownBuckets();
// Built-in address of a known name (compared exactly).
std::optional<std::string> GetKnownBucketURL(std::string_view name);
// The address the settings give ("known_bucket_urls"), else built-in. Only
// the nine names are known; settings cannot add others.
std::optional<std::string> GetKnownBucketURL(const std::map<std::string, std::string>& user_urls,
                                             std::string_view name);
// The catalog description of a known name; empty for others.
std::string KnownBucketDescription(std::string_view name);

// ---- Error texts for users ---------------------------------------------------

// One line from a git error text: the "fatal:" message when there is one.
std::string FormatGitError(std::string_view text);
// FormatGitError of the error's text; empty for none.
std::string FormatErr(const Error* err);

}  // namespace zarn::bucket
