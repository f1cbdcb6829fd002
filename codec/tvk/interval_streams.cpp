#include "codec/tvk/interval_streams.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr size_t kChunk = 8192;  // intervals per chunk (96 KB)
constexpr uint32_t kSlots = 4;   // chunks per running task

struct Shared;

// One task's sequence: a ring of kSlots chunks. The worker fills the chunk
// at produced % kSlots while fewer than kSlots chunks wait; the coder takes
// the chunk at consumed % kSlots.
class Stream final : public IntervalSink {
public:
    Shared* shared = nullptr;
    SymbolInterval* slots = nullptr;
    size_t sizes[kSlots] = {};
    uint32_t produced = 0;
    uint32_t consumed = 0;
    bool finished = false;
    int status = 0;

    ~Stream() override { std::free(slots); }
    bool begin() {
        slots = static_cast<SymbolInterval*>(std::malloc(sizeof(SymbolInterval) * kChunk * kSlots));
        if (!slots) return false;
        pos = slots;
        end = slots + kChunk;
        return true;
    }
    void next_chunk() override;
    void finish(int st);
    SymbolInterval* chunk_start(uint32_t n) const { return slots + static_cast<size_t>(n % kSlots) * kChunk; }
};

struct Shared {
    std::mutex mutex;
    std::condition_variable coder_wait;   // a chunk, or a task's end
    std::condition_variable worker_wait;  // a free chunk, or the end of the run
    std::vector<std::unique_ptr<Stream>> streams;
    std::atomic<int> next_task{0};
    bool abort = false;
    IntervalTask task = nullptr;
    void* context = nullptr;
};

void Stream::next_chunk() {
    std::unique_lock<std::mutex> lock(shared->mutex);
    if (shared->abort) {
        // Nobody reads any more: the intervals are dropped.
        pos = chunk_start(produced);
        end = pos + kChunk;
        return;
    }
    sizes[produced % kSlots] = static_cast<size_t>(pos - chunk_start(produced));
    ++produced;
    shared->coder_wait.notify_all();
    shared->worker_wait.wait(lock, [&] { return produced - consumed < kSlots || shared->abort; });
    pos = chunk_start(produced);
    end = pos + kChunk;
}

void Stream::finish(int st) {
    std::lock_guard<std::mutex> lock(shared->mutex);
    if (st == 0 && !shared->abort) {
        sizes[produced % kSlots] = static_cast<size_t>(pos - chunk_start(produced));
        ++produced;
    }
    status = st;
    finished = true;
    shared->coder_wait.notify_all();
}

void work(Shared* shared) {
    for (;;) {
        const int t = shared->next_task.fetch_add(1);
        if (t >= static_cast<int>(shared->streams.size())) return;
        Stream& s = *shared->streams[t];
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            if (shared->abort) {
                s.finished = true;
                shared->coder_wait.notify_all();
                continue;
            }
        }
        if (!s.begin()) {
            s.finish(kNoChunkMemory);
            continue;
        }
        s.finish(shared->task(s, shared->context, t));
    }
}

}  // namespace

int code_tasks_in_order(ArithmeticCoder& coder, CodeIntervals code, IntervalTask task, void* context,
                        int task_count, int workers) {
    Shared shared;
    shared.task = task;
    shared.context = context;
    std::vector<std::thread> threads;
    try {
        shared.streams.reserve(static_cast<size_t>(task_count));
        for (int t = 0; t < task_count; ++t) {
            shared.streams.push_back(std::make_unique<Stream>());
            shared.streams.back()->shared = &shared;
        }
        if (workers > task_count) workers = task_count;
        for (int i = 0; i < workers; ++i) threads.emplace_back(work, &shared);
    } catch (...) {
        // Memory or threads are short: the workers that did start stop.
        {
            std::lock_guard<std::mutex> lock(shared.mutex);
            shared.abort = true;
            shared.next_task = task_count;
            shared.worker_wait.notify_all();
        }
        for (std::thread& th : threads) th.join();
        return kNoWorkers;
    }

    int result = 0;
    for (int t = 0; t < task_count && result == 0; ++t) {
        Stream& s = *shared.streams[t];
        for (;;) {
            std::unique_lock<std::mutex> lock(shared.mutex);
            shared.coder_wait.wait(lock, [&] { return s.consumed != s.produced || s.finished; });
            if (s.consumed == s.produced) {
                // Finished, and every chunk coded.
                if (s.status != 0) result = s.status;
                break;
            }
            const uint32_t n = s.consumed;
            lock.unlock();
            code(coder, s.chunk_start(n), s.sizes[n % kSlots]);
            lock.lock();
            ++s.consumed;
            shared.worker_wait.notify_all();
        }
        // The finished task's chunks go back at once.
        std::lock_guard<std::mutex> lock(shared.mutex);
        std::free(s.slots);
        s.slots = nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        shared.abort = true;
        shared.next_task = task_count;
        shared.worker_wait.notify_all();
    }
    for (std::thread& th : threads) th.join();
    return result;
}
