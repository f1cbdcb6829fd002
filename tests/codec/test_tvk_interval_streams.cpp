// Encoding on several threads: tasks' intervals reach the coder in task
// order, complete and unchanged, whatever the number of workers and however
// small the memory budget, with side sequences taken where their tasks say;
// a failing task stops the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#ifdef __linux__
#include <sched.h>
#endif

#include "codec/tvk/arithmetic_coder.h"
#include "codec/tvk/interval_streams.h"

namespace {

struct Triple {
    uint32_t low, high, scale;
    bool operator==(const Triple&) const = default;
};

// The intervals the coder would have coded, in order.
thread_local std::vector<Triple>* recorded = nullptr;

struct Recorder {
    void encode(uint32_t low, uint32_t high, uint32_t scale) { recorded->push_back({low, high, scale}); }
};

void record(ArithmeticCoder&, const uint32_t* words, size_t n) {
    Recorder r;
    IntervalSink::code(r, words, n);
}
void record_with_side(ArithmeticCoder&, const uint32_t* words, size_t n, SideWords& side) {
    Recorder r;
    IntervalSink::code_with_side(r, words, n, side);
}

// Task t's intervals: a length that crosses chunk boundaries for some tasks
// and is 0 for others; scales below and above the one-word packing limit.
std::vector<Triple> task_intervals(int t) {
    std::vector<Triple> v;
    // Tasks 13 and 14: with side sequences, a task and its side sequence
    // that both have nothing.
    const int n = (t % 4 == 3 || t == 13 || t == 14) ? 0 : 1000 + 37000 * (t % 3);
    uint32_t x = 12345u + static_cast<uint32_t>(t) * 7919u;
    for (int i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        const uint32_t scale = (x >> 8) % 5 == 0 ? 1024u + (x >> 12) % 70000u : 2u + (x >> 12) % 1022u;
        const uint32_t low = (x >> 3) % (scale - 1);
        v.push_back({low, low + 1 + (x >> 5) % (scale - low), scale});
    }
    return v;
}

// With side sequences: task t with t % 4 == 1 is the side sequence of task
// t + 1, which takes 0, 1 or 2 of its intervals after each of its own (the
// rest at its end). Task 1 and 2 then cross chunk boundaries at different
// places.
bool is_side(int t) { return t % 4 == 1; }

// Task t's intervals in the order the coder codes them, and how many side
// intervals follow each of them (the last entry: those at the end).
std::vector<Triple> coded_order(int t, bool sides, std::vector<uint32_t>* takes = nullptr) {
    std::vector<Triple> own = task_intervals(t);
    if (!sides || t % 4 != 2) return sides && is_side(t) ? std::vector<Triple>{} : own;
    const std::vector<Triple> side = task_intervals(t - 1);
    std::vector<Triple> v;
    size_t next = 0;
    for (size_t i = 0; i < own.size(); ++i) {
        v.push_back(own[i]);
        const size_t m = std::min(i % 3, side.size() - next);
        if (takes) takes->push_back(static_cast<uint32_t>(m));
        for (size_t k = 0; k < m; ++k) v.push_back(side[next++]);
    }
    if (takes) takes->push_back(static_cast<uint32_t>(side.size() - next));
    while (next < side.size()) v.push_back(side[next++]);
    return v;
}

struct Failure {
    int fail_task = -1;
    bool sides = false;
};

int produce(IntervalSink& sink, void* context, int t) {
    const Failure& run = *static_cast<Failure*>(context);
    const std::vector<Triple> own = task_intervals(t);
    std::vector<uint32_t> takes;
    if (run.sides && t % 4 == 2) coded_order(t, true, &takes);
    for (size_t i = 0; i < own.size(); ++i) {
        sink.encode(own[i].low, own[i].high, own[i].scale);
        if (!takes.empty() && takes[i]) sink.side_intervals(takes[i]);
    }
    if (!takes.empty() && takes.back()) sink.side_intervals(takes.back());
    return run.fail_task == t ? 5 : 0;
}

std::vector<bool> side_flags(int tasks) {
    std::vector<bool> flags;
    for (int t = 0; t < tasks; ++t) flags.push_back(is_side(t));
    return flags;
}

struct StreamCase {
    int tasks;
    int workers;
    size_t budget;  // bytes
    bool sides = false;
};

class IntervalStreams : public ::testing::TestWithParam<StreamCase> {};

TEST_P(IntervalStreams, CoderSeesEveryTaskInOrder) {
    const StreamCase& k = GetParam();
    std::vector<Triple> want, got;
    for (int t = 0; t < k.tasks; ++t) {
        // A side task as the last task has no task to take it: a task of
        // its own then.
        std::vector<Triple> v = coded_order(t, k.sides && !(is_side(t) && t + 1 == k.tasks));
        want.insert(want.end(), v.begin(), v.end());
    }
    recorded = &got;
    ArithmeticCoder coder(nullptr, ArithmeticCoder::ENCODING);
    Failure run{-1, k.sides};
    const std::vector<bool> flags = side_flags(k.tasks);
    const std::unique_ptr<bool[]> sides(new bool[static_cast<size_t>(k.tasks)]);
    for (int t = 0; t < k.tasks; ++t) sides[static_cast<size_t>(t)] = flags[static_cast<size_t>(t)];
    EXPECT_EQ(code_tasks_in_order(coder, record, record_with_side, produce, &run, k.tasks,
                                  k.sides ? sides.get() : nullptr, k.workers, k.budget),
              0);
    recorded = nullptr;
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
}

INSTANTIATE_TEST_SUITE_P(Shapes, IntervalStreams,
                         ::testing::Values(StreamCase{1, 1, 1 << 20}, StreamCase{7, 1, 1 << 20},
                                           StreamCase{7, 3, 1 << 24},
                                           // No budget at all: only the task the coder reads may go on
                                           // (with one worker the coder runs tasks of its own too).
                                           StreamCase{9, 4, 0}, StreamCase{9, 1, 0}, StreamCase{9, 1, 70000},
                                           StreamCase{12, 11, 70000},
                                           StreamCase{3, 8, 1 << 20},
                                           // Side sequences: one worker (the coder never runs a side
                                           // task itself), several, no budget; the last task a side task.
                                           StreamCase{12, 1, 1 << 20, true}, StreamCase{12, 3, 1 << 24, true},
                                           StreamCase{11, 4, 0, true}, StreamCase{11, 1, 0, true},
                                           StreamCase{10, 2, 70000, true}, StreamCase{16, 3, 1 << 20, true}));

// A failing task ends the run with its code: everything before it is coded
// whole, nothing after it. A failing side task ends it once the coder is
// through the task that takes it.
TEST(IntervalStreamsFailure, FailingTaskEndsTheRunWithItsCode) {
    struct Case {
        int tasks, failing;
        bool sides;
    } cases[] = {{8, 4, false}, {12, 5, true}, {12, 6, true}};
    for (const Case& k : cases) {
        std::vector<Triple> before;
        for (int t = 0; t < k.failing; ++t) {
            std::vector<Triple> v = coded_order(t, k.sides);
            before.insert(before.end(), v.begin(), v.end());
        }
        // The failing task's intervals, and those of the task that takes
        // them if it is a side task.
        size_t failing_size = coded_order(k.failing, k.sides).size();
        if (k.sides && is_side(k.failing)) failing_size += coded_order(k.failing + 1, true).size();
        const std::vector<bool> flags = side_flags(k.tasks);
        const std::unique_ptr<bool[]> sides(new bool[static_cast<size_t>(k.tasks)]);
        for (int t = 0; t < k.tasks; ++t) sides[static_cast<size_t>(t)] = flags[static_cast<size_t>(t)];
        // Three workers; one worker, where the coder may run the failing task itself.
        for (int workers : {3, 1}) {
            std::vector<Triple> got;
            recorded = &got;
            ArithmeticCoder coder(nullptr, ArithmeticCoder::ENCODING);
            Failure run{k.failing, k.sides};
            EXPECT_EQ(code_tasks_in_order(coder, record, record_with_side, produce, &run, k.tasks,
                                          k.sides ? sides.get() : nullptr, workers, 0),
                      5)
                << k.failing << ", " << workers;
            recorded = nullptr;
            ASSERT_GE(got.size(), before.size()) << k.failing << ", " << workers;
            EXPECT_TRUE(std::vector<Triple>(got.begin(), got.begin() + static_cast<long>(before.size())) == before)
                << k.failing << ", " << workers;
            EXPECT_LE(got.size(), before.size() + failing_size) << k.failing << ", " << workers;
        }
    }
}

// With a single worker the coder runs tasks of its own, but never a side
// task: when it finds the next task to be one, it must wake up again once
// the worker has taken it, to run the task after it. On one processor the
// worker comes to the side task just after the coder has looked (this ran
// into a stall within a few runs); the affinity is inherited by the threads
// of the run.
TEST(IntervalStreamsOneWorker, CoderTakesTheTaskAfterASideTask) {
#ifdef __linux__
    cpu_set_t before;
    const bool pinned = sched_getaffinity(0, sizeof before, &before) == 0;
    if (pinned) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        sched_setaffinity(0, sizeof one, &one);
    }
#endif
    const int tasks = 12;
    std::vector<Triple> want;
    for (int t = 0; t < tasks; ++t) {
        std::vector<Triple> v = coded_order(t, true);
        want.insert(want.end(), v.begin(), v.end());
    }
    const std::vector<bool> flags = side_flags(tasks);
    const std::unique_ptr<bool[]> sides(new bool[tasks]);
    for (int t = 0; t < tasks; ++t) sides[static_cast<size_t>(t)] = flags[static_cast<size_t>(t)];
    for (int run = 0; run < 30; ++run) {
        for (int failing : {-1, 5, 6}) {
            std::vector<Triple> got;
            recorded = &got;
            ArithmeticCoder coder(nullptr, ArithmeticCoder::ENCODING);
            Failure f{failing, true};
            const int r = code_tasks_in_order(coder, record, record_with_side, produce, &f, tasks, sides.get(), 1, 0);
            recorded = nullptr;
            if (failing < 0) {
                EXPECT_EQ(r, 0) << "run " << run;
                EXPECT_TRUE(got == want) << "run " << run;
            } else {
                EXPECT_EQ(r, 5) << "run " << run << ", task " << failing << " failing";
            }
        }
    }
#ifdef __linux__
    if (pinned) sched_setaffinity(0, sizeof before, &before);
#endif
}

// A coder that starts late: the side sequence below is all computed by then.
void record_with_side_late(ArithmeticCoder& coder, const uint32_t* words, size_t n, SideWords& side) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    record_with_side(coder, words, n, side);
}

// A side sequence far longer than the budget, all of it taken at the end of
// its short task: once that task has ended the side sequence goes on
// regardless, past the budget and (with two workers) past the chunks
// reserved in one mapping for a budget this large (the coder comes late),
// so chunks of both kinds are in use, handed back and freed. Every interval
// arrives, in order.
TEST(IntervalStreamsMemory, SideSequenceBeyondTheBudget) {
    constexpr uint32_t kSide = 3000000;  // about 180 chunks; the budget is 8 MB (122 chunks)
    auto side_interval = [](uint32_t i) {
        const uint32_t scale = 2u + i % 1000u;
        const uint32_t low = (i * 7u) % (scale - 1u);
        return Triple{low, low + 1u, scale};
    };
    auto produce_long = [](IntervalSink& sink, void*, int t) -> int {
        if (t == 0) {
            for (uint32_t i = 0; i < kSide; ++i) {
                const uint32_t scale = 2u + i % 1000u;
                const uint32_t low = (i * 7u) % (scale - 1u);
                sink.encode(low, low + 1u, scale);
            }
        } else {
            for (uint32_t i = 0; i < 10; ++i) sink.encode(i, i + 1, 20000);
            sink.side_intervals(kSide);
        }
        return 0;
    };
    std::vector<Triple> want;
    for (uint32_t i = 0; i < 10; ++i) want.push_back({i, i + 1, 20000});
    for (uint32_t i = 0; i < kSide; ++i) want.push_back(side_interval(i));
    const bool sides[2] = {true, false};
    for (int workers : {2, 1}) {
        std::vector<Triple> got;
        got.reserve(want.size());
        recorded = &got;
        ArithmeticCoder coder(nullptr, ArithmeticCoder::ENCODING);
        EXPECT_EQ(code_tasks_in_order(coder, record, record_with_side_late, produce_long, nullptr, 2, sides, workers,
                                      size_t{8} << 20),
                  0)
            << workers;
        recorded = nullptr;
        ASSERT_EQ(got.size(), want.size()) << workers;
        EXPECT_TRUE(got == want) << workers;
    }
}

}  // namespace
