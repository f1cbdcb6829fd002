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
    bool on_coder = false;  // run by the coder's own thread, between its coding
    int status = 0;
    size_t words_coded = 0;  // for the trace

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
    ArithmeticCoder* coder = nullptr;
    CodeIntervals code = nullptr;
    int result = 0;           // the first failure the coder met
    // For the trace: when the coder began reading, and its waiting since.
    double reading_since = 0;
    double waited = 0;

    int task_count() const { return static_cast<int>(streams.size()); }
    bool reading_can_go_on() const {
        const Stream& s = *streams[static_cast<size_t>(reading)];
        return s.first != nullptr || s.finished;
    }
    // Codes every chunk that is ready, in order, moving on over finished
    // tasks (lock held; released while coding). False once the run is over:
    // every task coded, or one failed.
    bool code_ready(std::unique_lock<std::mutex>& lock);
    // Waits until the task being read has a chunk or has ended (lock held).
    void wait_for_reading(std::unique_lock<std::mutex>& lock) {
        const double start = trace::on() ? trace::now() : 0;
        coder_wait.wait(lock, [&] { return reading_can_go_on(); });
        if (trace::on()) waited += trace::now() - start;
    }

    // A chunk for stream s (lock held); none when memory is short.
    Chunk* take(std::unique_lock<std::mutex>& lock, const Stream& s) {
        if (s.on_coder) {
            while (!(chunks < budget || s.index == reading || abort)) {
                if (!code_ready(lock)) {
                    abort = true;
                    break;
                }
                if (!(chunks < budget || s.index == reading)) wait_for_reading(lock);
            }
        } else {
            worker_wait.wait(lock, [&] { return chunks < budget || s.index == reading || abort; });
        }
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
        // On the coder's thread: the coder's own work first.
        if (on_coder && !shared->code_ready(lock)) shared->abort = true;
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

bool Shared::code_ready(std::unique_lock<std::mutex>& lock) {
    while (reading < task_count() && result == 0) {
        Stream& s = *streams[static_cast<size_t>(reading)];
        if (Chunk* c = s.first) {
            s.first = c->next;
            if (!s.first) s.last = nullptr;
            lock.unlock();
            code(*coder, c->words, c->size);
            lock.lock();
            s.words_coded += c->size;
            give_back(c);
            worker_wait.notify_all();
            continue;
        }
        if (!s.finished) return true;
        // Finished, and every chunk coded.
        result = s.status;
        if (trace::on()) {
            char note[64];
            std::snprintf(note, sizeof note, "waited %.3f s, %zu words", waited, s.words_coded);
            trace::span("coder", "intervals", reading, reading_since, trace::now(), note);
            reading_since = trace::now();
            waited = 0;
        }
        if (result == 0) {
            ++reading;
            worker_wait.notify_all();
        }
    }
    return false;
}

// Runs task t on this thread.
void run_one(Shared* shared, int t) {
    Stream& s = *shared->streams[static_cast<size_t>(t)];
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
    if (trace::on()) trace::span("task", s.on_coder ? "models (coder)" : "models", t, start, trace::now());
}

void work(Shared* shared) {
    for (;;) {
        const int t = shared->next_task.fetch_add(1);
        if (t >= shared->task_count()) return;
        run_one(shared, t);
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

    // With a single worker, the coder takes a task of its own whenever it
    // would wait (the other tasks would wait for that worker anyway) and
    // codes what becomes ready at each chunk of it. With more workers it
    // only codes: it is the one thread every interval passes through.
    shared.coder = &coder;
    shared.code = code;
    shared.reading_since = trace::on() ? trace::now() : 0;
    const bool assist = workers == 1;
    {
        std::unique_lock<std::mutex> lock(shared.mutex);
        while (shared.code_ready(lock)) {
            if (assist && shared.next_task < task_count) {
                const int t = shared.next_task.fetch_add(1);
                if (t < task_count) {
                    shared.streams[static_cast<size_t>(t)]->on_coder = true;
                    lock.unlock();
                    run_one(&shared, t);
                    lock.lock();
                    continue;
                }
            }
            shared.wait_for_reading(lock);
        }
    }
    const int result = shared.result;
    stop();
    return result;
}
