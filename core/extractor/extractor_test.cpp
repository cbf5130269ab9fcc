#include "core/extractor/extractor.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "core/archmember/archive_fixture.hpp"
#include "core/base/strings.hpp"
#include "tests/support/process.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::extractor {
namespace {

using testing::ArchiveEntry;
using ::testing::HasSubstr;
using testing::MakeArchive;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

std::string keyOf(std::string_view data) { return *store::Store::HashReader(store::BytesReader(data)); }

bool run(std::vector<std::string> argv, const fs::path& cwd = {}) {
  return testing::RunOk(std::move(argv), {.cwd = cwd});
}

// Every path under root that is not a plain file or folder.
std::vector<std::string> oddEntries(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    auto st = it->symlink_status();
    if (!fs::is_regular_file(st) && !fs::is_directory(st)) out.push_back(it->path().string());
  }
  return out;
}

struct Fixture {
  TempDir dir;
  store::Store st{dir / "store"};
  Extractor ex{st};
  Context ctx;  // reports into percents and files
  std::mutex mu;
  std::vector<double> percents;
  std::vector<std::pair<int64_t, int64_t>> files;

  Fixture() {
    EXPECT_TRUE(st.Prereqs());
    ex.SetTempDir(dir / "tmp");
    auto rep = std::make_shared<progress::CallbackReporter>([this](const progress::ProgressEvent& ev) {
      std::lock_guard lock(mu);
      if (ev.Kind == progress::EventKind::Files) {
        files.emplace_back(ev.Bytes, ev.TotalBytes);
      } else if (ev.Phase == progress::kPhaseExtract) {
        percents.push_back(ev.Percentage);
      }
    });
    ctx = Context::Background().WithReporter(rep);
  }

  // A 7-Zip that logs its arguments before running the real one.
  fs::path loggingSevenZip() {
    auto script = dir / "7z-logged";
    WriteFile(script, "#!/bin/sh\necho \"$@\" >> '" + (dir / "7z.log").string() + "'\nexec 7zz \"$@\"\n");
    fs::permissions(script, fs::perms(0755));
    ex.Set7zPath(script);
    return dir / "7z.log";
  }
  // The staging folder holds nothing once an operation is over.
  bool tempEmpty() { return !fs::exists(dir / "tmp") || fs::is_empty(dir / "tmp"); }
  std::vector<std::string> objectKeys() {
    std::vector<std::string> keys;
    auto scan = st.ScanObjects();
    for (const auto& o : scan->Objects) keys.push_back(o.Key);
    std::sort(keys.begin(), keys.end());
    return keys;
  }
  // A stand-in for 7-Zip: `script` runs with the command ("l" or "x") in $1
  // and REAL naming the real program; the output folder is in $OUT for "x".
  void fakeSevenZip(std::string_view script) {
    auto path = dir / "7z-fake";
    WriteFile(path, "#!/bin/sh\nREAL=7zz\nfor a in \"$@\"; do case \"$a\" in -o*) OUT=\"${a#-o}\";; esac; done\n" +
                        std::string(script));
    fs::permissions(path, fs::perms(0755));
    ex.Set7zPath(path);
  }
};

TEST(ExtractorRules, DetectTypeAndNames) {
  struct Case {
    std::string name, kind;
  };
  for (const auto& c : std::vector<Case>{{"pkg.TAR.GZ", "tar"},
                                         {"data.gz", "gz"},
                                         {"setup.msi_", "msi"},
                                         {"a.nupkg", "zip"},
                                         {"x.7z", "7z"},
                                         {"y.tar", "tar"},
                                         {"z.txz.xz", "xz"},
                                         {"Setup.EXE", "exe"}}) {
    auto got = DetectType(c.name);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.kind) << c.name;
  }
  auto rar = DetectType("file.rar");
  ASSERT_FALSE(rar);
  EXPECT_EQ(rar.error().Message(), "unknown archive type: .rar");

  struct Stage {
    std::string name, ext;
    bool compound;
  };
  for (const auto& c : std::vector<Stage>{{"app-1.2.zip", ".zip", false},
                                          {"tool.EXE", ".EXE", false},
                                          {"a.tgz", ".tar.gz", true},
                                          {"a.tar.xz", ".tar.xz", true},
                                          {"a.TBZ2", ".TBZ2", true},
                                          {"inst.7z.exe", ".7z.exe", false},
                                          {"dir.v2/noext", "", false},
                                          {"weird.z/ip", "", false}}) {
    EXPECT_EQ(StagingExtension(c.name), c.ext) << c.name;
    EXPECT_EQ(IsCompoundName(c.name), c.compound) << c.name;
  }
  const std::string unique = UniqueName();
  EXPECT_EQ(unique.size(), 8u) << unique;
  EXPECT_EQ(unique.find_first_not_of("0123456789abcdef"), std::string::npos) << unique;
}

TEST(ExtractorRules, TarRecognisedByContent) {
  ZARN_SKIP_ON_WINDOWS("builds tar archives with a Python script (none for Windows here)");
  TempDir d;
  ASSERT_TRUE(MakeArchive(d / "t", "tar", {{"top", "", "dir"}, {"top/a.txt", "a"}}));
  EXPECT_TRUE(IsTarByContent(d / "t"));
  WriteFile(d / "short", std::string(100, '0'));
  EXPECT_FALSE(IsTarByContent(d / "short"));
  WriteFile(d / "text", std::string(1024, 'a'));
  EXPECT_FALSE(IsTarByContent(d / "text"));
}

TEST(ExtractorRules, ProgressParsing) {
  EXPECT_EQ(StagePercent(100, 1, 2), 50);
  EXPECT_EQ(StagePercent(50, 2, 2), 75);
  EXPECT_EQ(StagePercent(150, 1, 1), 100);
  EXPECT_EQ(StagePercent(40, 5, 2), 70);  // stage beyond the count counts as the last

  std::vector<double> got;
  ProgressParser two(2, 2, [&](double p) { got.push_back(p); });
  // Line feeds, CR after LF, and the backspace redraws 7-Zip uses on a pipe.
  two.Feed("  0%\b\b\b\b    \b\b\b\b 1");
  two.Feed("0% 3 - a.txt\b\b\b\b\b\b\b\b\b\b\b\b\b");
  two.Feed(" 10%\n\r 250%\n 40% of 99%\nEverything is Ok\n 100%\n");
  EXPECT_EQ(got, (std::vector<double>{50, 55, 70, 100}));
}

TEST(ExtractToDir, TwoStageTarXzWithExactArguments) {
  ZARN_SKIP_ON_WINDOWS("runs 7-Zip or a shell-script stand-in for it (no 7-Zip for Windows here)");
  Fixture f;
  auto log = f.loggingSevenZip();
  auto archive = f.dir / "pkg-1.0.tar.xz";
  ASSERT_TRUE(MakeArchive(archive, "tar.xz", {{"pkg-1.0/bin/tool", "tool"}, {"pkg-1.0/readme.md", "hi"}}));
  auto dest = f.dir / "apps" / "pkg" / "1.0";
  auto st = f.ex.ExtractToDir(f.ctx, archive, dest, "pkg-1.0.tar.xz");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(ReadFile(dest / "pkg-1.0/bin/tool"), "tool");
  std::vector<std::string> top;
  for (const auto& e : fs::directory_iterator(dest)) top.push_back(e.path().filename().string());
  EXPECT_EQ(top, std::vector<std::string>{"pkg-1.0"});  // the inner tar is gone
  ASSERT_FALSE(f.percents.empty());
  EXPECT_EQ(f.percents.front(), 0);
  EXPECT_EQ(f.percents.back(), 100);
  EXPECT_TRUE(std::is_sorted(f.percents.begin(), f.percents.end()));

  auto lines = Split(ReadFile(log), '\n');
  std::vector<std::string> runs;
  for (const auto& l : lines) {
    if (l.find(" x ") != std::string::npos) runs.push_back(l);
  }
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0], "-mmt=4 -bso0 -bsp1 x -y -o" + dest.string() + " -- " + archive.string());
  EXPECT_THAT(runs[1], ::testing::EndsWith("-o" + dest.string() + " -- " + (dest / "pkg-1.0.tar").string()));
}

// Tool resolution may select another 7-Zip while installs extract: every
// read sees a whole path that was selected, and one extraction lists and
// unpacks its archive with the same program.
TEST(SevenZipSelection, ConcurrentSelectionsAndExtractions) {
  ZARN_SKIP_ON_WINDOWS("runs 7-Zip or a shell-script stand-in for it (no 7-Zip for Windows here)");
  Fixture f;
  f.ex.SetWorkers(1);
  const fs::path log = f.dir / "runs.log";
  std::vector<fs::path> programs;
  for (std::string tag : {"A", "B"}) {
    fs::path p = f.dir / ("7z-" + tag);
    // Logs its tag, the command and the last argument (the archive).
    WriteFile(p, "#!/bin/sh\nfor last; do :; done\necho \"" + tag + " $1 $last\" >> '" + log.string() +
                     "'\nexec 7zz \"$@\"\n");
    fs::permissions(p, fs::perms(0755));
    programs.push_back(p);
  }
  f.ex.Set7zPath(programs[0]);
  constexpr int kWorkers = 2, kEach = 5;
  for (int i = 0; i < kWorkers * kEach; ++i) {
    ASSERT_TRUE(MakeArchive(f.dir / fmt::format("a{}.zip", i), "zip", {{"x.txt", std::to_string(i)}}));
  }

  std::atomic<bool> done{false};
  std::atomic<int> failures{0}, torn{0};
  {
    std::jthread selector([&] {
      for (int n = 0; !done; ++n) f.ex.Set7zPath(programs[n % 2]);
    });
    std::jthread reader([&] {
      while (!done) {
        fs::path p = f.ex.SevenZipPath();
        if (p != programs[0] && p != programs[1]) ++torn;
        if (!f.ex.Use7z()) ++torn;
      }
    });
    {
      std::vector<std::jthread> workers;
      for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
          for (int k = 0; k < kEach; ++k) {
            int i = w * kEach + k;
            auto st = f.ex.ExtractToDir(Context::Background(), f.dir / fmt::format("a{}.zip", i),
                                        f.dir / fmt::format("out{}", i));
            if (!st || ReadFile(f.dir / fmt::format("out{}/x.txt", i)) != std::to_string(i)) ++failures;
          }
        });
      }
    }
    done = true;
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn.load(), 0);

  std::map<std::string, std::set<std::string>> tagsByArchive;
  int runs = 0;
  for (const auto& line : Split(ReadFile(log), '\n')) {
    auto parts = Split(line, ' ');
    if (parts.size() != 3) continue;
    tagsByArchive[parts[2]].insert(parts[0]);
    ++runs;
  }
  EXPECT_EQ(tagsByArchive.size(), size_t(kWorkers * kEach));
  EXPECT_EQ(runs, 2 * kWorkers * kEach);  // a listing and an extraction each
  for (const auto& [archive, tags] : tagsByArchive) EXPECT_EQ(tags.size(), 1u) << archive;
}

TEST(ExtractToDir, StoreObjectsAreStagedUnderTheHintsExtension) {
  ZARN_SKIP_ON_WINDOWS("runs 7-Zip or a shell-script stand-in for it (no 7-Zip for Windows here)");
  Fixture f;
  auto log = f.loggingSevenZip();
  f.ex.SetWorkers(1);
  ASSERT_TRUE(MakeArchive(f.dir / "a.zip", "zip", {{"app/x.txt", "x"}}));
  auto key = f.st.Write(*store::FileReader(f.dir / "a.zip"));
  ASSERT_TRUE(key);
  auto object = *f.st.ObjectPath(*key);
  auto dest = f.dir / "out";
  ASSERT_TRUE(f.ex.ExtractToDir(f.ctx, object, dest, "app-1.2.zip"));
  EXPECT_EQ(ReadFile(dest / "app/x.txt"), "x");
  EXPECT_THAT(ReadFile(log), ::testing::ContainsRegex("x -y -o[^ ]+ -- [^ ]+/stage-[0-9a-f]{8}\\.zip\n"));
  EXPECT_THAT(ReadFile(log), ::testing::Not(HasSubstr("-mmt")));
  EXPECT_TRUE(f.tempEmpty());
}

// A lone compressed file unpacks to the name its header keeps (gzip's), else
// to the download's name without the suffix, never to a name of ours, also
// when it comes out of the store.
TEST(ExtractToDir, LoneCompressedFilesTakeTheirOwnNames) {
  ZARN_SKIP_ON_WINDOWS("runs 7-Zip and the compressors of this system");
  Fixture f;
  struct Case {
    std::vector<std::string> compress;  // the command, given the input file last
    std::string input, suffix, download, want;
  } cases[] = {
      {{"gzip", "-N"}, "tool.exe", ".gz", "tool_2.1_Windows_x86_64.gz", "tool.exe"},
      {{"gzip", "-n"}, "tool.exe", ".gz", "tool_2.1_Windows_x86_64.gz", "tool_2.1_Windows_x86_64"},
      {{"xz"}, "inner.bin", ".xz", "tool-1.0.exe.xz", "tool-1.0.exe"},
      {{"bzip2"}, "inner.bin", ".bz2", "tool.sh.bz2", "tool.sh"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(Join(c.compress, " ") + " " + c.download);
    fs::path work = f.dir / fmt::format("c{}", ++n);
    WriteFile(work / c.input, "payload");
    auto argv = c.compress;
    argv.insert(argv.end(), {"-k", (work / c.input).string()});
    ASSERT_TRUE(run(argv));
    auto key = f.st.Write(*store::FileReader(work / (c.input + c.suffix)));
    ASSERT_TRUE(key);
    fs::path dest = work / "out";
    ASSERT_TRUE(f.ex.ExtractToDir(f.ctx, *f.st.ObjectPath(*key), dest, c.download));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dest)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{c.want});
    EXPECT_EQ(ReadFile(dest / c.want), "payload");
  }
  EXPECT_TRUE(f.tempEmpty());
}

TEST(ExtractFile, IngestsIntoTheStore) {
  ZARN_SKIP_ON_WINDOWS("runs 7-Zip or a shell-script stand-in for it (no 7-Zip for Windows here)");
  struct Case {
    std::string kind, file;
  };
  for (const auto& c :
       std::vector<Case>{{"zip", "a.zip"}, {"tar.gz", "a.tar.gz"}, {"tar.bz2", "a.tar.bz2"}, {"7z", "a.7z"}}) {
    SCOPED_TRACE(c.kind);
    Fixture f;
    auto archive = f.dir / c.file;
    if (c.kind == "7z") {
      WriteFile(f.dir / "src/top/a.txt", "alpha");
      WriteFile(f.dir / "src/top/sub/b.txt", "beta");
      ASSERT_TRUE(run({"7zz", "a", "-bso0", "-bsp0", archive.string(), "top"}, f.dir / "src"));
    } else {
      ASSERT_TRUE(MakeArchive(archive, c.kind, {{"top/a.txt", "alpha"}, {"top/sub/b.txt", "beta"}}));
    }
    auto got = f.ex.ExtractFile(f.ctx, archive);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->ArchiveHash, *store::Store::HashForPath(archive));
    EXPECT_EQ(got->Files.at("top/a.txt"), keyOf("alpha"));
    EXPECT_EQ(got->Files.at("top/sub/b.txt"), keyOf("beta"));
    EXPECT_EQ(got->Files.size(), 2u);
    // The members and nothing else: an inner tar is never stored.
    EXPECT_EQ(f.objectKeys(), (std::vector<std::string>{std::min(keyOf("alpha"), keyOf("beta")),
                                                        std::max(keyOf("alpha"), keyOf("beta"))}));
    ASSERT_FALSE(f.files.empty());
    EXPECT_EQ(f.files.back(), std::make_pair(int64_t{2}, int64_t{2}));
    EXPECT_TRUE(f.tempEmpty());
  }
}

TEST(ExtractFile, EmptyArchivesAndUnknownKinds) {
  ZARN_SKIP_ON_WINDOWS("runs 7-Zip or a shell-script stand-in for it (no 7-Zip for Windows here)");
  Fixture f;
  ASSERT_TRUE(MakeArchive(f.dir / "dirs.zip", "zip", {{"only/", "", "dir"}}));
  auto got = f.ex.ExtractFile(f.ctx, f.dir / "dirs.zip");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->Files.empty());

  WriteFile(f.dir / "x.rar", "rar");
  auto rar = f.ex.ExtractFile(f.ctx, f.dir / "x.rar");
  ASSERT_FALSE(rar);
  EXPECT_EQ(rar.error().Message(), "detect archive type: unknown archive type: .rar");
}

// An archive whose listing fails cannot be vetted and is not extracted:
// neither a corrupt one nor one a 7-Zip lists wrongly but would unpack.
TEST(Vetting, AFailedListingRefusesTheArchive) {
  ZARN_SKIP_ON_WINDOWS("runs 7-Zip or a shell-script stand-in for it (no 7-Zip for Windows here)");
  struct Case {
    std::string what, fake;  // fake empty: the real 7-Zip
    bool corrupt;
  };
  const Case cases[] = {
      {"corrupt archive", "", true},
      {"listing fails, extraction would work",
       "[ \"$1\" = l ] && { echo 'cannot list' >&2; exit 2; }\nexec $REAL \"$@\"\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    if (!c.fake.empty()) f.fakeSevenZip(c.fake);
    auto archive = f.dir / "a.tar.gz";
    if (c.corrupt) {
      WriteFile(archive, "not an archive at all");
    } else {
      ASSERT_TRUE(MakeArchive(archive, "tar.gz", {{"a.txt", "alpha"}}));
    }
    auto got = f.ex.ExtractFile(f.ctx, archive);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(), ::testing::StartsWith("7z list failed: exit status 2"));
    EXPECT_THAT(got.error().Message(), HasSubstr("\nStderr: "));
    auto st = f.ex.ExtractToDir(f.ctx, archive, f.dir / "dest", "a.tar.gz");
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), ::testing::StartsWith("7z list failed"));
    EXPECT_TRUE(fs::is_empty(f.dir / "dest"));
    EXPECT_TRUE(f.objectKeys().empty());
    EXPECT_TRUE(f.tempEmpty());
  }
}

// 7-Zip tells a full disk only in its output: the failure gets the kind
// that lets the install say so, and only then.
TEST(SevenZipFailure, AFullDiskIsTold) {
  ZARN_SKIP_ON_WINDOWS("runs a shell-script stand-in for 7-Zip");
  struct Case {
    std::string says;
    bool full;
  } cases[] = {
      {"ERROR: There is not enough space on the disk", true},
      {"E_FAIL: No space left on device", true},
      {"ERROR: Data Error : a.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    Fixture f;
    f.fakeSevenZip("[ \"$1\" = l ] && exec $REAL \"$@\"\necho '" + c.says + "' >&2\nexit 2\n");
    auto archive = f.dir / "a.zip";
    ASSERT_TRUE(MakeArchive(archive, "zip", {{"a.txt", "alpha"}}));
    auto st = f.ex.ExtractToDir(f.ctx, archive, f.dir / "dest");
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), HasSubstr(c.says));
    EXPECT_EQ(st.error().Is(ErrorKind::DiskFull), c.full);
  }
}

// A 7-Zip run that writes a link is refused and the link removed, whether
// the run then reports success or failure.
TEST(Vetting, TheWrittenTreeIsCheckedOnEveryOutcome) {
  ZARN_SKIP_ON_WINDOWS("runs 7-Zip or a shell-script stand-in for it (no 7-Zip for Windows here)");
  for (int code : {0, 2}) {
    SCOPED_TRACE(code);
    Fixture f;
    f.fakeSevenZip(
        "[ \"$1\" = l ] && exec $REAL \"$@\"\n$REAL \"$@\" >/dev/null\nmkdir -p \"$OUT/sub\"\n"
        "ln -s /etc \"$OUT/sub/etc-link\"\nexit " +
        std::to_string(code) + "\n");
    auto archive = f.dir / "a.zip";
    ASSERT_TRUE(MakeArchive(archive, "zip", {{"a.txt", "alpha"}}));
    auto dest = f.dir / "dest";
    auto st = f.ex.ExtractToDir(f.ctx, archive, dest);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrorKind::UnsafePath)) << st.error().Message();
    EXPECT_THAT(st.error().Message(), HasSubstr("sub/etc-link"));
    EXPECT_THAT(oddEntries(f.dir.path()), ::testing::IsEmpty());
    EXPECT_EQ(ReadFile(dest / "a.txt"), "alpha");
    auto got = f.ex.ExtractFile(f.ctx, archive);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(ErrorKind::UnsafePath)) << got.error().Message();
    EXPECT_THAT(oddEntries(f.dir.path()), ::testing::IsEmpty());
    EXPECT_TRUE(f.tempEmpty());
  }
}

// Work folders are made afresh and private: a link someone planted in the
// shared temporary folder under a name an older build would have used (the
// process-id fallback of UniqueName) is neither followed nor removed.
TEST(WorkFolders, FreshPrivateFoldersAndNoWritesThroughPlantedLinks) {
  ZARN_SKIP_ON_WINDOWS("runs 7-Zip or a shell-script stand-in for it (no 7-Zip for Windows here)");
  Fixture f;
  auto tmp = f.dir / "tmp";
  fs::create_directories(tmp);
  fs::create_directories(f.dir / "victim");
  WriteFile(f.dir / "victim-file", "keep");
  auto pid = static_cast<uint32_t>(::getpid());
  auto old = fmt::format("{:02x}{:02x}{:02x}{:02x}", pid & 0xff, (pid >> 8) & 0xff, (pid >> 16) & 0xff, pid >> 24);
  std::vector<std::string> planted;
  for (auto prefix : {"extract-", "extract-sfx-", "reader-", "stage-", "sfx-"}) {
    planted.push_back(prefix + old);
    fs::create_directory_symlink(f.dir / "victim", tmp / planted.back());
  }
  for (auto name : {"sfx-" + old + ".exe", "stage-" + old + ".zip"}) {
    planted.push_back(name);
    fs::create_symlink(f.dir / "victim-file", tmp / name);
  }
  std::sort(planted.begin(), planted.end());
  // The stand-in 7-Zip notes the mode of every folder it writes to and of
  // the folder holding the archive it reads; a plain listing (no -slt)
  // fails, so the .exe takes the self-extracting path.
  auto log = f.dir / "modes.log";
  f.fakeSevenZip(
      "[ \"$1\" = l ] && [ \"$2\" = -- ] && exit 2\n[ \"$1\" = l ] && exec $REAL \"$@\"\n"
      "for a; do last=\"$a\"; done\n"
      "stat -c '%a' \"$OUT\" \"$(dirname \"$last\")\" >> '" +
      log.string() + "'\nexec $REAL \"$@\"\n");
  auto in = f.dir / "in";
  fs::create_directories(in);
  fs::permissions(in, fs::perms(0755));
  ASSERT_TRUE(MakeArchive(in / "a.zip", "zip", {{"a.txt", "alpha"}}));
  ASSERT_TRUE(MakeArchive(in / "setup.exe", "zip", {{"b.txt", "beta"}}));
  WriteFile(f.dir / "src/r.txt", "reader");
  ASSERT_TRUE(run({"7zz", "a", "-bso0", "-bsp0", (in / "r.7z").string(), "r.txt"}, f.dir / "src"));
  auto key = *f.st.Write(*store::FileReader(in / "a.zip"));

  ASSERT_TRUE(f.ex.ExtractFile(f.ctx, in / "a.zip"));
  auto sfx = f.ex.ExtractEXE(f.ctx, in / "setup.exe");
  ASSERT_TRUE(sfx) << sfx.error().Message();
  EXPECT_EQ(sfx->Files, (FileMap{{"b.txt", keyOf("beta")}}));
  ASSERT_TRUE(f.ex.ExtractReader(f.ctx, store::BytesReader(ReadFile(in / "r.7z")), "r.7z"));
  auto dest = f.dir / "dest";
  ASSERT_TRUE(f.ex.ExtractToDir(f.ctx, *f.st.ObjectPath(key), dest, "app.zip"));

  EXPECT_TRUE(fs::is_empty(f.dir / "victim"));
  EXPECT_EQ(ReadFile(f.dir / "victim-file"), "keep");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(tmp)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, planted) << "every work folder is gone, every planted link untouched";
  // Folders of ours are private; the caller's archive folder and the
  // destination it named keep their own modes.
  auto mode = [](const fs::path& p) { return fmt::format("{:o}", static_cast<unsigned>(fs::status(p).permissions())); };
  EXPECT_EQ(Split(ReadFile(log), '\n'), (std::vector<std::string>{"700", "755",       // ExtractFile
                                                                  "700", "700",       // self-extracting copy
                                                                  "700", "700",       // reader's file
                                                                  mode(dest), "700",  // staged object
                                                                  ""}));
}

// Archives that try to write outside their place or plant links: refused by
// both ways of extracting, and nothing lands outside or stays behind.
TEST(HostileArchives, AreRefused) {
  ZARN_SKIP_ON_WINDOWS("runs 7-Zip or a shell-script stand-in for it (no 7-Zip for Windows here)");
  struct Case {
    std::string what, kind;
    std::vector<ArchiveEntry> entries;
  };
  const std::vector<Case> cases = {
      {"tar climbing out", "tar", {{"ok.txt", "ok"}, {"../escaped.txt", "bad"}}},
      {"tar absolute name", "tar.gz", {{"/tmp/zarn-escaped-abs.txt", "bad"}}},
      {"tar symbolic link then write through it", "tar", {{"link", "", "symlink", ".."}, {"link/escaped.txt", "bad"}}},
      {"tar link to an outside file", "tar", {{"passwd", "", "symlink", "/etc/passwd"}}},
      {"tar hard link", "tar", {{"ok.txt", "ok"}, {"hl", "", "hardlink", "/etc/passwd"}}},
      {"tar device", "tar", {{"dev0", "", "chr"}}},
      {"tar fifo", "tar.xz", {{"pipe", "", "fifo"}}},
      {"zip symbolic link", "zip", {{"ok.txt", "ok"}, {"lnk", "", "symlink", "/etc"}}},
      {"zip climbing backslashes", "zip", {{"..\\escaped.txt", "bad"}}},
      {"zip drive name", "zip", {{"C:/escaped.txt", "bad"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    std::string ext = c.kind == "zip" ? ".zip" : "." + c.kind;
    auto archive = f.dir / "in" / ("hostile" + ext);
    fs::create_directories(archive.parent_path());
    ASSERT_TRUE(MakeArchive(archive, c.kind, c.entries));
    auto dest = f.dir / "in" / "dest";
    auto st = f.ex.ExtractToDir(f.ctx, archive, dest, archive.filename().string());
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrorKind::UnsafePath)) << st.error().Message();
    auto got = f.ex.ExtractFile(f.ctx, archive);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(ErrorKind::UnsafePath)) << got.error().Message();
    EXPECT_FALSE(fs::exists(f.dir / "in" / "escaped.txt"));
    EXPECT_FALSE(fs::exists("/tmp/zarn-escaped-abs.txt"));
    EXPECT_THAT(oddEntries(f.dir.path()), ::testing::IsEmpty());
    EXPECT_TRUE(f.tempEmpty());
  }
}

TEST(HostileArchives, SevenZipWithALink) {
  ZARN_SKIP_ON_WINDOWS("runs 7-Zip or a shell-script stand-in for it (no 7-Zip for Windows here)");
  Fixture f;
  fs::create_directories(f.dir / "src");
  fs::create_symlink("/etc", f.dir / "src" / "etc-link");
  auto archive = f.dir / "links.7z";
  ASSERT_TRUE(run({"7zz", "a", "-snl", "-bso0", "-bsp0", archive.string(), "etc-link"}, f.dir / "src"));
  fs::remove(f.dir / "src" / "etc-link");
  auto got = f.ex.ExtractFile(f.ctx, archive);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), HasSubstr("links and special files are not allowed"));
  EXPECT_THAT(oddEntries(f.dir.path()), ::testing::IsEmpty());
}

// A tar.gz of zeros: 64 MiB inside about 64 KiB. With the gzip trailer's
// size forged the listing claims 1000 bytes, so only the watch on what
// 7-Zip writes can stop it.
bool makeZerosTarGz(const fs::path& out, int64_t size, bool forge_size) {
  static constexpr const char* kScript = R"PY(
import sys, tarfile
out, size, forge = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "1"
class Zeros:
    def __init__(self, n): self.n = n
    def read(self, k=-1):
        k = self.n if k < 0 else min(k, self.n)
        self.n -= k
        return bytes(k)
with tarfile.open(out, "w:gz") as t:
    info = tarfile.TarInfo("zeros.bin")
    info.size = size
    t.addfile(info, Zeros(size))
if forge:
    with open(out, "r+b") as f:
        f.seek(-4, 2)
        f.write((1000).to_bytes(4, "little"))
)PY";
  return run({"python3", "-c", kScript, out.string(), std::to_string(size), forge_size ? "1" : "0"});
}

// The zip rule for every kind 7-Zip unpacks: refused from the listing when
// it declares too much, else stopped once 7-Zip has written too much; no
// partial tree, no store object, no work folder stays.
TEST(ExpansionLimit, ArchiveBombsOfEveryKindAreRefused) {
  ZARN_SKIP_ON_WINDOWS("builds tar archives with a Python script (none for Windows here)");
  struct Case {
    std::string what;
    bool forged;
    std::string message;
  };
  const Case cases[] = {
      {"declared in the listing", false, "archive lists 67112960 bytes from "},
      {"understated in the listing", true, "archive expanded to "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    auto archive = f.dir / "bomb.tar.gz";
    ASSERT_TRUE(makeZerosTarGz(archive, 64 << 20, c.forged));
    auto size = static_cast<int64_t>(fs::file_size(archive));
    ASSERT_LT(size, 1 << 20);
    f.ex.SetExpansionLimit(10, 1 << 20);
    auto got = f.ex.ExtractFile(f.ctx, archive);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(), HasSubstr(c.message));
    EXPECT_THAT(got.error().Message(), HasSubstr("more than 10 times its size; refusing a possible archive bomb "
                                                 "(setting zip_max_expansion_ratio)"));
    ASSERT_NE(got.error().As<ExpansionRefused>(), nullptr);
    EXPECT_EQ(got.error().As<ExpansionRefused>()->Limit, 10 * size + (1 << 20));
    EXPECT_TRUE(f.objectKeys().empty());
    EXPECT_TRUE(f.tempEmpty());

    auto dest = f.dir / "dest";
    WriteFile(dest / "kept.txt", "there before");
    auto st = f.ex.ExtractToDir(f.ctx, archive, dest);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), HasSubstr(c.message));
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(dest)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"kept.txt"});
    EXPECT_TRUE(f.tempEmpty());

    // Within a limit that allows it, the same archive unpacks.
    f.ex.SetExpansionLimit(0);
    auto allowed = f.ex.ExtractFile(f.ctx, archive);
    if (c.forged) {
      ASSERT_FALSE(allowed);
      EXPECT_EQ(allowed.error().As<ExpansionRefused>(), nullptr) << "7-Zip's own check of the trailer fails it";
    } else {
      ASSERT_TRUE(allowed) << allowed.error().Message();
      EXPECT_EQ(allowed->Files.size(), 1u);
    }
  }
}

TEST(ExtractReader, RecognisesContentAndKeepsTheNameInsideItsFolder) {
  ZARN_SKIP_ON_WINDOWS("builds tar archives with a Python script (none for Windows here)");
  Fixture f;
  WriteFile(f.dir / "src/r.txt", "reader");
  ASSERT_TRUE(run({"7zz", "a", "-bso0", "-bsp0", (f.dir / "r.7z").string(), "r.txt"}, f.dir / "src"));
  std::string bytes = ReadFile(f.dir / "r.7z");
  // A climbing name is reduced to a file name of ours.
  auto got = f.ex.ExtractReader(f.ctx, store::BytesReader(bytes), "../../outside.7z");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Files, (FileMap{{"r.txt", keyOf("reader")}}));
  EXPECT_FALSE(fs::exists(f.dir / "outside.7z"));
  EXPECT_TRUE(f.tempEmpty());

  ASSERT_TRUE(MakeArchive(f.dir / "z.zip", "zip", {{"a", "a"}}));
  std::string zip = ReadFile(f.dir / "z.zip");
  auto refused = f.ex.ExtractReader(f.ctx, store::BytesReader(zip), "z.zip");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "ZIP extraction not implemented in extractor");
}

TEST(WithoutSevenZip, MsiIsUnsupportedAndExeIsStoredWhole) {
  TempDir d;
  store::Store st(d / "store");
  ASSERT_TRUE(st.Prereqs());
  std::optional<Extractor> made;
  {
    testing::ScopedEnv path("PATH", platform::PathToUtf8(d / "empty"));
    made.emplace(st);
  }
  Extractor& ex = *made;
  ASSERT_FALSE(ex.Use7z());

  auto msi = ex.ExtractMSI(Context::Background(), d / "x.msi");
  ASSERT_FALSE(msi);
  EXPECT_EQ(msi.error().Message(),
            "unsupported format: MSI\nMSI extraction requires 7z.exe in PATH.\nInstall 7z with: zarn install 7zip\n"
            "Or use ZIP format packages instead.");
  auto* detail = msi.error().As<UnsupportedFormat>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->Format, "MSI");

  WriteFile(d / "setup.exe", "MZ installer");
  auto exe = ex.ExtractEXE(Context::Background(), d / "setup.exe");
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->Files, (FileMap{{"setup.exe", keyOf("MZ installer")}}));
  EXPECT_EQ(ex.ExtractToDir(Context::Background(), d / "a.zip", d / "out").error().Message(), "7z.exe not available");
  EXPECT_EQ(ex.ExtractFile(Context::Background(), d / "a.zip").error().Message(), "7z.exe not found in PATH");
}

}  // namespace
}  // namespace zarn::extractor

namespace zarn::extractor {
namespace {

// A one-file installer built by wixl: 7-Zip sees its cabinet members, the
// administrative extraction lays out the directory table.
TEST(Msi, SevenZipAndAdministrativeExtraction) {
  if (!platform::FindExecutable("wixl")) GTEST_SKIP() << "wixl (msitools) is not installed";
  Fixture f;
  WriteFile(f.dir / "src/tool.txt", "hello\n");
  WriteFile(f.dir / "src/t.wxs", zarn::testing::OneFileMsiSource("Tiny", "TinyApp", "ToolTxt", "tool.txt"));
  auto msi = f.dir / "-tiny.msi";
  ASSERT_TRUE(run({"wixl", "-o", msi.string(), "t.wxs"}, f.dir / "src"));

  auto got = f.ex.ExtractMSI(f.ctx, msi);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Files, (FileMap{{"ToolTxt", keyOf("hello\n")}}));

  auto source = f.dir / "admin" / "SourceDir";
  auto st = ExtractMSIAdministrative(Context::Background(), msi, source);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(ReadFile(source / "Program Files/TinyApp/tool.txt"), "hello\n");
}

// An administrative extraction that fails half way leaves no link either.
TEST(Msi, AFailedAdministrativeExtractionLeavesNoLink) {
  ZARN_SKIP_ON_WINDOWS("its msiextract stand-in is a shell script");
  TempDir t;
  WriteFile(t / "bin/msiextract",
            "#!/bin/sh\nmkdir -p \"$2/dir\"\necho x > \"$2/dir/x.txt\"\n"
            "ln -s /etc \"$2/dir/etc\"\nexit 1\n");
  fs::permissions(t / "bin/msiextract", fs::perms(0755));
  auto saved = platform::GetEnv("PATH");
  zarn::testing::SetEnv("PATH", ((t / "bin").string() + ":" + saved.value_or("/usr/bin:/bin")).c_str());
  auto st = ExtractMSIAdministrative(Context::Background(), t / "x.msi", t / "out");
  zarn::testing::SetEnv("PATH", saved.value_or("/usr/bin:/bin").c_str());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorKind::UnsafePath)) << st.error().Message();
  EXPECT_THAT(oddEntries(t.path()), ::testing::IsEmpty());
  EXPECT_EQ(ReadFile(t / "out/dir/x.txt"), "x\n");
}

}  // namespace
}  // namespace zarn::extractor

namespace zarn::extractor {
namespace {

// Tarballs made with `tar czf x.tgz .` name every entry "./...": that is
// inside the tree, not a climb.
TEST(ExtractFile, DotPrefixedTarEntries) {
  ZARN_SKIP_ON_WINDOWS("builds tar archives with a Python script (none for Windows here)");
  Fixture f;
  WriteFile(f.dir / "src/bin/x", "x");
  auto archive = f.dir / "dot.tar.gz";
  ASSERT_TRUE(run({"tar", "czf", archive.string(), "."}, f.dir / "src"));
  auto got = f.ex.ExtractFile(f.ctx, archive);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Files.at("bin/x"), keyOf("x"));
}

TEST(Inno, ComponentArgumentsAndFolders) {
  struct Case {
    std::string extract_dir, arg, folder;  // folder empty: refused
  };
  const Case cases[] = {
      {"", "-c{app}", "app"},
      {"  ", "-c{app}", "app"},
      {"{tmp}", "-c{tmp}", "tmp"},
      {"bin/x64", "-c{app}\\bin\\x64", "app/bin/x64"},
      {"bin\\x64", "-c{app}\\bin\\x64", "app/bin/x64"},
      {"{app}\\sub", "-c{app}\\sub", "app/sub"},
      {"../../etc", "-c{app}\\..\\..\\etc", ""},
      {"{..}", "-c{..}", ""},
      {"{app", "-c{app", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extract_dir);
    EXPECT_EQ(InnounpComponentArg(c.extract_dir), c.arg);
    auto folder = InnoComponentFolder(c.extract_dir);
    if (c.folder.empty()) {
      EXPECT_FALSE(folder);
    } else {
      ASSERT_TRUE(folder) << folder.error().Message();
      EXPECT_EQ(*folder, c.folder);
    }
  }
}

// No Inno Setup installer can be built here, so a stand-in for innoextract
// records its command line and writes the folders the real one would.
TEST(Inno, ExtractsTheChosenComponentIntoPlace) {
  ZARN_SKIP_ON_WINDOWS("its innounp stand-in is a shell script");
  TempDir t;
  fs::path tool = t / "innoextract";
  WriteFile(tool, R"(#!/bin/sh
printf '%s\n' "$@" > "$(dirname "$0")/args"
while [ "$#" -gt 0 ]; do [ "$1" = "--output-dir" ] && out="$2"; shift; done
[ -n "$FAIL" ] && { echo "  not an Inno Setup installer  " >&2; exit 1; }
mkdir -p "$out/app/bin/x64" "$out/tmp"
echo tool > "$out/app/bin/x64/tool.exe"
echo top > "$out/app/readme.txt"
echo helper > "$out/tmp/helper.dll"
[ -n "$LINK" ] && ln -s /etc/passwd "$out/app/passwd"
exit 0
)");
  fs::permissions(tool, fs::perms::owner_all);
  WriteFile(t / "-setup.exe", "installer bytes");

  struct Case {
    std::string extract_dir;
    std::vector<std::string> files;
  };
  const Case cases[] = {
      {"", {"bin/x64/tool.exe", "readme.txt"}},
      {"bin/x64", {"tool.exe"}},
      {"{tmp}", {"helper.dll"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extract_dir);
    fs::path dest = t / ("dest" + std::to_string(&c - cases));
    WriteFile(dest / "tool.exe", "stale");
    ASSERT_TRUE(RunInnounpExtract(Context::Background(), tool, t / "-setup.exe", dest, c.extract_dir));
    std::vector<std::string> got;
    for (auto it = fs::recursive_directory_iterator(dest); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_regular_file()) got.push_back(fs::relative(it->path(), dest).generic_string());
    }
    std::sort(got.begin(), got.end());
    std::vector<std::string> want = c.files;
    if (c.extract_dir != "bin/x64") want.push_back("tool.exe");  // the stale file stays unless replaced
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    // The private output folder name is random; the rest of the line is fixed.
    auto args = Split(ReadFile(t / "args"), '\n');
    ASSERT_GE(args.size(), 9u);
    EXPECT_EQ(
        std::vector<std::string>(args.begin(), args.begin() + 6),
        (std::vector<std::string>{"--extract", "--silent", "--progress=0", "--color=0", "--output-dir", args[5]}));
    EXPECT_THAT(args[5], ::testing::StartsWith((dest / ".innoextract-").string()));
    EXPECT_EQ(args[6], "--");
    EXPECT_EQ(args[7], (t / "-setup.exe").string());
  }
  EXPECT_EQ(ReadFile(t / "dest1/tool.exe"), "tool\n");

  zarn::testing::SetEnv("FAIL", "1");
  auto failed = RunInnounpExtract(Context::Background(), tool, t / "-setup.exe", t / "f", "");
  zarn::testing::SetEnv("FAIL", std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "innounp failed: exit status 1\nStderr: not an Inno Setup installer");

  zarn::testing::SetEnv("LINK", "1");
  auto linked = RunInnounpExtract(Context::Background(), tool, t / "-setup.exe", t / "l", "");
  zarn::testing::SetEnv("LINK", std::nullopt);
  ASSERT_FALSE(linked);
  EXPECT_THAT(linked.error().Message(), HasSubstr("passwd"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(t / "l/passwd")));

  auto missing = RunInnounpExtract(Context::Background(), tool, t / "-setup.exe", t / "m", "{sys}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "innounp failed: the installer has no {sys} folder");
  for (const char* d : {"f", "l", "m"}) {
    EXPECT_TRUE(fs::is_empty(t / d)) << d << ": the private output folder is removed";
  }
}

}  // namespace
}  // namespace zarn::extractor
