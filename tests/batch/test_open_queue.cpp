// Runs whose queue stays open while they convert (a folder walk feeding the
// workers), the owner sleeping until a result arrives, output names looked
// up without walking the queue, and the default worker count following the
// processors this process may use.
#include "batch/worker_count.h"
#include "batch/worker_thread_manager.h"

#include "batch_helpers.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#ifdef __linux__
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace batch_test;
using tarvik_test::TempDir;

namespace {

using std::chrono::milliseconds;

TEST(OpenQueue, JobsAddedDuringTheRunAreConvertedAndTheRunEndsAtClose) {
    TempDir dir;
    TVWorkerThreadManager m;
    m.SetWorkerCount(2);
    m.Start(true);
    // Idle workers wait for work instead of ending; the run is not finished.
    EXPECT_FALSE(m.WaitForResult(milliseconds(30)));
    EXPECT_FALSE(m.IsFinished());
    EXPECT_TRUE(m.AddJob(dir / "one.jpg", dir / "one.tvk"));
    ASSERT_TRUE(m.WaitForResult(milliseconds(20000)));
    auto first = Drain(m);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].input, (dir / "one.jpg").string());
    EXPECT_FALSE(m.IsFinished());  // more may come

    EXPECT_TRUE(m.AddJob(dir / "two.jpg", dir / "two.tvk"));
    m.CloseQueue();
    const auto rest = RunToEnd(m);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].input, (dir / "two.jpg").string());
    EXPECT_EQ(m.GetStartedWorkerCount(), 2u);
}

TEST(OpenQueue, AbortClosesTheQueue) {
    TempDir dir;
    TVWorkerThreadManager m;
    m.SetWorkerCount(2);
    m.Start(true);
    m.Abort();
    EXPECT_FALSE(m.AddJob(dir / "late.jpg", dir / "late.tvk"));
    EXPECT_TRUE(m.WaitForResult(milliseconds(20000)));  // finished
    EXPECT_TRUE(RunToEnd(m).empty());
}

TEST(OpenQueue, ClosedRunRefusesJobsAndTheNextRunTakesThem) {
    TempDir dir;
    TVWorkerThreadManager m;
    m.SetWorkerCount(1);
    m.Start();  // closed from the start, as the window runs it
    EXPECT_FALSE(m.AddJob(dir / "late.jpg", dir / "late.tvk"));
    EXPECT_TRUE(RunToEnd(m).empty());
    EXPECT_TRUE(m.AddJob(dir / "next.jpg", dir / "next.tvk"));
    m.Start();
    EXPECT_EQ(RunToEnd(m).size(), 1u);
}

#ifndef _WIN32
TEST(OpenQueue, AFeederWaitsForRoomUntilAWorkerTakesAJob) {
    TempDir dir;
    TVWorkerThreadManager m;
    m.SetWorkerCount(1);
    m.Start(true);
    HeldInput held(dir / "held.jpg");
    m.AddJob(held.path(), dir / "held.tvk");
    ASSERT_TRUE(WaitFor([&] { return !m.IsOutputUsed(dir / "held.tvk"); }));  // the worker has it
    m.AddJob(dir / "a.jpg", dir / "a.tvk");
    m.AddJob(dir / "b.jpg", dir / "b.tvk");
    EXPECT_TRUE(m.WaitForRoom(3));  // two pending: room at once
    std::atomic<int> answer{-1};
    std::thread feeder([&] { answer = m.WaitForRoom(2) ? 1 : 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(answer.load(), -1);  // still two pending
    held.Release();
    EXPECT_TRUE(WaitFor([&] { return answer.load() != -1; }));
    feeder.join();
    EXPECT_EQ(answer.load(), 1);
    m.Abort();
    EXPECT_FALSE(m.WaitForRoom(1));  // closed: a feeder stops
    RunToEnd(m);
}
#endif

TEST(OpenQueue, WaitForResultWakesForAResultAlreadyThere) {
    TempDir dir;
    TVWorkerThreadManager m;
    m.SetWorkerCount(1);
    m.AddJob(dir / "a.jpg", dir / "a.tvk");
    m.Start();
    ASSERT_TRUE(m.WaitForResult(milliseconds(20000)));
    // Still there until taken, so waiting again returns at once.
    EXPECT_TRUE(m.WaitForResult(milliseconds(0)));
    EXPECT_EQ(RunToEnd(m).size(), 1u);
}

TEST(OpenQueue, OutputNamesAreFoundAmongManyAndForgottenWhenTaken) {
    TempDir dir;
    TVWorkerThreadManager m;
    for (int i = 0; i < 20000; ++i)
        m.AddJob(dir / ("in" + std::to_string(i)), dir / ("Out" + std::to_string(i) + ".tvk"));
    EXPECT_TRUE(m.IsOutputUsed(dir / "out19999.TVK"));
    EXPECT_TRUE(m.IsOutputUsed(dir / "OUT0.tvk"));
    EXPECT_FALSE(m.IsOutputUsed(dir / "out20000.tvk"));
    fs::path in, out;
    ASSERT_TRUE(m.GetNextJob(in, out));
    EXPECT_FALSE(m.IsOutputUsed(out));  // taken by a worker: no longer pending
    m.ClearJobs();
    EXPECT_FALSE(m.IsOutputUsed(dir / "Out1.tvk"));
}

#ifdef __linux__
// In a child pinned to the first `count` processors this process may use:
// the exit status is the default worker count there (a manager's run
// included), 200 + n when the two disagree.
int WorkerCountPinnedTo(int count) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return -1;
    cpu_set_t pinned;
    CPU_ZERO(&pinned);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &pinned);
            ++taken;
        }
    if (taken < count) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        if (sched_setaffinity(0, sizeof pinned, &pinned) != 0) _exit(250);
        const unsigned n = DefaultWorkerCount();
        TVWorkerThreadManager m;
        m.Start();
        const unsigned started = m.GetStartedWorkerCount();
        m.Finish();
        _exit(started == n ? static_cast<int>(n) : 200 + static_cast<int>(started));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(WorkerCount, FollowsTheAffinityMask) {
    EXPECT_EQ(WorkerCountPinnedTo(1), 1);
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    if (CPU_COUNT(&allowed) < 2)
        GTEST_SKIP() << "this process may use only one processor";
    EXPECT_EQ(WorkerCountPinnedTo(2), 2);
}
#endif

}  // namespace
