// Encoding on several threads: independent encoders (tasks) compute their
// interval sequences on worker threads while the calling thread codes the
// sequences with the one arithmetic coder, task after task (with a single
// worker it also runs tasks itself whenever it would wait). The coded bytes
// are those of running the tasks one after another on the coder itself.
//
// Memory: a task that runs ahead of the coder keeps its intervals (packed,
// mostly 4 bytes each) until the coder reaches it; all tasks together keep
// at most a given budget, beyond which a task waits, except the one the
// coder is reading, which always goes on (so the run cannot stall).
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/tvk/arithmetic_coder.h"

// Codes n packed words of a sequence in order (IntervalSink::code).
using CodeIntervals = void (*)(ArithmeticCoder& coder, const uint32_t* words, size_t n);

// Codes n packed words of a sequence that has a side sequence
// (IntervalSink::code_with_side).
using CodeWithSide = void (*)(ArithmeticCoder& coder, const uint32_t* words, size_t n, SideWords& side);

// A task writes the intervals of task number `task` to sink and returns 0,
// or a non-zero failure code that ends the run.
using IntervalTask = int (*)(IntervalSink& sink, void* context, int task);

// Failure codes of the run itself: no memory or no thread before anything
// was coded (the caller may then code serially), no memory for a chunk, a
// task that ran out of memory (an allocation threw std::bad_alloc).
constexpr int kNoWorkers = -1;
constexpr int kNoChunkMemory = -2;
constexpr int kTaskOutOfMemory = -3;

// Runs tasks 0 .. task_count - 1 on up to `workers` threads (at least one;
// with one, the calling thread takes tasks too)
// and codes their intervals in task order with code, keeping at most about
// budget_bytes of intervals waiting. A task t with side_tasks[t] set (none
// when side_tasks is null) computes the side sequence of task t + 1: the
// coder takes its intervals where task t + 1 says (code_with_side). Returns
// 0, or the failure code of the first task that failed (no later task is
// coded; the coded data is then incomplete), or one of the codes above.
int code_tasks_in_order(ArithmeticCoder& coder, CodeIntervals code, CodeWithSide code_with_side, IntervalTask task,
                        void* context, int task_count, const bool* side_tasks, int workers, size_t budget_bytes);
