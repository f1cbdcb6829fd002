#include "codec/jpeg/scan_scheduler.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "codec/frame/parallel_runner.h"
#include "codec/frame/trace.h"
#include "codec/jpeg/jpeg_internal.h"

namespace jpeg_detail {

namespace {

// At most this many threads, and parts (each part's waits are a bit set).
constexpr int kMostScanThreads = 4;
constexpr int kMostJobs = 64;

struct ScanJob {
    ScanPart part;
    uint64_t after;         // the earlier scans' parts to wait for
};

struct ScanRun {
    ScanJob* jobs;
    std::atomic<bool> failed{false};
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t done = 0;

    // Job j, once those it waits for are done. The runner hands the jobs out
    // in order, so the one every other waits for is always running.
    void operator()(int j) {
        ScanJob& job = jobs[j];
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return (done & job.after) == job.after; });
        }
        // After a failure the serial pass decodes the file anyway.
        const double start = trace::on() ? trace::now() : 0;
        bool ok = false;
        if (!failed.load()) {
            // Short of memory: the serial pass meets it again and says so.
            try {
                ok = decode_scan_part(job.part);
            } catch (const std::bad_alloc&) {
            }
        }
        if (trace::on()) trace::span("scan", "decoded", j, start, trace::now());
        if (!ok) failed.store(true);
        {
            std::lock_guard<std::mutex> lock(mutex);
            done |= uint64_t(1) << j;
        }
        changed.notify_all();
    }
};

// The planes first to last.
uint64_t band_planes(int first, int last) {
    return (last == 63 ? ~uint64_t(0) : (uint64_t(1) << (last + 1)) - 1) & ~((uint64_t(1) << first) - 1);
}

// The planes a scan reads or writes: the DC plane, the band of a first AC
// scan, and for a refinement scan the band rounded out to whole groups of
// eight (it works on copies of those and writes them all back).
uint64_t scan_planes(const CodecInstance* inst) {
    const int ss = inst->spectral_start, se = inst->spectral_end;
    if (se == 0) return 1;
    return inst->approx_high == 0 ? band_planes(ss, se) : band_planes(ss & ~7, se | 7);
}

// What planning the parts changes in the instance, for the serial pass if it
// comes to that: the scan setting, the message of a walk that fails, the
// verdict.
struct Before {
    ScanSetting setting;
    int32_t level;
    MessageCode code;
    char message[sizeof CodecInstance::message];
    uint8_t verdict;

    void save(const CodecInstance* inst) {
        setting.save(inst);
        level = inst->error_level;
        code = inst->message_code;
        std::memcpy(message, inst->message, sizeof message);
        verdict = inst->reconstruction_verdict;
    }
    void restore(CodecInstance* inst) const {
        setting.restore(inst);
        inst->error_level = level;
        inst->message_code = code;
        std::memcpy(inst->message, message, sizeof message);
        inst->reconstruction_verdict = verdict;
    }
};

// The header walk of the serial pass, without decoding: the parts of every
// scan into jobs, with the earlier parts each waits for. Returns the number
// of parts, or 0 when the file is not for decoding side by side.
int plan_parts(CodecInstance* inst, ScanJob* jobs, int threads) {
    const int32_t scans = inst->scan_count;  // as the reader found them
    inst->reconstruction_verdict = 0;
    inst->scan_count = 0;
    const int64_t budget = visit_budget(inst);
    int64_t visits = 0;
    int count = 0;                          // parts
    const int32_t* restarts = inst->input_restarts;
    const int32_t* const restarts_end = restarts + inst->input_restart_count;
    uint64_t written[4] = {0, 0, 0, 0};
    uint64_t planes[kMostJobs][4] = {};
    const bool walked = parse_header_segments(inst, true, [&](uint8_t type) {
        if (type != kSOS) return true;
        const int32_t k = inst->scan_count;
        if (k >= scans || !scan_tables_present(inst)) return false;
        ScanLayout layout;
        plan_scan(inst, &layout);
        visits += layout.block_visits;
        if (visits > budget || (inst->coding_mode == 2 && layout.interleaved && inst->spectral_end > 0)) return false;
        const int32_t begin = inst->scan_starts[k], end = inst->scan_starts[k + 1];
        // The restart markers inside this scan's data (those at its very
        // end are surplus ones).
        while (restarts < restarts_end && *restarts <= begin) ++restarts;
        const int32_t* const first_restart = restarts;
        while (restarts < restarts_end && *restarts < end) ++restarts;
        const int64_t markers = restarts - first_restart;
        // A sequential scan goes in parts of whole restart intervals, where
        // its markers are where the intervals say.
        int parts = 1;
        const int64_t ri = inst->restart_interval;
        const int64_t intervals = ri > 0 ? (layout.unit_count + ri - 1) / ri : 1;
        if (inst->coding_mode != 2 && ri > 0 && markers == intervals - 1)
            parts = static_cast<int>(std::min<int64_t>({intervals, 2 * threads, kMostJobs - count - (scans - 1 - k)}));
        if (parts < 1 || count + parts > kMostJobs) return false;
        const uint64_t mine = scan_planes(inst);
        const int first_job = count;
        for (int p = 0; p < parts; ++p) {
            ScanJob& job = jobs[count];
            ScanPart& part = job.part;
            part.frame = inst;
            part.setting.save(inst);
            part.events = ScanEvents{};
            const int64_t i0 = intervals * p / parts, i1 = intervals * (p + 1) / parts;
            part.begin = i0 == 0 ? begin : first_restart[i0 - 1];
            part.end = i1 == intervals ? end : first_restart[i1 - 1];
            part.first_unit = parts == 1 ? 0 : static_cast<int32_t>(i0 * ri);
            part.end_unit = parts == 1 || i1 == intervals ? 0 : static_cast<int32_t>(i1 * ri);
            std::memcpy(part.written, written, sizeof written);
            for (int i = 0; i < layout.component_count; ++i) {
                const int c = layout.comps[i];
                planes[count][c] = mine;
                // The earlier scans' parts that share a plane; the parts of
                // one scan have blocks of their own.
                for (int e = 0; e < first_job; ++e)
                    if (planes[e][c] & mine) job.after |= uint64_t(1) << e;
            }
            ++count;
        }
        for (int i = 0; i < layout.component_count; ++i) {
            const int c = layout.comps[i];
            // As the decoding functions mark them: the DC plane, or the band.
            written[c] |= inst->spectral_end == 0 ? 1 : band_planes(inst->spectral_start, inst->spectral_end);
        }
        inst->scan_count += 1;
        return true;
    });
    return walked && inst->scan_count == scans ? count : 0;
}

}  // namespace

bool decode_side_by_side(CodecInstance* inst) {
    const int32_t scans = inst->scan_count;  // as the reader found them
    if (scans < 1 || scans > kMostJobs || !inst->scan_starts || inst->scan_starts[scans] != inst->scan_size)
        return false;
    const int threads = std::min<int>(inst->body_threads, kMostScanThreads);
    auto* before = static_cast<Before*>(std::malloc(sizeof(Before)));
    auto* jobs = static_cast<ScanJob*>(std::calloc(kMostJobs, sizeof(ScanJob)));
    if (!before || !jobs) {
        std::free(before);
        std::free(jobs);
        return false;
    }
    before->save(inst);
    const int count = plan_parts(inst, jobs, threads);
    // One part gains nothing over the serial pass, which also decides the
    // check on the way.
    bool usable = count > 1;

    const bool decoded = usable;
    if (usable) {
        ScanRun run;
        run.jobs = jobs;
        // With fewer threads than asked for (none to be had), or the calling
        // one alone, the jobs still run in order.
        parallel::run_range(count, threads, run);
        usable = !run.failed.load();
    }

    if (!usable) {
        // The serial pass again from the start: the instance as it was
        // (nothing above allocated or freed any of its buffers), the planes
        // cleared if any part was decoded.
        before->restore(inst);
        for (int c = 0; decoded && c < inst->component_count; ++c) {
            const size_t bytes = static_cast<size_t>(inst->components[c].block_count) * sizeof(int16_t);
            for (int z = 0; z < 64; ++z)
                if (inst->coefficient_planes[c][z]) std::memset(inst->coefficient_planes[c][z], 0, bytes);
        }
        std::free(before);
        std::free(jobs);
        return false;
    }

    // The parts' changes to the instance, in order.
    const ScanEvents* events[kMostJobs];
    for (int k = 0; k < count; ++k) events[k] = &jobs[k].part.events;
    replay_scan_events(inst, events, count);
    std::free(before);
    std::free(jobs);
    return true;
}

}  // namespace jpeg_detail
