/*
 * Manages a codec instance from creation to destruction: its options, streams, error record and
 * the memory it owns. A set-up clears the state of the previous one, opens the input and then the
 * output, and lets the first two input bytes decide which side is the JPEG and which the TVK. A
 * set-up returns nothing; its failures are stored in the instance as level, code and text, which
 * the instance_ getters read. Instances made for threads borrow the buffers of the original, so
 * only the original may be reset or destroyed.
 */
#include "codec/frame/codec_instance.h"
#include "codec/frame/file_path.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "codec/frame/codec.h"
#include "codec/frame/messages.h"
#include "codec/frame/trace.h"

namespace {

// Each position maps to itself. Instances only point at this table, so it is never freed with
// them.
const uint8_t kIdentityOrder[64] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
    22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43,
    44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63};

// Takes the pointer by reference so that the field itself becomes null. As free accepts null, a
// second reset of the same instance, or a reset before anything was allocated, does no harm.
template <typename T>
void free_and_clear(T*& p) {
    std::free(p);
    p = nullptr;
}

// A fresh zero-filled copy of a side's name.
char* make_name(const char* text, size_t allocation) {
    // memcpy leaves out the terminator; the zero fill supplies it. The allocation must therefore
    // be at least one byte longer than the text, as strlen + 1 is for file names.
    auto* name = static_cast<char*>(std::calloc(allocation, 1));
    if (name) std::memcpy(name, text, std::strlen(text));
    return name;
}

// Opens both streams after the common first steps of set-up; the streams are
// already created by the caller. Detects the file kind from the input's first
// two bytes and names both sides.
void finish_setup(CodecInstance* inst, const char* input_name, bool input_in_memory,
                  const char* output_name, bool output_in_memory) {
    if (inst->input_stream->has_error()) {
        set_error(inst, LEVEL_ERROR, inst->input_stream->error_code(MessageCode::InputOpen));
        return;
    }
    if (inst->output_stream->has_error()) {
        set_error(inst, LEVEL_ERROR, inst->output_stream->error_code(MessageCode::OutputOpen));
        return;
    }
    free_and_clear(inst->jpeg_name);
    free_and_clear(inst->tvk_name);

    uint8_t magic[2] = {0, 0};
    // An input shorter than two bytes gives got below 2 and ends as an unknown file type, whatever
    // its one byte is.
    int32_t got = inst->input_stream->read(magic, 1, 2);
    const char* jpeg_side;
    const char* tvk_side;
    bool jpeg_in_memory;
    bool tvk_in_memory;
    if (got == 2 && magic[0] == 0xFF && magic[1] == 0xD8) {
        // The JPEG is the input here, so compression follows: with "photo.jpg" in and "photo.tvk"
        // out, jpeg_name becomes "photo.jpg" and tvk_name "photo.tvk". The branch below, for the
        // bytes 0x4A 0x53 ("JS"), swaps the roles of input and output.
        inst->file_kind = FILE_KIND_JPEG;
        jpeg_side = input_name;
        jpeg_in_memory = input_in_memory;
        tvk_side = output_name;
        tvk_in_memory = output_in_memory;
    } else if (got == 2 && magic[0] == 0x4A && magic[1] == 0x53) {
        inst->file_kind = FILE_KIND_TVK;
        tvk_side = input_name;
        tvk_in_memory = input_in_memory;
        jpeg_side = output_name;
        jpeg_in_memory = output_in_memory;
    } else {
        inst->file_kind = FILE_KIND_UNKNOWN;
        set_error(inst, LEVEL_ERROR, MessageCode::UnknownFiletype);
        return;
    }
    // A side without a file name, be it a buffer or a standard stream, gets a fixed text instead,
    // so strlen below never sees a null pointer.
    if (jpeg_in_memory || !jpeg_side)
        inst->jpeg_name = make_name(messages::kJpegInMemory, 32);
    else
        inst->jpeg_name = make_name(jpeg_side, std::strlen(jpeg_side) + 1);
    if (tvk_in_memory || !tvk_side)
        inst->tvk_name = make_name(messages::kTvkInMemory, 32);
    else
        inst->tvk_name = make_name(tvk_side, std::strlen(tvk_side) + 1);
    // Reached only once the kind is known; after a failed set-up both fields keep their earlier
    // values. open_std_streams corrects them afterwards for standard streams.
    inst->input_in_memory = input_in_memory ? 1 : 0;
    inst->output_in_memory = output_in_memory ? 1 : 0;
}

// Puts the instance back to "nothing detected, no error" before new streams are opened. Options,
// names and the stored JPEG data are left alone.
void begin_setup(CodecInstance* inst) {
    inst->error_level = LEVEL_NONE;
    inst->jpeg_size = 0;
    inst->tvk_size = 0;
    inst->file_kind = FILE_KIND_NOT_DETECTED;
    inst->integrity_tag = INTEGRITY_TAG_NOT_ASKED;
    // Streams left by an earlier set-up that was never converted.
    delete inst->input_stream;
    delete inst->output_stream;
    // Both pointers must be null before the new streams are made: if an allocation throws, or the
    // input cannot be opened and no output is created, a stale pointer would be deleted a second
    // time by out_of_memory_at_setup or destroy_instance.
    inst->input_stream = nullptr;
    inst->output_stream = nullptr;
}

}  // namespace

// With several threads for a large image the reconstruction check runs
// beside the later stages; its verdict counts as if it had run in its place.
// With the integrity tag it stays in place: the tag is written only when
// the check has found nothing.
bool check_beside(const CodecInstance* inst) {
    if (inst->body_threads < 2 || inst->integrity_check) return false;
    int64_t blocks = 0;
    // Adds up the blocks of all components: 2048 + 1024 + 1024 gives 4096, which just reaches
    // kMinThreadedBlocks, while a single component of 4000 blocks stays below it. Without a loaded
    // frame component_count is 0 and the answer is false.
    for (int c = 0; c < inst->component_count; ++c) blocks += inst->components[c].block_count;
    return blocks >= kMinThreadedBlocks;
}

// Replaces the level, code and text of any earlier error, even by a lower level. The text goes
// through "%s", so a percent sign in it is copied and not taken as a format.
void set_error(CodecInstance* inst, int32_t level, MessageCode code) {
    std::snprintf(inst->message, sizeof inst->message, "%s", messages::text(code));
    inst->message_code = code;
    inst->error_level = level;
}

// Like set_error, but the message text is itself the format, so the arguments must match its
// conversions in number and type. A result longer than the message field is cut and still
// terminated.
void set_error_with(CodecInstance* inst, int32_t level, MessageCode code, ...) {
    va_list args;
    va_start(args, code);
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#endif
    // The arguments were checked against this text by the template form.
    std::vsnprintf(inst->message, sizeof inst->message, messages::text(code), args);
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
    va_end(args);
    inst->message_code = code;
    inst->error_level = level;
}

// Takes over the level as well, even when it is none: copying from an instance without an error
// clears the one recorded here.
void copy_error(CodecInstance* inst, const CodecInstance* from) {
    std::memcpy(inst->message, from->message, sizeof inst->message);
    inst->message_code = from->message_code;
    inst->error_level = from->error_level;
}

// A field added to the instance must be placed in one of the three groups
// of make_thread_instance (codec_instance.h); this size is a reminder.
#if UINTPTR_MAX == UINT64_MAX
static_assert(sizeof(CodecInstance) == 24288, "a new instance field: does a thread get it (make_thread_instance)?");
#endif

// Fills t as a working view of inst for one thread. Tables, frame values, options and the error
// record are copies; the large buffers are shared by pointer. Whatever t held before is
// overwritten without being freed, so it must own nothing when it comes in.
void make_thread_instance(CodecInstance* t, const CodecInstance* inst) {
    // Fields not assigned below stay null or zero, among them output_stream, both names,
    // plane_storage, coefficient_order and the nonzero counts. Code that needs one of these in a
    // thread has to provide it.
    std::memset(t, 0, sizeof *t);
    // The frame model by value.
    std::memcpy(t->quant_tables, inst->quant_tables, sizeof t->quant_tables);
    std::memcpy(t->huff_codes, inst->huff_codes, sizeof t->huff_codes);
    std::memcpy(t->huff_trees, inst->huff_trees, sizeof t->huff_trees);
    std::memcpy(t->huff_table_present, inst->huff_table_present, sizeof t->huff_table_present);
    // The records are copied byte for byte, so their quant_table pointers still lead to the tables
    // that the records of inst use, not to t->quant_tables.
    std::memcpy(t->components, inst->components, sizeof t->components);
    t->component_count = inst->component_count;
    t->width = inst->width;
    t->height = inst->height;
    t->max_sampling_v = inst->max_sampling_v;
    t->max_sampling_h = inst->max_sampling_h;
    t->mcu_rows = inst->mcu_rows;
    t->mcu_cols = inst->mcu_cols;
    t->mcu_count = inst->mcu_count;
    t->coding_mode = inst->coding_mode;
    t->scan_component_count = inst->scan_component_count;
    std::memcpy(t->scan_components, inst->scan_components, sizeof t->scan_components);
    t->spectral_start = inst->spectral_start;
    t->spectral_end = inst->spectral_end;
    t->approx_high = inst->approx_high;
    t->approx_low = inst->approx_low;
    t->scan_count = inst->scan_count;
    t->restart_interval = inst->restart_interval;
    t->pad_bit = inst->pad_bit;
    t->reconstruction_verdict = inst->reconstruction_verdict;

    // The stored JPEG pieces, the planes and the input: shared.
    t->header_bytes = inst->header_bytes;
    // From here to the input copy only addresses are taken over, so inst must keep these buffers
    // while t is in use. t must never go through reset_instance or destroy_instance: they would
    // free the buffers of inst, and with plane_storage null in t they would free each coefficient
    // plane on its own.
    t->header_size = inst->header_size;
    t->scan_bytes = inst->scan_bytes;
    t->scan_size = inst->scan_size;
    t->scan_starts = inst->scan_starts;
    t->trailing_bytes = inst->trailing_bytes;
    t->trailing_size = inst->trailing_size;
    t->restart_positions = inst->restart_positions;
    t->restart_position_count = inst->restart_position_count;
    t->restart_extras = inst->restart_extras;
    t->input_restarts = inst->input_restarts;
    t->input_restart_count = inst->input_restart_count;
    t->segment_offsets = inst->segment_offsets;
    t->segment_offset_count = inst->segment_offset_count;
    t->tagged_header = inst->tagged_header;
    t->tagged_header_size = inst->tagged_header_size;
    std::memcpy(t->coefficient_planes, inst->coefficient_planes, sizeof t->coefficient_planes);
    t->input_stream = inst->input_stream;
    t->jpeg_input_copy = inst->jpeg_input_copy;
    t->jpeg_input_copy_size = inst->jpeg_input_copy_size;

    // Sizes, options, message and error level.
    t->input_in_memory = inst->input_in_memory;
    t->output_in_memory = inst->output_in_memory;
    t->jpeg_size = inst->jpeg_size;
    t->tvk_size = inst->tvk_size;
    t->file_kind = inst->file_kind;
    // The error record is a copy, so an error raised in a thread stays in t and does not touch
    // inst until it is brought over, as copy_error does.
    std::memcpy(t->message, inst->message, sizeof t->message);
    t->message_code = inst->message_code;
    t->error_level = inst->error_level;
    t->error_threshold = inst->error_threshold;
    t->discard_metadata = inst->discard_metadata;
    t->keep_existing_output = inst->keep_existing_output;
    t->auto_model_params = inst->auto_model_params;
    std::memcpy(t->noise_thresholds, inst->noise_thresholds, sizeof t->noise_thresholds);
    std::memcpy(t->segment_counts, inst->segment_counts, sizeof t->segment_counts);
    t->body_threads = inst->body_threads;
    t->baseline_code = inst->baseline_code;
    t->integrity_check = inst->integrity_check;
    t->integrity_name_record = inst->integrity_name_record;
    t->integrity_tag = inst->integrity_tag;
    t->integrity_expected = inst->integrity_expected;
    t->integrity_hash = inst->integrity_hash;
    t->integrity_size = inst->integrity_size;
    t->max_plane_bytes = inst->max_plane_bytes;
    t->max_sequence_bytes = inst->max_sequence_bytes;
}

const uint8_t* jpeg_input(const CodecInstance* inst, size_t* size) {
    // The instance's own copy goes first; otherwise the bytes come from the reader of the input
    // stream. With neither, the result is null and the size 0. The caller only borrows the
    // pointer: it ends with reset_instance or with the deletion of the stream.
    if (inst->jpeg_input_copy) {
        *size = static_cast<size_t>(inst->jpeg_input_copy_size);
        return inst->jpeg_input_copy;
    }
    if (inst->input_stream && inst->input_stream->reader) {
        *size = static_cast<size_t>(inst->input_stream->reader->size);
        return inst->input_stream->reader->data;
    }
    *size = 0;
    return nullptr;
}

void free_component_planes(CodecInstance* inst, int c) {
    // The planes of a component are owned in one of two ways. With plane_storage set, that block
    // is what gets freed and the 64 plane pointers are merely cleared, since freeing them as well
    // would release memory twice. Without it each plane is an allocation of its own. A component
    // with no planes takes the second way, where every free gets null.
    if (inst->plane_storage[c]) {
        free_and_clear(inst->plane_storage[c]);
        for (int z = 0; z < 64; ++z) inst->coefficient_planes[c][z] = nullptr;
    } else {
        for (int z = 0; z < 64; ++z) free_and_clear(inst->coefficient_planes[c][z]);
    }
    free_and_clear(inst->inner_nonzero_counts[c]);
    free_and_clear(inst->top_row_nonzero_counts[c]);
    free_and_clear(inst->left_column_nonzero_counts[c]);
    free_and_clear(inst->inner_last_columns[c]);
    free_and_clear(inst->inner_last_rows[c]);
}

// Drops everything that belongs to one JPEG and returns the frame fields to their empty state.
// Options, limits, streams, names and the error record survive, so the instance can be used for
// another conversion.
void reset_instance(CodecInstance* inst) {
    free_and_clear(inst->header_bytes);
    free_and_clear(inst->scan_bytes);
    free_and_clear(inst->trailing_bytes);
    free_and_clear(inst->restart_extras);
    free_and_clear(inst->restart_positions);
    free_and_clear(inst->scan_starts);
    free_and_clear(inst->input_restarts);
    inst->input_restart_count = 0;
    free_and_clear(inst->segment_offsets);
    inst->segment_offset_count = 0;
    free_and_clear(inst->tagged_header);
    inst->tagged_header_size = 0;
    free_and_clear(inst->jpeg_input_copy);
    inst->jpeg_input_copy_size = 0;
    inst->reconstruction_verdict = 0;
    for (int c = 0; c < 4; ++c) {
        free_component_planes(inst, c);
        inst->coefficient_order[c] = kIdentityOrder;
        ComponentRecord& r = inst->components[c];
        r.quant_table = nullptr;
        // -1 marks a value as not set, which 0 could not do, as 0 can be a valid table number or
        // component id.
        r.dc_table = r.ac_table = r.sampling_h = r.sampling_v = r.blocks_per_mcu = -1;
        r.block_rows = r.block_cols = r.block_count = -1;
        r.used_block_rows = r.used_block_cols = r.used_block_count = -1;
        r.param_class = r.component_id = -1;
    }
    inst->component_count = 0;
    inst->width = inst->height = 0;
    inst->max_sampling_v = inst->max_sampling_h = 0;
    inst->mcu_rows = inst->mcu_cols = inst->mcu_count = 0;
    inst->restart_interval = 0;
    inst->coding_mode = 0;
    std::memset(inst->huff_table_present, 0, sizeof inst->huff_table_present);
    std::memset(inst->quant_tables, 0, sizeof inst->quant_tables);
    // The same start value as in create_instance; it differs from both possible fill bits, 0 and
    // 1.
    inst->pad_bit = 0xFF;
}

CodecInstance* create_instance() {
    // The instance comes from calloc and no constructor runs, so every pointer starts out null and
    // every option not set below is off or zero. It has to be released with free, as
    // destroy_instance does, never with delete.
    auto* inst = static_cast<CodecInstance*>(std::calloc(1, sizeof(CodecInstance)));
    if (!inst) return nullptr;
    inst->pad_bit = 0xFF;
    // -1 is none of the values that a set-up stores (0 file, 1 memory, 2 standard output), so it
    // means that no set-up has succeeded yet.
    inst->input_in_memory = -1;
    inst->output_in_memory = -1;
    inst->error_threshold = 1;
    inst->auto_model_params = 1;
    inst->body_threads = 1;
    for (int c = 0; c < 4; ++c) {
        inst->noise_thresholds[c] = 6;
        inst->segment_counts[c] = 10;
        inst->coefficient_order[c] = kIdentityOrder;
    }
    return inst;
}

void destroy_instance(CodecInstance* inst) {
    if (!inst) return;
    // Frees the buffers while their pointers can still be read; the instance itself must go last.
    // Deleting the output stream is also the moment when pending standard output is written.
    reset_instance(inst);
    delete inst->input_stream;
    delete inst->output_stream;
    std::free(inst->jpeg_name);
    std::free(inst->tvk_name);
    std::free(inst);
}

void set_keep_existing_output(CodecInstance* inst, bool keep_existing) {
    if (inst) inst->keep_existing_output = keep_existing ? 1 : 0;
}

void set_threads(CodecInstance* inst, int32_t threads) {
    // Clamps the number: 0 or -3 becomes 1, 100 becomes 64.
    if (inst) inst->body_threads = threads < 1 ? 1 : threads > kMaxBodyThreads ? kMaxBodyThreads : threads;
}

void set_options(CodecInstance* inst, int32_t threshold, uint8_t discard) {
    if (!inst) return;
    // A threshold of 0 or 3 leaves the old one in place, but discard is taken over in any case.
    if (threshold == 1 || threshold == 2) inst->error_threshold = threshold;
    inst->discard_metadata = discard;
}

namespace {

void open_streams(CodecInstance* inst, const void* input, bool input_in_memory, int32_t input_size,
                  const char* output, bool output_in_memory) {
    // input is a buffer address or a file name, depending on input_in_memory. The stream is stored
    // in the instance at once, so that if the allocation of the output stream throws,
    // out_of_memory_at_setup can still find and delete it.
    inst->input_stream = new DataStream(input, input_in_memory ? DataStream::MEMORY
                                                               : DataStream::FILE_MEDIUM,
                                        input_in_memory ? input_size : 0, DataStream::READ);
    // Checked before the output stream is created, so an input that cannot be opened never gets as
    // far as the output.
    if (inst->input_stream->has_error()) {
        set_error(inst, LEVEL_ERROR, inst->input_stream->error_code(MessageCode::InputOpen));
        return;
    }
    inst->output_stream = new DataStream(output, output_in_memory ? DataStream::MEMORY
                                                                  : DataStream::FILE_MEDIUM,
                                         0, DataStream::WRITE);
    // Memory sides are passed on without a name, so that the address of a buffer is never read as
    // text.
    finish_setup(inst, input_in_memory ? nullptr : static_cast<const char*>(input),
                 input_in_memory, output_in_memory ? nullptr : output, output_in_memory);
}

void open_std_streams(CodecInstance* inst, const char* input_file_or_null,
                      const char* output_file_or_null) {
    inst->input_stream =
        input_file_or_null
            ? new DataStream(input_file_or_null, DataStream::FILE_MEDIUM, 0, DataStream::READ)
            : new DataStream(nullptr, DataStream::STANDARD, 0, DataStream::READ);
    if (inst->input_stream->has_error()) {
        set_error(inst, LEVEL_ERROR, inst->input_stream->error_code(MessageCode::InputOpen));
        return;
    }
    inst->output_stream =
        output_file_or_null
            ? new DataStream(output_file_or_null, DataStream::FILE_MEDIUM, 0, DataStream::WRITE)
            : new DataStream(nullptr, DataStream::STANDARD, 0, DataStream::WRITE);
    // Standard input/output sides are named like memory sides; they are not
    // files the codec could remove.
    finish_setup(inst, input_file_or_null, input_file_or_null == nullptr, output_file_or_null,
                 output_file_or_null == nullptr);
    // finish_setup has stored a standard output as 1, like a memory buffer; this puts it right
    // once the kind is known. With a file as input and standard output, the pair goes from 0 and 1
    // to 0 and 2. A failed set-up skips this.
    if (inst->file_kind == FILE_KIND_JPEG || inst->file_kind == FILE_KIND_TVK) {
        inst->input_in_memory = input_file_or_null ? 0 : 1;
        // output_in_memory = 1 would hand the buffer to the caller; standard
        // output keeps it and writes it when the stream is destroyed. 2 marks
        // that case so that convert neither hands out nor removes anything.
        inst->output_in_memory = output_file_or_null ? 0 : 2;
    }
}

// Stream objects that cannot be allocated fail the set-up like streams that
// cannot be opened; the conversion then reports it.
void out_of_memory_at_setup(CodecInstance* inst) {
    // Either stream may be missing at this point, depending on which allocation failed;
    // begin_setup has made sure that each pointer is null or refers to a live stream.
    delete inst->input_stream;
    delete inst->output_stream;
    inst->input_stream = nullptr;
    inst->output_stream = nullptr;
    inst->file_kind = FILE_KIND_NOT_DETECTED;
    set_error(inst, LEVEL_ERROR, MessageCode::OutOfMemory);
}

}  // namespace

void setup_streams(CodecInstance* inst, const void* input, bool input_in_memory,
                   int32_t input_size, const char* output, bool output_in_memory) {
    if (!inst) return;
    begin_setup(inst);
    // Only a failed allocation is turned into an error of the instance here; the caller learns of
    // it from instance_error_level or from the conversion.
    try {
        open_streams(inst, input, input_in_memory, input_size, output, output_in_memory);
    } catch (const std::bad_alloc&) {
        out_of_memory_at_setup(inst);
    }
}

void setup_std_streams(CodecInstance* inst, const char* input_file_or_null,
                       const char* output_file_or_null) {
    if (!inst) return;
    // Runs outside the try block, as it only deletes and clears; the same order as in
    // setup_streams.
    begin_setup(inst);
    try {
        open_std_streams(inst, input_file_or_null, output_file_or_null);
    } catch (const std::bad_alloc&) {
        out_of_memory_at_setup(inst);
    }
}

const char* version_string() {
    // Made once, so that calls from several threads only read it.
    static const struct Text {
        char buffer[64];
        // Yields "Tarvik v2.5j". The language runs the constructor of a local static once, on the
        // first call, and makes other threads wait for it.
        Text() { std::snprintf(buffer, sizeof buffer, "%s v%i.%i%s", "Tarvik", 2, 5, "j"); }
    } text;
    return text.buffer;
}

void set_limits(CodecInstance* inst, uint64_t plane_bytes, int64_t sequence_bytes) {
    if (!inst) return;
    inst->max_plane_bytes = plane_bytes;
    // A negative limit is stored as 0 and so means the built-in one; plane_bytes is unsigned and
    // needs no such step.
    inst->max_sequence_bytes = sequence_bytes > 0 ? sequence_bytes : 0;
}

int32_t instance_error_level(const CodecInstance* inst) { return inst ? inst->error_level : 0; }

// With an instance the result points into its message field: the next error overwrites the text,
// and destroy_instance ends it. A caller that needs it longer must copy it.
const char* instance_message(const CodecInstance* inst) { return inst ? inst->message : ""; }

MessageCode instance_message_code(const CodecInstance* inst) {
    return inst ? inst->message_code : MessageCode::None;
}

int32_t instance_integrity_tag(const CodecInstance* inst) {
    // Every set-up returns this to INTEGRITY_TAG_NOT_ASKED, so the answer concerns the latest
    // set-up only.
    return inst ? inst->integrity_tag : INTEGRITY_TAG_NOT_ASKED;
}
