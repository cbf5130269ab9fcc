#pragma once
// Console bars for the command-line program: drawn on stderr, and only when
// stderr is a terminal.

#include "core/progress/progress.hpp"

namespace zarn::cli {

// Columns of the terminal on stderr (80 when unknown).
int TerminalWidth();
// Bars on stderr when it is a terminal; an empty factory otherwise.
progress::BarFactory StderrBars();

}  // namespace zarn::cli
