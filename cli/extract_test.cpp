// `zarn extract` end to end: archives built at run time, unpacked through the
// store into a folder, with hostile archives and the zip expansion setting.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "cli/clitest.hpp"
#include "core/archmember/archive_fixture.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::ArchiveEntry;
using testing::MakeArchive;
using testing::ReadFile;

// Builds archives at run time, runs `zarn extract` on them and compares the resulting tree with an
// expected list. `filesUnder` returns that tree as sorted relative paths, so directory order does
// not matter, and a missing folder gives an empty list, which the refusal checks use. Runs within
// one test share a store and a config.json; the link count and the expansion limit rely on that.
std::vector<std::string> filesUnder(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), dir).generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

using Extract = ZarnCliTest;

TEST_F(Extract, PlacesFilesAsAnInstallWould) {
  const std::vector<ArchiveEntry> entries = {
      {"pkg-1.0/bin/tool.exe", "tool"}, {"pkg-1.0/readme.txt", "read me"}, {"other/skip.txt", "x"}};
  struct Case {
    std::string kind, file;
    std::vector<std::string> args;
    std::vector<std::string> want;
  };
  // For b.zip the prefix pkg-1.0 is dropped and then app is put in front, so pkg-1.0/bin/tool.exe
  // ends up as app/bin/tool.exe.
  const Case cases[] = {
      {"zip", "a.zip", {}, {"other/skip.txt", "pkg-1.0/bin/tool.exe", "pkg-1.0/readme.txt"}},
      // Members outside the chosen folder keep their own path.
      {"zip", "b.zip", {"--extract-dir", "pkg-1.0", "--extract-to", "app"},
       {"app/bin/tool.exe", "app/other/skip.txt", "app/readme.txt"}},
      {"tar.gz", "c.tar.gz", {"--extract-dir", "pkg-1.0"}, {"bin/tool.exe", "other/skip.txt", "readme.txt"}},
      {"tar.xz", "d.tar.xz", {}, {"other/skip.txt", "pkg-1.0/bin/tool.exe", "pkg-1.0/readme.txt"}},
  };
  // The four archives hold the same three files, so the store keeps one object for each content.
  // After the loop readme.txt exists in four output trees and once in the store, which makes the 5
  // links counted below.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    fs::path archive = home / c.file;
    ASSERT_TRUE(MakeArchive(archive, c.kind, entries));
    // Each case has its own output folder, so files of one archive cannot show up in the listing
    // of another.
    fs::path dest = home / ("out-" + c.file);
    std::vector<std::string> args = {"extract", archive.string(), dest.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = zarn(args);
    ASSERT_EQ(r.exit_code, 0) << r.error_output;
    EXPECT_EQ(r.output, "Extracted " + std::to_string(c.want.size()) + " files to " + dest.string() + "\n");
    EXPECT_EQ(filesUnder(dest), c.want);
    // A progress bar redraws its line with a carriage return, so finding none shows that no bar
    // was drawn.
    EXPECT_EQ(r.error_output.find("\r"), std::string::npos) << "no bar without a terminal";
  }
  EXPECT_EQ(ReadFile(home / "out-b.zip/app/bin/tool.exe"), "tool");
  // Every copy is a hard link of the one store object.
  EXPECT_EQ(fs::hard_link_count(home / "out-c.tar.gz/readme.txt"), 5u);

  // This run has to follow the link count, since it places the same files once more.
  auto json = zarnJson({"--json", "extract", (home / "a.zip").string(), (home / "again").string()});
  EXPECT_EQ(json["files"], 3);
  EXPECT_EQ(json["dest"], (home / "again").string());
}

TEST_F(Extract, RefusesHostileArchivesAndBombs) {
  struct Case {
    std::string file, kind;
    std::vector<ArchiveEntry> entries;
  };
  // climb.zip has a harmless member ahead of the bad one. ok.txt must not appear either, so the
  // archive is refused as a whole and not member by member.
  const Case cases[] = {
      {"climb.zip", "zip", {{"ok.txt", "ok"}, {"../../escaped.txt", "evil"}}},
      {"abs.tar.gz", "tar.gz", {{"/tmp/escaped.txt", "evil"}}},
      {"link.tar.gz", "tar.gz", {{"link", "", "symlink", "/etc/passwd"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_TRUE(MakeArchive(home / c.file, c.kind, c.entries));
    // Seen from home/d/climb.zip, "../../escaped.txt" is home/escaped.txt, and one step less would
    // be home/d/escaped.txt. The extra folder keeps both places inside the temporary HOME, where
    // they can be checked.
    fs::path dest = home / "d" / c.file;
    auto r = zarn({"extract", (home / c.file).string(), dest.string()});
    EXPECT_EQ(r.exit_code, 2);  // refused input
    EXPECT_THAT(r.error_output, ::testing::StartsWith("zarn: "));
    EXPECT_EQ(std::count(r.error_output.begin(), r.error_output.end(), '\n'), 1) << r.error_output;
    EXPECT_FALSE(fs::exists(home / "escaped.txt"));
    EXPECT_FALSE(fs::exists(home / "d" / "escaped.txt"));
    EXPECT_TRUE(filesUnder(dest).empty());
  }

  // 300 MiB of zeros in a zip of a few hundred KiB: over the floor once the
  // ratio is set to 1.
  fs::path bomb = home / "bomb.zip";
  ASSERT_TRUE(testing::RunOk({"python3", "-c",
                              "import sys, zipfile\n"
                              "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                              "    with z.open('zeros.bin', 'w', force_zip64=True) as f:\n"
                              "        block = bytes(1 << 20)\n"
                              "        for _ in range(300): f.write(block)\n",
                              bomb.string()}));
  // The setting stays in config.json, so the tar.gz further down is unpacked under the same ratio
  // of 1.
  ASSERT_EQ(zarn({"config", "set", "zip_max_expansion_ratio", "1"}).exit_code, 0);
  auto r = zarn({"extract", bomb.string(), (home / "bomb").string()});
  // Status 1 sets the expansion limit apart from the 2 that the path refusals above give.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.error_output, HasSubstr("possible zip bomb (setting zip_max_expansion_ratio)"));
  EXPECT_FALSE(fs::exists(home / "bomb" / "zeros.bin"));

  // The same setting holds for what 7-Zip unpacks: 300 MiB of zeros as a tar.gz.
  fs::path tgz = home / "bomb.tar.gz";
  // Zeros makes its bytes on request: read(k) returns at most what is left, so tarfile receives
  // 300 << 20 bytes without the script holding them all at once.
  ASSERT_TRUE(testing::RunOk({"python3", "-c",
                              "import sys, tarfile\n"
                              "class Zeros:\n"
                              "    def __init__(self, n): self.n = n\n"
                              "    def read(self, k):\n"
                              "        k = min(k, self.n); self.n -= k; return bytes(k)\n"
                              "with tarfile.open(sys.argv[1], 'w:gz') as t:\n"
                              "    info = tarfile.TarInfo('zeros.bin'); info.size = 300 << 20\n"
                              "    t.addfile(info, Zeros(info.size))\n",
                              tgz.string()}));
  r = zarn({"extract", tgz.string(), (home / "bomb-tgz").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.error_output, HasSubstr("possible archive bomb (setting zip_max_expansion_ratio)"));
  EXPECT_TRUE(filesUnder(home / "bomb-tgz").empty());

  // A missing archive has a status of its own, 3, beside 2 for refused input and 1 for a run that
  // failed.
  auto missing = zarn({"extract", (home / "nope.zip").string(), (home / "x").string()});
  EXPECT_EQ(missing.exit_code, 3);
  EXPECT_EQ(missing.error_output, "zarn: archive not found: " + (home / "nope.zip").string() + "\n");
}

}  // namespace
}  // namespace zarn::cli
