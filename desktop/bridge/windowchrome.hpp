#pragma once
// What the open window lets the program change about its look. The window
// module implements it with the toolkit; this header holds nothing the
// module would have to link.

#include <cstdint>

namespace zarn::bridge {

struct Rgb {
  uint8_t R = 0, G = 0, B = 0;
  bool operator==(const Rgb&) const = default;
};

// Called from the bridge's threads; an implementation hands the work to
// the toolkit's own thread.
class WindowChrome {
 public:
  virtual ~WindowChrome() = default;
  // The colour shown behind the page (before it paints, while resizing).
  virtual void SetBackground(Rgb colour) = 0;
  // The system theme the window's own parts follow.
  virtual void SetDarkTheme(bool dark) = 0;
};

}  // namespace zarn::bridge
