/*
 * Pins the rules that turn a manifest's download URL into an address to fetch, a file name and an
 * extension, and the checks on names and paths that go with them. The tests are tables of literal
 * inputs and expected results, so a change of rule shows up as one failing row with its input
 * printed. ParseURL returns either a value or an error, and the loops assert which one they got
 * before reading it.
 */
#include <gtest/gtest.h>

#include "core/manifest/manifest.hpp"
#include "core/safepath/safepath.hpp"

namespace zarn::manifest {
namespace {

namespace fs = std::filesystem;

TEST(ParseURL, NamesAndExtensions) {
  struct Case {
    const char* raw;
    const char* url;
    const char* name;
    const char* ext;
  } cases[] = {
      {"https://example.invalid/files/app-1.0.zip", "https://example.invalid/files/app-1.0.zip", "app-1.0.zip", ".zip"},
      {"https://example.invalid/a/b.zip?x=1&y=/c.exe", "https://example.invalid/a/b.zip?x=1&y=/c.exe", "b.zip", ".zip"},
      {"https://example.invalid/a/b.zip#/dl.7z", "https://example.invalid/a/b.zip", "dl.7z", ".7z"},
      {"https://example.invalid/a/b.zip#dl.7z", "https://example.invalid/a/b.zip", "dl.7z", ".7z"},
      {"https://example.invalid/a/setup.exe#/sub/dl.msi_", "https://example.invalid/a/setup.exe", "dl.msi_", ".msi_"},
      {"https://example.invalid/get/tool/", "https://example.invalid/get/tool/", "tool", ""},
      {"https://example.invalid/a.zip#/", "https://example.invalid/a.zip", "a.zip", ".zip"},
      {"https://example.invalid/My%20App.ZIP", "https://example.invalid/My%20App.ZIP", "My App.ZIP", ".zip"},
      {"https://example.invalid/pkg.tar.gz", "https://example.invalid/pkg.tar.gz", "pkg.tar.gz", ".tar.gz"},
      {"https://example.invalid/pkg.TGZ", "https://example.invalid/pkg.TGZ", "pkg.TGZ", ".tar"},
      {"https://example.invalid/pkg.tar.xz", "https://example.invalid/pkg.tar.xz", "pkg.tar.xz", ".tar.xz"},
      {"https://example.invalid/setup.7z.exe", "https://example.invalid/setup.7z.exe", "setup.7z.exe", ".7z.exe"},
      {"ftp://example.invalid/pub/README", "ftp://example.invalid/pub/README", "README", ""},
      {"relative/dir/file.msi", "relative/dir/file.msi", "file.msi", ".msi"},
  };
  for (const auto& c : cases) {
    auto p = ParseURL(c.raw);
    ASSERT_TRUE(p) << c.raw << ": " << p.error().Message();
    EXPECT_EQ(p->URL, c.url) << c.raw;
    EXPECT_EQ(p->FileName, c.name) << c.raw;
    EXPECT_EQ(p->Extension, c.ext) << c.raw;
  }
}

// Whatever a manifest puts in the URL, the download name is one segment that
// can be joined under the cache folder.
TEST(ParseURL, HostileNamesStayOneSafeSegment) {
  // Escapes are decoded before the name is split at either slash, so ..%2F..%2Fevil.exe becomes
  // evil.exe. Colons, question marks and control characters turn into underscores, outer spaces
  // and trailing dots go, and con.exe gets a leading underscore because con is a Windows device
  // name. If the fragment leaves nothing usable, the name comes from the path, and if that fails
  // too it is "download": a/%2e%2e#/... runs through both steps.
  struct Case {
    const char* raw;
    const char* name;
  } cases[] = {
      {"https://example.invalid/a.zip#/../../x.exe", "x.exe"},
      {"https://example.invalid/a.zip#/a\\b.exe", "b.exe"},
      {"https://example.invalid/a.zip#/..%2F..%2Fevil.exe", "evil.exe"},
      {"https://example.invalid/a.zip#/..%5C..%5Cevil.exe", "evil.exe"},
      {"https://example.invalid/a.zip#/..", "a.zip"},
      {"https://example.invalid/a.zip#/%2e%2e", "a.zip"},
      {"https://example.invalid/a.zip#/./", "a.zip"},
      {"https://example.invalid/a.zip#/C:evil.exe", "C_evil.exe"},
      {"https://example.invalid/a.zip#/c:", "c_"},
      {"https://example.invalid/a.zip#/x%00y%0A.exe", "x_y_.exe"},
      {"https://example.invalid/a.zip#/app.exe:stream", "app.exe_stream"},
      {"https://example.invalid/a.zip#/con.exe", "_con.exe"},
      {"https://example.invalid/a.zip#/name.exe. . ", "name.exe"},
      {"https://example.invalid/a.zip#/  spaced.zip", "spaced.zip"},
      {"https://example.invalid/a.zip#/what?.zip", "what_.zip"},
      {"https://example.invalid/a/..", "download"},
      {"https://example.invalid/a/%2e%2e#/...", "download"},
      {"https://example.invalid", "download"},
      {"https://example.invalid/%2F%2F", "download"},
      {"https://example.invalid/dir%2Fsub%5Cfile.zip", "file.zip"},
  };
  for (const auto& c : cases) {
    auto p = ParseURL(c.raw);
    ASSERT_TRUE(p) << c.raw << ": " << p.error().Message();
    EXPECT_EQ(p->FileName, c.name) << c.raw;
    // The literal names fix the exact result; this ties them to the predicate in safepath, so the
    // two sets of rules cannot drift apart unnoticed.
    EXPECT_TRUE(safepath::IsSafeSegment(p->FileName)) << c.raw << " -> " << p->FileName;
  }
}

// The message quotes the whole input, fragment included, even when the bad escape is in the
// fragment. The expected texts are raw strings, so the \n in the third row is a backslash and an
// n: the real newline of the input must come out escaped.
TEST(ParseURL, Errors) {
  struct Case {
    const char* raw;
    const char* want;
  } cases[] = {
      {"https://example.invalid/a%zz.zip", R"(parse "https://example.invalid/a%zz.zip": invalid URL escape "%zz")"},
      {"https://example.invalid/a.zip#/b%4", R"(parse "https://example.invalid/a.zip#/b%4": invalid URL escape "%4")"},
      {"https://example.invalid/a\nb", R"(parse "https://example.invalid/a\nb": invalid control character in URL)"},
      {"://example.invalid/a.zip", R"(parse "://example.invalid/a.zip": missing protocol scheme)"},
  };
  for (const auto& c : cases) {
    auto p = ParseURL(c.raw);
    ASSERT_FALSE(p) << c.raw;
    EXPECT_EQ(p.error().Message(), c.want);
  }
}

// An alias must equal the whole last segment, compared without regard to case and after either
// kind of slash, which is why x.dl.msi_ fails. The hook check accepts setup.bin on its extension
// alone, and plain .msi without the underscore does not count.
TEST(DownloadNames, Aliases) {
  EXPECT_TRUE(IsMsiDownloadAlias("DL.MSI_"));
  EXPECT_TRUE(IsMsiDownloadAlias("cache\\dl.msi_"));
  EXPECT_FALSE(IsMsiDownloadAlias("x.dl.msi_"));
  EXPECT_TRUE(IsMsiHookInstall("setup.bin", ".MSI_"));
  EXPECT_FALSE(IsMsiHookInstall("setup.msi", ".msi"));
  EXPECT_TRUE(IsArchiveDownloadAlias("a/DL.7z"));
  EXPECT_TRUE(IsArchiveDownloadAlias("dl.zip"));
  EXPECT_FALSE(IsArchiveDownloadAlias("dl.tar"));
}

// A zip extension on the name is enough, whatever the URL says, and .nupkg counts as one. A name
// without an extension falls back on the URL path, with case and query ignored: "download" from
// App.Zip?token=1 is accepted.
TEST(DownloadNames, NativeZipIngest) {
  struct Case {
    const char* name;
    const char* url;
    bool want;
  } cases[] = {
      // Renamed to an archive alias: 7-Zip decides, even though the path ends in .zip.
      {"dl.7z", "https://example.invalid/a.zip#dl.7z", false},
      {"dl.zip", "https://example.invalid/a.zip", false},
      {"app.ZIP", "https://example.invalid/download?id=3", true},
      {"pkg.nupkg", "", true},
      {"download", "https://example.invalid/get/App.Zip?token=1", true},
      {"setup.exe", "https://example.invalid/setup.exe", false},
      {"app.7z", "https://example.invalid/a.zip%zz", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ShouldNativeZipIngest(c.name, c.url), c.want) << c.name << " " << c.url;
}

TEST(BucketPaths, DeprecatedAndCandidates) {
  struct Case {
    const char* root;
    const char* path;
    bool want;
  } cases[] = {
      {"/b/main", "/b/main/deprecated/old.json", true},
      {"/b/main", "/b/main/Deprecated/sub/old.json", true},
      {"C:\\b\\main", "C:\\b\\main\\deprecated\\old.json", true},
      {"/b/main", "/b/main/deprecated", false},
      {"/b/main", "/b/main/bucket/deprecated.json", false},
      {"/b/main", "/b/main/bucket/deprecated/x.json", false},
      {"/b/main", "/b/other/deprecated/x.json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsDeprecatedManifestPath(c.root, c.path), c.want) << c.path;

  auto paths = BucketManifestCandidatePaths("/b/extras", "extras", "git");
  // Comparing whole vectors also fixes the order: the root, bucket, the folder named after the
  // bucket, and deprecated last.
  EXPECT_EQ(paths, (std::vector<fs::path>{"/b/extras/git.json", "/b/extras/bucket/git.json",
                                          "/b/extras/extras/git.json", "/b/extras/deprecated/git.json"}));
}

}  // namespace
}  // namespace zarn::manifest
