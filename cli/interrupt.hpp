#pragma once
// Ctrl-C for the command line. SIGINT is blocked in every thread and one
// thread waits for it; a command that runs under InterruptibleContext() is
// then cancelled through that context (its children are killed, its
// temporary files removed on the way out) and the program exits with 130.
// A command that has not asked for the context is ended by the signal, as if
// nothing were installed.

#include "core/base/context.hpp"

namespace zarn::cli {

inline constexpr int kExitInterrupted = 130;

// Call first in main, before any other thread exists, so that every thread
// started later inherits the blocked signal.
void InstallInterruptHandler();

// The context of a command that stops when Ctrl-C is pressed. Asking for it
// is the command's promise to honour the cancellation.
Context InterruptibleContext();

// Ctrl-C arrived while a command ran under InterruptibleContext().
bool Interrupted();

}  // namespace zarn::cli
