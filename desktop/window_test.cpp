// The real window under Xvfb: it shows the interface, keeps to one window
// per root, and leaves a screenshot in the build folder.

#include <gtest/gtest.h>

#include <random>

#include "desktop/testprogram.hpp"
#include "tests/support/gitrepo.hpp"
#include "tests/support/process.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::desktop {
namespace {

namespace fs = std::filesystem;
using zarn::testing::TempDir;
using zarn::testing::WriteFile;

// A private X display for the test.
class Display {
 public:
  Display() {
    std::mt19937 rng(std::random_device{}());
    for (int attempt = 0; attempt < 20 && !server_; ++attempt) {
      int n = 100 + static_cast<int>(rng() % 800);
      fs::path socket = "/tmp/.X11-unix/X" + std::to_string(n);
      if (fs::exists(socket) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
      name_ = ":" + std::to_string(n);
      server_ = std::make_unique<zarn::testing::BackgroundProcess>(
          std::vector<std::string>{ZARN_XVFB, name_, "-screen", "0", "1280x900x24", "-nolisten", "tcp"});
      if (!zarn::testing::WaitUntil([&] { return fs::exists(socket); }, std::chrono::seconds(20))) server_.reset();
    }
  }
  bool Up() const { return server_ != nullptr; }
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
  std::unique_ptr<zarn::testing::BackgroundProcess> server_;
};

TEST(Window, ShowsTheInterfaceAndASecondStartRaisesTheFirst) {
  Display display;
  ASSERT_TRUE(display.Up());
  TempDir home;
  WriteFile(home / ".zarn/buckets/main/bucket/foo.json", zarn::testing::ManifestJSON("1.2", "Foo tool"));
  std::map<std::string, std::string> env = {{"HOME", home.path().string()}, {"DISPLAY", display.Name()}};

  RunningProgram first({ZARNKIT_DESKTOP_BIN}, env);
  ASSERT_TRUE(first.WaitForError("window: interface loaded")) << first.Errors();
  // The page asks for the statistics once the index is ready and reports
  // when it has shown them: calls through the script message handler, and
  // a result back into the page.
  ASSERT_TRUE(first.WaitForError("[post-op] Total stats elapsed")) << first.Errors();
  ASSERT_TRUE(first.WaitForError("window: first data shown after")) << first.Errors();
  // The page applies its theme (dark by default) to the window: background
  // and system theme as the toolkit then reports them.
  EXPECT_TRUE(first.WaitForError("window: theme dark, background #1e2a4a")) << first.Errors();

  // The window's options: title, size, minimum size, and no frame of the
  // window manager's (the page draws its own title bar).
  auto info = zarn::testing::Run({"xwininfo", "-display", display.Name(), "-name", "Zarnkit Desktop"});
  EXPECT_NE(info.output.find("Width: 1200"), std::string::npos) << info.output << info.error_output;
  EXPECT_NE(info.output.find("Height: 800"), std::string::npos) << info.output;
  auto hints = zarn::testing::Run(
      {"xprop", "-display", display.Name(), "-name", "Zarnkit Desktop", "_MOTIF_WM_HINTS", "WM_NORMAL_HINTS"});
  EXPECT_NE(hints.output.find("minimum size: 900 by 600"), std::string::npos) << hints.output;
  EXPECT_NE(hints.output.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0"), std::string::npos) << hints.output;

  auto second = zarn::testing::Run({ZARNKIT_DESKTOP_BIN}, {.env = env, .timeout = std::chrono::seconds(60)});
  EXPECT_EQ(second.exit_code, 0) << second.error_output;
  EXPECT_TRUE(first.WaitForError("window: raised by another start")) << first.Errors();
  EXPECT_FALSE(first.Ended());

  fs::path shot = fs::path(ZARN_SCREENSHOT_DIR) / "window.png";
  EXPECT_TRUE(zarn::testing::RunOk({"import", "-display", display.Name(), "-window", "root", shot.string()}));
  // An empty window is two flat colours; the interface has many more.
  auto colours = zarn::testing::Run({"identify", "-format", "%k", shot.string()});
  EXPECT_GT(std::atoi(colours.output.c_str()), 16);
}

TEST(Window, WithoutADisplayItSaysSo) {
  TempDir home;
  auto r = zarn::testing::Run({ZARNKIT_DESKTOP_BIN}, {.full_env = std::map<std::string, std::string>{
                                                          {"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.error_output.find("Error: cannot open the display"), std::string::npos) << r.error_output;
}

}  // namespace
}  // namespace zarn::desktop
