/*
 * Builds the typed errors for names that do not resolve and for things that are not installed.
 * Each Make function composes the user's text first, then moves its arguments into a detail
 * object, and returns an Error carrying text, kind and detail together. That order matters, as a
 * moved-from string can no longer be relied on for the text. IsResolveNotice sorts such errors by
 * kind alone, without reading their text.
 */
#include "core/apperr/kinds.hpp"

#include <memory>

#include "core/base/strings.hpp"

namespace zarn {

Error Sentinel(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::ManifestNotFound: return Error("manifest not found", kind);
    case ErrorKind::ManifestAmbiguous: return Error("manifest ambiguous", kind);
    case ErrorKind::BucketNotInstalled: return Error("bucket not installed", kind);
    case ErrorKind::PackageNotInstalled: return Error("package not installed", kind);
    default: return Error(std::string(), kind);
  }
}

Error MakeManifestNotFound(std::string name, std::string searched) {
  std::string text = "manifest not found: " + name;
  if (!searched.empty()) text += " (searched in: " + searched + ")";
  auto d = std::make_shared<ManifestNotFound>();
  d->Name = std::move(name);
  d->Searched = std::move(searched);
  return Error(std::move(text), ErrorKind::ManifestNotFound).WithDetail(std::move(d));
}

// The text opens with "manifest not found" just like the plain not-found error, so callers must
// tell the two apart by kind or detail.
Error MakeManifestAmbiguous(std::string name, std::vector<std::string> matches) {
  std::string text = "manifest not found: " + Quote(name) + " is ambiguous (found in: " + Join(matches, ", ") + ")";
  auto d = std::make_shared<ManifestAmbiguous>();
  d->Name = std::move(name);
  d->Matches = std::move(matches);
  return Error(std::move(text), ErrorKind::ManifestAmbiguous).WithDetail(std::move(d));
}

// With cause "x" and hint "main/git" the text is "find manifest: x", a blank line, "Did you mean:"
// and the indented hint; the break after the last hint is trimmed off.
Error MakeManifestSuggest(Error cause, std::vector<std::string> hints) {
  std::string text = "find manifest: " + cause.Message();
  if (!hints.empty()) {
    text += "\n\nDid you mean:\n";
    for (const auto& h : hints) text += "  " + h + "\n";
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  auto d = std::make_shared<ManifestSuggest>();
  d->Hints = std::move(hints);
  return Error::WrapText(std::move(text), std::move(cause), ErrorKind::ManifestSuggest).WithDetail(std::move(d));
}

Error MakeBucketNotInstalled(std::string name) {
  std::string text = "bucket " + Quote(name) + " is not installed; run: zarn bucket add " + name + " <repo-url>";
  auto d = std::make_shared<BucketNotInstalled>();
  d->Name = std::move(name);
  return Error(std::move(text), ErrorKind::BucketNotInstalled).WithDetail(std::move(d));
}

Error MakePackageNotInstalled(std::string name, std::string version) {
  std::string text = version.empty() ? "package " + Quote(name) + " is not installed (check with zarn list)"
                                     : name + "@" + version + " is not installed";
  auto d = std::make_shared<PackageNotInstalled>();
  d->Name = std::move(name);
  d->Version = std::move(version);
  return Error(std::move(text), ErrorKind::PackageNotInstalled).WithDetail(std::move(d));
}

// The suggestion needs its own test: its cause can be any error, such as a plain failed lookup,
// that has neither of the other two kinds.
bool IsResolveNotice(const Error& err) {
  return err.Is(ErrorKind::ManifestSuggest) || err.Is(ErrorKind::ManifestNotFound) ||
         err.Is(ErrorKind::ManifestAmbiguous);
}

}  // namespace zarn
