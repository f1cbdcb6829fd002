// The codec's parallel runner: every number taken once, in order, by at most
// the threads asked for; jobs that wait for earlier ones never stall; every
// thread joined before the runner returns, also when a job throws.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "codec/frame/parallel_runner.h"

namespace {

TEST(ParallelRunner, RangeTakesEveryNumberOnceOnTheThreadsAskedFor) {
    struct Case {
        int count, threads;
    } cases[] = {{0, 4}, {1, 4}, {3, 1}, {3, 8}, {5, 2}, {100, 4}, {7, 0}};
    for (const Case& k : cases) {
        std::vector<std::atomic<int>> calls(static_cast<size_t>(k.count > 0 ? k.count : 1));
        std::mutex mutex;
        std::set<std::thread::id> ids;
        const int took_part = parallel::run_range(k.count, k.threads, [&](int i) {
            calls[static_cast<size_t>(i)].fetch_add(1);
            std::lock_guard<std::mutex> lock(mutex);
            ids.insert(std::this_thread::get_id());
        });
        for (int i = 0; i < k.count; ++i) EXPECT_EQ(calls[static_cast<size_t>(i)].load(), 1) << k.count << " " << i;
        const int most = std::max(1, std::min(k.count, k.threads));
        EXPECT_GE(took_part, 1) << k.count << " on " << k.threads;
        EXPECT_LE(took_part, most) << k.count << " on " << k.threads;
        EXPECT_LE(static_cast<int>(ids.size()), took_part) << k.count << " on " << k.threads;
        if (k.count > 0 && k.threads <= 1) {
            EXPECT_EQ(ids.size(), 1u);
            EXPECT_EQ(*ids.begin(), std::this_thread::get_id());
        }
    }
}

// As the scan scheduler uses it: job j waits for job j - 1, which only works
// when the numbers are handed out in order (a thread holding a later number
// while no thread holds the earlier one would wait for ever).
TEST(ParallelRunner, RangeHandsNumbersOutInOrder) {
    for (int threads : {1, 2, 3, 4, 16}) {
        std::mutex mutex;
        std::condition_variable changed;
        int done = 0;
        std::vector<int> order;
        parallel::run_range(40, threads, [&](int j) {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return done == j; });
            order.push_back(j);
            ++done;
            changed.notify_all();
        });
        ASSERT_EQ(order.size(), 40u) << threads;
        for (int j = 0; j < 40; ++j) EXPECT_EQ(order[static_cast<size_t>(j)], j) << threads;
    }
}

// A job that throws, on the calling thread or on another: the exception
// reaches the caller only once no job is running any more, and no number is
// handed out after it.
TEST(ParallelRunner, RangeRethrowsAfterEveryThreadIsJoined) {
    for (int threads : {1, 2, 4}) {
        std::atomic<int> running{0};
        std::atomic<int> started{0};
        bool caught = false;
        try {
            parallel::run_range(1000, threads, [&](int i) {
                ++running;
                ++started;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                if (i == 5) {
                    --running;
                    throw std::runtime_error("job 5");
                }
                --running;
            });
        } catch (const std::runtime_error& e) {
            caught = true;
            EXPECT_STREQ(e.what(), "job 5");
            EXPECT_EQ(running.load(), 0) << threads;
        }
        EXPECT_TRUE(caught) << threads;
        // Numbers stop being handed out once job 5 has thrown (the others
        // may each finish the job they are in, and take one more in the
        // moment before the runner sees it).
        EXPECT_LT(started.load(), 1000) << threads;
        if (threads == 1) {
            EXPECT_EQ(started.load(), 6);
        }
    }
}

TEST(ParallelRunner, TeamRunsBesideTheCallerAndJoins) {
    std::atomic<int> calls[5] = {};
    auto work = [&](int k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        calls[k].fetch_add(1);
    };
    parallel::ThreadTeam team;
    const int started = team.start(4, work);
    EXPECT_EQ(started, 4);  // nothing here keeps the system from giving four
    EXPECT_EQ(team.size(), started);
    team.join();
    EXPECT_EQ(team.size(), 0);
    EXPECT_EQ(calls[0].load(), 0) << "number 0 stands for the calling thread";
    for (int k = 1; k <= started; ++k) EXPECT_EQ(calls[k].load(), 1) << k;

    // Started again after a join, and joined by the destructor.
    std::atomic<int> later{0};
    {
        parallel::ThreadTeam scoped;
        auto slow = [&](int) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ++later;
        };
        ASSERT_EQ(scoped.start(2, slow), 2);
    }
    EXPECT_EQ(later.load(), 2);
}

TEST(ParallelRunner, TeamJoinRethrowsWhatAThreadThrew) {
    parallel::ThreadTeam team;
    std::atomic<int> finished{0};
    auto work = [&](int k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(k));
        ++finished;
        if (k == 2) throw std::runtime_error("thread 2");
    };
    ASSERT_EQ(team.start(3, work), 3);
    EXPECT_THROW(team.join(), std::runtime_error);
    EXPECT_EQ(finished.load(), 3);
    EXPECT_EQ(team.size(), 0);
    // Thrown once: a second join has nothing to report.
    EXPECT_NO_THROW(team.join());
}

}  // namespace
