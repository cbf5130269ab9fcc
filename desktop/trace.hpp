#pragma once
// Start-up tracing for the benchmarks: with ZARN_DESKTOP_TRACE set in the
// environment, each mark is a line "trace: +12.3 ms what" on standard
// error, timed from the program's start, so a slow start can be taken apart
// step by step. Without it a mark costs one flag test.

#include <chrono>
#include <string_view>

namespace zarn::desktop::trace {

// Called once by main with the program's start time.
void Start(std::chrono::steady_clock::time_point started);
bool Enabled();
void Mark(std::string_view what);
// Milliseconds from the program's start to `at` on the wall clock (the
// page's marks come as wall-clock times).
double SinceStart(std::chrono::system_clock::time_point at);

}  // namespace zarn::desktop::trace
