// Start-up trace for the window's benchmark. Only when the process starts with
// TARVEL_HUDLO_TRACE_STARTUP set, each mark is written to standard error as one line
// "startup MS WHAT", MS on the monotonic clock (CLOCK_MONOTONIC, in milliseconds), so that the
// benchmark can place the program's steps on the clock it spawned the program with. Off by
// default: then a mark is one test of a flag. Any thread may mark.
#pragma once

#include <string_view>

namespace trace {

bool enabled();

// Now, on the monotonic clock, in milliseconds.
double now_ms();

void mark(std::string_view what);
void mark_at(double monotonic_ms, std::string_view what);

}  // namespace trace
