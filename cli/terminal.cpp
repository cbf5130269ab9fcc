/*
 * Asks the terminal on stderr for its width and builds progress bars to fit it.
 */
#include "cli/terminal.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

#include "cli/cli.hpp"

namespace zarn::cli {

int TerminalWidth() {
  winsize ws{};
  // Zero columns count as unknown, like a failed call.
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

progress::BarFactory StderrBars() {
  if (!StderrIsTerminal()) return {};
  return progress::TerminalBars(stderr, TerminalWidth());
}

}  // namespace zarn::cli
