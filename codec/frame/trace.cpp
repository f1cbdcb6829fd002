/*
 * Writes timing lines to standard error; span() prints unconditionally, so callers test on() first
 * and take start and end from now().
 */
#include "codec/frame/trace.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace trace {

bool on() {
    static const bool enabled = [] {
        const char* v = std::getenv("TARVIK_TRACE");
        return v && *v && std::strcmp(v, "0") != 0;
    }();
    return enabled;
}

double now() {
    using clock = std::chrono::steady_clock;
    // The first call fixes the origin before the clock is read again below, so the result starts
    // near zero and is never negative.
    static const clock::time_point origin = clock::now();
    return std::chrono::duration<double>(clock::now() - origin).count();
}

void span(const char* kind, const char* what, int index, double start, double end, const char* note) {
    // A small number per thread, in the order the threads first report.
    static std::atomic<int> next_thread{0};
    thread_local const int thread = next_thread.fetch_add(1);
    std::fprintf(stderr, "trace %s %2d %-22s %7.3f .. %7.3f s  %6.3f s  thread %d%s%s\n", kind, index, what, start,
                 end, end - start, thread, *note ? "  " : "", note);
}

}  // namespace trace
