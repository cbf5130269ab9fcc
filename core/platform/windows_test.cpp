// What only the Windows platform layer does: names beyond ASCII through
// every call, the read-only attribute, junctions, processes in a job
// object with the system's command-line quoting.
#include <gtest/gtest.h>
#include <windows.h>

#include <map>
#include <stop_token>
#include <thread>

#include "core/platform/platform.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::platform {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Names in the form the library keeps them (UTF-8) and as paths.
const std::string kFolder = "donn\xc3\xa9" "es-\xce\xa9-\xe6\x97\xa5\xe6\x9c\xac";  // "données-Ω-日本"
const std::string kFile = "\xc3\xbcn\xc3\xaf.txt";                                 // "ünï.txt"
// Going through char8_t makes fs::path decode the bytes as UTF-8. A path built straight from a
// std::string would be read in the ANSI code page, and the non-ASCII names would come out wrong.
fs::path U8(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

// INVALID_FILE_ATTRIBUTES has all its bits set, so without the first test a missing file would
// count as read-only. A missing file gives false here.
bool ReadOnly(const fs::path& p) {
  DWORD a = ::GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY);
}

TEST(WindowsHost, IdentityAndPathComparison) {
  EXPECT_EQ(HostOS(), "windows");
  // Differs in separator, letter case and a trailing separator, none of which may matter; the next
  // pair adds a "." component. The last pair guards against matching on a mere prefix.
  EXPECT_TRUE(PathsEqual("C:\\Users\\Me\\", "c:/users/me"));
  EXPECT_TRUE(PathsEqual("C:\\a\\.\\b", "C:\\A\\B"));
  EXPECT_FALSE(PathsEqual("C:\\a", "C:\\ab"));
}

TEST(WindowsFiles, NonAsciiNamesThroughEveryCall) {
  TempDir tmp;
  auto dir = MakeTempDir(tmp.path(), kFolder);
  ASSERT_TRUE(dir) << dir.error().Message();
  fs::path file = *dir / U8(kFile);
  ASSERT_TRUE(AtomicWriteFile(file, "caf\xc3\xa9"));
  EXPECT_EQ(ReadFile(file).value(), "caf\xc3\xa9");
  ASSERT_TRUE(HardLinkOrCopy(file, *dir / U8("copie-" + kFile)));
  auto listed = ListDirWithIds(*dir);
  ASSERT_TRUE(listed) << listed.error().Message();
  // Keyed by name so that the checks don't depend on listing order. Exactly two entries also means
  // that the atomic write left no temporary file in the folder.
  std::map<std::string, DirEntryInfo> byName;
  for (auto& e : *listed) byName[e.Name] = e;
  ASSERT_EQ(byName.size(), 2u);
  ASSERT_TRUE(byName.contains(kFile));
  // Equal ids prove a real hard link, as a copy would have an id of its own. The temporary folder
  // must therefore be on a file system with hard links.
  EXPECT_EQ(byName[kFile].Id, byName["copie-" + kFile].Id);
  // Size counts bytes, not characters: "caf" is 3 and the UTF-8 "é" is 2, which makes 5.
  EXPECT_EQ(byName[kFile].Size, 5);
  // An error names the file in UTF-8.
  auto missing = ReadFile(*dir / U8("absent-" + kFile));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::NotExist)) << missing.error().Message();
  EXPECT_NE(missing.error().Message().find("absent-" + kFile), std::string::npos) << missing.error().Message();
  ASSERT_TRUE(RemoveAll(*dir));
  EXPECT_FALSE(fs::exists(*dir));
}

TEST(WindowsFiles, HardLinksShareIdentityAndRefuseAnExistingName) {
  TempDir tmp;
  testing::WriteFile(tmp / "src", "data");
  EXPECT_EQ(HardLinkOrCopy(tmp / "src", tmp / "dst").value(), LinkOutcome::Linked);
  EXPECT_EQ(GetFileId(tmp / "src").value(), GetFileId(tmp / "dst").value());
  EXPECT_EQ(HardLinkCount(tmp / "src").value(), 2u);
  // A taken name has to be reported as Exist; falling back to a copy would overwrite dst.
  auto again = HardLinkOrCopy(tmp / "src", tmp / "dst");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrorKind::Exist)) << again.error().Message();
  EXPECT_FALSE(HardLinkOrCopy(tmp / "missing", tmp / "x"));
}

TEST(WindowsFiles, ReadOnlyAttributeFromModesAndItsRemoval) {
  TempDir tmp;
  // 0444 has no write bits, which is what turns into the read-only attribute; 0400 below does the
  // same.
  ASSERT_TRUE(AtomicWriteFile(tmp / "ro", "x", fs::perms(0444)));
  EXPECT_TRUE(ReadOnly(tmp / "ro"));
  // Replaced like a read-only file on POSIX: the attribute guards the
  // content, not the name.
  ASSERT_TRUE(AtomicWriteFile(tmp / "ro", "y", fs::perms(0444)));
  EXPECT_EQ(testing::ReadFile(tmp / "ro"), "y");
  EXPECT_TRUE(ReadOnly(tmp / "ro"));
  ASSERT_TRUE(ClearReadOnly(tmp / "ro"));
  EXPECT_FALSE(ReadOnly(tmp / "ro"));
  ASSERT_TRUE(WriteNewFile(tmp / "ro2", "x", fs::perms(0400)));
  EXPECT_TRUE(ReadOnly(tmp / "ro2"));
  // Windows refuses to delete a file that has the read-only attribute, so RemoveFile has to deal
  // with the attribute itself.
  ASSERT_TRUE(RemoveFile(tmp / "ro2"));
  EXPECT_FALSE(fs::exists(tmp / "ro2"));
  EXPECT_TRUE(RemoveFile(tmp / "ro2"));  // missing is fine

  testing::WriteFile(tmp / "tree" / "inner" / "f", "x");
  ::SetFileAttributesW((tmp / "tree" / "inner" / "f").c_str(), FILE_ATTRIBUTE_READONLY);
  ::SetFileAttributesW((tmp / "tree" / "inner").c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY);
  ASSERT_TRUE(RemoveAll(tmp / "tree"));
  EXPECT_FALSE(fs::exists(tmp / "tree"));
  // The empty path, a drive root in both spellings and the root of the current drive. These calls
  // are real: if RemoveAll stopped refusing them, this loop would start deleting from the drive.
  for (const char* refused : {"", "C:\\", "C:/", "\\"}) {
    EXPECT_FALSE(RemoveAll(refused)) << refused;
  }
}

TEST(WindowsFiles, WriterReplacesOnPublishAndCleansUp) {
  TempDir tmp;
  testing::WriteFile(tmp / "target", "old");
  {
    auto w = FileWriter::CreateTemp(tmp.path(), ".part-");
    ASSERT_TRUE(w) << w.error().Message();
    std::string data = "new content";
    ASSERT_TRUE(w->Write(std::as_bytes(std::span(data.data(), data.size()))));
    ASSERT_TRUE(w->Close(Durable::Yes));
    // Nothing has created "sub" yet, so publishing has to make the parent folder as well.
    ASSERT_TRUE(w->Publish(tmp / "sub" / "target"));
  }
  EXPECT_EQ(testing::ReadFile(tmp / "sub" / "target"), "new content");
  {
    // Never published: the writer's destructor at the end of this block has to remove the file,
    // which the count below checks.
    auto w = FileWriter::CreateTemp(tmp.path(), ".part-");
    ASSERT_TRUE(w);
  }
  size_t left = 0;
  for (const auto& e : fs::directory_iterator(tmp.path())) left += e.path().filename().string().starts_with(".part-");
  EXPECT_EQ(left, 0u) << "an unpublished temporary file stayed behind";
}

TEST(WindowsLinks, JunctionsLinkAndUnlinkWithoutTouchingTheTarget) {
  TempDir tmp;
  testing::WriteFile(tmp / "v1" / "keep.txt", "x");
  auto made = CreateDirLink(tmp / "current", tmp / "v1");
  if (!made) {
    // Wine 8 makes no junctions, and its symbolic links are not real.
    GTEST_SKIP() << "directory links cannot be made here: " << made.error().Message();
  }
  EXPECT_TRUE(IsDirLink(tmp / "current"));
  EXPECT_TRUE(PathsEqual(ReadDirLink(tmp / "current").value(), tmp / "v1"));
  EXPECT_EQ(testing::ReadFile(tmp / "current" / "keep.txt"), "x");
  // A name already in use is refused, even when the link there has the same target.
  EXPECT_FALSE(CreateDirLink(tmp / "current", tmp / "v1"));
  ASSERT_TRUE(RemoveDirLink(tmp / "current"));
  EXPECT_FALSE(fs::exists(tmp / "current"));
  EXPECT_TRUE(fs::exists(tmp / "v1" / "keep.txt"));

  // "tree" does not exist yet, so CreateDirLink makes the parent too. RemoveAll must then delete
  // the junction itself and not descend into v1.
  ASSERT_TRUE(CreateDirLink(tmp / "tree" / "current", tmp / "v1"));
  ASSERT_TRUE(RemoveAll(tmp / "tree"));
  EXPECT_TRUE(fs::exists(tmp / "v1" / "keep.txt")) << "removing a tree went through its junction";
}

TEST(WindowsLinks, PlainFoldersAndFilesAreNotLinks) {
  TempDir tmp;
  fs::create_directory(tmp / "dir");
  testing::WriteFile(tmp / "file", "x");
  EXPECT_FALSE(IsDirLink(tmp / "dir"));
  EXPECT_FALSE(IsDirLink(tmp / "missing"));
  EXPECT_TRUE(ReadDirLink(tmp / "dir").error().Is(ErrorKind::InvalidArgument));
  // A missing link counts as removed, while a regular file is an InvalidArgument error and stays.
  EXPECT_TRUE(RemoveDirLink(tmp / "missing"));
  EXPECT_TRUE(RemoveDirLink(tmp / "file").error().Is(ErrorKind::InvalidArgument));
  ASSERT_TRUE(RemoveDirLink(tmp / "dir"));  // an empty real folder goes
  EXPECT_FALSE(fs::exists(tmp / "dir"));
}

// The arguments are commands for the helper program. The 60 s limit turns a hanging child into a
// failed test instead of a stuck run.
ProcessSpec Child(std::vector<std::string> args) {
  ProcessSpec spec;
  spec.argv = {ZARN_CHILD_EXE};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.timeout = 60s;
  return spec;
}

TEST(WindowsProcess, ArgumentsArriveExactly) {
  const std::vector<std::string> args = {"plain",  "two words", "", "quote\"inside", "trail\\",
                                         "tr ail\\", "a\\\\\"b", "\\\\server\\share\\", kFolder};
  std::vector<std::string> argv = {"args"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = RunProcess(Child(argv));
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->Ok()) << r->Err()->Message();
  std::string want;
  for (const auto& a : args) want += a + "\n";
  EXPECT_EQ(r->output, want);
}

TEST(WindowsProcess, StreamsEnvironmentAndExitStatus) {
  auto spec = Child({"stdin", "stderr", "oops", "env", "ZARN_CHILD_VAR", "env", "Path", "exit", "3"});
  // Far more than a pipe normally buffers: a runner that wrote all the input before reading any
  // output could block against the child.
  spec.stdin_data = std::string(200000, 'i');
  spec.separate_stderr = true;
  spec.env_overlay = {{"ZARN_CHILD_VAR", "v\xc3\xa9"}, {"PATH", "C:\\only"}};
  auto r = RunProcess(spec);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->Err()->Message(), "exit status 3");
  // Names without case: the overlay's PATH replaced the inherited Path.
  ASSERT_EQ(r->output.size(), 200000u + 12u);
  EXPECT_EQ(r->output.find_first_not_of('i'), 200000u) << "standard input came back changed";
  // The 12 bytes after the echoed input are "v", two bytes of "é" and a newline (4), then the 7 of
  // C:\only and a newline (8).
  EXPECT_EQ(r->output.substr(200000), "v\xc3\xa9\nC:\\only\n");
  EXPECT_EQ(r->error_output, "oops");

  spec = Child({"env", "ZARN_CHILD_VAR", "env", "ONLY"});
  // SystemRoot is passed on by hand because many Windows programs and system DLLs need it to
  // start.
  spec.env = std::map<std::string, std::string>{{"ONLY", "1"}, {"SystemRoot", GetEnv("SystemRoot").value_or("")}};
  r = RunProcess(spec);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->output, "<unset>\n1\n");
}

TEST(WindowsProcess, TimeLimitAndCancellationEndTheChild) {
  auto spec = Child({"sleep", "60000"});
  spec.timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto r = RunProcess(spec);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->timed_out);
  EXPECT_TRUE(r->Err()->Is(ErrorKind::DeadlineExceeded));
  // A loose bound for slow machines, yet well short of the 60 s Child sets, so it shows that the
  // 300 ms limit took effect.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

  std::stop_source stop;
  // Declared after `stop`, so it is destroyed first, and a jthread joins on destruction: the
  // lambda's reference to `stop` stays valid.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  r = RunProcess(Child({"sleep", "60000"}), Context().WithStop(stop.get_token()));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->cancelled);
  EXPECT_TRUE(r->Err()->Is(ErrorKind::Cancelled));
}

TEST(WindowsProcess, LaunchErrors) {
  // A program that can't be launched makes the Result itself an error, unlike a timeout or
  // non-zero exit, which comes back as a value whose Err() is set.
  auto missing = RunProcess(ProcessSpec{.argv = {"zarn-no-such-program"}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::NotExist)) << missing.error().Message();
  EXPECT_FALSE(RunProcess(ProcessSpec{.argv = {}}));
  // The explicit length 3 keeps the NUL inside the string; without it the literal would end at "a"
  // and be a valid argument.
  EXPECT_TRUE(RunProcess(ProcessSpec{.argv = {ZARN_CHILD_EXE, std::string("a\0b", 3)}}).error().Is(ErrorKind::InvalidArgument));
  auto bad_env = Child({});
  // Environment entries are stored as name=value, so this one would read back as A with the value
  // "B=x".
  bad_env.env_overlay = {{"A=B", "x"}};
  EXPECT_TRUE(RunProcess(bad_env).error().Is(ErrorKind::InvalidArgument));
  auto bad_cwd = Child({});
  bad_cwd.cwd = "C:\\zarn-no-such-folder";
  EXPECT_TRUE(RunProcess(bad_cwd).error().Is(ErrorKind::NotExist));
}

TEST(WindowsEnv, ValuesBeyondAsciiAndProgramLookup) {
  ASSERT_TRUE(::SetEnvironmentVariableW(L"ZARN_TEST_VAR", L"caf\u00e9"));
  EXPECT_EQ(GetEnv("ZARN_TEST_VAR"), "caf\xc3\xa9");
  ::SetEnvironmentVariableW(L"ZARN_TEST_VAR", L"");
  // Set but empty must stay distinct from unset, though GetEnvironmentVariableW returns 0 for both
  // and only the last error tells them apart.
  EXPECT_EQ(GetEnv("ZARN_TEST_VAR"), "");
  ::SetEnvironmentVariableW(L"ZARN_TEST_VAR", nullptr);
  EXPECT_EQ(GetEnv("ZARN_TEST_VAR"), std::nullopt);
  EXPECT_TRUE(HomeDir());

  fs::path exe(ZARN_CHILD_EXE);
  std::string dir = exe.parent_path().string();
  // The stem has no ".exe", so the lookup has to add it. The relative and empty entries come first
  // and must not end the search before the real folder.
  auto found = FindExecutable(exe.stem().string(), "relative;;" + dir);
  ASSERT_TRUE(found);
  EXPECT_TRUE(PathsEqual(*found, exe));
  EXPECT_FALSE(FindExecutable(exe.stem().string(), "relative"));
}

}  // namespace
}  // namespace zarn::platform
