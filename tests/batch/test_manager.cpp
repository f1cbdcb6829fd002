// The worker manager: queue, results, progress, completion and abort. Jobs
// here need no working codec: missing inputs fail at once, named pipes hold a
// worker as long as a test needs.
#include "batch/worker_thread_manager.h"

#include "batch_helpers.h"
#include "sample_jpeg.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include "codec/frame/messages.h"

using namespace batch_test;
using tarvik_test::TempDir;

namespace {

TEST(WorkerManager, IdleManagerAnswersSafely) {
    TVWorkerThreadManager m;
    EXPECT_FALSE(m.IsRunning());
    EXPECT_TRUE(m.IsFinished());
    EXPECT_DOUBLE_EQ(m.GetProgress(), 1.0);  // no jobs: nothing left to do
    fs::path a, b;
    std::string c;
    bool ok = true;
    EXPECT_FALSE(m.GetNextResult(a, b, c, ok));
    EXPECT_FALSE(m.GetNextJob(a, b));
}

TEST(WorkerManager, RunWithoutJobsEndsAtOnce) {
    TVWorkerThreadManager m;
    m.SetWorkerCount(4);
    m.Start();
    EXPECT_TRUE(m.IsRunning());
    EXPECT_DOUBLE_EQ(m.GetProgress(), 1.0);
    EXPECT_TRUE(RunToEnd(m).empty());
    EXPECT_FALSE(m.IsRunning());
}

TEST(WorkerManager, OneJobManyWorkersGivesOneResult) {
    TempDir dir;
    TVWorkerThreadManager m;
    m.SetWorkerCount(8);
    m.AddJob(dir / "missing.jpg", dir / "missing.tvk");
    m.Start();
    EXPECT_EQ(m.GetStartedWorkerCount(), 8u);
    auto results = RunToEnd(m);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].ok);
    EXPECT_EQ(results[0].input, (dir / "missing.jpg").string());
    EXPECT_EQ(results[0].message, messages::kInputOpen);
    // Every result has been taken; nothing more until the next run.
    fs::path a, b;
    std::string c;
    bool ok;
    EXPECT_FALSE(m.GetNextResult(a, b, c, ok));
}

TEST(WorkerManager, EveryJobReportsExactlyOnce) {
    TempDir dir;
    TVWorkerThreadManager m;
    m.SetWorkerCount(5);
    std::set<std::string> queued;
    for (int i = 0; i < 200; ++i) {
        fs::path in = dir / ("in" + std::to_string(i) + ".jpg");
        queued.insert(in.string());
        m.AddJob(in, dir / ("out" + std::to_string(i) + ".tvk"));
    }
    m.Start();
    auto results = RunToEnd(m);
    ASSERT_EQ(results.size(), 200u);
    std::set<std::string> reported;
    for (const Result& r : results) reported.insert(r.input);
    EXPECT_EQ(reported, queued);
    EXPECT_DOUBLE_EQ(m.GetProgress(), 1.0);

    // The manager is reused: the next run starts from a clean slate.
    m.ClearJobs();
    m.AddJob(dir / "again.jpg", dir / "again.tvk");
    m.Start();
    results = RunToEnd(m);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].input, (dir / "again.jpg").string());
}

TEST(WorkerManager, IsOutputUsedComparesLettersWithoutCase) {
    TVWorkerThreadManager m;
    m.AddJob(U8("/photos/In.jpg"), U8("/photos/Out/Photo.TVK"));
    m.AddJob(U8("/photos/Caf\u00e9.jpg"), U8("/photos/Out/\u00c9T\u00c9.tvk"));
    struct Case {
        const char* path;  // UTF-8
        bool used;
    } cases[] = {
        {"/photos/Out/Photo.TVK", true},
        {"/photos/out/photo.tvk", true},      // letter case only
        {"/PHOTOS/OUT/PHOTO.tvk", true},
        {"/photos/Out/./Photo.TVK", false},   // same file, written another way
        {"/photos/Out/Photo.TVK ", false},    // other length
        {"/photos/Out/Photo.tvc", false},
        {"/photos/In.jpg", false},            // an input is not an output
        {"/photos/out/\u00e9t\u00e9.TVK", true},  // letters beyond ASCII too
        {"/photos/out/ete.tvk", false},
    };
    for (const Case& c : cases) EXPECT_EQ(m.IsOutputUsed(U8(c.path)), c.used) << c.path;
#ifndef _WIN32
    // Bytes that are not UTF-8 are names of their own: never folded
    // together, nor with the letters they would be in Latin-1.
    m.AddJob("/photos/x.jpg", "/photos/Out/caf\xC9.tvk");
    EXPECT_TRUE(m.IsOutputUsed("/photos/Out/caf\xC9.tvk"));
    EXPECT_FALSE(m.IsOutputUsed("/photos/Out/caf\xE9.tvk"));
    EXPECT_FALSE(m.IsOutputUsed(U8("/photos/Out/caf\u00c9.tvk")));
#endif
    m.ClearJobs();
    EXPECT_FALSE(m.IsOutputUsed(U8("/photos/Out/Photo.TVK")));
}

// A run on the calling thread: every job done when RunHere returns, in
// queue order, with the same results a worker gives; the manager is then
// used for a threaded run as before.
TEST(WorkerManager, RunHereConvertsEveryJobBeforeItReturns) {
    TempDir dir;
    tarvik_test::write_file(dir / "a.jpg", tarvik_test::sample_jpeg());
    TVWorkerThreadManager m;
    m.SetThreadBudget(4);
    m.AddJob(dir / "missing.jpg", dir / "missing.tvk");
    m.AddJob(dir / "a.jpg", dir / "a.tvk");
    m.RunHere();
    EXPECT_TRUE(m.IsRunning());
    EXPECT_TRUE(m.IsFinished());
    EXPECT_EQ(m.GetStartedWorkerCount(), 1u);
    EXPECT_DOUBLE_EQ(m.GetProgress(), 1.0);
    const std::vector<Result> results = RunToEnd(m);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].input, (dir / "missing.jpg").string());
    EXPECT_FALSE(results[0].ok);
    EXPECT_EQ(results[0].message, messages::kInputOpen);
    EXPECT_EQ(results[1].input, (dir / "a.jpg").string());
    EXPECT_TRUE(results[1].ok) << results[1].message;
    EXPECT_TRUE(fs::is_regular_file(dir / "a.tvk"));
    EXPECT_FALSE(fs::exists(dir / "missing.tvk"));
    EXPECT_FALSE(m.IsRunning());

    m.ClearJobs();
    m.SetWorkerCount(2);
    m.AddJob(dir / "a.tvk", dir / "b.jpg");
    m.Start();
    const std::vector<Result> again = RunToEnd(m);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_TRUE(again[0].ok) << again[0].message;
    EXPECT_EQ(tarvik_test::read_file(dir / "b.jpg"), tarvik_test::sample_jpeg());
}

#ifndef _WIN32

TEST(WorkerManager, ResultsComeInCompletionOrder) {
    TempDir dir;
    HeldInput slow(dir / "slow.jpg");
    TVWorkerThreadManager m;
    m.SetWorkerCount(2);
    m.AddJob(slow.path(), dir / "slow.tvk");        // queued first, finishes last
    m.AddJob(dir / "quick.jpg", dir / "quick.tvk");  // missing: fails at once
    m.Start();
    std::vector<Result> seen;
    ASSERT_TRUE(WaitFor([&] {
        for (Result& r : Drain(m)) seen.push_back(r);
        return !seen.empty();
    }));
    EXPECT_EQ(seen[0].input, (dir / "quick.jpg").string());
    EXPECT_FALSE(m.IsFinished());
    slow.Release();
    for (Result& r : RunToEnd(m)) seen.push_back(r);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].input, slow.path().string());
}

// The threads a job gets: the budget (else the workers started) shared
// among the jobs not finished. A one-file run of the tool starts one worker
// and gives it the budget.
TEST(WorkerManager, ThreadBudgetIsSharedAmongUnfinishedJobs) {
    struct Case {
        unsigned workers, budget, expected;
    };
    for (const Case& t : {Case{1, 0, 1}, Case{1, 6, 3}, Case{2, 0, 1}, Case{1, 1, 1}}) {
        TempDir dir;
        HeldInput held(dir / "held.jpg");
        TVWorkerThreadManager m;
        m.SetWorkerCount(t.workers);
        m.SetThreadBudget(t.budget);
        m.AddJob(held.path(), dir / "held.tvk");
        m.AddJob(held.path(), dir / "again.tvk");  // waits behind the first
        m.Start();
        EXPECT_EQ(m.GetStartedWorkerCount(), t.workers);
        ASSERT_TRUE(WaitFor([&] { return m.GetProgress() > 0; }));
        EXPECT_EQ(m.ThreadsForJob(), t.expected) << t.workers << " workers, budget " << t.budget;
        held.Release();
        RunToEnd(m);
    }
}

TEST(WorkerManager, ProgressCountsJobsInProgressAsHalfDone) {
    TempDir dir;
    HeldInput first(dir / "first.jpg"), third(dir / "third.jpg");
    TVWorkerThreadManager m;
    m.SetWorkerCount(2);
    // Two workers: one holds "first"; the other fails "second" and then
    // holds "third"; "fourth" stays queued. T = 4, one result, one pending,
    // two in progress: (1 + 0.5 * 2) / 4.
    m.AddJob(first.path(), dir / "1.tvk");
    m.AddJob(dir / "second.jpg", dir / "2.tvk");
    m.AddJob(third.path(), dir / "3.tvk");
    m.AddJob(dir / "fourth.jpg", dir / "4.tvk");
    m.Start();
    ASSERT_TRUE(WaitFor([&] { return m.GetProgress() == 0.5; })) << m.GetProgress();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_DOUBLE_EQ(m.GetProgress(), 0.5);
    EXPECT_FALSE(m.IsFinished());
    first.Release();
    third.Release();
    EXPECT_EQ(RunToEnd(m).size(), 4u);
    EXPECT_DOUBLE_EQ(m.GetProgress(), 1.0);
}

TEST(WorkerManager, AbortDropsPendingJobsAndLetsRunningOnesReport) {
    TempDir dir;
    HeldInput a(dir / "a.jpg"), b(dir / "b.jpg");
    TVWorkerThreadManager m;
    m.SetWorkerCount(2);
    m.SetOptions({.createOutputFolders = true});
    m.AddJob(a.path(), dir / "a.tvk");
    m.AddJob(b.path(), dir / "b.tvk");
    // Were these run, their output folders would appear.
    for (int i = 0; i < 3; ++i)
        m.AddJob(dir / ("p" + std::to_string(i) + ".jpg"), dir / ("made" + std::to_string(i)) / "p.tvk");
    m.Start();
    // Both held jobs taken, three pending: (0 + 0.5 * 2) / 5.
    ASSERT_TRUE(WaitFor([&] { return m.GetProgress() == 0.2; })) << m.GetProgress();
    m.Abort();
    EXPECT_DOUBLE_EQ(m.GetProgress(), 0.5);  // T is now 2, both in progress
    EXPECT_FALSE(m.IsFinished());
    a.Release();
    ASSERT_TRUE(WaitFor([&] { return m.GetProgress() == 0.75; }));
    EXPECT_FALSE(m.IsFinished());
    b.Release();
    auto results = RunToEnd(m);
    ASSERT_EQ(results.size(), 2u);
    std::set<std::string> inputs{results[0].input, results[1].input};
    EXPECT_EQ(inputs, (std::set<std::string>{a.path().string(), b.path().string()}));
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(fs::exists(dir / ("made" + std::to_string(i))));
}

TEST(WorkerManager, DestroyingDuringARunWaitsForTheJobInProgress) {
    TempDir dir;
    HeldInput held(dir / "held.jpg");
    auto m = std::make_unique<TVWorkerThreadManager>();
    m->SetWorkerCount(1);
    m->SetOptions({.createOutputFolders = true});
    m->AddJob(held.path(), dir / "held.tvk");
    for (int i = 0; i < 3; ++i)
        m->AddJob(dir / "never.jpg", dir / ("made" + std::to_string(i)) / "never.tvk");
    m->Start();
    ASSERT_TRUE(WaitFor([&] { return m->GetProgress() == 0.125; }));
    std::atomic<bool> destroyed{false};
    std::thread owner([&] {
        m.reset();
        destroyed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(destroyed.load());  // still waiting for the held job
    held.Release();
    owner.join();
    EXPECT_TRUE(destroyed.load());
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(fs::exists(dir / ("made" + std::to_string(i))));
}

#endif  // _WIN32

}  // namespace
