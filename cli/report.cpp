/*
 * Builds the texts the tool shows: failure lines on standard error, and sizes, durations and
 * savings as short strings. FailureLine composes a line and asks ProbeReason when an output is
 * named without a reason; ReportFailure only prints that line. ProbeReason looks at the files as
 * they are when it is called, so it should run soon after the failure.
 */
#include "cli/report.h"
#include "codec/frame/file_path.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#ifndef _WIN32
#include <sys/statvfs.h>
#include <unistd.h>
#endif

namespace tool {

// For example "tarvik: a.jpg: Write error; output b.tvk: No space left on device". Without an
// output the reason argument is not used.
std::string FailureLine(const std::string& input, const std::string& what, const std::string& output,
                        const std::string& reason) {
    std::string line = "tarvik: " + input + ": " + what;
    if (!output.empty()) {
        const std::string why = reason.empty() ? ProbeReason(input, output) : reason;
        line += "; output " + output;
        if (!why.empty()) line += ": " + why;
    }
    return line + "\n";
}

void ReportFailure(const std::string& input, const std::string& what, const std::string& output,
                   const std::string& reason) {
    std::fputs(FailureLine(input, what, output, reason).c_str(), stderr);
}

void ReportError(const std::string& what) { std::fprintf(stderr, "tarvik: %s\n", what.c_str()); }

std::string SystemReason(int err) { return std::strerror(err); }

std::string ProbeReason(const std::string& input, const std::string& output) {
    // The input is tested first, and an unreadable one hides any trouble with the output. Opening
    // it asks the system the same question that reading does.
    if (!input.empty() && input != "-") {
        FILE* f = tv_fopen(input.c_str(), "rb");
        if (!f) return "input: " + SystemReason(errno);
        std::fclose(f);
    }
    if (output.empty() || output == "-") return {};
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path folder = fs::path(output).parent_path();
    if (folder.empty()) folder = ".";
    const fs::file_status st = fs::status(folder, ec);
    if (ec) return SystemReason(ec.value());
    if (!fs::is_directory(st)) return SystemReason(ENOTDIR);
#ifndef _WIN32
    // Creating a file needs both write and search permission on its folder.
    if (::access(folder.c_str(), W_OK | X_OK) != 0) return SystemReason(errno);
    struct statvfs vfs {};
    // f_bavail counts the blocks open to ordinary users, so space reserved for the superuser
    // counts as full.
    if (::statvfs(folder.c_str(), &vfs) == 0 && vfs.f_bavail == 0) return SystemReason(ENOSPC);
#endif
    if (fs::is_directory(output, ec)) return SystemReason(EISDIR);
    return {};
}

std::string FormatBytes(double bytes) {
    char buf[32];
    // The units are decimal: 999 gives "999 B" and 1536 gives "1.5 kB".
    if (bytes >= 1e9)
        std::snprintf(buf, sizeof buf, "%.2f GB", bytes / 1e9);
    else if (bytes >= 1e6)
        std::snprintf(buf, sizeof buf, "%.1f MB", bytes / 1e6);
    else if (bytes >= 1e3)
        std::snprintf(buf, sizeof buf, "%.1f kB", bytes / 1e3);
    else
        std::snprintf(buf, sizeof buf, "%.0f B", bytes);
    return buf;
}

std::string FormatDuration(double seconds) {
    char buf[32];
    // Negative values and anything above 100 hours are shown as unknown.
    if (seconds < 0 || seconds > 360000) return "--:--";
    // Rounding comes before the split into fields, so 59.6 becomes "1:00" and never "0:60". 3725
    // gives "1:02:05".
    const auto s = static_cast<long>(seconds + 0.5);
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
    else
        std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    return buf;
}

std::string FormatSaving(uint64_t in, uint64_t out) {
    // Avoids a division by zero. Otherwise 1000 to 766 bytes gives "23.4%", and an output larger
    // than its input gives a negative figure.
    if (in == 0) return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f%%", 100.0 * (1.0 - static_cast<double>(out) / static_cast<double>(in)));
    return buf;
}

}  // namespace tool
