/*
 * Pins the exact wording, kind and detail fields of the catalog errors, and which of them count as
 * a resolve notice. A table drives its cases through several depths of wrapping, since context may
 * be added before an error is inspected. Further tests cover the plain sentinels, the suggestion
 * that keeps its cause reachable, and reading details back through wrappers.
 */
#include "core/apperr/kinds.hpp"

#include <gtest/gtest.h>

namespace zarn {
namespace {

// Each pass wraps the previous result, so the highest number ends up outermost: two layers around
// "x" read "layer 1: layer 0: x".
Error wrapTimes(Error e, int layers) {
  for (int i = 0; i < layers; ++i) e = Error::Wrap("layer " + std::to_string(i), std::move(e));
  return e;
}

TEST(ErrorKinds, TextsKindsAndResolveNotice) {
  struct Case {
    Error err;
    std::string text;
    ErrorKind kind;
    bool notice;
  };
  const Case cases[] = {
      {MakeManifestNotFound("foo", "main, extras"), "manifest not found: foo (searched in: main, extras)",
       ErrorKind::ManifestNotFound, true},
      {MakeManifestNotFound("foo"), "manifest not found: foo", ErrorKind::ManifestNotFound, true},
      {MakeManifestAmbiguous("7zip", {"main", "versions"}),
       "manifest not found: \"7zip\" is ambiguous (found in: main, versions)", ErrorKind::ManifestAmbiguous, true},
      {MakeBucketNotInstalled("extras"), "bucket \"extras\" is not installed; run: zarn bucket add extras <repo-url>",
       ErrorKind::BucketNotInstalled, false},
      {MakePackageNotInstalled("git", "2.45.1"), "git@2.45.1 is not installed", ErrorKind::PackageNotInstalled, false},
      {MakePackageNotInstalled("git"), "package \"git\" is not installed (check with zarn list)",
       ErrorKind::PackageNotInstalled, false},
      {MakeManifestSuggest(Error("lookup failed"), {}), "find manifest: lookup failed", ErrorKind::ManifestSuggest,
       true},
  };
  for (const auto& c : cases) {
    // Adds the row's expected text to a failure, which would otherwise not say which case broke.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.err.Message(), c.text);
    EXPECT_EQ(c.err.Kind(), c.kind);
    // 0 leaves the error unwrapped, so the same checks cover the direct and the nested form.
    for (int layers : {0, 1, 3}) {
      Error wrapped = wrapTimes(c.err, layers);
      EXPECT_TRUE(wrapped.Is(c.kind));
      EXPECT_EQ(IsResolveNotice(wrapped), c.notice) << layers;
    }
  }
  // An error given no catalog kind is no notice, and neither is a not-installed sentinel. The
  // ambiguous sentinel counts although it carries no detail, as only the kind is tested.
  EXPECT_FALSE(IsResolveNotice(Error("network unreachable")));
  EXPECT_FALSE(IsResolveNotice(Sentinel(ErrorKind::PackageNotInstalled)));
  EXPECT_TRUE(IsResolveNotice(Sentinel(ErrorKind::ManifestAmbiguous)));
}

TEST(ErrorKinds, SentinelsArePlainTexts) {
  EXPECT_EQ(Sentinel(ErrorKind::ManifestNotFound).Message(), "manifest not found");
  EXPECT_EQ(Sentinel(ErrorKind::ManifestAmbiguous).Message(), "manifest ambiguous");
  EXPECT_EQ(Sentinel(ErrorKind::BucketNotInstalled).Message(), "bucket not installed");
  EXPECT_EQ(Sentinel(ErrorKind::PackageNotInstalled).Message(), "package not installed");
  EXPECT_TRUE(Sentinel(ErrorKind::BucketNotInstalled).Is(ErrorKind::BucketNotInstalled));
}

TEST(ErrorKinds, SuggestionListsHintsAndUnwrapsToItsCause) {
  // Builds a chain of three: the install context, the suggestion, and the not-found error that
  // caused it.
  Error cause = MakeManifestNotFound("gti", "main");
  Error err = Error::Wrap("install gti", MakeManifestSuggest(cause, {"main/git", "extras/gitui"}));
  EXPECT_EQ(err.Message(),
            "install gti: find manifest: manifest not found: gti (searched in: main)\n\n"
            "Did you mean:\n  main/git\n  extras/gitui");
  // The suggestion is not itself a sentinel, but its cause is reachable.
  EXPECT_TRUE(err.Is(ErrorKind::ManifestSuggest));
  EXPECT_TRUE(err.Is(ErrorKind::ManifestNotFound));
  ASSERT_NE(err.As<ManifestSuggest>(), nullptr);
  EXPECT_EQ(err.As<ManifestSuggest>()->Hints, (std::vector<std::string>{"main/git", "extras/gitui"}));
  // The not-found detail sits on the cause, so As has to go past the suggestion's own detail of
  // another type to reach it.
  ASSERT_NE(err.As<ManifestNotFound>(), nullptr);
  EXPECT_EQ(err.As<ManifestNotFound>()->Name, "gti");
  EXPECT_EQ(err.As<ManifestNotFound>()->Searched, "main");
  EXPECT_EQ(err.As<BucketNotInstalled>(), nullptr);

  // A cause whose text ends in a line break leaves no trailing break.
  EXPECT_EQ(MakeManifestSuggest(Error("x\n"), {}).Message(), "find manifest: x");
}

TEST(ErrorKinds, DetailsCarryTheFields) {
  Error amb = wrapTimes(MakeManifestAmbiguous("a", {"b1", "b2"}), 2);
  ASSERT_NE(amb.As<ManifestAmbiguous>(), nullptr);
  EXPECT_EQ(amb.As<ManifestAmbiguous>()->Matches, (std::vector<std::string>{"b1", "b2"}));
  Error pkg = wrapTimes(MakePackageNotInstalled("p", "1"), 2);
  ASSERT_NE(pkg.As<PackageNotInstalled>(), nullptr);
  EXPECT_EQ(pkg.As<PackageNotInstalled>()->Version, "1");
  // The pointer from As is used inside the same expression that holds the temporary error, which
  // is gone once the statement ends.
  EXPECT_EQ(wrapTimes(MakeBucketNotInstalled("x"), 1).As<BucketNotInstalled>()->Name, "x");
}

}  // namespace
}  // namespace zarn
