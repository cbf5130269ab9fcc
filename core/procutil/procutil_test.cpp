#include "core/procutil/procutil.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <memory>

#include "core/base/strings.hpp"

#include "tests/support/process.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::procutil {
namespace {

namespace fs = std::filesystem;
using zarn::testing::TempDir;

TEST(PathUnder, FolderMatching) {
  struct Case {
    const char* path;
    const char* folder;
    bool under;
  };
  const Case cases[] = {
      {"/a/b/c", "/a/b", true},
      {"/a/b", "/a/b", true},
      {"/a/b/", "/a/b", true},
      {"/a/bc/d", "/a/b", false},  // a sibling with a longer name
      {"/a", "/a/b", false},
      {"/a/b/../x", "/a/b", false},
      {"C:\\Apps\\Foo\\1.0\\foo.exe", "c:/apps/foo/1.0", true},
      {"/A/B/x", "/a/b", true},
      {"", "/a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(PathUnder(c.path, c.folder), c.under) << c.path << " in " << c.folder;
}

#ifndef _WIN32
// POSIX only: a copy of sleep, a link to its folder and a file mapped by
// python3 (RecorderUnderAFolder covers Windows).
fs::path copyOf(const std::string& program, const fs::path& dir) {
  auto found = platform::FindExecutable(program);
  EXPECT_TRUE(found) << program;
  fs::create_directories(dir);
  fs::path dst = dir / program;
  fs::copy_file(fs::canonical(*found), dst);
  fs::permissions(dst, fs::perms(0755));
  return dst;
}

bool hasPid(const Result<std::vector<RunningProcess>>& r, int pid) {
  if (!r) return false;
  for (const auto& p : *r) {
    if (p.PID == pid) return true;
  }
  return false;
}

// A copy of a real program started from a folder is found by its
// executable, and by nothing once it has ended; a folder elsewhere never
// matches it.
TEST(Processes, ExecutableUnderAFolder) {
  TempDir tmp;
  fs::path ver = tmp / "apps" / "tool" / "1.0";
  fs::path exe = copyOf("sleep", ver / "bin");
  auto proc = std::make_unique<testing::BackgroundProcess>(std::vector<std::string>{exe.string(), "60"});
  ASSERT_TRUE(proc->Started());
  int pid = proc->Pid();
  // The folder, also through a link to it (as `current` is).
  fs::create_directory_symlink(ver, tmp / "apps" / "tool" / "current");
  for (const fs::path& watched : {ver, tmp / "apps" / "tool" / "current"}) {
    ASSERT_TRUE(testing::WaitUntil([&] { return hasPid(ProcessesBlockingRemove({watched.string()}), pid); }))
        << watched;
  }
  auto found = ProcessesBlockingUninstall({"", ver.string()});
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_TRUE(hasPid(found, pid));
  for (const auto& p : *found) {
    if (p.PID == pid) {
      EXPECT_EQ(p.Name, "sleep");
      EXPECT_EQ(fs::path(p.Path), fs::canonical(exe));
    }
  }
  EXPECT_FALSE(hasPid(ProcessesBlockingRemove({(tmp / "apps" / "other").string()}), pid));
  proc.reset();  // kills and reaps
  auto after = ProcessesBlockingRemove({ver.string()});
  ASSERT_TRUE(after);
  EXPECT_FALSE(hasPid(after, pid));
}

// A program from elsewhere that maps a file of the folder is found through
// its modules only.
TEST(Processes, MappedFileUnderAFolder) {
  if (!platform::FindExecutable("python3")) GTEST_SKIP() << "python3 not available";
  TempDir tmp;
  fs::path ver = tmp / "1.0";
  testing::WriteFile(ver / "lib.bin", std::string(4096, 'x'));
  fs::path ready = tmp / "ready";
  std::string code = "import mmap,time\nf=open('" + (ver / "lib.bin").string() +
                     "','rb')\nm=mmap.mmap(f.fileno(),0,access=mmap.ACCESS_READ)\nopen('" + ready.string() +
                     "','w').close()\ntime.sleep(60)\n";
  testing::BackgroundProcess proc({"python3", "-c", code});
  ASSERT_TRUE(proc.Started());
  ASSERT_TRUE(testing::WaitUntil([&] { return fs::exists(ready); }));
  EXPECT_FALSE(hasPid(ProcessesBlockingRemove({ver.string()}), proc.Pid()));
  auto mods = ProcessesWithModulesFrom({ver.string()});
  ASSERT_TRUE(hasPid(mods, proc.Pid()));
  for (const auto& p : *mods) {
    if (p.PID == proc.Pid()) {
      EXPECT_EQ(fs::path(p.Path), fs::canonical(ver / "lib.bin"));
    }
  }
  EXPECT_TRUE(hasPid(ProcessesBlockingUninstall({ver.string()}), proc.Pid()));
}

#endif

// The same on every system with the recorder program: a copy started from
// a version folder (with a non-ASCII name) is found by its executable and,
// the executable being one of its modules, by its modules; it is gone from
// both once it has ended.
TEST(Processes, RecorderUnderAFolder) {
  TempDir tmp;
  fs::path ver = tmp / "apps" / "tøøl" / "1.0";
  fs::create_directories(ver);
  fs::path exe = ver / ("rec" + std::string(platform::kExeSuffix));
  fs::copy_file(platform::PathFromUtf8(ZARN_RECORDER_EXE), exe);
  fs::permissions(exe, fs::perms(0755));
  fs::path go = tmp / "go";
  platform::ProcessSpec spec;
  spec.argv = {platform::PathToUtf8(exe), platform::PathToUtf8(tmp / "out.txt")};
  spec.env_overlay = {{"ZARN_T_WAIT", platform::PathToUtf8(go)}};
  ASSERT_TRUE(platform::StartDetached(spec));
  // However the test ends, the program does too.
  std::shared_ptr<void> release(nullptr, [&](void*) { testing::WriteFile(go, ""); });
  ASSERT_TRUE(testing::WaitUntil([&] { return fs::exists(tmp / "out.txt"); }));
  const std::string watched = platform::PathToUtf8(ver);
  auto everyExe = [] {
    std::string all;
    for (const auto& p : ProcessesBlockingRemove({platform::PathToUtf8(fs::current_path().root_path())}).value_or(
             std::vector<RunningProcess>{})) {
      all += "\n  " + std::to_string(p.PID) + " " + p.Name + " " + p.Path;
    }
    return all;
  };
  for (auto lookup : {ProcessesBlockingRemove, ProcessesWithModulesFrom, ProcessesBlockingUninstall}) {
    auto found = lookup({watched});
    ASSERT_TRUE(found) << found.error().Message();
    ASSERT_EQ(found->size(), 1u) << "watching " << watched << "; programs on this drive:" << everyExe();
    EXPECT_EQ(ToLower((*found)[0].Name), "rec" + std::string(platform::kExeSuffix));
    EXPECT_TRUE(PathUnder((*found)[0].Path, platform::PathToUtf8(exe))) << (*found)[0].Path;
  }
  EXPECT_TRUE(ProcessesBlockingUninstall({platform::PathToUtf8(tmp / "apps" / "other")}).value().empty());
  release.reset();
  EXPECT_TRUE(testing::WaitUntil([&] { return ProcessesBlockingUninstall({watched}).value().empty(); }));
}

// The restart is one PowerShell command line, run as an argument vector;
// the recorder stands in for PowerShell and writes down what it was given.
TEST(ExplorerRestart, RunsTheCommandAndReportsItsFailure) {
  TempDir tmp;
  testing::ScopedEnv out("ZARN_T_OUT", platform::PathToUtf8(tmp / "ps.txt"));
  ASSERT_TRUE(RestartExplorer(ZARN_RECORDER_EXE));
  EXPECT_EQ(testing::ReadFile(tmp / "ps.txt"),
            "[-NoProfile]\n[-NonInteractive]\n[-Command]\n"
            "[Get-Process explorer -ErrorAction SilentlyContinue | Stop-Process -Force; "
            "Start-Sleep -Milliseconds 300; Start-Process explorer]\nV=\n");

  testing::ScopedEnv fail("ZARN_T_EXIT", "3");
  auto st = RestartExplorer(ZARN_RECORDER_EXE);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "restart explorer: exit status 3");
  st = RestartExplorer(platform::PathToUtf8(tmp / "no-such-powershell"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorKind::NotExist)) << st.error().Message();
}

}  // namespace
}  // namespace zarn::procutil
