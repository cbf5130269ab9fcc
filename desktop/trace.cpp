/*
 * Times marks from one instant that Start records on both the steady and the wall clock; until
 * Start runs, marks are dropped.
 */
#include "desktop/trace.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace zarn::desktop::trace {

namespace {

// Written by Start without a lock, so Start must finish before other threads call Mark.
bool on = false;
std::chrono::steady_clock::time_point steady0;
std::chrono::system_clock::time_point wall0;

}  // namespace

void Start(std::chrono::steady_clock::time_point started) {
  const char* v = std::getenv("ZARN_DESKTOP_TRACE");
  // A variable set to the empty string leaves tracing off.
  on = v && *v;
  steady0 = started;
  // The same instant on the wall clock, for marks taken in the page.
  wall0 = std::chrono::system_clock::now() -
          std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::steady_clock::now() - started);
}

bool Enabled() { return on; }

void Mark(std::string_view what) {
  if (!on) return;
  std::chrono::duration<double, std::milli> ms = std::chrono::steady_clock::now() - steady0;
  std::fputs(fmt::format("trace: +{:.1f} ms {}\n", ms.count(), what).c_str(), stderr);
}

// Negative when `at` precedes the start; a wall clock adjusted after Start shifts the result.
double SinceStart(std::chrono::system_clock::time_point at) {
  return std::chrono::duration<double, std::milli>(at - wall0).count();
}

}  // namespace zarn::desktop::trace
