/*
 * Checks the version rules with tables of literal pairs and the detection with install folders
 * that are really built on disk. The detection tests share a fixture that owns a temporary folder:
 * a test writes sidecars, compiles small programs or creates version folders there, then calls
 * detect(), which parses the manifest text if there is any and hands the folder to
 * DetectInstalledVersion. The result is compared by value, by source and by the externally-updated
 * flag. Tests that need a C compiler or MinGW skip themselves where it is absent, and program()
 * must have succeeded before a test relies on what it built.
 */
#include "core/engine/versions.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "core/base/json.hpp"
#include "core/manifest/manifest.hpp"
#include "core/platform/platform.hpp"
#include "tests/support/process.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::engine {

// Declared by hand because the header does not offer these two. They have to stay outside the
// unnamed namespace below, with the same parameters as the definitions, or the calls would no
// longer link.
int VersionCompare(std::string_view a, std::string_view b);
bool UpdateAvailable(std::string_view installed, std::string_view latest);

namespace {

using zarn::testing::TempDir;
using zarn::testing::WriteFile;

TEST(VersionCompare, Table) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // The rc2 and rc10 row shows that digits behind letters still count as a number: byte by byte,
  // rc2 would sort after rc10 because '2' is above '1', yet -1 is wanted.
  const Case cases[] = {
      // numeric parts compare as numbers
      {"1.10", "1.9", 1},
      {"1.3", "1.2.9", 1},
      {"10.0", "9.0", 1},
      {"2024.01.05", "2023.12.31", 1},
      {"1.2.10", "1.2.9", 1},
      {"1.2", "1.2", 0},
      // normalisation: case, blanks, one leading v
      {"v2.0", "2.0", 0},
      {"V1.2 ", " 1.2", 0},
      {"vv1", "v1", 1},  // only one v goes
      // text parts compare byte-wise
      {"1.0a", "1.0b", -1},
      {"2.0-beta", "2.0-alpha", 1},
      {"2.0-rc2", "2.0-rc10", -1},
      // a pre-release before its release; anything else after it
      {"2.0-beta", "2.0", -1},
      {"1.2.1", "1.2", 1},
      {"1.0", "1", 1},
      {"1.2.3+build5", "1.2.3", 1},
      {"1.2.3+build5", "1.2.3+build10", -1},
      {"1.0.0_2", "1.0.0_1", 1},
      // nightly builds: the same text is the same version; dated ones order
      {"nightly", "Nightly", 0},
      {"nightly-20240102", "nightly-20240101", 1},
      {"nightly", "1.0", 1},
      // a digit run too long for a number compares as text
      {"99999999999999999999", "1", 1},
      {"1 2", "12", -1},  // white space ends a part
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(VersionCompare(c.a, c.b), c.want);
    // The swapped call must give the exact opposite, so the order cannot depend on the argument
    // position. Since both checks are for equality, the result has to be exactly -1, 0 or 1 and
    // not just a value of the right sign.
    EXPECT_EQ(VersionCompare(c.b, c.a), -c.want);
  }
}

// A side that is empty or only blanks means the version is unknown, and then no update is offered,
// even though the other side is a real version.
TEST(UpdateAvailable, NeedsTwoVersionsAndANewerLatest) {
  struct Case {
    const char* installed;
    const char* latest;
    bool want;
  };
  const Case cases[] = {
      {"1.2", "1.10", true}, {"9.0", "10.0", true},  {"2.0-rc1", "2.0", true},
      {"1.2", "1.2", false}, {"v1.2", "1.2", false}, {"", "1.2", false},
      {"1.2", "", false},    {"1.3", "1.2", false},  {"  ", "1.0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UpdateAvailable(c.installed, c.latest), c.want) << c.installed << " -> " << c.latest;
  }
}

TEST(VersionsCompatibleForDrift, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  };
  // The limit is inclusive and looks at the first part alone: 12 and 14 differ by 2 and pass, 12
  // and 15 differ by 3 and fail, and 1.0 with 3.9 passes because the minor part is ignored. Two
  // empty texts are equal and still do not count as compatible.
  const Case cases[] = {
      {"12.0", "14.1", true},       {"12.0", "15.0", false},      {"2024.1", "2024.1.3", true},
      {"v1.0", "1.0", true},        {"1.0", "", false},           {"", "", false},
      {"latest", "latest.2", true}, {"latest", "latestx", false}, {"beta", "1.0", false},
      {"13.0", "13.5.0.0", true},   {"1.0", "3.9", true},         {"0.9", "2024.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(versionsCompatibleForDrift(c.a, c.b), c.want) << c.a << " / " << c.b;
    EXPECT_EQ(versionsCompatibleForDrift(c.b, c.a), c.want) << c.b << " / " << c.a;
  }
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. On bad JSON the
// failure is recorded and an empty manifest comes back, so the calling test runs on to its own
// checks.
manifest::Manifest parse(const std::string& json) {
  auto doc = ParseJson(json);
  EXPECT_TRUE(doc) << json;
  if (!doc) return {};
  auto m = manifest::Decode(*doc);
  EXPECT_TRUE(m) << m.error().Message();
  return m ? *m : manifest::Manifest{};
}

TEST(VersionProbeCandidates, KeepsRelativePathsInsideTheFolderOnce) {
  TempDir tmp;
  fs::path dir = tmp / "apps/app/1.0";
  WriteFile(dir / "Application/top.exe", "x");
  WriteFile(dir / "Application/2.1.0/inner.exe", "x");
  WriteFile(dir / "Application/notes/skip.exe", "x");    // not a version folder
  WriteFile(dir / "Application/2.1.0/readme.txt", "x");  // not an executable
  // The entries cover the clean-up of paths: blanks and quotes around the probe's file go, and
  // backslashes act as separators. The path sub\..\BIN\TOOL.EXE reduces to BIN/TOOL.EXE, which
  // repeats bin/tool.exe apart from case and is dropped. The path sub/../..\x.exe reduces to
  // ../x.exe, which leaves the folder.
  auto m = parse(R"({"version": "1.0", "url": "https://h/a.zip",
    "versionProbe": {"file": " \"probe.exe\" "},
    "bin": ["bin\\tool.exe", ["alias.exe", "al"], "../escape.exe", "/abs/x.exe", "sub\\..\\BIN\\TOOL.EXE", "sub/../..\\x.exe"],
    "shortcuts": [["gui\\app.exe", "App"]]})");
  auto got = versionProbeCandidates(dir, &m);
  // The vectors are compared element by element, so the order is part of the contract. None of the
  // first four files was written, which means a candidate is listed whether or not it exists.
  std::vector<fs::path> want = {dir / "probe.exe",   dir / "bin/tool.exe",        dir / "alias.exe",
                                dir / "gui/app.exe", dir / "Application/top.exe", dir / "Application/2.1.0/inner.exe"};
  EXPECT_EQ(got, want);

  // Without a manifest: the executables directly in the folder.
  WriteFile(dir / "a.exe", "x");
  WriteFile(dir / "b.EXE", "x");
  WriteFile(dir / "c.dll", "x");
  WriteFile(dir / "sub/d.exe", "x");
  // The extension matches in either case and b.EXE keeps its spelling. sub/d.exe is missing
  // because the search of the folder itself does not go down into subfolders other than
  // Application.
  want = {dir / "a.exe", dir / "b.EXE", dir / "Application/top.exe", dir / "Application/2.1.0/inner.exe"};
  EXPECT_EQ(versionProbeCandidates(dir, nullptr), want);
}

// Installed copies that know their version in different ways.
class Detect : public ::testing::Test {
 protected:
  // Must stay declared before dir_, whose initialiser uses it; members are initialised in order of
  // declaration.
  TempDir tmp_;
  fs::path dir_ = tmp_ / "apps/app/13.0";

  void SetUp() override { fs::create_directories(dir_); }

  // A native program built from C source, placed at `rel` in the install folder.
  void program(const std::string& rel, const std::string& source) {
    // The skip here and the ASSERT below leave only this helper, not the test that called it. A
    // caller therefore has to check HasFatalFailure() || IsSkipped() before it uses the program.
    auto cc = platform::FindExecutable("cc");
    if (!cc) GTEST_SKIP() << "no C compiler (cc) to build probe programs";
    static int n = 0;
    fs::path src = tmp_ / ("src" + std::to_string(++n) + ".c");
    WriteFile(src, source);
    fs::create_directories((dir_ / rel).parent_path());
    ASSERT_TRUE(testing::RunOk({cc->string(), "-O0", "-o", (dir_ / rel).string(), src.string()}));
  }
  // Prints "<prefix> <its arguments>" and exits with `code`.
  void printer(const std::string& rel, const std::string& prefix, int code = 0) {
    // The prefix is pasted into a C string literal that serves as a printf format, so it must not
    // hold a quote, a backslash or a percent sign. With the prefix "args:" and the arguments -V
    // 13.7, the program prints "args: -V 13.7".
    program(rel, "#include <stdio.h>\nint main(int c, char** v) { printf(\"" + prefix +
                     "\"); for (int i = 1; i < c; i++) printf(\" %s\", v[i]); printf(\"\\n\"); return " +
                     std::to_string(code) + "; }\n");
  }

  DetectedVersion detect(std::string_view recorded, const std::string& manifest_json = "") {
    // Passes a null manifest rather than an empty one, which is how the tests reach the path for
    // installs without a manifest.
    if (manifest_json.empty()) return DetectInstalledVersion(dir_, recorded, nullptr);
    auto m = parse(manifest_json);
    return DetectInstalledVersion(dir_, recorded, &m);
  }
};

TEST_F(Detect, JsonSidecar) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::string manifest;
    std::string recorded, detected;
    bool external;
  };
  const std::string probe = R"({"version": "13.0", "url": "https://h/a.zip",
      "versionProbe": {"file": "data\\ver.JSON", "jsonKey": " appVersion "}})";
  // A difference alone does not set the external flag. 13.5 against 13.0 sets it, while 99.0 is
  // reported as detected but leaves it false, being 86 major versions away. V13.0 comes back
  // normalised as 13.0 and so counts as unchanged.
  const std::vector<Case> cases = {
      {"newer built-in sidecar", {{"tbb_version.json", R"({"version": "13.5"})"}}, "", " 13.0 ", "13.5", true},
      {"same version", {{"tbb_version.json", R"({"version": "V13.0"})"}}, "", "13.0", "13.0", false},
      // the sidecar is taken as it is, without the drift test
      {"far jump still taken", {{"tbb_version.json", R"({"version": "99.0"})"}}, "", "13.0", "99.0", false},
      {"not a string", {{"tbb_version.json", R"({"version": 13.5})"}}, "", "13.0", "", false},
      {"blank", {{"tbb_version.json", R"({"version": "  "})"}}, "", "13.0", "", false},
      {"not JSON", {{"tbb_version.json", "13.5"}}, "", "13.0", "", false},
      {"manifest's file and key first",
       {{"data/ver.JSON", R"({"appVersion": "14.0"})"}, {"tbb_version.json", R"({"version": "13.5"})"}},
       probe,
       "13.0",
       "14.0",
       true},
      {"manifest's file without the key falls back",
       {{"data/ver.JSON", R"({"version": "14.0"})"}, {"tbb_version.json", R"({"version": "13.5"})"}},
       probe,
       "13.0",
       "13.5",
       true},
      {"a file outside the folder is not read",
       {{"../outside.json", R"({"version": "13.9"})"}},
       R"({"version": "13.0", "url": "https://h/a.zip", "versionProbe": {"file": "..\\outside.json"}})",
       "13.0",
       "",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse one folder, so a sidecar left by an earlier case would be found by the next.
    // outside.json lies beside dir_ and needs its own removal.
    fs::remove_all(dir_);
    fs::remove(dir_.parent_path() / "outside.json");
    for (const auto& [rel, body] : c.files) WriteFile(dir_ / rel, body);
    auto d = detect(c.recorded, c.manifest);
    EXPECT_EQ(d.Recorded, "13.0");
    EXPECT_EQ(d.Detected, c.detected);
    EXPECT_EQ(d.Source, c.detected.empty() ? "" : "json");
    EXPECT_EQ(d.ExternallyUpdated, c.external);
  }
}

// A real Windows executable with a version resource, built by MinGW.
TEST_F(Detect, FileVersionOfAnExecutable) {
  auto gxx = platform::FindExecutable("x86_64-w64-mingw32-g++");
  auto windres = platform::FindExecutable("x86_64-w64-mingw32-windres");
  if (!gxx || !windres) GTEST_SKIP() << "MinGW cross-compiler not installed";
  // The resource script is compiled to an object file and linked into the program, which is how
  // the version gets into the executable. The work folder lies outside dir_, so its files never
  // become candidates; its contents are overwritten by the second build.
  auto build = [&](const fs::path& out, const std::string& version) {
    fs::path work = tmp_ / "pe";
    WriteFile(work / "v.rc", "1 VERSIONINFO\nFILEVERSION " + version + "\nBEGIN\nEND\n");
    WriteFile(work / "m.cpp", "int main() { return 0; }\n");
    ASSERT_TRUE(testing::RunOk(
        {windres->string(), "-O", "coff", "-o", (work / "v.o").string(), "--", (work / "v.rc").string()}));
    fs::create_directories(out.parent_path());
    ASSERT_TRUE(
        testing::RunOk({gxx->string(), "-o", out.string(), (work / "m.cpp").string(), (work / "v.o").string()}));
  };
  build(dir_ / "app.exe", "13,5,0,0");
  build(dir_ / "helper.exe", "13,2,0,0");

  auto d = detect("13.0");
  EXPECT_EQ(d.Detected, "13.5.0.0");  // the highest of the executables
  EXPECT_EQ(d.Source, "fileversion");
  EXPECT_TRUE(d.ExternallyUpdated);

  // A version resource of another numbering (a bundled runtime) is not taken.
  EXPECT_EQ(detect("9.0").Detected, "");
  // Not a candidate: a bin entry that names another file.
  EXPECT_EQ(detect("13.0", R"({"version": "13.0", "url": "https://h/a.zip", "bin": "other.exe"})").Detected, "");
}

TEST_F(Detect, CommandProbe) {
  printer("bin/tool", "Tool version v13.2.1 (x64), args:");
  if (HasFatalFailure() || IsSkipped()) return;
  // Prints a higher version than bin/tool but exits with 3, so a probe that ignored the exit code
  // would show up as 13.9.0.
  printer("bin/fails", "tool 13.9.0", 3);
  // Really is a console program that prints a version. An empty result for it therefore means it
  // was not started, not that it had nothing to say.
  printer("chrome.exe", "13.4.0");
  struct Case {
    std::string name, manifest, detected;
  };
  const std::string url = R"("version": "13.0", "url": "https://h/a.zip")";
  // Rows whose pattern ends in a parenthesis and a quote use the raw string delimiter j, because
  // those two characters would otherwise end the literal early. The match "13\.\d" has no group
  // and cuts 13.2.1 to 13.2. The answer 2.0 is dropped because it is 11 major versions away from
  // 13.0.
  const std::vector<Case> cases = {
      {"default arguments and pattern", "{" + url + R"(, "bin": "bin\\tool", "versionProbe": {"file": "bin\\tool"}})",
       "13.2.1"},
      {"a failing program is passed over",
       "{" + url + R"(, "bin": ["bin\\fails", "bin\\tool"], "versionProbe": {"args": ["--version"]}})", "13.2.1"},
      {"the probe's arguments and pattern",
       "{" + url + R"j(, "bin": "bin\\tool", "versionProbe": {"args": ["-V", "13.7"], "pattern": "args: -V (\\S+)"}})j",
       "13.7"},
      {"a pattern without a group gives its match",
       "{" + url + R"(, "bin": "bin\\tool", "versionProbe": {"args": ["--show"], "pattern": "13\\.\\d"}})", "13.2"},
      {"a pattern that does not compile disables the probe",
       "{" + url + R"(, "bin": "bin\\tool", "versionProbe": {"pattern": "(13"}})", ""},
      {"a known GUI program is not started",
       "{" + url + R"(, "bin": "chrome.exe", "versionProbe": {"file": "chrome.exe"}})", ""},
      {"unless the probe asks for the command",
       "{" + url + R"(, "bin": "chrome.exe", "versionProbe": {"strategies": [" Command "]}})", "13.4.0"},
      {"a result of another numbering is not taken",
       "{" + url + R"j(, "bin": "bin\\tool", "versionProbe": {"args": ["-V", "2.0"], "pattern": "-V (\\S+)"}})j", ""},
      {"strategies without command never run it",
       "{" + url + R"(, "bin": "bin\\tool", "versionProbe": {"strategies": ["fileversion"], "args": ["x"]}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = detect("13.0", c.manifest);
    EXPECT_EQ(d.Detected, c.detected);
    EXPECT_EQ(d.Source, c.detected.empty() ? "" : "command");
    // Holds for the whole table because no expected version equals the recorded 13.0.
    EXPECT_EQ(d.ExternallyUpdated, !c.detected.empty());
  }
}

// The program runs in its own folder; a link that leads out of the install
// folder is never started.
TEST_F(Detect, CommandProbeStaysInTheFolder) {
  // The program writes its working directory into a file named "ran" in that same directory, so
  // the file shows both that it ran and where.
  program("bin/where",
          "#include <stdio.h>\n#include <unistd.h>\nint main() { char b[4096]; "
          "getcwd(b, sizeof b); FILE* f = fopen(\"ran\", \"w\"); fputs(b, f); fclose(f); "
          "puts(\"13.1\"); return 0; }\n");
  if (HasFatalFailure() || IsSkipped()) return;
  fs::create_directories(tmp_ / "elsewhere");
  fs::copy_file(dir_ / "bin/where", tmp_ / "elsewhere/outside");
  // The link is the first bin entry, so it comes up before bin/where and has to be passed over for
  // its target, not for its order.
  fs::create_symlink(tmp_ / "elsewhere/outside", dir_ / "linked");
  auto d = detect("13.0", R"({"version": "13.0", "url": "https://h/a.zip", "bin": ["linked", "bin/where"],
                              "versionProbe": {"strategies": ["command"], "args": []}})");
  EXPECT_EQ(d.Detected, "13.1");
  // getcwd reports a path with links resolved, so the expected folder is made canonical too; the
  // temporary folder may itself be reached through a link.
  EXPECT_EQ(testing::ReadFile(dir_ / "bin/ran"), fs::canonical(dir_ / "bin").string());
  EXPECT_FALSE(fs::exists(tmp_ / "elsewhere/ran"));
}

// Reads the state letter from the Linux process table. The command name stands in parentheses and
// may contain ')' itself, hence the search from the end: in "1234 (hang) Z" the last ')' is at 10
// and the state at 12. A zombie has ended and only waits to be collected, so it counts as gone, as
// does an entry that cannot be read.
bool processGone(pid_t pid) {
  auto read = platform::ReadFile(fs::path("/proc") / std::to_string(pid) / "stat");
  if (!read) return true;
  const std::string& stat = *read;
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// A program that never answers is killed at the limit with the child it
// started, and the next candidate is asked.
TEST_F(Detect, HangingProbeIsKilledAtTheLimit) {
  // The parent closes child.pid before it pauses; otherwise the number would still sit in the
  // stdio buffer when the process is killed, and the test could not find the child.
  program("hang",
          "#include <stdio.h>\n#include <unistd.h>\nint main() { pid_t p = fork(); "
          "if (p == 0) { for (;;) pause(); } FILE* f = fopen(\"child.pid\", \"w\"); "
          "fprintf(f, \"%d\", (int)p); fclose(f); for (;;) pause(); }\n");
  if (HasFatalFailure() || IsSkipped()) return;
  printer("tool", "13.3.0");
  // No options are passed, so the default limit of 2000 ms applies and this test takes at least
  // that long.
  auto d = detect("13.0", R"({"version": "13.0", "url": "https://h/a.zip", "bin": ["hang", "tool"],
                              "versionProbe": {"args": ["--version"]}})");
  EXPECT_EQ(d.Detected, "13.3.0");
  EXPECT_EQ(d.Source, "command");
  pid_t child = std::stoi(testing::ReadFile(dir_ / "child.pid"));
  // The child's end may become visible a little after the kill, so this polls for up to 500 times
  // 10 ms, about 5 seconds, before it counts as a failure.
  for (int i = 0; i < 500 && !processGone(child); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(processGone(child)) << "the hanging probe's child " << child << " still runs";
}

TEST_F(Detect, VersionFolderUnderApplication) {
  struct Case {
    std::vector<std::string> folders;
    std::string recorded, detected;
    bool external;
  };
  const std::vector<Case> cases = {
      {{"13.2.0.5", "13.10.1", "SetupMetrics", "14"}, "13.0", "13.10.1", true},
      {{"13.0.0"}, "13.0.0", "13.0.0", false},
      {{"120.0.6099.71"}, "13.0", "", false},  // another numbering
      {{"13.5.1"}, "", "", false},             // nothing recorded to compare with
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folders[0]);
    fs::remove_all(dir_);
    // The folders stay empty, so there is no executable to probe and only their names can supply a
    // version.
    for (const auto& f : c.folders) fs::create_directories(dir_ / "Application" / f);
    auto d = detect(c.recorded);
    EXPECT_EQ(d.Detected, c.detected);
    EXPECT_EQ(d.Source, c.detected.empty() ? "" : "version-dir");
    EXPECT_EQ(d.ExternallyUpdated, c.external);
  }
}

}  // namespace
}  // namespace zarn::engine
