#include "core/procutil/procutil.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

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
    if (p.PID == proc.Pid()) EXPECT_EQ(fs::path(p.Path), fs::canonical(ver / "lib.bin"));
  }
  EXPECT_TRUE(hasPid(ProcessesBlockingUninstall({ver.string()}), proc.Pid()));
}

}  // namespace
}  // namespace zarn::procutil
