// Finding the manifest of a package reference inside one bucket.
#include "core/apperr/kinds.hpp"
#include "core/base/log.hpp"
#include "core/base/strings.hpp"
#include "core/bucket/bucket.hpp"
#include "core/safepath/safepath.hpp"

namespace zarn::bucket {
namespace {

// A bucket is a clone of somebody else's repository: a manifest that is a
// link (or lies in a linked folder) is read only when it resolves inside the
// bucket, so a reference can never make us read a file elsewhere.
bool insideBucket(const fs::path& canonicalRoot, const fs::path& candidate) {
  std::error_code ec;
  fs::path real = fs::canonical(candidate, ec);
  if (ec) return false;
  auto rel = real.lexically_relative(canonicalRoot);
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

Result<FoundManifest> Registry::FindManifest(std::string_view ref) const {
  std::string_view rest = ref;
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(0, at);
  std::string bucketName = "main";
  std::string_view pkg = rest;
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
    bucketName = std::string(rest.substr(0, slash));
    pkg = rest.substr(slash + 1);
  }

  Bucket b;
  {
    std::shared_lock lock(mu_);
    auto it = buckets_.find(bucketName);
    if (it == buckets_.end()) return Fail(BucketNotFound(bucketName));
    b = it->second;
  }
  // The package part becomes a file name: one safe segment, nothing more.
  if (auto st = safepath::ValidateSegment("package name", pkg); !st) return Fail(st.error());

  std::error_code ec;
  fs::path root = fs::canonical(b.Root, ec);
  if (ec) root = b.Root;
  for (const auto& path : manifest::BucketManifestCandidatePaths(b.Root, b.Name, pkg)) {
    std::error_code sec;
    auto status = fs::status(path, sec);
    if (sec || !fs::exists(status)) continue;  // missing or cannot be examined
    if (!insideBucket(root, path)) {
      log::Debug("buckets: " + path.string() + " leads outside its bucket; ignored");
      continue;
    }
    auto m = manifest::ParseFile(path);
    if (!m) return FailWrap("parse manifest", m.error());
    return FoundManifest{b.Name, path, std::move(*m)};
  }
  return Fail(MakeManifestNotFound(std::string(rest), b.Root.string()));
}

Result<std::pair<fs::path, manifest::Manifest>> Registry::GetManifestPath(std::string_view ref) const {
  auto found = FindManifest(ref);
  if (!found) return Fail(found.error());
  return std::pair{std::move(found->Path), std::move(found->Manifest)};
}

}  // namespace zarn::bucket
