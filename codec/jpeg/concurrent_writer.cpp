// The JPEG writer beside the model decoder (jpeg_stages.h).
//
// The writer works on a copy of the instance: the header walk changes its
// scan fields and tables as the scans come, and each component's DC values
// are restored into a DC plane of the copy's own, so that the decoder's
// instance and planes are only ever read, and only those of components it
// has finished. Anything the writer cannot do (a scan that does not code,
// memory) leaves the whole encoding to the one-thread path, which gives the
// same bytes or reports the fault as it always has.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "codec/frame/codec_instance.h"
#include "codec/frame/parallel_runner.h"
#include "codec/frame/trace.h"
#include "codec/jpeg/jpeg_block_coding.h"
#include "codec/jpeg/jpeg_internal.h"
#include "codec/jpeg/jpeg_stages.h"

using namespace jpeg_detail;

namespace {

// One scan of the header: what the encoder sees as it reaches it, and what
// has been coded of it.
struct ScanJob {
    ScanLayout layout;
    EncodeTable tables[2][4];
    ScanParameters scan;  // as the encoder meets them at this scan
    ComponentBits parts[4];
    int parts_coded = 0;
    CodedScan coded;
    bool done = false;

    ScanJob(const CodecInstance* inst, const EncodeTable (&t)[2][4]) {
        plan_scan(inst, &layout);
        std::memcpy(tables, t, sizeof tables);
        scan.save(inst);
    }
    ~ScanJob() {
        for (ComponentBits& p : parts) p.release();
        coded.release();
    }
    ScanJob(const ScanJob&) = delete;
    ScanJob& operator=(const ScanJob&) = delete;

    // The instance as the encoder has it at this scan.
    void apply(CodecInstance* inst) const { scan.restore(inst); }
    // The index of component c among the scan's, or -1.
    int index_of(int c) const {
        for (int i = 0; i < layout.component_count; ++i)
            if (layout.comps[i] == c) return i;
        return -1;
    }
};

void run(ConcurrentWriter* w);

// The writer's thread.
struct WriterRun {
    ConcurrentWriter* writer;
    void operator()(int) const { run(writer); }
};

}  // namespace

struct ConcurrentWriter {
    CodecInstance copy;
    const CodecInstance* source = nullptr;  // the decoder's instance
    bool (*prepare)(CodecInstance*) = nullptr;
    bool (*restore_dc)(CodecInstance*, int) = nullptr;
    int16_t* dc_planes[4] = {nullptr, nullptr, nullptr, nullptr};

    std::mutex mutex;
    std::condition_variable changed;
    int ready = 0;           // components decoded
    bool abandoned = false;  // decoding failed: stop

    std::vector<std::unique_ptr<ScanJob>> jobs;
    EncodedScans result;
    bool coded = false;
    WriterRun entry{this};
    parallel::ThreadTeam thread;

    ~ConcurrentWriter() {
        for (int16_t* p : dc_planes) std::free(p);
        result.release();
    }
};

namespace {

// Waits until component c is decoded; false when decoding was abandoned.
bool wait_for(ConcurrentWriter* w, int c) {
    std::unique_lock<std::mutex> lock(w->mutex);
    w->changed.wait(lock, [&] { return w->ready > c || w->abandoned; });
    return !w->abandoned;
}

// Every scan of the header, with the tables as they stand at it.
bool plan_jobs(ConcurrentWriter* w) {
    CodecInstance* inst = &w->copy;
    EncodeTable tables[2][4];
    prepare_tables(inst, tables);
    const int64_t budget = visit_budget(inst);
    int64_t visits = 0;
    const bool walked = parse_header_segments(inst, true, [&](uint8_t type) {
        if (type == kDHT) {
            prepare_tables(inst, tables);
            return true;
        }
        if (type != kSOS) return true;
        auto job = std::make_unique<ScanJob>(inst, tables);
        visits += job->layout.block_visits;
        // What the encoder refuses (too much work, AC bands of several
        // components) is refused by the one-thread path.
        if (visits > budget) return false;
        if (inst->coding_mode == 2 && inst->spectral_end != 0 && job->layout.interleaved) return false;
        w->jobs.push_back(std::move(job));
        return true;
    });
    return walked && !w->jobs.empty() && inst->error_level < inst->error_threshold;
}

// What component c completes of one scan: the whole scan, or c's part and,
// with the last part, the splice.
bool code_job(CodecInstance* inst, ScanJob& job, int c) {
    const int i = job.index_of(c);
    job.apply(inst);
    if (!job.layout.interleaved) {
        if (!code_whole_scan(inst, job.tables, job.layout, &job.coded)) return false;
        job.done = true;
        return true;
    }
    if (!code_scan_part(inst, job.tables, job.layout, i, &job.parts[i])) return false;
    if (++job.parts_coded < job.layout.component_count) return true;
    if (!splice_scan_parts(inst, job.layout, job.parts, &job.coded)) return false;
    for (ComponentBits& p : job.parts) p.release();
    job.done = true;
    return true;
}

// Whatever is left of a scan once every component is decoded.
bool finish_job(CodecInstance* inst, ScanJob& job) {
    for (int i = 0; i < job.layout.component_count && !job.done; ++i)
        if (!job.parts[i].bytes && !code_job(inst, job, job.layout.comps[i])) return false;
    return true;
}

// About the work left of a scan: blocks times positions (a refinement counts
// a little more than a first scan of the same band).
int64_t work_left(const ScanJob& job) {
    if (!job.layout.interleaved)
        return job.layout.block_visits * (job.scan.spectral_end - job.scan.spectral_start + 1) * 2 +
               (job.scan.approx_high > 0);
    return (job.layout.component_count - job.parts_coded) * job.layout.block_visits / job.layout.component_count;
}

// Runs code(own instance, job) for every job on up to `threads` threads, the
// longest first, each on an instance of its own (the scan fields differ).
template <class Code>
bool side_by_side(const CodecInstance* inst, std::vector<ScanJob*>& jobs, int threads, Code&& code) {
    std::stable_sort(jobs.begin(), jobs.end(),
                     [](const ScanJob* a, const ScanJob* b) { return work_left(*a) > work_left(*b); });
    std::atomic<bool> failed{false};
    threads = std::min<int>(threads, static_cast<int>(jobs.size()));
    parallel::run_range(static_cast<int>(jobs.size()), threads, [&](int k) {
        auto* own = static_cast<CodecInstance*>(std::malloc(sizeof(CodecInstance)));
        bool ok = own != nullptr;
        if (ok) {
            make_thread_instance(own, inst);
            try {
                const double start = trace::on() ? trace::now() : 0;
                ok = code(own, *jobs[static_cast<size_t>(k)]);
                if (trace::on()) trace::span("writer", "scan coded side by side", k, start, trace::now());
            } catch (const std::bad_alloc&) {
                ok = false;
            }
        }
        std::free(own);
        if (!ok) failed.store(true);
    });
    return !failed.load();
}

// Every component is decoded: the decoder's thread has nothing left to do,
// so the scans not yet coded are finished side by side on the threads of
// the conversion.
bool code_the_rest(ConcurrentWriter* w) {
    std::vector<ScanJob*> jobs;
    for (const std::unique_ptr<ScanJob>& job : w->jobs)
        if (!job->done) jobs.push_back(job.get());
    return side_by_side(&w->copy, jobs, w->copy.body_threads,
                        [](CodecInstance* own, ScanJob& job) { return finish_job(own, job); });
}

// Component c is decoded: its planes, with its DC values restored on a DC
// plane of the copy's own.
bool take_component(ConcurrentWriter* w, int c) {
    CodecInstance* inst = &w->copy;
    for (int z = 0; z < 64; ++z) inst->coefficient_planes[c][z] = w->source->coefficient_planes[c][z];
    const int16_t* dc = inst->coefficient_planes[c][0];
    if (!dc) return true;
    const size_t bytes = static_cast<size_t>(inst->components[c].block_count) * sizeof(int16_t);
    auto* copy = static_cast<int16_t*>(std::calloc(bytes + kPlaneSlackBytes, 1));
    if (!copy) return false;
    std::memcpy(copy, dc, bytes);
    w->dc_planes[c] = copy;
    inst->coefficient_planes[c][0] = copy;
    w->restore_dc(inst, c);
    return true;
}

bool all_decoded(ConcurrentWriter* w) {
    std::lock_guard<std::mutex> lock(w->mutex);
    return w->ready == w->copy.component_count;
}

// Component c is decoded: whatever of the scans it completes is coded, one
// after the other while the decoder goes on; from the moment it has
// finished, the rest side by side (*rest set).
bool code_component(ConcurrentWriter* w, int c, bool* rest) {
    CodecInstance* inst = &w->copy;
    if (!take_component(w, c)) return false;
    std::vector<ScanJob*> jobs;
    for (const std::unique_ptr<ScanJob>& job : w->jobs)
        if (!job->done && job->index_of(c) >= 0) jobs.push_back(job.get());
    // With threads to spare beside the decoder's, the scans side by side.
    if (inst->body_threads > 2 && jobs.size() > 1)
        return side_by_side(inst, jobs, inst->body_threads - 1,
                            [c](CodecInstance* own, ScanJob& job) { return code_job(own, job, c); });
    // The longest first: what is left when the decoder finishes is then
    // short work that the threads share.
    std::stable_sort(jobs.begin(), jobs.end(),
                     [](const ScanJob* a, const ScanJob* b) { return work_left(*a) > work_left(*b); });
    for (ScanJob* job : jobs) {
        if (inst->body_threads > 1 && all_decoded(w)) {
            *rest = true;
            return true;
        }
        if (!code_job(inst, *job, c)) return false;
    }
    return true;
}

// The scans' bytes one after the other, with their starts and the restart
// positions, as encode_all_scans gives them.
bool gather(ConcurrentWriter* w) {
    size_t size = 0;
    int64_t restarts = 0;
    bool any_restarts = false;
    for (const std::unique_ptr<ScanJob>& job : w->jobs) {
        if (!job->done) return false;
        size += job->coded.size;
        restarts += job->coded.restart_count;
        any_restarts = any_restarts || job->scan.restart_interval > 0;
    }
    if (size > static_cast<size_t>(INT32_MAX)) return false;
    const size_t scans = w->jobs.size();
    EncodedScans& r = w->result;
    r.scan_starts = static_cast<int32_t*>(std::malloc((scans + 1) * sizeof(int32_t)));
    // One scan (most photos) keeps its own bytes.
    const bool one = scans == 1;
    if (one) {
        r.scan_bytes = size > 0 ? w->jobs[0]->coded.bytes : nullptr;
        if (size > 0) w->jobs[0]->coded.bytes = nullptr;
    } else if (size > 0) {
        r.scan_bytes = static_cast<uint8_t*>(std::malloc(size));
    }
    if (any_restarts)
        r.restart_positions = static_cast<int32_t*>(std::malloc(static_cast<size_t>(restarts + 1) * sizeof(int32_t)));
    if (!r.scan_starts || (size > 0 && !r.scan_bytes) || (any_restarts && !r.restart_positions)) return false;
    size_t at = 0;
    int32_t j = 0;
    for (size_t s = 0; s < scans; ++s) {
        const CodedScan& coded = w->jobs[s]->coded;
        r.scan_starts[s] = static_cast<int32_t>(at);
        if (coded.size && !one) std::memcpy(r.scan_bytes + at, coded.bytes, coded.size);
        for (int32_t k = 0; k < coded.restart_count; ++k)
            r.restart_positions[j++] = static_cast<int32_t>(at) + coded.restarts[k];
        at += coded.size;
    }
    r.scan_starts[scans] = static_cast<int32_t>(size);
    if (any_restarts) r.restart_positions[j] = static_cast<int32_t>(size);
    r.scan_size = static_cast<int32_t>(size);
    r.scan_count = static_cast<int32_t>(scans);
    r.restart_position_count = j;
    return true;
}

bool code_all(ConcurrentWriter* w) {
    CodecInstance* inst = &w->copy;
    {
        // The decoder is on the first component: its pages from the end.
        const double start = trace::on() ? trace::now() : 0;
        for (int c = 0; c < inst->component_count; ++c) prefault_planes(inst, c, c == 0);
        if (trace::on()) trace::span("writer", "planes made resident", 0, start, trace::now());
    }
    if (!w->prepare(inst) || !plan_jobs(w)) return false;
    bool rest = false;
    for (int c = 0; c < inst->component_count; ++c) {
        if (!wait_for(w, c)) return false;
        const double start = trace::on() ? trace::now() : 0;
        if (rest) {
            if (!take_component(w, c)) return false;
        } else if (!code_component(w, c, &rest)) {
            return false;
        }
        if (trace::on()) trace::span("writer", "component coded (beside)", c, start, trace::now());
    }
    if (rest && !code_the_rest(w)) return false;
    const double start = trace::on() ? trace::now() : 0;
    const bool gathered = gather(w);
    if (trace::on()) trace::span("writer", "scans gathered", 0, start, trace::now());
    // Whatever the jobs hold is in the result now.
    w->jobs.clear();
    return gathered;
}

void run(ConcurrentWriter* w) {
    try {
        w->coded = code_all(w);
    } catch (const std::bad_alloc&) {
        w->coded = false;
    }
    if (!w->coded) {
        w->jobs.clear();
        w->result.release();
    }
}

}  // namespace

ConcurrentWriter* start_concurrent_writer(CodecInstance* inst, bool (*prepare)(CodecInstance*),
                                          bool (*restore_dc)(CodecInstance*, int c)) {
    auto* w = new (std::nothrow) ConcurrentWriter;
    if (!w) return nullptr;
    make_thread_instance(&w->copy, inst);
    w->source = inst;
    w->prepare = prepare;
    w->restore_dc = restore_dc;
    // No thread (the system has none, or no memory for one): the one-thread path.
    if (w->thread.start(1, w->entry) != 1) {
        delete w;
        return nullptr;
    }
    return w;
}

void concurrent_writer_ready(ConcurrentWriter* w, int c) {
    {
        std::lock_guard<std::mutex> lock(w->mutex);
        if (c + 1 > w->ready) w->ready = c + 1;
    }
    w->changed.notify_one();
}

bool finish_concurrent_writer(CodecInstance* inst, ConcurrentWriter* w, bool use) {
    if (!use) {
        {
            std::lock_guard<std::mutex> lock(w->mutex);
            w->abandoned = true;
        }
        w->changed.notify_one();
    }
    w->thread.join();  // run() lets nothing escape
    const bool coded = use && w->coded;
    if (coded) w->result.hand_over(inst);
    delete w;
    return coded;
}
