/*
 * Tests launching of installed programs against package trees in a temporary folder: which files
 * count as programs, how they are labelled, ordered and classified, how user choices are kept in
 * the launch index, and how a chosen program is started. The fixture owns the root, the mutex and
 * the Env handed to the functions under test. A test seeds a package with Install, changes the
 * index through the public functions and reads the result back from the candidate list or the
 * index file. Opening is checked by running a real script or by putting a recorder in Env.Start.
 * Tests that need true PE headers share programs compiled once and skip themselves when these
 * could not be built.
 */
#include "core/engine/internal/launch/launch.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/apps/apps.hpp"
#include "core/message/message.hpp"
#include "tests/support/process.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::launch {
namespace {

using testing::TempDir;

// Real Windows programs from the MinGW cross compiler: one for the console
// subsystem, one for the window subsystem. Built once per test run.
struct PEFixtures {
  // Empty when both programs were built; otherwise the reason, which the tests give as their skip
  // message.
  std::string problem;
  fs::path console, window;
};
// The two statics are set up on the first call, dir before f because the lambda writes into dir. A
// missing compiler or a failed build is recorded in problem instead of failing here, so callers
// must look at problem before they use the paths.
const PEFixtures& PEPrograms() {
  static TempDir dir;
  static PEFixtures f = [] {
    PEFixtures out;
    auto cc = platform::FindExecutable("x86_64-w64-mingw32-gcc");
    if (!cc) {
      out.problem = "x86_64-w64-mingw32-gcc is not installed";
      return out;
    }
    testing::WriteFile(dir / "main.c", "int main(void) { return 0; }\n");
    out.console = dir / "console.exe";
    out.window = dir / "window.exe";
    // One source is built twice with only the subsystem flag changed, so the two programs differ
    // in the header value that decides their kind.
    for (auto [flag, exe] : {std::pair{"-mconsole", out.console}, std::pair{"-mwindows", out.window}}) {
      auto r = testing::Run({cc->string(), flag, (dir / "main.c").string(), "-o", exe.string()});
      if (r.exit_code != 0) out.problem = "mingw build failed: " + r.error_output;
    }
    return out;
  }();
  return f;
}

// A root with installed packages laid out as the installer leaves them.
class LaunchTest : public ::testing::Test {
 protected:
  // Start keeps its default, with which OpenLaunchTarget starts real processes; tests that only
  // want to see the command replace it in a copy of env_.
  LaunchTest() : layout_(dir_ / "root") { env_ = {.Root = &layout_, .Mu = &mu_}; }

  // Leaves the package as installed and current: the files, then the install record, then the
  // current link. A second call with another version keeps the older tree and moves the link,
  // which is how a test gets an outdated version. Returns the version folder.
  fs::path Install(const std::string& name, const std::string& version, const Json& manifest,
                   const std::map<std::string, std::string>& files) {
    const fs::path pkg = layout_.Apps() / name;
    const fs::path v = pkg / version;
    for (const auto& [rel, content] : files) testing::WriteFile(v / rel, content);
    // Has work to do only when files is empty, so that the version folder exists before the record
    // is saved.
    fs::create_directories(v);
    EXPECT_TRUE(apps::SaveInstallRecord(v, "main", manifest));
    EXPECT_TRUE(apps::LinkCurrent(pkg, version));
    return v;
  }
  // Keys in extra are laid over the two defaults and replace them on a clash. The version here
  // stays 1.0 whatever Install is given; the expected paths follow the folder name instead.
  static Json Manifest(Json extra = Json::object()) {
    Json m{{"version", "1.0"}, {"url", "https://example.invalid/x.zip"}};
    for (auto& [k, v] : extra.items()) m[k] = v;
    return m;
  }
  // Keeps the order of the listing, so comparing the result checks sorting too. A failed listing
  // marks the test as failed and gives an empty vector instead of stopping it.
  std::vector<std::string> Rels(std::string_view name) {
    auto c = ListLaunchCandidates(env_, name);
    EXPECT_TRUE(c) << c.error().Message();
    std::vector<std::string> out;
    if (c) {
      for (const auto& e : *c) out.push_back(e.RelPath);
    }
    return out;
  }

  // The order of these members matters: layout_ is built from dir_, and env_ holds pointers to
  // layout_ and mu_, so it comes last and is destroyed first.
  TempDir dir_;
  layout::RootLayout layout_;
  std::mutex mu_;
  Env env_;
};

TEST(LaunchFiles, KindComesFromTheNameAndThePEHeader) {
  const auto& pe = PEPrograms();
  if (!pe.problem.empty()) GTEST_SKIP() << pe.problem;
  TempDir dir;
  // A real program under another letter case of its extension.
  fs::copy_file(pe.window, dir / "App.EXE");
  // Two ways to lack a PE header: fake.exe is longer than the 64-byte DOS header but does not
  // begin with MZ, while tiny.exe begins with MZ and ends right there. Neither may fail the
  // classification.
  testing::WriteFile(dir / "fake.exe", "not a program at all, just text that is long enough to pass 64 bytes.....");
  testing::WriteFile(dir / "tiny.exe", "MZ");
  testing::WriteFile(dir / "run.bat", "@echo off");
  testing::WriteFile(dir / "tool.jar", "PK");
  testing::WriteFile(dir / "readme.txt", "hi");
  struct Case {
    fs::path file;
    std::string kind;
  };
  const Case cases[] = {
      {pe.console, "console"},       {dir / "App.EXE", "gui"},     {pe.window, "gui"},
      {dir / "fake.exe", "console"},  // unreadable headers open in a console
      {dir / "tiny.exe", "console"}, {dir / "run.bat", "console"}, {dir / "tool.jar", "console"},
      {dir / "readme.txt", "skip"},
  };
  for (const auto& c : cases) EXPECT_EQ(AutoKind(c.file), c.kind) << c.file;
  // The PE format numbers the console subsystem 3 and the window subsystem 2; AutoKind's "console"
  // and "gui" must agree with them.
  EXPECT_EQ(ReadPESubsystem(pe.console), 3);
  EXPECT_EQ(ReadPESubsystem(pe.window), 2);
  // Only the last extension is dropped, in any letter case, so archive.tar.jar keeps its .tar. For
  // the same reason .exe.txt is not runnable: its last extension is .txt.
  EXPECT_EQ(DisplayName("My Tool.Exe"), "My Tool");
  EXPECT_EQ(DisplayName("archive.tar.jar"), "archive.tar");
  EXPECT_FALSE(IsRunnableName(".exe.txt"));
}

// Depth counts folders: deep.bat lies four down and is listed, too-deep.bat lies five down and is
// not. Dot folders, node_modules and __pycache__ are passed over with their contents, whatever the
// letter case, as NODE_MODULES shows. The labels App, Suite, deep and tool come in that order
// because capitals precede small letters as bytes.
TEST_F(LaunchTest, InstallerStylePackageOffersEveryRunnableFileFourLevelsDown) {
  Install("suite", "2.0", Manifest(),
          {{"Suite.exe", "x"},
           {"b/tool.cmd", "x"},
           {"b/notes.txt", "x"},
           {"1/2/3/4/deep.bat", "x"},
           {"1/2/3/4/5/too-deep.bat", "x"},
           {".git/hook.exe", "x"},
           {"NODE_MODULES/m.exe", "x"},
           {"x/__pycache__/p.exe", "x"},
           {".hidden/h.exe", "x"},
           {"lib/App.jar", "x"}});
  // By label, byte-wise.
  EXPECT_EQ(Rels("suite"), (std::vector<std::string>{"lib/App.jar", "Suite.exe", "1/2/3/4/deep.bat", "b/tool.cmd"}));
  // The path runs through the version folder, not the current link, and UserSet stays false
  // because nothing has been stored for this file.
  auto c = ListLaunchCandidates(env_, "suite");
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)[0].Label, "App");
  EXPECT_EQ((*c)[0].Path, layout_.Apps() / "suite" / "2.0" / "lib" / "App.jar");
  EXPECT_TRUE((*c)[0].Openable);
  EXPECT_FALSE((*c)[0].UserSet);
}

TEST_F(LaunchTest, ShortcutsAndBinsReplaceTheScan) {
  Install("tool", "1.0",
          Manifest({{"bin", Json::array({"bin/cli.cmd"})},
                    {"shortcuts", Json::array({Json::array({"gui/Main.exe", "Tool Window"})})}}),
          {{"bin/cli.cmd", "x"}, {"gui/Main.exe", "x"}, {"other/extra.exe", "x"}});
  // extra.exe is runnable but undeclared, so it must be missing here. The shortcut brings its
  // label from the manifest, the bin entry takes its file name without the extension.
  auto c = ListLaunchCandidates(env_, "tool");
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_EQ(c->size(), 2u);
  EXPECT_EQ((*c)[0].Label, "Tool Window");
  EXPECT_EQ((*c)[0].RelPath, "gui/Main.exe");
  EXPECT_EQ((*c)[1].Label, "cli");
  // A file the user adds joins the list.
  ASSERT_TRUE(AddLaunchEntry(env_, "tool", "other/extra.exe", ""));
  // Adding one file does not bring the scan back: the declared programs stay and the new one joins
  // them.
  EXPECT_EQ(Rels("tool"), (std::vector<std::string>{"gui/Main.exe", "bin/cli.cmd", "other/extra.exe"}));
}

TEST_F(LaunchTest, PreferencesAreValidatedStoredAndObeyed) {
  Install("app", "1.0", Manifest(), {{"App.exe", "x"}, {"helper.bat", "x"}});
  // Path and mode are cleaned before storing: the spaces and the leading ./ go and Console becomes
  // console, as the index check further down shows.
  ASSERT_TRUE(SetLaunchPreference(env_, "app", " ./helper.bat ", "Console"));
  auto bad = SetLaunchPreference(env_, "app", "App.exe", "window");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "Invalid launch mode: window");
  EXPECT_EQ(SetLaunchPreference(env_, "app", "  ", "gui").error().Message(), "Invalid path");
  // A bad entry in a bulk change writes nothing at all.
  EXPECT_FALSE(SetLaunchPreferences(env_, "app", {{"App.exe", "skip"}, {"helper.bat", "tray"}}));
  // App.exe is absent although its own "skip" was valid, and helper.bat still has the console mode
  // from the first call.
  EXPECT_EQ(LoadIndex(layout_.LaunchIndex())->Packages.at("app"),
            (std::map<std::string, std::string>{{"helper.bat", "console"}}));

  // APP.EXE must reach the file App.exe, since stored paths match without regard to letter case.
  // The skipped program stays among the candidates, where the user can change it back, but it is
  // no launch target and opening it by path is refused.
  ASSERT_TRUE(SetLaunchPreference(env_, "app", "APP.EXE", "skip"));
  auto c = ListLaunchCandidates(env_, "app");
  ASSERT_TRUE(c);
  ASSERT_EQ(c->size(), 2u);
  EXPECT_EQ((*c)[0].Kind, "skip");
  EXPECT_TRUE((*c)[0].UserSet);
  EXPECT_FALSE((*c)[0].Openable);
  EXPECT_EQ(ListLaunchTargets(env_, "app")->size(), 1u);
  auto open = OpenLaunchTarget(env_, "app", (*c)[0].Path);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().Message(), "This program cannot be opened directly");

  // "auto" forgets the choice.
  ASSERT_TRUE(SetLaunchPreference(env_, "app", "app.exe", "auto"));
  // With the choice gone App.exe is judged by its contents again: a single "x" has no PE header,
  // which makes it a console program and so openable.
  EXPECT_TRUE(ListLaunchCandidates(env_, "app")->at(0).Openable);
}

TEST_F(LaunchTest, AddRemoveAndTheIcon) {
  const auto& pe = PEPrograms();
  if (!pe.problem.empty()) GTEST_SKIP() << pe.problem;
  const fs::path v = Install("ed", "3.1", Manifest(), {{"cli.exe", "x"}});
  fs::create_directories(v / "sub");
  fs::copy_file(pe.window, v / "sub" / "Editor.exe");
  ASSERT_TRUE(AddLaunchEntry(env_, "ed", "sub/Editor.exe", "console"));
  // The same entry in other letters replaces the stored kind (this file
  // system tells the letters apart, so only the index is asked here).
  ASSERT_TRUE(SetLaunchPreference(env_, "ed", "SUB/editor.EXE", "gui"));
  EXPECT_EQ(LoadIndex(layout_.LaunchIndex())->Packages.at("ed"),
            (std::map<std::string, std::string>{{"SUB/editor.EXE", "gui"}}));
  // The newest spelling becomes the key. Comparing the whole map also shows that the entry in
  // other letters did not stay behind.
  ASSERT_TRUE(AddLaunchEntry(env_, "ed", "sub/Editor.exe", "console"));
  EXPECT_EQ(LoadIndex(layout_.LaunchIndex())->Packages.at("ed"),
            (std::map<std::string, std::string>{{"sub/Editor.exe", "console"}}));
  // A result of 0 from rfind with start 0 means the message begins with this text; what follows it
  // is left open.
  EXPECT_EQ(AddLaunchEntry(env_, "ed", "missing.exe", "").error().Message().rfind("File not found: ", 0), 0u);
  // notes.txt does not exist either, so this answer shows that the extension is checked before the
  // disk.
  EXPECT_EQ(AddLaunchEntry(env_, "ed", "notes.txt", "").error().Message(),
            "Only exe, bat, cmd, and jar files are supported");

  // Editor.exe stays on disk where a scan would find it again, so the removal has to be remembered
  // for the listing to leave it out.
  ASSERT_TRUE(RemoveLaunchEntry(env_, "ed", "sub/Editor.exe"));
  EXPECT_EQ(Rels("ed"), (std::vector<std::string>{"cli.exe"}));
  // Hidden from the menu, still the package's face.
  EXPECT_EQ(PackageIconPath(env_, "ed").value(), v / "sub" / "Editor.exe");
  // Adding again brings it back.
  ASSERT_TRUE(AddLaunchEntry(env_, "ed", "sub/Editor.exe", ""));
  EXPECT_EQ(Rels("ed").size(), 2u);
}

TEST_F(LaunchTest, ACorruptIndexIsSetAsideAndReadsAsEmpty) {
  Install("app", "1.0", Manifest(), {{"App.exe", "x"}});
  testing::WriteFile(layout_.LaunchIndex(), "{ not json");
  testing::WriteFile(fs::path(layout_.LaunchIndex().string() + ".bak"), "older");
  // The listing itself moves the bad file aside, over the .bak already there, so it has to run
  // before the checks on disk. It then goes on as if no choice had been stored.
  EXPECT_EQ(Rels("app"), (std::vector<std::string>{"App.exe"}));
  EXPECT_FALSE(fs::exists(layout_.LaunchIndex()));
  EXPECT_EQ(testing::ReadFile(layout_.LaunchIndex().string() + ".bak"), "{ not json");
  ASSERT_TRUE(SetLaunchPreference(env_, "app", "App.exe", "gui"));
  auto doc = ParseJson(testing::ReadFile(layout_.LaunchIndex()));
  ASSERT_TRUE(doc);
  // The whole document is compared: nothing of the corrupt text came back, and an index without
  // removals has no key for them.
  EXPECT_EQ(*doc, Json::parse(R"({"packages":{"app":{"App.exe":"gui"}}})"));
  // The mask leaves just the read, write and execute bits; 0644 lets the owner write and everyone
  // read.
  EXPECT_EQ(fs::status(layout_.LaunchIndex()).permissions() & fs::perms::all, fs::perms(0644));
}

TEST(LaunchIndexDedupe, OneEntryPerPathIgnoringCase) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> in, want;
  };
  // In the first case a.exe wins although A.exe sorts earlier, because gui can be opened and skip
  // cannot. In the second, console and gui rank the same, so the path decides, and B (0x42) comes
  // before b (0x62).
  const Case cases[] = {
      {"openable beats skip", {{"A.exe", "skip"}, {"a.exe", "gui"}}, {{"a.exe", "gui"}}},
      {"equal rank: first path byte-wise", {{"b.EXE", "console"}, {"B.exe", "gui"}}, {{"B.exe", "gui"}}},
      {"unknown kinds and empty paths go",
       {{"x.exe", "tray"}, {"", "gui"}, {"y.exe", "console"}},
       {{"y.exe", "console"}}},
  };
  for (const auto& c : cases) {
    LaunchIndex idx{.Packages = {{"p", c.in}}};
    Dedupe(idx);
    EXPECT_EQ(idx.Packages["p"], c.want) << c.name;
  }
  // A package left without entries goes as well, in Packages and in Removed, so the result equals
  // a fresh index.
  LaunchIndex empty{.Packages = {{"p", {{"x.exe", "bad"}}}}, .Removed = {{"q", {}}}};
  Dedupe(empty);
  EXPECT_EQ(empty, LaunchIndex{});
}

TEST_F(LaunchTest, TwoWritersLoseNothing) {
  std::vector<std::string> files;
  for (int i = 0; i < 24; ++i) files.push_back("f" + std::to_string(i) + ".exe");
  std::map<std::string, std::string> contents;
  for (const auto& f : files) contents[f] = "x";
  Install("many", "1.0", Manifest(), contents);
  // Two writers with separate in-process mutexes, as two programs on one
  // root would be: only the file lock keeps them apart.
  std::mutex other_mu;
  Env other{.Root = &layout_, .Mu = &other_mu};
  // Each change reads the index, alters it and writes it whole. If two such rounds overlapped, the
  // later write would drop the other's entry. One thread takes the 12 even files and the other the
  // 12 odd ones, so 24 entries must remain.
  std::jthread a([&] {
    for (size_t i = 0; i < files.size(); i += 2) EXPECT_TRUE(SetLaunchPreference(env_, "many", files[i], "gui"));
  });
  std::jthread b([&] {
    for (size_t i = 1; i < files.size(); i += 2) EXPECT_TRUE(SetLaunchPreference(other, "many", files[i], "skip"));
  });
  // Both writers must be done before the index is read; left alone, jthread would join only at the
  // end of the scope, after the check.
  a.join();
  b.join();
  EXPECT_EQ(LoadIndex(layout_.LaunchIndex())->Packages.at("many").size(), files.size());
}

TEST(LaunchCommandLine, ProgramsRunDirectlyOthersThroughTheirOpener) {
  TempDir dir;
  testing::WriteFile(dir / "a&b.exe", "#!/bin/sh\n");
  fs::permissions(dir / "a&b.exe", fs::perms(0755));
  testing::WriteFile(dir / "doc.cmd", "echo");
  testing::WriteFile(dir / "t.jar", "PK");
  struct Case {
    fs::path file;
    std::vector<std::string> argv;
  };
  const Case cases[] = {
      {dir / "a&b.exe", {(dir / "a&b.exe").string()}},
      {dir / "doc.cmd", {"xdg-open", (dir / "doc.cmd").string()}},
      {dir / "t.jar", {"java", "-jar", (dir / "t.jar").string()}},
  };
  // The & needs no quoting because every argument is an element of its own. Whatever opens the
  // file, the working folder is the one that holds it.
  for (const auto& c : cases) {
    auto spec = LaunchCommand(c.file);
    EXPECT_EQ(spec.argv, c.argv);
    EXPECT_EQ(spec.cwd, dir.path());
  }
}

TEST_F(LaunchTest, OpenStartsTheProgramDetachedWithoutAShell) {
  // A file name a command interpreter would split at "&": started from an
  // argument vector it is one program, run in its own folder.
  const std::string script = "#!/bin/sh\necho \"$0\" > started.txt\n";
  // The script writes the path it was started by to a relative file name. Where started.txt
  // appears proves the working folder, and its content proves that the path arrived in one piece.
  const fs::path v = Install("odd", "1.0", Manifest(), {{"my dir/a&b.exe", script}});
  fs::permissions(v / "my dir" / "a&b.exe", fs::perms(0755));
  ASSERT_TRUE(OpenLaunchTarget(env_, "odd", v / "my dir" / "a&b.exe"));
  const fs::path mark = v / "my dir" / "started.txt";
  // OpenLaunchTarget does not wait for the program, so the result is polled for. The size is
  // tested too because the shell creates the file before echo writes to it.
  ASSERT_TRUE(testing::WaitUntil([&] { return fs::exists(mark) && fs::file_size(mark) > 0; }));
  EXPECT_EQ(testing::ReadFile(mark), (v / "my dir" / "a&b.exe").string() + "\n");
  EXPECT_FALSE(fs::exists(v / "my dir" / "b.exe"));
}

// A console program started for the user gets a console of its own; a
// window program, or one the user chose to open as a window, none.
TEST_F(LaunchTest, ConsoleProgramsStartWithAConsoleOfTheirOwn) {
  const auto& pe = PEPrograms();
  if (!pe.problem.empty()) GTEST_SKIP() << pe.problem;
  const fs::path v = Install("kit", "1.0", Manifest(),
                             {{"cli.exe", testing::ReadFile(pe.console)}, {"app.exe", testing::ReadFile(pe.window)},
                              {"forced.exe", testing::ReadFile(pe.console)}});
  // forced.exe has a console header, so only this stored choice can make its result false below.
  ASSERT_TRUE(SetLaunchPreference(env_, "kit", "forced.exe", "gui"));
  std::map<std::string, bool> consoles;
  Env env = env_;
  // Records the request and reports success, so no Windows program is really run. The copied Env
  // still points to the fixture's root and mutex, so it sees the same packages and index.
  env.Start = [&](const platform::ProcessSpec& s) -> Status {
    consoles[fs::path(s.argv.back()).filename().string()] = s.new_console;
    return {};
  };
  for (const char* file : {"cli.exe", "app.exe", "forced.exe"}) ASSERT_TRUE(OpenLaunchTarget(env, "kit", v / file));
  EXPECT_EQ(consoles, (std::map<std::string, bool>{{"app.exe", false}, {"cli.exe", true}, {"forced.exe", false}}));
}

TEST_F(LaunchTest, OpenMapsAnOlderVersionOntoTheActiveOne) {
  Install("tool", "1.0", Manifest(), {{"bin/tool.exe", "old"}});
  // Makes 2.0 the active version while the files of 1.0 stay on disk.
  const fs::path active = Install("tool", "2.0", Manifest(), {{"bin/tool.exe", "new"}});
  std::vector<platform::ProcessSpec> started;
  Env env = env_;
  env.Start = [&](const platform::ProcessSpec& s) -> Status {
    started.push_back(s);
    return {};
  };
  // The path under 1.0 is carried over by its relative part, bin/tool.exe, so both the program and
  // its working folder must be those of 2.0.
  ASSERT_TRUE(OpenLaunchTarget(env, "tool", layout_.Apps() / "tool" / "1.0" / "bin" / "tool.exe"));
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].argv.back(), (active / "bin" / "tool.exe").string());
  EXPECT_EQ(started[0].cwd, active / "bin");

  struct Case {
    fs::path path;
    std::string error;
  };
  // An older path is accepted only if its counterpart exists in the active version, so gone.exe
  // under 1.0 is an invalid path; the same name given directly under 2.0 is reported as not found
  // further down.
  const Case cases[] = {
      {dir_ / "elsewhere" / "tool.exe", "Invalid executable path"},
      {layout_.Apps() / "tool" / "1.0" / "bin" / "gone.exe", "Invalid executable path"},
      {active / "bin" / "notes.txt", "Only exe, bat, cmd, and jar files are supported"},
  };
  for (const auto& c : cases) {
    auto st = OpenLaunchTarget(env, "tool", c.path);
    ASSERT_FALSE(st) << c.path;
    EXPECT_EQ(st.error().Message(), c.error) << c.path;
  }
  auto missing = OpenLaunchTarget(env, "tool", active / "bin" / "gone.exe");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("File not found: ")) << missing.error().Message();
  // Still the single start from above: none of the refused paths got as far as Start.
  EXPECT_EQ(started.size(), 1u);
  EXPECT_EQ(ListLaunchCandidates(env_, "nothing").error().Message(), "package not installed: nothing");
}

}  // namespace
}  // namespace zarn::launch
