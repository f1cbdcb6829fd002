/*
 * Formats timing spans and hands each line to one process-wide sink, held in an atomic pointer
 * that threads read without a mutex.
 */
#include "codec/frame/trace.h"

#include <atomic>
#include <chrono>
#include <cstdio>

namespace trace {

namespace {
std::atomic<Sink> g_sink{nullptr};
}

void set_sink(Sink sink) { g_sink.store(sink, std::memory_order_release); }

bool on() { return g_sink.load(std::memory_order_acquire) != nullptr; }

double now() {
    using clock = std::chrono::steady_clock;
    // Set before the clock is read again below, so even the first result is not negative.
    static const clock::time_point origin = clock::now();
    return std::chrono::duration<double>(clock::now() - origin).count();
}

void span(const char* kind, const char* what, int index, double start, double end, const char* note) {
    // Loaded once for both test and call, so removing the sink meanwhile cannot cause a null call.
    const Sink sink = g_sink.load(std::memory_order_acquire);
    if (!sink) return;
    // A small number per thread, in the order the threads first report.
    static std::atomic<int> next_thread{0};
    thread_local const int thread = next_thread.fetch_add(1);
    char line[512];
    // Longer lines are cut to 511 characters; note must not be null.
    std::snprintf(line, sizeof line, "trace %s %2d %-22s %7.3f .. %7.3f s  %6.3f s  thread %d%s%s", kind, index, what,
                  start, end, end - start, thread, *note ? "  " : "", note);
    sink(line);
}

}  // namespace trace
