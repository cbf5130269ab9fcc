// Ctrl-C on Windows: the console calls a handler on a thread of its own; a
// command that runs under InterruptibleContext() is cancelled through it,
// any other is ended the default way.
#include <windows.h>

#include <atomic>
#include <stop_token>

#include "cli/interrupt.hpp"

namespace zarn::cli {
namespace {

struct State {
  std::stop_source stop;
  std::atomic<bool> listening{false};
  std::atomic<bool> interrupted{false};
  std::atomic<bool> installed{false};
};

// Never destroyed: the console's thread may still use it while the program exits.
State& state() {
  static State* s = new State;
  return *s;
}

BOOL WINAPI onConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  State& s = state();
  if (!s.listening.load()) return FALSE;  // the default handler ends the program
  s.interrupted.store(true);
  s.stop.request_stop();
  return TRUE;
}

}  // namespace

void InstallInterruptHandler() {
  if (state().installed.exchange(true)) return;
  ::SetConsoleCtrlHandler(&onConsoleEvent, TRUE);
}

Context InterruptibleContext() {
  State& s = state();
  s.listening.store(true);
  return Context::Background().WithStop(s.stop.get_token());
}

bool Interrupted() { return state().interrupted.load(); }

}  // namespace zarn::cli
