#include "cli/signals.h"

#include "codec/frame/messages.h"
#include "codec/frame/output_file.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#ifndef _WIN32
#include <pthread.h>
#endif

namespace tool {

namespace {

std::atomic<int> gInterrupts{0};

#ifdef _WIN32
extern "C" void OnSignal(int sig) {
    // Console control events run their handler on a thread of their own, so
    // taking the output lock here is safe.
    if (sig == SIGINT && gInterrupts.fetch_add(1) == 0) {
        std::signal(SIGINT, OnSignal);
        return;
    }
    abandon_outputs_and_exit(128 + sig);
}
#endif

[[noreturn]] void OnTerminate() { StopAfterFailure(); }

}  // namespace

void StopAfterFailure() {
    // Said as the failure is: memory that ran out (the usual one) in the
    // words every other memory failure uses, anything else by its own text.
    const char* reason = messages::kOutOfMemory;
    std::string other;
    if (std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::bad_alloc&) {
        } catch (const std::exception& e) {
            other = e.what();
            reason = other.c_str();
        } catch (...) {
            reason = "unexpected error";
        }
    }
    std::fprintf(stderr, "tarvik: the run was stopped: %s (no partial output is left)\n", reason);
    abandon_outputs_and_exit(1);
}

void WatchSignals() {
    std::set_terminate(OnTerminate);
#ifndef _WIN32
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    // Blocked before any other thread exists, so that every thread inherits
    // the mask and only the watcher below receives them.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Without the watcher no output could be removed on a signal: a run
    // that cannot start it ends before it touches a file, for the reason
    // the thread call gave (memory or a thread's resources that ran out).
    try {
        std::thread([set] {
            for (;;) {
                int sig = 0;
                if (sigwait(&set, &sig) != 0) continue;
                if (sig == SIGINT && gInterrupts.fetch_add(1) == 0) continue;
                abandon_outputs_and_exit(128 + sig);
            }
        }).detach();
    } catch (const std::system_error& e) {
        const int error = e.code().value();
        if (error == ENOMEM || error == EAGAIN)
            std::fprintf(stderr, "tarvik: %s: %s\n", messages::kOutOfMemory, std::strerror(error));
        else
            std::fprintf(stderr, "tarvik: the signal watcher could not be started: %s\n", std::strerror(error));
        std::exit(1);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "tarvik: %s\n", messages::kOutOfMemory);
        std::exit(1);
    }
#else
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
#endif
}

int InterruptCount() { return gInterrupts.load(); }

}  // namespace tool
