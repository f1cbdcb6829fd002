/*
 * Counts the processors in this process's affinity mask on Linux and Windows, and falls back to
 * the hardware thread count when no mask can be had.
 */
#include "batch/worker_count.h"

#include <cerrno>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#elif defined(_WIN32)
#include <windows.h>
#endif

unsigned DefaultWorkerCount() {
#if defined(__linux__)
    // The affinity mask may be larger than cpu_set_t on very big machines;
    // grow it until the kernel accepts it.
    for (int cpus = CPU_SETSIZE; cpus <= (1 << 16); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (!set) break;
        const size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        const int rc = sched_getaffinity(0, size, set);
        const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (rc == 0 && count > 0) return static_cast<unsigned>(count);
        if (rc != 0 && errno != EINVAL) break;
    }
#elif defined(_WIN32)
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process) {
        unsigned count = 0;
        // Each step clears the lowest set bit: binary 1011 becomes 1010, 1000, then 0, which
        // counts three.
        for (; process; process &= process - 1) ++count;
        return count;
    }
#endif
    const unsigned n = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the number is unknown; the caller still gets at least
    // one.
    return n > 0 ? n : 1u;
}
