// The codec's library interface.
//
// A caller creates an instance, sets its options, attaches an input and an
// output (each a file or a memory buffer) and converts. The first two bytes
// of the input decide the direction: 0xFF 0xD8 (a JPEG stream) is compressed
// into a TVK stream, "JS" (a TVK stream) is restored to the identical JPEG
// stream. One instance is used by one thread at a time; instances share
// nothing, so any number of them run at once.
//
//   CodecInstance* inst = create_instance();
//   set_options(inst, 1, 0);
//   char msg[1024];
//   bool ok = convert_files(inst, "photo.jpg", "photo.tvk", msg, sizeof msg);
//   destroy_instance(inst);
//
// Output buffers handed to the caller come from malloc; release them with free().
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/frame/messages.h"

struct CodecInstance;

// A new instance with the defaults (threshold 1, automatic model
// parameters); none if memory is short.
CodecInstance* create_instance();
void destroy_instance(CodecInstance* inst);

// threshold: 1 stops at the first warning, 2 lets warnings through (any other
// value leaves the previous one). discard: non-zero drops metadata segments.
void set_options(CodecInstance* inst, int32_t threshold, uint8_t discard);

// File outputs are written whole or not at all (codec/frame/output_file.h)
// and take the input file's modification time and permission bits. By
// default an output replaces an existing file of its name; with
// keep_existing set the conversion fails with "output file exists" instead,
// also when that file appeared only while the conversion ran.
void set_keep_existing_output(CodecInstance* inst, bool keep_existing);

// Threads for one compression (the default 1: the calling thread alone;
// clamped to 1 .. kMaxBodyThreads). The output does not depend on it.
// Restoring is serial whatever the setting.
constexpr int32_t kMaxBodyThreads = 64;
// The threads are used from this many blocks (all components) on: below
// some thousands of blocks they cost more than they save.
constexpr int64_t kMinThreadedBlocks = 4096;
void set_threads(CodecInstance* inst, int32_t threads);

// Non-zero: only the code built for every x86-64 processor, even where the
// processor-specific code would run (so does TARVIK_BASELINE=1 in the
// environment). The output does not depend on it.
void set_baseline_code(CodecInstance* inst, uint8_t baseline);

// input: a file name, or the address of a memory buffer of input_size bytes
// (neither copied nor owned; it must stay valid until convert returns).
// output: a file name, ignored for memory output. A file name of "-" is not
// special here; standard input and output are reached through
// setup_std_streams.
void setup_streams(CodecInstance* inst, const void* input, bool input_in_memory,
                   int32_t input_size, const char* output, bool output_in_memory);

// Standard input as input and/or standard output as output (the rest as files).
void setup_std_streams(CodecInstance* inst, const char* input_file_or_null,
                       const char* output_file_or_null);

// Runs the conversion. On success with memory output and both places given,
// *out_buffer receives the output (caller frees) and *out_size its length.
// message (capacity message_capacity, text cut to fit) receives the result
// line or the error text. Returns false on failure or without an instance.
bool convert(CodecInstance* inst, uint8_t** out_buffer, int32_t* out_size, char* message,
             size_t message_capacity);

bool convert_files(CodecInstance* inst, const char* input, const char* output, char* message,
                   size_t message_capacity);

// "Tarvik v2.5j", in one static buffer (meant for the user-interface thread).
const char* version_string();

// For fuzzing and tests: frames whose coefficient planes would take more
// than plane_bytes are refused with "out of memory error", and TVK streams
// whose header or trailing data would be longer than sequence_bytes are
// refused as damaged. 0 keeps the built-in limit (4 GiB of planes; a
// sequence as long as the input can describe). Kept across conversions.
void set_limits(CodecInstance* inst, uint64_t plane_bytes, int64_t sequence_bytes);

// The error level (0 none, 1 warning, 2 error) and message of the last
// conversion, for callers that want more than the result line.
int32_t instance_error_level(const CodecInstance* inst);
// The text that goes with that level: after a conversion that succeeded with
// a warning (threshold 2), the warning's text; empty without an instance.
const char* instance_message(const CodecInstance* inst);
// The code of that message (codec/frame/messages.h): callers decide by it,
// or by its kind (messages::kind), never by the text.
MessageCode instance_message_code(const CodecInstance* inst);

// With on set, compressing writes an integrity tag ahead of the body
// (codec/tvk/integrity.h): a 64-bit hash and the size of the JPEG file that
// restoring will produce (with metadata discarded, the shortened one).
// Restoring a file that carries one always checks it; a mismatch fails the
// conversion. Where the tag cannot describe the result (a file that
// converted with a warning may restore to other bytes than were read) the
// output is the plain format and the status says why
// (ConversionStatus::tag). Off by default.
void set_integrity_check(CodecInstance* inst, bool on);

// With the check on: records in the tag that the TVK file's name is the
// JPEG's whole name with ".tvk" appended, so that restoring can remove
// just that. Off by default.
void set_integrity_name_record(CodecInstance* inst, bool appended);

// The status of the tag after a compression (ConversionStatus::tag).
enum IntegrityTagResult : int32_t {
    INTEGRITY_TAG_NOT_ASKED = 0,
    INTEGRITY_TAG_WRITTEN = 1,
    INTEGRITY_TAG_PLAIN_WARNING = 2,   // plain: converted with a warning
    // plain: metadata discarded, and the reader's record of where the
    // dropped segments stood did not fit the header (a fault of the codec;
    // such outputs are otherwise tagged)
    INTEGRITY_TAG_PLAIN_METADATA = 3,
};
int32_t instance_integrity_tag(const CodecInstance* inst);

// The bytes of a TVK stream's start that read_integrity_facts needs at most:
// "JS", four settings blocks and the version byte.
constexpr size_t kIntegrityPrefixBytes = 2 + 4 * 9 + 1;

struct IntegrityFacts {
    int32_t version = 0;       // 0 no tag, else the tag's version (1 or 2)
    bool name_record = false;  // version 2: the name was made by appending ".tvk"
    uint64_t jpeg_size = 0;    // version 2: the restored JPEG's size (0 for version 1)
    uint64_t hash = 0;         // XXH3-64 of the restored JPEG
};
enum IntegrityRead : int32_t { INTEGRITY_NONE = 0, INTEGRITY_TAGGED = 1, INTEGRITY_DAMAGED = 2 };

// What the first bytes of a TVK stream say of its integrity tag (at most
// kIntegrityPrefixBytes are looked at; a shorter prefix that ends inside
// the tag's blocks answers INTEGRITY_NONE). DAMAGED: blocks that begin like
// a tag but do not parse; restoring refuses such a file with "damaged
// integrity tag". *facts (optional) is filled for TAGGED, zeroed otherwise.
IntegrityRead read_integrity_facts(const uint8_t* data, size_t size, IntegrityFacts* facts);

// True when read_integrity_facts answers INTEGRITY_TAGGED.
bool has_integrity_tag(const uint8_t* data, size_t size);

// What a conversion ended with, beyond its result line.
struct ConversionStatus {
    int32_t level;       // error level: 0 none, 1 warning (also one that threshold 2 let through), 2 error
    int32_t file_kind;   // the input's kind as the set-up detected it (FileKind numbering)
    char detail[128];    // the instance's message: the text of the last warning or error, or empty
    MessageCode code = MessageCode::None;  // the code of detail (codec/frame/messages.h)
    int32_t tag = 0;     // a compression's IntegrityTagResult
};

// The settings of a conversion from memory: those of set_options,
// set_integrity_check and set_limits.
struct ConversionOptions {
    int32_t threshold = 1;         // 1 stops at the first warning, 2 lets warnings through
    uint8_t discard = 0;           // non-zero drops metadata segments when compressing
    bool integrity_check = false;  // compressing writes the integrity tag
    bool name_record = false;      // set_integrity_name_record
    uint64_t plane_limit = 0;      // set_limits; 0 keeps the built-in limits
    int64_t sequence_limit = 0;
    int32_t threads = 1;           // set_threads: threads for a compression
};

// One conversion from memory to memory in an instance of its own: the road
// that every caller converting a buffer takes. On success *out (from malloc,
// the caller frees it) and *out_size receive the output; on failure *out is
// null and *out_size 0. message (capacity message_capacity, cut to fit)
// receives the result line or the error text, and *status, when given, the
// level, kind, message and its code the conversion ended with. An input of
// more than INT32_MAX bytes is refused with "input is too large"; an
// instance that cannot be made, with "out of memory error".
bool convert_memory(const void* input, size_t input_size, const ConversionOptions& options, uint8_t** out,
                    int32_t* out_size, char* message, size_t message_capacity,
                    ConversionStatus* status = nullptr);

// For a caller that reads an input whole before converting it from memory:
// follows the marker structure of a JPEG stream as its bytes arrive, so that
// reading can stop at the first bad marker instead of the end of the file.
// feed() takes the next bytes of the input (from its first byte on) and
// answers false once the bytes fed so far settle a refusal: converting just
// them fails with the message that the whole input would give, whatever
// follows. Any other input (a TVK stream, bytes of another kind, a JPEG
// stream whose answer needs more of it) keeps answering true.
class JpegReadWatch {
public:
    bool feed(const uint8_t* data, size_t size);
    bool settled() const { return state_ == SETTLED; }

private:
    enum State : uint8_t { START, MARKER, COMMENT_RETRY, LENGTH, PAYLOAD, SCAN, SCAN_MARKER, SETTLED, READ_ON };
    void at_marker(uint8_t type);

    State state_ = START;
    uint8_t pair_[2] = {0, 0};
    uint8_t have_ = 0;
    uint8_t segment_ = 0;            // type of the segment read last
    bool header_seen_ = false;       // a segment was stored
    bool scan_seen_ = false;         // a byte of scan data was stored
    uint32_t expected_restart_ = 0;  // restart markers of the current scan so far
    size_t skip_ = 0;                // payload bytes of the current segment still to come
};

// Checks a conversion before its output is kept: converts `converted` back
// with the same options and compares the result with `original`. When
// `original` is a TVK stream (a restoration), the JPEG is compressed again
// with a tag if the original has one (no name record, no metadata
// discarded) and only what follows the tags is compared. True when
// they are identical (message and status are left as they are); otherwise
// false with the codec's message of the way back, or "Verify failed" when it
// restored other bytes, and the way back's status (level 2 and the text
// "Verify failed" for other bytes).
bool verify_conversion(const void* original, size_t original_size, const uint8_t* converted,
                       int32_t converted_size, const ConversionOptions& options, char* message,
                       size_t message_capacity, ConversionStatus* status = nullptr);
