#include "codec/frame/concurrent_check.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "codec/frame/codec_instance.h"
#include "codec/frame/messages.h"
#include "codec/frame/parallel_runner.h"
#include "codec/frame/trace.h"

namespace {

// The check's thread (a type of this file alone, see parallel_runner.h).
struct CheckThread {
    ConcurrentCheck* check;
    void operator()(int) const;
};

}  // namespace

struct ConcurrentCheck {
    CodecInstance copy;             // the check's own instance (make_thread_instance)
    int32_t level_before = 0;       // inst's error level and message when the check began
    MessageCode code_before = MessageCode::None;
    bool (*check)(CodecInstance*) = nullptr;
    CheckThread body{this};
    parallel::ThreadTeam team;      // the one thread the check runs on
};

namespace {

void free_copies(ConcurrentCheck* c) {
    std::free(c->copy.header_bytes);
    for (int comp = 0; comp < 4; ++comp) std::free(c->copy.coefficient_planes[comp][0]);
}

}  // namespace

void CheckThread::operator()(int) const {
    const double start = trace::on() ? trace::now() : 0;
    try {
        check->check(&check->copy);
    } catch (const std::bad_alloc&) {
        set_error(&check->copy, LEVEL_ERROR, MessageCode::OutOfMemory);
    }
    if (trace::on()) trace::span("stage", "check (beside)", 2, start, trace::now());
}

ConcurrentCheck* start_concurrent_check(CodecInstance* inst, bool (*check)(CodecInstance*)) {
    auto* c = new (std::nothrow) ConcurrentCheck;
    if (!c) return nullptr;
    make_thread_instance(&c->copy, inst);
    // What the later stages change gets a copy of its own; the buffers the
    // instance owns are freed by the instance alone.
    c->copy.header_bytes = nullptr;
    for (int comp = 0; comp < 4; ++comp) c->copy.coefficient_planes[comp][0] = nullptr;
    bool ok = true;
    if (inst->header_bytes && inst->header_size > 0) {
        c->copy.header_bytes = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(inst->header_size)));
        ok = c->copy.header_bytes != nullptr;
        if (ok) std::memcpy(c->copy.header_bytes, inst->header_bytes, static_cast<size_t>(inst->header_size));
    }
    for (int comp = 0; ok && comp < inst->component_count; ++comp) {
        const int16_t* dc = inst->coefficient_planes[comp][0];
        if (!dc) continue;
        const size_t bytes = static_cast<size_t>(inst->components[comp].block_count) * sizeof(int16_t);
        // With the zero slack beyond the last block that the JPEG layer's
        // block-major copies read, as every plane has.
        auto* copy = static_cast<int16_t*>(std::calloc(bytes + kPlaneSlackBytes, 1));
        c->copy.coefficient_planes[comp][0] = copy;
        ok = copy != nullptr;
        if (ok) std::memcpy(copy, dc, bytes);
    }
    c->level_before = inst->error_level;
    c->code_before = inst->message_code;
    c->check = check;
    // No thread (or no memory for one): the caller runs the check itself.
    if (ok) ok = c->team.start(1, c->body) == 1;
    if (!ok) {
        free_copies(c);
        delete c;
        return nullptr;
    }
    return c;
}

void finish_concurrent_check(CodecInstance* inst, ConcurrentCheck* c) {
    c->team.join();
    const CodecInstance& v = c->copy;
    // The check raises only messages without arguments, so its code tells
    // whether it raised one.
    const bool raised = v.error_level != c->level_before || v.message_code != c->code_before;
    if (raised) {
        // Run first, a check that stops the pipeline would have left its
        // verdict alone; one the threshold lets through is overwritten only
        // by a later error (the stages after it raise no warnings).
        if (v.error_level >= inst->error_threshold || inst->error_level < inst->error_threshold) {
            copy_error(inst, &v);
        }
    }
    free_copies(c);
    delete c;
}
