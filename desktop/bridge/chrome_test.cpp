/*
 * Checks colour parsing, the lightness threshold and the two bound window methods with tables of
 * cases. The method tests go through a real Table into a window that only records, so they compare
 * the order of the window calls as well as the returned error. The fixture binds the methods once
 * per test, and a flag decides whether they find a window.
 */
#include "desktop/bridge/chrome.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace zarn::bridge {
namespace {

TEST(HexColor, ParsesTheLongAndShortFormsAndRefusesTheRest) {
  struct Case {
    const char* text;
    std::optional<Rgb> colour;
    const char* error;
  };
  // Lengths other than three and six fail before a digit is looked at. That is why "##fff", still
  // four characters after one "#" is removed, gets the message without a wrong digit.
  const Case cases[] = {
      {"#1e2a4a", Rgb{0x1e, 0x2a, 0x4a}, nullptr},
      {"  #FFFFFF ", Rgb{255, 255, 255}, nullptr},
      {"fff", Rgb{255, 255, 255}, nullptr},
      {"#fff", Rgb{255, 255, 255}, nullptr},
      {"#a1c", Rgb{0xaa, 0x11, 0xcc}, nullptr},
      {"#ffff", std::nullopt, "invalid hex color \"#ffff\""},
      {"", std::nullopt, "invalid hex color \"\""},
      {"##fff", std::nullopt, "invalid hex color \"##fff\""},  // one "#" only
      {"#12345g", std::nullopt, "invalid hex color \"#12345g\": invalid hexadecimal digit 'g'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseHexColor(c.text);
    if (c.colour) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, *c.colour);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

TEST(HexColor, LightnessIsRelativeLuminanceAboveOneHalf) {
  struct Case {
    Rgb colour;
    bool light;
  };
  // The two greys sit close on either side of the threshold. The three weights add up to 1, so a
  // grey's luminance is simply its linearised channel.
  const Case cases[] = {
      {{0x1e, 0x2a, 0x4a}, false},  // the dark theme's title bar
      {{0xf8, 0xfa, 0xfc}, true},  {{255, 255, 255}, true},
      {{0, 0, 0}, false},          {{0xbc, 0xbc, 0xbc}, true},  // luminance 0.503
      {{0xba, 0xba, 0xba}, false},                              // 0.491
      {{0, 255, 0}, true},                                      // green alone carries 0.7152
      {{255, 0, 0}, false},
  };
  for (const auto& c : cases) {
    // Widened to int so that the trace lists the channels as plain numbers, not as characters.
    SCOPED_TRACE(testing::PrintToString(std::vector<int>{c.colour.R, c.colour.G, c.colour.B}));
    EXPECT_EQ(IsLightColor(c.colour), c.light);
  }
}

// What the window was asked to do, in order.
class RecordedWindow : public WindowChrome {
 public:
  void SetBackground(Rgb c) override { calls.push_back(fmt::format("background {:02x}{:02x}{:02x}", c.R, c.G, c.B)); }
  void SetDarkTheme(bool dark) override { calls.push_back(dark ? "dark" : "light"); }
  std::vector<std::string> calls;
};

class WindowChromeMethods : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda reads open_ on each call, so a test can take the window away after binding.
    BindWindowChrome(table_, [this]() -> WindowChrome* { return open_ ? &window_ : nullptr; });
  }
  Result<Json> call(const std::string& method, Json args) { return table_.Call(method, args); }

  Table table_;
  RecordedWindow window_;
  bool open_ = true;
};

TEST_F(WindowChromeMethods, ThemeColoursSetTheWindowsLightOrDarkThemeAndBackground) {
  struct Case {
    const char* method;
    Json args;
    std::vector<std::string> calls;
    const char* error;
  };
  const Case cases[] = {
      {"WindowSetBackground", {"#ffffff", true}, {"background ffffff", "light"}, nullptr},
      {"WindowSetBackground", {"#1e2a4a", false}, {"background 1e2a4a", "dark"}, nullptr},
      {"WindowSetBackground", {"1e2a4", false}, {}, "window background: invalid hex color \"1e2a4\""},
      {"SetWindowChromeColors", {"#1e2a4a", "#f8fafc", "#3d4f6a"}, {"dark"}, nullptr},
      {"SetWindowChromeColors", {"#f8fafc", "#0f172a", "#cbd5e1"}, {"light"}, nullptr},
      {"SetWindowChromeColors", {"", "", ""}, {}, nullptr},
      // The caption decides the theme before the other colours are checked.
      {"SetWindowChromeColors", {"#fff", "#ffff", ""}, {"light"}, "title text color: invalid hex color \"#ffff\""},
      {"SetWindowChromeColors", {"nope", "", ""}, {"dark"}, "title bar color: invalid hex color \"nope\""},
      {"SetWindowChromeColors",
       {"", "", "#xyzxyz"},
       {},
       "border color: invalid hex color \"#xyzxyz\": invalid hexadecimal digit 'x'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.args.dump());
    // One window serves all the cases, so the record of the previous one has to go first.
    window_.calls.clear();
    auto r = call(c.method, c.args);
    // Compared for failing calls too, because they may have acted already: caption "#fff" with
    // text "#ffff" records "light" and then returns the error.
    EXPECT_EQ(window_.calls, c.calls);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
    } else {
      EXPECT_TRUE(r) << r.error().Message();
    }
  }
}

TEST_F(WindowChromeMethods, WithoutAWindowTheySaySo) {
  open_ = false;
  // Both argument lists are well formed, so the absent window is the only reason left to fail.
  for (const auto& [method, args] : {std::pair{"SetWindowChromeColors", Json{"#1e2a4a", "#f8fafc", "#3d4f6a"}},
                                     std::pair{"WindowSetBackground", Json{"#1e2a4a", false}}}) {
    auto r = call(method, args);
    ASSERT_FALSE(r) << method;
    EXPECT_EQ(r.error().Message(), "main window not found");
  }
  EXPECT_TRUE(window_.calls.empty());
}

}  // namespace
}  // namespace zarn::bridge
