// Helpers of the batch back-end tests: running a manager to its end with a
// deadline, inputs that hold a worker until the test lets it go.
#pragma once

#include "batch/native_path.h"
#include "batch/worker_thread_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace batch_test {

namespace fs = std::filesystem;

struct Result {
    std::string input, output, message;
    bool ok = false;
    std::string warning;
};

// A path as the file system has it, as 8-bit text (bytes on POSIX, UTF-8 on
// Windows), for comparing with what the tests expect.
inline std::string U(const fs::path& p) { return TVNativeBytes(p); }
// The path of UTF-8 text, on every system.
inline fs::path U8(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

// Polls until pred holds; false after the deadline (tests never hang).
inline bool WaitFor(const std::function<bool()>& pred, int ms = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline std::vector<Result> Drain(TVWorkerThreadManager& m) {
    std::vector<Result> out;
    fs::path in, o;
    std::string msg, warning;
    bool ok = false;
    while (m.GetNextResult(in, o, msg, ok, warning)) out.push_back({U(in), U(o), msg, ok, warning});
    return out;
}

// The window's polling loop: IsFinished first, then drain, then Finish.
// A run that does not end within the deadline ends the test program, so a
// fault shows up as a failure rather than a hung suite.
inline std::vector<Result> RunToEnd(TVWorkerThreadManager& m, int ms = 120000) {
    std::vector<Result> all;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const bool finished = m.IsFinished();
        for (Result& r : Drain(m)) all.push_back(std::move(r));
        if (finished) break;
        if (std::chrono::steady_clock::now() > end) {
            std::fprintf(stderr, "batch run did not finish in time\n");
            std::_Exit(3);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    m.Finish();
    return all;
}

#ifndef _WIN32
// A named pipe as an input: a worker that opens it waits for a writer, so the
// job stays "in progress" exactly as long as the test wants. Release() (also
// run by the destructor) lets every reader go with an end of file, which the
// codec refuses as an input of unknown kind, and removes the pipe, so a
// worker that comes to it later fails at once instead of waiting.
class HeldInput {
public:
    explicit HeldInput(fs::path p) : path_(std::move(p)) { ::mkfifo(path_.c_str(), 0600); }
    ~HeldInput() { Release(); }
    HeldInput(const HeldInput&) = delete;
    HeldInput& operator=(const HeldInput&) = delete;
    void Release() {
        if (released_) return;
        released_ = true;
        // Opening for reading and writing never blocks (Linux); as the one
        // writer it wakes a reader waiting in open, and closing it gives that
        // reader its end of file.
        const int fd = ::open(path_.c_str(), O_RDWR | O_NONBLOCK);
        ::unlink(path_.c_str());
        if (fd >= 0) ::close(fd);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
    bool released_ = false;
};
#endif

}  // namespace batch_test
