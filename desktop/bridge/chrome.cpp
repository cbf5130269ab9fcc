/*
 * Turns colour text into Rgb values, judges their lightness, and offers both to the interface
 * through two bound methods. Each method passes its text through ParseHexColor and prefixes an
 * error with the colour's role; a parsed caption goes on through IsLightColor to become the dark
 * or light theme. The window is asked for again on each call, so a method sees whether one is open
 * at that moment.
 */
#include "desktop/bridge/chrome.hpp"

#include <cmath>

#include "core/base/strings.hpp"

namespace zarn::bridge {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

double linear(uint8_t channel) {
  double c = channel / 255.0;
  return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

}  // namespace

Result<Rgb> ParseHexColor(std::string_view text) {
  std::string_view s = TrimView(text);
  if (s.starts_with('#')) s.remove_prefix(1);
  if (s.size() != 6 && s.size() != 3) return Fail(fmt::format("invalid hex color \"{}\"", text));
  std::string digits;
  for (char c : s) {
    if (hexDigit(c) < 0) {
      return Fail(fmt::format("invalid hex color \"{}\": invalid hexadecimal digit '{}'", text, c));
    }
    digits += c;
    // The short form repeats each digit, "a1c" becoming "aa11cc", so the byte offsets below fit
    // both lengths.
    if (s.size() == 3) digits += c;
  }
  auto byte = [&](size_t i) { return static_cast<uint8_t>(hexDigit(digits[i]) * 16 + hexDigit(digits[i + 1])); };
  return Rgb{byte(0), byte(2), byte(4)};
}

bool IsLightColor(Rgb c) { return 0.2126 * linear(c.R) + 0.7152 * linear(c.G) + 0.0722 * linear(c.B) > 0.5; }

void BindWindowChrome(Table& t, std::function<WindowChrome*()> window) {
  t.Bind<std::string, std::string, std::string>(
      "SetWindowChromeColors", [window](std::string caption, std::string text, std::string border) -> Result<Json> {
        WindowChrome* w = window();
        if (!w) return Fail(std::string(kMainWindowNotFound));
        // The theme follows the caption even when another colour is wrong;
        // a caption that does not parse counts as dark.
        if (!TrimView(caption).empty()) {
          auto c = ParseHexColor(caption);
          w->SetDarkTheme(!c || !IsLightColor(*c));
        }
        const std::pair<const std::string*, std::string_view> checked[] = {
            {&caption, "title bar color"}, {&text, "title text color"}, {&border, "border color"}};
        for (const auto& [value, what] : checked) {
          if (TrimView(*value).empty()) continue;
          if (auto c = ParseHexColor(*value); !c) return FailWrap(what, c.error());
        }
        return nullptr;
      });
  t.Bind<std::string, bool>("WindowSetBackground", [window](std::string colour, bool light) -> Result<Json> {
    auto c = ParseHexColor(colour);
    // Returning here leaves both the background and the theme as they were.
    if (!c) return FailWrap("window background", c.error());
    WindowChrome* w = window();
    if (!w) return Fail(std::string(kMainWindowNotFound));
    w->SetBackground(*c);
    w->SetDarkTheme(!light);
    return nullptr;
  });
}

}  // namespace zarn::bridge
