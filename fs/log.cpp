/*
 * Writes one line at a time under a mutex, to standard error or, once LogToSyslog has set the
 * flag, to syslog; the verbose switch is atomic, so it is read without the lock.
 */
#include "fs/log.h"

#include <syslog.h>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace tarvikfs {

namespace {
std::mutex log_mutex;
std::atomic<bool> to_syslog{false};
std::atomic<bool> verbose{false};
}  // namespace

void LogToSyslog() {
    std::lock_guard<std::mutex> lock(log_mutex);
    openlog("tarvikfs", LOG_PID, LOG_USER);
    to_syslog = true;
}

void SetVerbose(bool on) { verbose = on; }
bool Verbose() { return verbose; }

void Log(const std::string& line) {
    std::lock_guard<std::mutex> lock(log_mutex);
    if (to_syslog) {
        // The fixed "%s" keeps percent signs in a file name from being read as conversions.
        syslog(LOG_NOTICE, "%s", line.c_str());
    } else {
        std::fprintf(stderr, "tarvikfs: %s\n", line.c_str());
        std::fflush(stderr);
    }
}

void LogVerbose(const std::string& line) {
    if (verbose) Log(line);
}

}  // namespace tarvikfs
