#include "codec/tvk/interval_streams.h"

#include "codec/frame/parallel_runner.h"
#include "codec/frame/trace.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace {

constexpr size_t kChunkWords = 16384;  // 64 KB of packed intervals
constexpr int kQueuedBeyondBudget = 4;

struct Chunk {
    Chunk* next;
    size_t size;
    uint32_t words[kChunkWords];
};

// The chunks of a run, carved from one mapping in memory pages of 2 MB
// where the system gives them: a first write into a chunk of ordinary 4 KB
// pages took 16 page faults, about 4 us each under a hypervisor, against
// some 0.1 to 0.2 ms for a task to fill the chunk, and the tasks on the
// longest chain (the luma bit lengths and their side sequence) met them
// throughout. Chunks beyond the mapping, and all of them where there is
// none, come from malloc.
class ChunkPool {
public:
    ChunkPool() = default;
    ChunkPool(const ChunkPool&) = delete;
    ChunkPool& operator=(const ChunkPool&) = delete;
    ~ChunkPool() {
#ifdef __linux__
        if (map_) munmap(map_, map_bytes_);
#endif
    }
    // Room for count chunks, none taken yet; without it every chunk comes
    // from malloc. Below some large pages it is not worth a mapping (and
    // small runs keep to malloc, whose failures the tests inject).
    void reserve(size_t count) {
#ifdef __linux__
        constexpr size_t kLarge = size_t{2} << 20;
        if (count * sizeof(Chunk) < 4 * kLarge) return;
        const size_t bytes = (count * sizeof(Chunk) + kLarge - 1) / kLarge * kLarge;
        void* m = mmap(nullptr, bytes + kLarge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) return;
        map_ = m;
        map_bytes_ = bytes + kLarge;
        const uintptr_t aligned = (reinterpret_cast<uintptr_t>(m) + kLarge - 1) / kLarge * kLarge;
        first_ = reinterpret_cast<char*>(aligned);
        madvise(first_, bytes, MADV_HUGEPAGE);
        count_ = bytes / sizeof(Chunk);
#else
        (void)count;
#endif
    }
    // A chunk never taken before; none when memory is short.
    Chunk* fresh() {
        if (taken_ < count_) return reinterpret_cast<Chunk*>(first_ + sizeof(Chunk) * taken_++);
        return static_cast<Chunk*>(std::malloc(sizeof(Chunk)));
    }
    void release(Chunk* c) const {
        const uintptr_t at = reinterpret_cast<uintptr_t>(c) - reinterpret_cast<uintptr_t>(first_);
        if (at >= sizeof(Chunk) * count_) std::free(c);
    }

private:
    void* map_ = nullptr;
    size_t map_bytes_ = 0;
    char* first_ = nullptr;
    size_t count_ = 0;
    size_t taken_ = 0;
};

struct Shared;

// One task's sequence: a list of full chunks for the coder and the chunk
// being filled. A line of its own: its worker writes the write position at
// every interval, while the coder and the other workers read and write the
// fields of the streams next to it.
class alignas(64) Stream final : public IntervalSink {
public:
    Shared* shared = nullptr;
    int index = 0;
    Chunk* first = nullptr;  // full chunks, oldest first
    Chunk* last = nullptr;
    Chunk* filling = nullptr;
    bool finished = false;
    int queued = 0;          // full chunks the coder has not taken yet
    bool on_coder = false;  // run by the coder's own thread, between its coding
    bool side = false;      // the side sequence of the next task
    int status = 0;
    size_t words_coded = 0;  // for the trace
    double waited_for_room = 0;  // for the trace: the task's waits for the budget

    ~Stream() override;
    void next_chunk() override;
    // Hands the chunk being filled to the coder (with the lock held).
    void publish();
    void finish(int st);
};

// Intervals that stand in for a side sequence that ended early (the run has
// failed then): scale 2, the lower half.
const uint32_t kStandIn[3] = {2u << 20 | 1u, 2u << 20 | 1u, 2u << 20 | 1u};

// The coder's reading of the side sequence of the task it codes.
struct SideReader final : SideWords {
    Shared* shared = nullptr;
    Stream* stream = nullptr;
    Chunk* current = nullptr;
    void next() override;
    // Gives back the chunk read last (lock held).
    void done();
    // The next chunk that holds words, if one is ready (lock held).
    Chunk* pop();
};

struct Shared {
    // Before the streams: their chunks go back to it.
    ChunkPool pool;
    std::mutex mutex;
    std::condition_variable coder_wait;   // a chunk, or a task's end
    std::condition_variable worker_wait;  // room in the budget, or the end of the run
    std::vector<std::unique_ptr<Stream>> streams;
    std::atomic<int> next_task{0};
    int reading = 0;          // the task the coder reads
    size_t chunks = 0;        // chunks in use
    size_t most_chunks = 0;   // for the trace
    size_t budget = 0;        // chunks allowed in use
    Chunk* spare = nullptr;   // chunks the coder has read
    // Set with the lock held; the workers also look at it between tasks.
    std::atomic<bool> abort{false};
    IntervalTask task = nullptr;
    void* context = nullptr;
    ArithmeticCoder* coder = nullptr;
    CodeIntervals code = nullptr;
    CodeWithSide code_with_side = nullptr;
    // With a single worker the coder runs tasks of its own too.
    bool assist = false;
    SideReader side;
    int result = 0;           // the first failure the coder met
    // For the trace: when the coder began reading, and its waiting since.
    double reading_since = 0;
    double waited = 0;

    int task_count() const { return static_cast<int>(streams.size()); }
    // The side sequence of task t, if it has one.
    Stream* side_of(int t) const {
        return t > 0 && streams[static_cast<size_t>(t - 1)]->side ? streams[static_cast<size_t>(t - 1)].get() : nullptr;
    }
    bool reading_can_go_on() const {
        const Stream& s = *streams[static_cast<size_t>(reading)];
        const Stream* side = side_of(reading);
        return s.first != nullptr || (s.finished && (!side || side->finished || s.status != 0));
    }
    // The coder reads stream s (or will at its next chunk): its chunks need
    // no room in the budget while few of them wait (the run cannot stall,
    // and a coder that falls behind, on a busy processor, does not let the
    // stream it reads grow without bound).
    // A side sequence whose task has ended goes on to its end regardless.
    bool coder_waits_for(const Stream& s) const {
        if (s.side && s.index + 1 == reading && streams[static_cast<size_t>(reading)]->finished) return true;
        return (s.index == reading || (s.side && s.index + 1 == reading)) && s.queued < kQueuedBeyondBudget;
    }
    // Room in the budget for a chunk of stream s. The streams the coder
    // reads have all of it; the others leave an eighth to them (11 ms of the
    // coder's work on a 33 MP photo), so that the task the coder waits for
    // never waits in turn for the coder to free room (the luma edge task
    // alone fills the budget while the coder reads the bit lengths). A coder
    // that falls behind by a few chunks (on a busy processor, whose other
    // processes take its core for milliseconds at a time) otherwise held
    // back the bit lengths and their bits and signs by 0.04 to 0.16 s on a
    // 33 MP photo, and then waited for them itself. With a single worker,
    // which the coder helps, at most two tasks run at once and every stream
    // has all of it.
    bool has_room(const Stream& s) const {
        const bool read = assist || s.index == reading || (s.side && s.index + 1 == reading);
        return chunks < (read ? budget : budget - budget / 8);
    }
    // Codes every chunk that is ready, in order, moving on over finished
    // tasks (lock held; released while coding). False once the run is over:
    // every task coded, or one failed.
    bool code_ready(std::unique_lock<std::mutex>& lock);
    // The next task is one the coder may run itself: never a side task,
    // since coding its task would wait for the words this thread has yet
    // to compute.
    bool coder_may_take() const {
        const int t = next_task;
        return assist && t < task_count() && !streams[static_cast<size_t>(t)]->side;
    }
    // Waits until the task being read has a chunk or has ended (lock held),
    // or, between the coder's own tasks, until it may take the next task.
    void wait_for_reading(std::unique_lock<std::mutex>& lock, bool or_a_task = false) {
        const double start = trace::on() ? trace::now() : 0;
        coder_wait.wait(lock, [&] { return reading_can_go_on() || (or_a_task && coder_may_take()); });
        if (trace::on()) waited += trace::now() - start;
    }

    // A chunk for stream s (lock held); none when memory is short.
    Chunk* take(std::unique_lock<std::mutex>& lock, Stream& s) {
        if (s.on_coder) {
            while (!(has_room(s) || coder_waits_for(s) || abort)) {
                if (!code_ready(lock)) {
                    abort = true;
                    break;
                }
                if (!(has_room(s) || coder_waits_for(s))) wait_for_reading(lock);
            }
        } else {
            auto room = [&] { return has_room(s) || coder_waits_for(s) || abort; };
            if (trace::on() && !room()) {
                const double start = trace::now();
                worker_wait.wait(lock, room);
                s.waited_for_room += trace::now() - start;
            } else {
                worker_wait.wait(lock, room);
            }
        }
        Chunk* c = spare;
        if (c) {
            spare = c->next;
        } else {
            c = pool.fresh();
            if (!c) return nullptr;
        }
        if (++chunks > most_chunks) most_chunks = chunks;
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
        if (side.current) pool.release(side.current);
        while (spare) {
            Chunk* c = spare;
            spare = c->next;
            pool.release(c);
        }
    }
};

Stream::~Stream() {
    if (filling) shared->pool.release(filling);
    while (first) {
        Chunk* c = first;
        first = c->next;
        shared->pool.release(c);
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
    ++queued;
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
    // Its side sequence may go on now.
    shared->worker_wait.notify_all();
}

void SideReader::next() {
    std::unique_lock<std::mutex> lock(shared->mutex);
    done();
    const double start = trace::on() ? trace::now() : 0;
    Chunk* c = nullptr;
    shared->coder_wait.wait(lock, [&] { return (c = pop()) || stream->finished || shared->abort; });
    if (trace::on()) shared->waited += trace::now() - start;
    if (c) {
        current = c;
        pos = c->words;
        end = pos + c->size;
        stream->words_coded += c->size;
        return;
    }
    // Ended early: the task failed, or the run is over; its status or the
    // shortage ends the run once the coder is through its task.
    if (stream->status == 0) stream->status = kNoChunkMemory;
    pos = kStandIn;
    end = kStandIn + 3;
}

Chunk* SideReader::pop() {
    while (Chunk* c = stream->first) {
        stream->first = c->next;
        if (!stream->first) stream->last = nullptr;
        if (--stream->queued == kQueuedBeyondBudget - 1) shared->worker_wait.notify_all();
        if (c->size) return c;
        shared->give_back(c);
    }
    return nullptr;
}

void SideReader::done() {
    if (!current) return;
    shared->give_back(current);
    current = nullptr;
    shared->worker_wait.notify_all();
}

bool Shared::code_ready(std::unique_lock<std::mutex>& lock) {
    while (reading < task_count() && result == 0) {
        Stream& s = *streams[static_cast<size_t>(reading)];
        if (s.side) {
            // Read with the task after it.
            ++reading;
            continue;
        }
        Stream* side_stream = side_of(reading);
        if (Chunk* c = s.first) {
            s.first = c->next;
            if (!s.first) s.last = nullptr;
            if (--s.queued == kQueuedBeyondBudget - 1) worker_wait.notify_all();
            lock.unlock();
            if (side_stream) {
                if (side.stream != side_stream) {
                    side.stream = side_stream;
                    side.pos = side.end = nullptr;
                }
                code_with_side(*coder, c->words, c->size, side);
            } else {
                code(*coder, c->words, c->size);
            }
            lock.lock();
            s.words_coded += c->size;
            give_back(c);
            worker_wait.notify_all();
            continue;
        }
        // A task that failed ends the run without its side sequence.
        if (!s.finished || (side_stream && !side_stream->finished && s.status == 0)) return true;
        // Finished, and every chunk coded.
        result = s.status;
        if (side_stream) {
            if (result == 0) result = side_stream->status;
            // Every interval of the side sequence has been taken, or the run
            // ends here.
            if (side.stream != side_stream) {
                // No chunk of the task coded: none of the side sequence either.
                side.stream = side_stream;
                side.pos = side.end = nullptr;
            }
            side.done();
            Chunk* more = side.pos == side.end ? side.pop() : nullptr;
            if (result == 0 && (side.pos != side.end || more)) result = kNoChunkMemory;
            if (more) give_back(more);
            side.stream = nullptr;
            side.pos = side.end = nullptr;
        }
        if (trace::on()) {
            char note[64];
            std::snprintf(note, sizeof note, "waited %.3f s, %zu words", waited,
                          s.words_coded + (side_stream ? side_stream->words_coded : 0));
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
    if (trace::on()) {
        char note[64] = "";
        if (s.waited_for_room > 0) std::snprintf(note, sizeof note, "waited for room %.3f s", s.waited_for_room);
        trace::span("task", s.on_coder ? "models (coder)" : "models", t, start, trace::now(), note);
    }
}

void work(Shared* shared) {
    for (;;) {
        const int t = shared->next_task.fetch_add(1);
        if (t >= shared->task_count()) return;
        if (shared->assist) {
            // The coder may be waiting for this worker to take a side task,
            // so that it can take the task after it.
            std::lock_guard<std::mutex> lock(shared->mutex);
            shared->coder_wait.notify_all();
        }
        run_one(shared, t);
    }
}

}  // namespace

int code_tasks_in_order(ArithmeticCoder& coder, CodeIntervals code, CodeWithSide code_with_side, IntervalTask task,
                        void* context, int task_count, const bool* side_tasks, int workers, size_t budget_bytes) {
    Shared shared;
    shared.side.shared = &shared;
    shared.task = task;
    shared.context = context;
    shared.budget = budget_bytes / sizeof(Chunk);
    // The budget, the chunks the coder's streams may take beyond it, and
    // one being filled by each task that runs. Not with a single worker:
    // there the chunks are mostly handed round again, and the fresh mapping
    // made two threads slower (20 MP photo, 8 runs each: 0.421 / 0.430 s
    // best / median against 0.406 / 0.420 s from malloc).
    if (workers > 1) shared.pool.reserve(shared.budget + 2 * kQueuedBeyondBudget + static_cast<size_t>(workers) + 4);
    parallel::ThreadTeam team;
    auto worker = [&shared](int) { work(&shared); };
    // Ends the run: every worker drops what it still computes and stops.
    auto stop = [&] {
        {
            std::lock_guard<std::mutex> lock(shared.mutex);
            shared.abort = true;
            shared.worker_wait.notify_all();
        }
        shared.next_task = task_count;
        team.join();
    };
    // On every way out, also an exception from the coder: the workers may
    // wait for room that only the coder would make. (What a worker threw
    // besides is dropped then; the coder's exception goes on.)
    struct StopOnExit {
        decltype(stop)& run;
        ~StopOnExit() {
            try {
                run();
            } catch (...) {
            }
        }
    } stop_on_exit{stop};
    try {
        shared.streams.reserve(static_cast<size_t>(task_count));
        for (int t = 0; t < task_count; ++t) {
            shared.streams.push_back(std::make_unique<Stream>());
            shared.streams.back()->shared = &shared;
            shared.streams.back()->index = t;
            // A side task always has its task after it.
            shared.streams.back()->side = side_tasks && side_tasks[t] && t + 1 < task_count;
        }
    } catch (const std::bad_alloc&) {
        return kNoWorkers;
    }
    if (workers > task_count) workers = task_count;
    // With a single worker, the coder takes a task of its own whenever it
    // would wait (the other tasks would wait for that worker anyway) and
    // codes what becomes ready at each chunk of it. With more workers it
    // only codes: it is the one thread every interval passes through.
    shared.assist = workers == 1;
    // Threads are short: the workers that did start stop (on the way out).
    if (team.start(workers, worker) < workers) return kNoWorkers;

    shared.coder = &coder;
    shared.code = code;
    shared.code_with_side = code_with_side;
    shared.reading_since = trace::on() ? trace::now() : 0;
    {
        std::unique_lock<std::mutex> lock(shared.mutex);
        while (shared.code_ready(lock)) {
            int t = shared.next_task;
            if (shared.coder_may_take() && shared.next_task.compare_exchange_strong(t, t + 1)) {
                shared.streams[static_cast<size_t>(t)]->on_coder = true;
                lock.unlock();
                run_one(&shared, t);
                lock.lock();
                continue;
            }
            shared.wait_for_reading(lock, true);
        }
    }
    const int result = shared.result;
    stop();  // now, so that the trace below has every task's line
    if (trace::on()) {
        char note[96];
        std::snprintf(note, sizeof note, "at most %zu chunks of intervals (budget %zu)", shared.most_chunks,
                      shared.budget);
        trace::span("coder", "chunks", 0, 0, 0, note);
    }
    return result;
}
