#pragma once
// Typed errors that let callers tell "the name does not resolve" and "that is
// not installed" apart from operations that broke. Each kind carries its
// fields as a detail (found with err.As<T>() through any wrapping) and has the
// matching ErrorKind, so err.Is(ErrorKind::...) tests the sentinel.

#include <string>
#include <string_view>
#include <vector>

#include "core/apperr/error.hpp"

namespace zarn {

// The plain sentinel error of a kind: "manifest not found", "manifest
// ambiguous", "bucket not installed" or "package not installed". Other kinds
// give an error with an empty text.
Error Sentinel(ErrorKind kind);

struct ManifestNotFound : ErrorDetail {
  std::string Name;
  std::string Searched;
};
struct ManifestAmbiguous : ErrorDetail {
  std::string Name;
  std::vector<std::string> Matches;
};
// The error's cause is the lookup failure the hints are offered for.
struct ManifestSuggest : ErrorDetail {
  std::vector<std::string> Hints;
};
struct BucketNotInstalled : ErrorDetail {
  std::string Name;
};
struct PackageNotInstalled : ErrorDetail {
  std::string Name;
  std::string Version;
};

// "manifest not found: NAME (searched in: SEARCHED)", or without the
// parenthesis when nothing was searched.
Error MakeManifestNotFound(std::string name, std::string searched = {});
// "manifest not found: "NAME" is ambiguous (found in: A, B)".
Error MakeManifestAmbiguous(std::string name, std::vector<std::string> matches);
// "find manifest: CAUSE", then a blank line, "Did you mean:" and one
// indented line per hint. Unwraps to `cause`.
Error MakeManifestSuggest(Error cause, std::vector<std::string> hints);
// "bucket "NAME" is not installed; run: zarn bucket add NAME <repo-url>".
Error MakeBucketNotInstalled(std::string name);
// "NAME@VERSION is not installed", or "package "NAME" is not installed
// (check with zarn list)" without a version.
Error MakePackageNotInstalled(std::string name, std::string version = {});

// The user named something the catalog does not resolve (rather than an
// operation breaking): a suggestion, a not-found or an ambiguous name anywhere
// in the chain.
bool IsResolveNotice(const Error& err);

}  // namespace zarn
