// Encoding on several threads: tasks' intervals reach the coder in task
// order, complete and unchanged, whatever the number of workers and however
// small the memory budget; a failing task stops the run.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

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

// Task t's intervals: a length that crosses chunk boundaries for some tasks
// and is 0 for others; scales below and above the one-word packing limit.
std::vector<Triple> task_intervals(int t) {
    std::vector<Triple> v;
    const int n = (t % 4 == 3) ? 0 : 1000 + 37000 * (t % 3);
    uint32_t x = 12345u + static_cast<uint32_t>(t) * 7919u;
    for (int i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        const uint32_t scale = (x >> 8) % 5 == 0 ? 1024u + (x >> 12) % 70000u : 2u + (x >> 12) % 1022u;
        const uint32_t low = (x >> 3) % (scale - 1);
        v.push_back({low, low + 1 + (x >> 5) % (scale - low), scale});
    }
    return v;
}

struct Failure {
    int fail_task = -1;
};

int produce(IntervalSink& sink, void* context, int t) {
    for (const Triple& iv : task_intervals(t)) sink.encode(iv.low, iv.high, iv.scale);
    return static_cast<Failure*>(context)->fail_task == t ? 5 : 0;
}

struct StreamCase {
    int tasks;
    int workers;
    size_t budget;  // bytes
};

class IntervalStreams : public ::testing::TestWithParam<StreamCase> {};

TEST_P(IntervalStreams, CoderSeesEveryTaskInOrder) {
    const StreamCase& k = GetParam();
    std::vector<Triple> want, got;
    for (int t = 0; t < k.tasks; ++t) {
        std::vector<Triple> v = task_intervals(t);
        want.insert(want.end(), v.begin(), v.end());
    }
    recorded = &got;
    ArithmeticCoder coder(nullptr, ArithmeticCoder::ENCODING);
    Failure run;
    EXPECT_EQ(code_tasks_in_order(coder, record, produce, &run, k.tasks, k.workers, k.budget), 0);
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
                                           StreamCase{3, 8, 1 << 20}));

TEST(IntervalStreamsFailure, FailingTaskEndsTheRunWithItsCode) {
    const int tasks = 8, failing = 4;
    std::vector<Triple> before;
    for (int t = 0; t < failing; ++t) {
        std::vector<Triple> v = task_intervals(t);
        before.insert(before.end(), v.begin(), v.end());
    }
    // Three workers; one worker, where the coder may run the failing task itself.
    for (int workers : {3, 1}) {
        std::vector<Triple> got;
        recorded = &got;
        ArithmeticCoder coder(nullptr, ArithmeticCoder::ENCODING);
        Failure run{failing};
        EXPECT_EQ(code_tasks_in_order(coder, record, produce, &run, tasks, workers, 0), 5) << workers;
        recorded = nullptr;
        // Everything before the failing task, and nothing after it.
        ASSERT_GE(got.size(), before.size()) << workers;
        EXPECT_TRUE(std::vector<Triple>(got.begin(), got.begin() + static_cast<long>(before.size())) == before)
            << workers;
        const size_t failing_size = task_intervals(failing).size();
        EXPECT_LE(got.size(), before.size() + failing_size) << workers;
    }
}

}  // namespace
