// Running the work of one conversion on several threads.
//
// The codec keeps no pool and nothing global: code that wants threads makes
// a runner for one piece of work, as a local object, and every thread it
// started is joined before that work returns (the destructor joins whatever
// is still running). The calling thread always takes part, so the work gets
// done with no thread started at all.
//
// Two forms:
//
//   run_range(count, threads, fn)   fn(i) for every i of 0 .. count - 1 on up
//       to `threads` threads, the calling thread one of them; the numbers
//       are handed out in increasing order, one at a time, and the call
//       returns once every fn(i) has returned.
//
//         run_range(jobs, 4, [&](int j) { decode(job[j]); });
//
//   ThreadTeam                      threads started beside the calling
//       thread, which goes on with work of its own (the arithmetic coder,
//       the later stages) and joins them when it needs their results.
//
//         ThreadTeam team;
//         auto work = [&](int thread) { ... };
//         if (team.start(3, work) < 3) { stop_the_others(); team.join(); ... }
//         ...; team.join();
//
// Starting a thread can fail (the system has no thread, or no memory for
// one): run_range then runs on the threads it got, at least the calling one;
// ThreadTeam::start returns how many it started and the caller decides (run
// the work itself, or report its own failure code). Nothing here raises a
// message in an instance.
//
// The functions are lambdas or types of the caller's own file (in its
// unnamed namespace): the static library merges its objects into one, where
// a handler inside a function shared between files (a template for a type
// of external linkage) loses its exception table entry.
//
// Exceptions: a function that throws on a started thread ends that thread's
// part; join() (and run_range) rethrow the first such exception on the
// calling thread once every thread has been joined. Functions that wait for
// one another (a job waiting for an earlier one) must not throw, or the
// waiting one waits for ever: the codec's work catches its own
// std::bad_alloc and turns it into its failure code.
#pragma once

#include <atomic>
#include <exception>
#include <thread>
#include <type_traits>

namespace parallel {

// The most threads one runner starts (beside the calling thread).
constexpr int kMostThreads = 64;

class ThreadTeam {
public:
    ThreadTeam() = default;
    ThreadTeam(const ThreadTeam&) = delete;
    ThreadTeam& operator=(const ThreadTeam&) = delete;
    // Joins every thread still running (an exception one of them threw is
    // dropped; call join() to see it).
    ~ThreadTeam();

    // Starts up to `count` more threads (at most kMostThreads in all); the
    // k-th thread of the team runs fn(k), k from 1 (0 stands for the
    // calling thread). fn is not copied: it must stay alive, and safe to
    // call from several threads at once, until join() returns. Returns the
    // number of threads started by this call (0 .. count).
    template <class F>
    int start(int count, F& fn) {
        return start_threads(count, &call<F>, &fn);
    }
    template <class F>
    int start(int count, F&& fn) = delete;  // a temporary would be gone before the threads

    // Waits for every started thread, then rethrows the first exception one
    // of them threw. The team may start threads again afterwards.
    void join();

    // Threads started and not yet joined.
    int size() const { return started_; }

private:
    using Entry = void (*)(void* context, int index);
    template <class F>
    static void call(void* context, int index) {
        (*static_cast<F*>(context))(index);
    }
    int start_threads(int count, Entry entry, void* context);
    void join_all() noexcept;

    std::thread threads_[kMostThreads];
    std::exception_ptr thrown_[kMostThreads];  // each written by its own thread only
    int started_ = 0;
};

namespace detail {
struct Range {
    using Entry = void (*)(void* context, int index);
    Entry entry;
    void* context;
    int count;
    std::atomic<int> next{0};
    std::atomic<bool> stopped{false};  // a call threw: no further numbers are handed out
};
int run_range(Range& range, int threads);
}  // namespace detail

// fn(i) for i = 0 .. count - 1 on up to `threads` threads, the calling thread
// one of them (threads below 1 count as 1; never more threads than calls).
// Returns the number of threads that took part.
template <class F>
int run_range(int count, int threads, F&& fn) {
    using Fn = std::remove_reference_t<F>;
    detail::Range range{[](void* context, int index) { (*static_cast<Fn*>(context))(index); },
                        const_cast<void*>(static_cast<const void*>(&fn)), count};
    return detail::run_range(range, threads);
}

}  // namespace parallel
