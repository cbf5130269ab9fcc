// Package references and bucket names as users and manifests give them. A
// reference that passes the checks must name a folder that stays one safe
// segment, since it becomes apps/<name>/<version>; a manifest-relative path
// that passes its check stays below its base.

#include <cstdlib>

#include "core/bucket/bucket.hpp"
#include "core/engine/internal/runtime/pkgref.hpp"
#include "core/safepath/safepath.hpp"
#include "fuzz/scratch.hpp"

using namespace zarn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::AsText(data, size);
  (void)runtime::ParsePkgRef(in);
  (void)runtime::PackageBaseName(in);
  (void)runtime::ManifestLookupRef(in);
  std::string bucket = runtime::PackageBucketName(in);
  if (bucket::ValidateBucketName(bucket) && !safepath::IsSafeSegment(bucket)) std::abort();
  if (bucket::ValidateBucketName(in) && !safepath::IsSafeSegment(in)) std::abort();
  if (auto ref = runtime::ParsePkgRefChecked(in)) {
    if (!safepath::IsSafeSegment(ref->Name)) std::abort();
    if (!ref->Version.empty() && !safepath::IsSafeSegment(ref->Version)) std::abort();
  }
  // The same text as a relative path from a manifest: once cleaned, joining
  // it must never leave the base.
  if (auto rel = safepath::ValidateManifestRelPath(in)) {
    const std::filesystem::path base = "/zarn/base";
    if (auto joined = safepath::JoinUnderBase(base, *rel)) {
      auto back = joined->lexically_relative(base);
      if (back.empty() || *back.begin() == "..") std::abort();
    }
  }
  return 0;
}
