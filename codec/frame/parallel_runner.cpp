/*
 * Hands the numbers of a range to several threads and carries what they throw back to the calling
 * one. Each started thread stores its exception in its own slot of the team, and the slots are
 * read only after all joins. run_range sets the calling thread to the same take_numbers loop as
 * the team, with the shared counter deciding who gets which number.
 */
#include "codec/frame/parallel_runner.h"

#include <new>
#include <system_error>

namespace parallel {

ThreadTeam::~ThreadTeam() { join_all(); }

int ThreadTeam::start_threads(int count, Entry entry, void* context) {
    int made = 0;
    while (made < count && started_ < kMostThreads) {
        const int k = started_;
        // The slot is taken and cleared before the thread exists; afterwards only that thread
        // writes to it until it is joined.
        std::exception_ptr* thrown = &thrown_[k];
        *thrown = nullptr;
        try {
            threads_[k] = std::thread([entry, context, k, thrown] {
                try {
                    entry(context, k + 1);
                } catch (...) {
                    *thrown = std::current_exception();
                }
            });
        } catch (const std::system_error&) {
            break;  // no thread
        } catch (const std::bad_alloc&) {
            break;  // no memory for one
        }
        // Counted only once the thread was really created, so join_all never joins an empty
        // std::thread.
        ++started_;
        ++made;
    }
    return made;
}

void ThreadTeam::join_all() noexcept {
    for (int k = 0; k < started_; ++k) threads_[k].join();
    started_ = 0;
}

void ThreadTeam::join() {
    // join_all resets started_ to 0, so the count is kept for the search through the slots.
    const int started = started_;
    join_all();
    for (int k = 0; k < started; ++k) {
        if (thrown_[k]) {
            std::exception_ptr e = thrown_[k];
            // Drops the later exceptions too; e still holds the one to rethrow.
            for (int i = k; i < started; ++i) thrown_[i] = nullptr;
            std::rethrow_exception(e);
        }
    }
}

namespace detail {

namespace {

void take_numbers(Range& range) {
    try {
        while (!range.stopped.load(std::memory_order_relaxed)) {
            // fetch_add gives each number to one thread only. A thread that draws count or more is
            // done.
            const int i = range.next.fetch_add(1);
            if (i >= range.count) return;
            range.entry(range.context, i);
        }
    } catch (...) {
        // Set before rethrowing, so that the other threads stop after the call they are in.
        range.stopped = true;
        throw;
    }
}

}  // namespace

int run_range(Range& range, int threads) {
    if (range.count <= 0) return 1;
    // With count 3 and threads 8, threads becomes 3: two are started and the caller is the third.
    if (threads > range.count) threads = range.count;
    ThreadTeam team;
    // work is destroyed before team, so the team's destructor would join too late for it; both
    // ways out below therefore join explicitly.
    auto work = [&range](int) { take_numbers(range); };
    if (threads > 1) team.start(threads - 1, work);
    // Read before join, which sets the size back to 0.
    const int took_part = team.size() + 1;
    try {
        take_numbers(range);
    } catch (...) {
        // The others end after the call they are in; what they threw is
        // dropped for this one.
        try {
            team.join();
        } catch (...) {
        }
        throw;
    }
    team.join();
    return took_part;
}

}  // namespace detail

}  // namespace parallel
