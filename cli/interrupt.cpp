// Ctrl-C: a waiting thread turns SIGINT into a stop request.
#include "cli/interrupt.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <stop_token>
#include <thread>

namespace zarn::cli {
namespace {

struct State {
  std::stop_source stop;
  std::atomic<bool> listening{false};  // a command took the context
  std::atomic<bool> interrupted{false};
  std::atomic<bool> installed{false};
};

// Never destroyed: the waiting thread may still use it while the program exits.
State& state() {
  static State* s = new State;
  return *s;
}

sigset_t interruptSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  return set;
}

// Nobody listens: let the signal end the program the default way.
[[noreturn]] void dieOfInterrupt() {
  ::signal(SIGINT, SIG_DFL);
  sigset_t set = interruptSet();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(SIGINT);
  ::_exit(kExitInterrupted);  // only if the signal was ignored after all
}

void waitForInterrupts() {
  const sigset_t set = interruptSet();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0 || sig != SIGINT) continue;
    State& s = state();
    if (!s.listening.load()) dieOfInterrupt();
    s.interrupted.store(true);
    s.stop.request_stop();
  }
}

}  // namespace

void InstallInterruptHandler() {
  State& s = state();
  if (s.installed.exchange(true)) return;
  // An ignored SIGINT (a background job of a shell without job control)
  // stays ignored.
  struct sigaction old {};
  if (::sigaction(SIGINT, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) return;
  sigset_t set = interruptSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(waitForInterrupts).detach();
}

Context InterruptibleContext() {
  State& s = state();
  s.listening.store(true);
  return Context::Background().WithStop(s.stop.get_token());
}

bool Interrupted() { return state().interrupted.load(); }

}  // namespace zarn::cli
