#pragma once
// The window's colours as the interface sets them on a theme change: the
// title-bar colours of the theme (checked here; this window's title bar is
// drawn by the page, so only the caption's lightness reaches the window as
// its dark or light theme), and the background with the light or dark
// system theme.

#include <functional>
#include <string_view>

#include "core/apperr/error.hpp"
#include "desktop/bridge/bridge.hpp"
#include "desktop/bridge/windowchrome.hpp"

namespace zarn::bridge {

// Six hexadecimal digits (red, green, blue) or three, each doubled; "#"
// before them and blanks around them are allowed. "invalid hex color %q"
// for another length, "invalid hex color %q: %w" for a wrong digit.
Result<Rgb> ParseHexColor(std::string_view text);
// Relative luminance (sRGB, linearised) above 0.5.
bool IsLightColor(Rgb c);

inline constexpr std::string_view kMainWindowNotFound = "main window not found";

// Binds SetWindowChromeColors (caption, text, border; each may be empty)
// and WindowSetBackground (colour, light). `window` gives the open window,
// or null when there is none (the loopback server): then both fail with
// "main window not found".
void BindWindowChrome(Table& t, std::function<WindowChrome*()> window);

}  // namespace zarn::bridge
