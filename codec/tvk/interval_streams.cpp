#include "codec/tvk/interval_streams.h"

#include "codec/frame/trace.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace {

constexpr size_t kChunkWords = 16384;  // 64 KB of packed intervals

struct Chunk {
    Chunk* next;
    size_t size;
    uint32_t words[kChunkWords];
};

struct Shared;

// One task's sequence: a list of full chunks for the coder and the chunk
// being filled.
class Stream final : public IntervalSink {
public:
    Shared* shared = nullptr;
    int index = 0;
    Chunk* first = nullptr;  // full chunks, oldest first
    Chunk* last = nullptr;
    Chunk* filling = nullptr;
    bool finished = false;
    int status = 0;

    ~Stream() override;
    void next_chunk() override;
    // Hands the chunk being filled to the coder (with the lock held).
    void publish();
    void finish(int st);
};

struct Shared {
    std::mutex mutex;
    std::condition_variable coder_wait;   // a chunk, or a task's end
    std::condition_variable worker_wait;  // room in the budget, or the end of the run
    std::vector<std::unique_ptr<Stream>> streams;
    std::atomic<int> next_task{0};
    int reading = 0;          // the task the coder reads
    size_t chunks = 0;        // chunks in use
    size_t budget = 0;        // chunks allowed in use
    Chunk* spare = nullptr;   // chunks the coder has read
    // Set with the lock held; the workers also look at it between tasks.
    std::atomic<bool> abort{false};
    IntervalTask task = nullptr;
    void* context = nullptr;

    // A chunk for stream s (lock held); none when memory is short.
    Chunk* take(std::unique_lock<std::mutex>& lock, const Stream& s) {
        worker_wait.wait(lock, [&] { return chunks < budget || s.index == reading || abort; });
        Chunk* c = spare;
        if (c) {
            spare = c->next;
        } else {
            c = static_cast<Chunk*>(std::malloc(sizeof(Chunk)));
            if (!c) return nullptr;
        }
        ++chunks;
        c->next = nullptr;
        c->size = 0;
        return c;
    }
    void give_back(Chunk* c) {
        c->next = spare;
        spare = c;
        --chunks;
    }
    ~Shared() {
        while (spare) {
            Chunk* c = spare;
            spare = c->next;
            std::free(c);
        }
    }
};

Stream::~Stream() {
    std::free(filling);
    while (first) {
        Chunk* c = first;
        first = c->next;
        std::free(c);
    }
}

void Stream::publish() {
    filling->size = static_cast<size_t>(pos - filling->words);
    if (last)
        last->next = filling;
    else
        first = filling;
    last = filling;
    filling = nullptr;
    shared->coder_wait.notify_all();
}

// Word room that takes every interval and keeps none, once the run is over
// or memory is short.
thread_local uint32_t dropped[16];

void Stream::next_chunk() {
    std::unique_lock<std::mutex> lock(shared->mutex);
    if (filling) {
        if (shared->abort || status != 0) {
            pos = filling->words;
            end = pos + kChunkWords;
            return;
        }
        publish();
    } else if (status != 0 || shared->abort) {
        pos = dropped;
        end = dropped + 16;
        return;
    }
    filling = shared->take(lock, *this);
    if (!filling) {
        status = kNoChunkMemory;
        pos = dropped;
        end = dropped + 16;
        return;
    }
    pos = filling->words;
    end = pos + kChunkWords;
}

void Stream::finish(int st) {
    std::lock_guard<std::mutex> lock(shared->mutex);
    if (status == 0) status = st;
    if (filling && status == 0 && !shared->abort) publish();
    finished = true;
    shared->coder_wait.notify_all();
}

void work(Shared* shared) {
    for (;;) {
        const int t = shared->next_task.fetch_add(1);
        if (t >= static_cast<int>(shared->streams.size())) return;
        Stream& s = *shared->streams[t];
        const double start = trace::on() ? trace::now() : 0;
        int status = 0;
        if (!shared->abort) {
            // A model whose tables cannot be allocated throws; on this
            // thread that must end the run, not the process.
            try {
                status = shared->task(s, shared->context, t);
            } catch (const std::bad_alloc&) {
                status = kTaskOutOfMemory;
            }
        }
        s.finish(status);
        if (trace::on()) trace::span("task", "models", t, start, trace::now());
    }
}

}  // namespace

int code_tasks_in_order(ArithmeticCoder& coder, CodeIntervals code, IntervalTask task, void* context,
                        int task_count, int workers, size_t budget_bytes) {
    Shared shared;
    shared.task = task;
    shared.context = context;
    shared.budget = budget_bytes / sizeof(Chunk);
    std::vector<std::thread> threads;
    // Ends the run: every worker drops what it still computes and stops.
    auto stop = [&] {
        {
            std::lock_guard<std::mutex> lock(shared.mutex);
            shared.abort = true;
            shared.worker_wait.notify_all();
        }
        shared.next_task = task_count;
        for (std::thread& th : threads) th.join();
    };
    try {
        shared.streams.reserve(static_cast<size_t>(task_count));
        for (int t = 0; t < task_count; ++t) {
            shared.streams.push_back(std::make_unique<Stream>());
            shared.streams.back()->shared = &shared;
            shared.streams.back()->index = t;
        }
        if (workers > task_count) workers = task_count;
        // Room first: a thread made must never meet a failing reallocation.
        threads.reserve(static_cast<size_t>(workers));
        for (int i = 0; i < workers; ++i) threads.emplace_back(work, &shared);
    } catch (...) {
        // Memory or threads are short: the workers that did start stop.
        stop();
        return kNoWorkers;
    }

    int result = 0;
    for (int t = 0; t < task_count && result == 0; ++t) {
        Stream& s = *shared.streams[t];
        const double start = trace::on() ? trace::now() : 0;
        double waited = 0;
        size_t words = 0;
        std::unique_lock<std::mutex> lock(shared.mutex);
        shared.reading = t;
        shared.worker_wait.notify_all();
        for (;;) {
            if (trace::on() && !(s.first != nullptr || s.finished)) {
                const double w0 = trace::now();
                shared.coder_wait.wait(lock, [&] { return s.first != nullptr || s.finished; });
                waited += trace::now() - w0;
            }
            shared.coder_wait.wait(lock, [&] { return s.first != nullptr || s.finished; });
            Chunk* c = s.first;
            if (!c) {
                // Finished, and every chunk coded.
                result = s.status;
                if (trace::on()) {
                    trace::span("coder", "intervals", t, start, trace::now());
                    trace::span("coder", "waiting", t, 0, waited);
                    std::fprintf(stderr, "trace coder %2d %zu words\n", t, words);
                }
                break;
            }
            s.first = c->next;
            if (!s.first) s.last = nullptr;
            lock.unlock();
            words += c->size;
            code(coder, c->words, c->size);
            lock.lock();
            shared.give_back(c);
            shared.worker_wait.notify_all();
        }
    }
    stop();
    return result;
}
