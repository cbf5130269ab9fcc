#pragma once
// The desktop window: GTK 3 with a WebKitGTK view showing the interface from
// memory, bound-method calls through a script message handler, and one
// window per root (a second start raises the first and ends).

namespace zarn::desktop {

// Runs the program's window until it is closed; returns the exit status.
int RunWindow(const char* argv0);

}  // namespace zarn::desktop
