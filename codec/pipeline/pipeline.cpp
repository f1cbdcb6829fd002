// The conversion pipeline: the stages of each direction in order, which of
// them may run beside the others, and the conversion that runs them and
// hands the output over. It sits above the codec's layers (codec/frame,
// codec/jpeg, codec/tvk), whose stages it names; nothing below includes it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "codec/frame/codec.h"
#include "codec/frame/codec_instance.h"
#include "codec/frame/concurrent_check.h"
#include "codec/frame/messages.h"
#include "codec/frame/output_file.h"
#include "codec/frame/trace.h"
#include "codec/jpeg/jpeg_stages.h"
#include "codec/tvk/tvk_stages.h"

namespace {

using Stage = bool (*)(CodecInstance*);

// Where a stage runs. In place: after the stage before it, before the one
// after it. Beside: with several threads for a large image (check_beside),
// on a thread of its own beside the stages after it, on a copy of the
// instance with its own header bytes and DC planes (the only things the
// later stages change that it reads; concurrent_check.h), its verdict
// merged in as if it had run in its place. A stage marked beside must
// therefore read nothing else that a later stage changes, and raise only
// messages without arguments. By the writer: restoring with several
// threads for a large image, the JPEG writer beside the model decoder
// (concurrent_writer.h) does the stage's work component by component as
// the decoder finishes them; the stage runs in its place only when the
// writer did not finish (no thread, no memory, a scan it does not code).
enum class StagePlace : uint8_t { InPlace, Beside, ByWriter };

struct NamedStage {
    Stage run;
    const char* name;  // for the trace
    StagePlace place = StagePlace::InPlace;
};

constexpr NamedStage kCompressStages[] = {{read_jpeg, "read_jpeg"},
                                      {decode_scans, "decode_scans"},
                                      {check_reconstruction, "check_reconstruction", StagePlace::Beside},
                                      {range_check, "range_check"},
                                      {basis_tables, "basis_tables"},
                                      {dc_forward, "dc_forward"},
                                      {block_statistics, "block_statistics"},
                                      {tvk_encode, "tvk_encode"}};
constexpr NamedStage kDecompressStages[] = {{tvk_decode, "tvk_decode"},
                                            {basis_tables, "basis_tables", StagePlace::ByWriter},
                                            {dc_inverse, "dc_inverse", StagePlace::ByWriter},
                                            {encode_scans, "encode_scans", StagePlace::ByWriter},
                                            {write_jpeg, "write_jpeg"}};

template <size_t N>
constexpr int stages_beside(const NamedStage (&stages)[N]) {
    int n = 0;
    for (const NamedStage& s : stages) n += s.place == StagePlace::Beside;
    return n;
}
// The pipeline keeps one stage beside the others at a time.
static_assert(stages_beside(kCompressStages) <= 1 && stages_beside(kDecompressStages) <= 1);

// A stage runs only while the error level is below the threshold; its own
// result is not needed beyond that.
// A failed allocation inside a stage (a model's tables, a container
// growing) ends that conversion, not the process.
void run_stage(CodecInstance* inst, const NamedStage& stage, int index) {
    if (inst->error_level >= inst->error_threshold) return;
    const double start = trace::on() ? trace::now() : 0;
    try {
        stage.run(inst);
    } catch (const std::bad_alloc&) {
        set_error(inst, LEVEL_ERROR, MessageCode::OutOfMemory);
    }
    if (trace::on()) trace::span("stage", stage.name, index, start, trace::now());
}

// Runs the stages in order, a stage marked beside on a thread of its own
// where check_beside says so (in its place when no thread can be had).
template <size_t N>
void run_stages(CodecInstance* inst, const NamedStage (&stages)[N]) {
    ConcurrentCheck* beside = nullptr;
    int i = 0;
    for (const NamedStage& s : stages) {
        if (s.place == StagePlace::Beside && inst->error_level < inst->error_threshold && check_beside(inst)) {
            beside = start_concurrent_check(inst, s.run);
            if (beside) {
                ++i;
                continue;
            }
        }
        run_stage(inst, s, i++);
    }
    if (beside) finish_concurrent_check(inst, beside);
}

// With several threads for a large image the JPEG writer codes each
// component beside the decoding of the next; it starts once the image is
// set up, before the first component is decoded.
void decode_progress(CodecInstance* inst, int decoded, void* context) {
    auto* writer = static_cast<ConcurrentWriter**>(context);
    if (decoded == 0) {
        int64_t blocks = 0;
        for (int k = 0; k < inst->component_count; ++k) blocks += inst->components[k].block_count;
        if (blocks >= kMinThreadedBlocks) *writer = start_concurrent_writer(inst, basis_tables, dc_inverse_one);
    } else if (*writer) {
        concurrent_writer_ready(*writer, decoded - 1);
    }
}

void decompress(CodecInstance* inst) {
    const int stage_count = static_cast<int>(sizeof kDecompressStages / sizeof kDecompressStages[0]);
    if (inst->body_threads < 2) {
        for (int i = 0; i < stage_count; ++i) run_stage(inst, kDecompressStages[i], i);
        return;
    }
    ConcurrentWriter* writer = nullptr;
    inst->decode_progress = decode_progress;
    inst->decode_progress_context = &writer;
    run_stage(inst, kDecompressStages[0], 0);
    inst->decode_progress = nullptr;
    inst->decode_progress_context = nullptr;
    bool coded = false;
    if (writer) {
        const double start = trace::on() ? trace::now() : 0;
        coded = finish_concurrent_writer(inst, writer, inst->error_level < inst->error_threshold);
        if (trace::on())
            trace::span("stage", "encode_scans (beside)", 3, start, trace::now(), coded ? "" : " not used");
    }
    // The stages the writer did beside are left out; without it they run here.
    for (int i = 1; i < stage_count; ++i) {
        if (coded && kDecompressStages[i].place == StagePlace::ByWriter) continue;
        run_stage(inst, kDecompressStages[i], i);
    }
}

void copy_message(char* dst, size_t capacity, const char* text) {
    if (!dst || capacity == 0) return;
    std::snprintf(dst, capacity, "%s", text);
}

}  // namespace

bool convert(CodecInstance* inst, uint8_t** out_buffer, int32_t* out_size, char* message,
             size_t message_capacity) {
    if (!inst) return false;
    inst->auto_model_params = 1;
    reset_instance(inst);
    std::clock_t start = std::clock();

    if (inst->file_kind == FILE_KIND_JPEG)
        run_stages(inst, kCompressStages);
    else if (inst->file_kind == FILE_KIND_TVK)
        decompress(inst);
    reset_instance(inst);

    bool failed = inst->error_level >= inst->error_threshold;
    // A file output gets its final name only now, after its last byte was
    // written, flushed and closed; a failed one leaves nothing behind.
    if (!failed && inst->output_in_memory == 0 && inst->output_stream &&
        (inst->file_kind == FILE_KIND_JPEG || inst->file_kind == FILE_KIND_TVK)) {
        const char* source = inst->input_in_memory == 0
                                 ? (inst->file_kind == FILE_KIND_JPEG ? inst->jpeg_name : inst->tvk_name)
                                 : nullptr;
        const OutputStatus status =
            inst->output_stream->commit_output(source, inst->keep_existing_output == 0);
        if (status != OUTPUT_OK) {
            set_error(inst, LEVEL_ERROR, output_status_code(status));
            failed = true;
        }
    }
    if (!failed && inst->output_in_memory == 1 && out_buffer && out_size && inst->output_stream) {
        const int32_t size = inst->output_stream->get_size();
        uint8_t* bytes = inst->output_stream->get_buffer();
        if (!bytes && size > 0) {
            // The bytes were lost in the final shrinking: no success without them.
            set_error(inst, LEVEL_ERROR, MessageCode::OutOfMemory);
            failed = true;
        } else {
            *out_buffer = bytes;
            *out_size = bytes ? size : 0;
        }
    }
    // Standard output is written only by a conversion that succeeded: a
    // failed one must not hand half a stream to the next program of a pipe.
    if (failed && inst->output_in_memory == 2 && inst->output_stream &&
        inst->output_stream->writer)
        inst->output_stream->writer->error = 1;
    delete inst->input_stream;
    inst->input_stream = nullptr;
    delete inst->output_stream;
    inst->output_stream = nullptr;
    std::clock_t end = std::clock();

    if (failed) {
        // The output stream, destroyed above, removed its temporary file;
        // whatever was at the output name before is left as it was.
        copy_message(message, message_capacity, inst->message);
        return false;
    }

    double elapsed = static_cast<double>(end - start) * 1000.0 / CLOCKS_PER_SEC;
    int ms = static_cast<int>(elapsed);
    if (ms < 0) ms = -1;
    float ratio = inst->jpeg_size < 1 ? 0.0f
                                      : static_cast<float>(inst->tvk_size) * 100.0f /
                                            static_cast<float>(inst->jpeg_size);
    if (message && message_capacity > 0) {
        if (inst->file_kind == FILE_KIND_JPEG)
            std::snprintf(message, message_capacity, messages::kCompressed,
                          inst->tvk_name ? inst->tvk_name : "", static_cast<double>(ratio), ms);
        else if (inst->file_kind == FILE_KIND_TVK)
            std::snprintf(message, message_capacity, messages::kDecompressed,
                          inst->jpeg_name ? inst->jpeg_name : "", static_cast<double>(ratio), ms);
        else if (inst->file_kind == FILE_KIND_UNKNOWN)
            copy_message(message, message_capacity, messages::kUnknownResult);
    }
    return true;
}

bool convert_files(CodecInstance* inst, const char* input, const char* output, char* message,
                   size_t message_capacity) {
    if (!inst) return false;
    setup_streams(inst, input, false, 0, output, false);
    return convert(inst, nullptr, nullptr, message, message_capacity);
}

