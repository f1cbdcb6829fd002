// Encoding on several threads: independent encoders (tasks) compute their
// interval sequences on worker threads while the calling thread codes the
// sequences with the one arithmetic coder, task after task. Each sequence
// passes through a small ring of chunks, so memory stays a few hundred
// kilobytes per running task whatever the image size; the coded bytes are
// those of running the tasks one after another on the coder itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/tvk/arithmetic_coder.h"

// Codes n intervals of a sequence in order.
using CodeIntervals = void (*)(ArithmeticCoder& coder, const SymbolInterval* intervals, size_t n);

// A task writes the intervals of task number `task` to sink and returns 0,
// or a non-zero failure code that ends the run.
using IntervalTask = int (*)(IntervalSink& sink, void* context, int task);

// Failure codes of the run itself: no memory or no thread before anything
// was coded (the caller may then code serially), no memory for a task's chunks.
constexpr int kNoWorkers = -1;
constexpr int kNoChunkMemory = -2;

// Runs tasks 0 .. task_count - 1 on up to `workers` threads (at least one)
// and codes their intervals in task order with code. Returns 0, or the
// failure code of the first task that failed (no later task is coded; the
// coded data is then incomplete), or one of the codes above.
int code_tasks_in_order(ArithmeticCoder& coder, CodeIntervals code, IntervalTask task, void* context,
                        int task_count, int workers);
