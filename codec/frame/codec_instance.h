// The codec instance: the whole state of one conversion.
//
// Nothing of the codec lives outside an instance, so any number of instances
// run at once on different threads. Every pipeline stage is a function of the
// instance that reports trouble only through error_level and message; the
// instance's error_threshold decides when the pipeline stops.
//
// This header is the codec's internal data model. Callers of the codec use
// codec/frame/codec.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/frame/messages.h"
#include "codec/frame/streams.h"

enum FileKind : int32_t {
    FILE_KIND_NOT_DETECTED = 0,
    FILE_KIND_JPEG = 1,  // first bytes 0xFF 0xD8
    FILE_KIND_TVK = 2,   // first bytes "JS"
    FILE_KIND_UNKNOWN = 3,
};

enum ErrorLevel : int32_t { LEVEL_NONE = 0, LEVEL_WARNING = 1, LEVEL_ERROR = 2 };

// Huffman code table for encoding (indexed by symbol value).
struct HuffCodeTable {
    uint16_t code[256];
    uint16_t length[256];     // 0 = symbol not in the table
    uint16_t max_eob_run;     // 2^(N+1) - 1 for the largest EOB-run symbol N*16 present, else 0
};

// Huffman decoding tree. Node 0 is the root; an entry is 0 (no code goes
// that way), 1..255 (internal node) or 256 + symbol (a leaf).
struct HuffTree {
    uint16_t zero_branch[256];
    uint16_t one_branch[256];
};

struct ComponentRecord {
    const uint16_t* quant_table;  // one of quant_tables; none until SOF names one
    int32_t dc_table;
    int32_t ac_table;
    int32_t sampling_h;
    int32_t sampling_v;
    int32_t blocks_per_mcu;
    int32_t block_rows;        // including the rows that only fill up the last MCU row
    int32_t block_cols;        // including the columns that only fill up the last MCU column
    int32_t block_count;
    int32_t used_block_rows;   // rows that hold image data
    int32_t used_block_cols;
    int32_t used_block_count;
    int32_t param_class;       // row of the automatic model-parameter table (0, 1, 2)
    int32_t component_id;      // identifier byte from SOF
};

// Per-component tables for the DC predictor, built from the quantisation table.
struct BasisTables {
    int32_t q_natural[64];              // q in natural order, 0 where q >= 2048
    int32_t first_row_basis[8][8];      // [x][u] = q_natural[u] * dct_basis_1d[x][u]
    int32_t first_column_basis[8][8];   // [y][v] = q_natural[8v] * dct_basis_1d[y][v]
};

// Every coefficient plane is allocated with at least this many bytes
// beyond its block_count values (the JPEG layer's allocate_planes, and any
// copy of a plane), so that the block-major copies may read a few values
// past the last block.
constexpr size_t kPlaneSlackBytes = 4096;

struct CodecInstance {
    uint16_t quant_tables[4][64];              // zig-zag order, as DQT lists them
    HuffCodeTable huff_codes[2][4];            // [class: 0 DC, 1 AC][table]
    HuffTree huff_trees[2][4];
    uint8_t huff_table_present[2][4];

    // Pieces of the JPEG stream that the writer puts back together.
    uint8_t* trailing_bytes;      // bytes after EOI
    uint8_t* header_bytes;        // every marker segment except SOI and EOI, whole
    uint8_t* scan_bytes;          // entropy-coded data, unstuffed, restart markers removed
    int32_t scan_size;
    int32_t header_size;
    int32_t trailing_size;
    int32_t* restart_positions;   // offsets in scan_bytes of the last byte of each interval
    int32_t* scan_starts;         // scan_count + 1 offsets in scan_bytes
    int32_t restart_position_count;
    int32_t scan_count;
    int32_t restart_interval;     // from DRI, 0 = none
    uint8_t pad_bit;              // fill bits of the Huffman data: 0, 1, or 0xFF = not yet known
    uint8_t* restart_extras;      // per scan: surplus restart markers at its end; may be absent
    // Compressing: where the data after each restart marker of the input
    // begins in scan_bytes, for all scans in order (from the reader).
    int32_t* input_restarts;
    int32_t input_restart_count;
    // Compressing with metadata discarded and the integrity tag asked for:
    // where each segment of header_bytes starts in the input (from the
    // reader), so that the tag can describe the input without the segments
    // that are dropped.
    int32_t* segment_offsets;
    int32_t segment_offset_count;
    // Restoring a tagged file with metadata discarded: the header as the
    // file holds it, before stripping, so that the writer can check the tag
    // against the JPEG it describes.
    uint8_t* tagged_header;
    int32_t tagged_header_size;

    // Per-block statistics (one byte per block, block_count bytes each).
    uint8_t* inner_nonzero_counts[4];
    uint8_t* top_row_nonzero_counts[4];
    uint8_t* left_column_nonzero_counts[4];
    uint8_t* inner_last_columns[4];
    uint8_t* inner_last_rows[4];

    // [component][zig-zag index]: block_count values, blocks in row-major order.
    int16_t* coefficient_planes[4][64];
    // The one allocation that holds the 64 planes of a component when the
    // image set-up made them (the planes point into it); absent when each
    // plane is an allocation of its own.
    int16_t* plane_storage[4];

    // [component][zig-zag index]: the zeros of each plane, from the range
    // check (compressing), for the coefficient order.
    uint32_t plane_zero_counts[4][64];

    // Order in which the inner positions are coded; reset points it at the identity.
    const uint8_t* coefficient_order[4];
    uint8_t coefficient_order_storage[4][64];

    BasisTables basis[4];

    int32_t input_in_memory;      // 1 memory, 0 file, -1 not set up
    int32_t output_in_memory;

    ComponentRecord components[4];
    int32_t component_count;
    int32_t width;
    int32_t height;
    int32_t max_sampling_v;
    int32_t max_sampling_h;
    int32_t mcu_rows;
    int32_t mcu_cols;
    int32_t mcu_count;

    // Parameters of the current scan.
    int32_t scan_component_count;
    int32_t scan_components[4];   // indexes into components, in SOS order
    int32_t spectral_start;       // Ss
    int32_t spectral_end;         // Se
    int32_t approx_high;          // Ah
    int32_t approx_low;           // Al

    char* jpeg_name;              // file name of the JPEG side, or "JPG in memory"
    char* tvk_name;               // file name of the TVK side, or "TVK in memory"
    int32_t jpeg_size;
    int32_t tvk_size;
    int32_t coding_mode;          // 0 none, 1 sequential, 2 progressive
    FileKind file_kind;
    DataStream* input_stream;
    DataStream* output_stream;
    char message[128];            // the text of message_code, made from the message table
    MessageCode message_code;     // the last error or warning raised (codec/frame/messages.h)
    int32_t error_level;
    int32_t error_threshold;      // 1, or 2 when warnings are ignored
    uint8_t discard_metadata;
    uint8_t keep_existing_output; // 1: a file output never replaces an existing file
    uint8_t auto_model_params;    // derive the two model parameters below from the image
    uint8_t noise_thresholds[4];
    uint8_t segment_counts[4];
    int32_t body_threads;         // threads for the models of one compression (1: this thread alone)
    uint8_t baseline_code;        // non-zero: only the code that runs on every x86-64 processor

    // The integrity tag (codec/tvk/integrity.h): integrity_check asks the
    // encoder for one; the decoder sets integrity_expected and
    // integrity_hash when the file carries one, and the writer checks it.
    uint8_t integrity_check;
    uint8_t integrity_name_record;  // the tag's name record (set_integrity_name_record)
    int32_t integrity_tag;          // IntegrityTagResult of the last compression
    uint8_t integrity_expected;
    uint64_t integrity_hash;
    uint64_t integrity_size;        // 0: the tag records no size (version 1)

    // Not part of the stored state: a copy of the input JPEG kept by the
    // reader so that compression can prove, before anything changes the
    // planes, that the writer rebuilds the input exactly.
    uint8_t* jpeg_input_copy;
    int32_t jpeg_input_copy_size;
    // Not part of the stored state: what decoding found when it re-encoded
    // each unit row as it went (jpeg_stages.h): 0 nothing (the check
    // re-encodes the whole file), 1 rebuilt exactly, 2 rebuilt differently.
    uint8_t reconstruction_verdict;

    // Not part of the stored state: the most bytes the planes of one frame
    // may take, and the longest byte sequence (header, trailing data) a TVK
    // stream may hold (0: the built-in limits). Fuzzing lowers them so that
    // a damaged header cannot make every input allocate and clear large
    // planes, or decode megabytes of header from a few bytes of input.
    uint64_t max_plane_bytes;
    int64_t max_sequence_bytes;

    // Not part of the stored state: while restoring, called on the decoding
    // thread with the number of components whose planes the model decoder
    // has finished (0 once the image is set up, before the first; they come
    // in component order), so that the JPEG writer can start on them.
    void (*decode_progress)(CodecInstance* inst, int decoded, void* context);
    void* decode_progress_context;
};

// Raises a message: sets error_level, message_code and the message made
// from the code's text in the message table. Stages assign the level; they
// do not take a maximum.
//   set_error(inst, LEVEL_ERROR, MessageCode::OutOfMemory);
//   set_error<MessageCode::DecodeError>(inst, LEVEL_ERROR, scan, mcu);
// The first form is for texts without arguments; the second checks the
// arguments against the text when it is compiled.
void set_error(CodecInstance* inst, int32_t level, MessageCode code);
void set_error_with(CodecInstance* inst, int32_t level, MessageCode code, ...);
template <MessageCode Code, class... Args>
void set_error(CodecInstance* inst, int32_t level, Args... args) {
    static_assert(messages::arguments_fit<Args...>(Code), "the arguments do not fit the message's text");
    set_error_with(inst, level, Code, args...);
}
// The message of another instance (a thread's own), code and text.
void copy_error(CodecInstance* inst, const CodecInstance* from);

// The JPEG file being compressed, as read: the instance's own copy, or the
// memory reader's bytes; none (size 0) when neither is there.
const uint8_t* jpeg_input(const CodecInstance* inst, size_t* size);

// A thread's own instance over inst, for work beside the conversion (the
// reconstruction check, a part of the scans): built field by field, without
// taking anything inst owns.
// - By value: the frame model (tables, components, geometry, the current
//   scan's parameters), the sizes and counts, the options, the message
//   and error level, what decoding found.
// - Shared, to be read only: the stored JPEG pieces (header, scan data,
//   restart data, trailing bytes), the coefficient planes, the input stream
//   and its copy. inst keeps them alive and unchanged while the thread runs,
//   except what the thread gets copies of (its caller's to make and free).
// - Left out (null or zero): the output stream, the names, the planes'
//   storage, the decoder's progress callback, and the TVK layer's working
//   state (per-block statistics, zero counts, coefficient order, basis
//   tables), which the later stages make while the thread runs.
// Never reset or destroy a thread instance: it owns nothing.
void make_thread_instance(CodecInstance* thread, const CodecInstance* inst);

// Frees every image buffer and returns the header model to its reset state.
void reset_instance(CodecInstance* inst);
// Frees component c's coefficient planes (one allocation, or one each) and
// its per-block byte planes, leaving null pointers.
void free_component_planes(CodecInstance* inst, int c);
