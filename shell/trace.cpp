#include "shell/trace.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace trace {

bool enabled() {
    static const bool on = std::getenv("TARVEL_HUDLO_TRACE_STARTUP") != nullptr;
    return on;
}

double now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

void mark_at(double monotonic_ms, std::string_view what) {
    if (!enabled()) return;
    // One write per line, so that marks of several threads do not interleave.
    std::fprintf(stderr, "startup %.3f %.*s\n", monotonic_ms, static_cast<int>(what.size()), what.data());
}

void mark(std::string_view what) {
    if (enabled()) mark_at(now_ms(), what);
}

}  // namespace trace
