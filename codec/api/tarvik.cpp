// The public C interface, built on the codec's own interface (codec.h).
#include "codec/api/tarvik.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "codec/frame/codec.h"
#include "codec/frame/file_path.h"
#include "codec/frame/output_file.h"
#include "codec/frame/codec_instance.h"
#include "codec/frame/messages.h"
#include "codec/frame/stream_info.h"

// A handle's settings (tarvik_set_option) and its last outcome. Made by
// calloc: all zero but the threads.
struct tarvik_handle {
    int result;
    // Can be set although result is TARVIK_OK: a conversion that succeeds still passes on the
    // codec's level and text.
    int level;
    // A fixed array, so that an outcome can be recorded without allocating, also when memory has
    // just run out.
    char message[1024];
    int error_number;  // tarvik_last_errno
    // At least 1: tarvik_create starts with 1, and tarvik_set_option turns 0 into a processor
    // count before storing it.
    int threads;
    bool check;
    bool ignore_warnings;
    bool discard_metadata;
    bool verify;
};

namespace {

constexpr char kVersion[] = "Tarvik v2.5j";

// Records the outcome of a call, replacing the one before. It zeroes error_number, so a path that
// reports an I/O failure must set that field after this call, not before. Text beyond 1023
// characters is cut.
void set_outcome(tarvik_handle* h, int result, int level, const char* text) {
    h->error_number = 0;
    h->result = result;
    h->level = level;
    std::snprintf(h->message, sizeof h->message, "%s", text ? text : "");
}

// The result code of a failed conversion, from the level and the code of
// the message the codec stopped with.
int classify(int32_t level, MessageCode code) {
    // The level goes first: a conversion stopped by a warning is TARVIK_WARNING whatever its
    // message code says.
    if (level == LEVEL_WARNING) return TARVIK_WARNING;
    switch (messages::kind(code)) {
        case MessageKind::Memory: return TARVIK_ERROR_MEMORY;
        case MessageKind::Io: return TARVIK_ERROR_IO;
        case MessageKind::Format: return TARVIK_ERROR_FORMAT;
        case MessageKind::Argument: return TARVIK_ERROR_ARGUMENT;
        case MessageKind::Unsupported: return TARVIK_ERROR_UNSUPPORTED;
        case MessageKind::Verify: return TARVIK_ERROR_VERIFY;
        // Both leave the switch for TARVIK_ERROR_CORRUPT, so a failure that came without a message
        // code still yields an error result.
        case MessageKind::Damaged:
        case MessageKind::None: break;
    }
    return TARVIK_ERROR_CORRUPT;
}

enum class Direction { ANY, COMPRESS, DECOMPRESS };

// Looks at the first two bytes only. A null pointer or fewer than two bytes is FILE_KIND_UNKNOWN,
// which convert_buffer does not refuse itself but leaves to the codec.
int32_t kind_of(const void* src, size_t size) {
    const auto* p = static_cast<const uint8_t*>(src);
    if (!p || size < 2) return FILE_KIND_UNKNOWN;
    if (p[0] == 0xFF && p[1] == 0xD8) return FILE_KIND_JPEG;
    if (p[0] == 0x4A && p[1] == 0x53) return FILE_KIND_TVK;
    return FILE_KIND_UNKNOWN;
}

// What one call runs with: the handle's settings, and those the call's
// options struct turns on.
struct Settings {
    bool ignore_warnings = false;
    bool discard_metadata = false;
    bool verify = false;
    bool check = false;
    int threads = 1;
};

// Merges with "or", so a call's options can turn a setting on but not off: with verify set on the
// handle and 0 in the options, verify stays on. check and threads come from the handle alone.
// Either pointer may be null.
Settings settings_of(const tarvik_handle* h, const tarvik_options* o) {
    Settings s;
    if (h) {
        s.ignore_warnings = h->ignore_warnings;
        s.discard_metadata = h->discard_metadata;
        s.verify = h->verify;
        s.check = h->check;
        s.threads = h->threads;
    }
    if (o) {
        s.ignore_warnings = s.ignore_warnings || o->ignore_warnings;
        s.discard_metadata = s.discard_metadata || o->discard_metadata;
        s.verify = s.verify || o->verify;
    }
    return s;
}

ConversionOptions codec_options(const Settings& s) {
    ConversionOptions c;
    c.threshold = s.ignore_warnings ? 2 : 1;
    c.discard = s.discard_metadata ? 1 : 0;
    c.integrity_check = s.check;
    c.threads = s.threads;
    return c;
}

// The common core of the memory and stream calls, also used by tarvik_convert_file when it
// verifies. The outputs are cleared first and set only on success, so after a failure *dst is null
// and there is nothing to free; after success the buffer belongs to the caller, who releases it
// with tarvik_free. The outcome is recorded in the handle. std::bad_alloc may pass through, so
// each caller has to catch it.
int convert_buffer(tarvik_handle* h, const void* src, size_t src_size, void** dst, size_t* dst_size,
                   const tarvik_options* options, Direction direction) {
    if (dst) *dst = nullptr;
    if (dst_size) *dst_size = 0;
    // Without a handle there is no place for a message, so only the code is returned.
    if (!h) return TARVIK_ERROR_ARGUMENT;
    // A null src is accepted when src_size is 0; such empty input goes on to the codec as an
    // unknown kind.
    if (!dst || !dst_size || (!src && src_size > 0)) {
        set_outcome(h, TARVIK_ERROR_ARGUMENT, LEVEL_ERROR, "invalid argument");
        return h->result;
    }
    // Only a positively recognised stream of the opposite kind is refused here; Direction::ANY
    // refuses none.
    const int32_t kind = kind_of(src, src_size);
    if ((direction == Direction::COMPRESS && kind == FILE_KIND_TVK) ||
        (direction == Direction::DECOMPRESS && kind == FILE_KIND_JPEG)) {
        set_outcome(h, TARVIK_ERROR_WRONG_KIND, LEVEL_ERROR,
                    kind == FILE_KIND_TVK ? "the input is a TVK stream, not a JPEG stream"
                                          : "the input is a JPEG stream, not a TVK stream");
        return h->result;
    }
    const Settings chosen = settings_of(h, options);
    // Starts as null so that the free after a failure is harmless when no buffer was made.
    uint8_t* out = nullptr;
    int32_t out_size = 0;
    ConversionStatus status{};
    char line[256];
    const ConversionOptions settings = codec_options(chosen);
    bool ok = convert_memory(src, src_size, settings, &out, &out_size, line, sizeof line, &status);
    if (ok && chosen.verify) {
        // verify_conversion writes into the same status. After a match the conversion's own status
        // is put back, so a warning it gave is still reported; after a mismatch the status of the
        // check stays and is what gets classified.
        ConversionStatus first = status;
        ok = verify_conversion(src, src_size, out, out_size, settings, line, sizeof line, &status);
        if (ok) status = first;
    }
    if (!ok) {
        // Also reached when the conversion worked but the check did not, and then drops a finished
        // result.
        std::free(out);
        // A failure with level 0 is recorded as LEVEL_ERROR, or tarvik_last_level would not show
        // it as an error.
        set_outcome(h, classify(status.level, status.code), status.level ? status.level : LEVEL_ERROR,
                    status.detail);
        return h->result;
    }
    set_outcome(h, TARVIK_OK, status.level, status.detail);
    *dst = out;
    *dst_size = static_cast<size_t>(out_size);
    return TARVIK_OK;
}

// No exception leaves the C interface: a failed allocation of the codec's
// stream objects becomes TARVIK_ERROR_MEMORY.
int convert_guarded(tarvik_handle* h, const void* src, size_t src_size, void** dst, size_t* dst_size,
                    const tarvik_options* options, Direction direction) {
    try {
        return convert_buffer(h, src, src_size, dst, dst_size, options, direction);
    } catch (const std::bad_alloc&) {
        // *dst is still null here, because convert_buffer sets it only after its last step that
        // can throw.
        if (h) set_outcome(h, TARVIK_ERROR_MEMORY, LEVEL_ERROR, messages::kOutOfMemory);
        return TARVIK_ERROR_MEMORY;
    }
}

// A whole file read into a malloc'd buffer (*data, the caller frees it);
// the message of a failure, MessageCode::None on success. Memory is grown
// without exceptions: throwing one when memory has run out can itself fail.
MessageCode read_whole_file(const char* path, uint8_t** data, size_t* size) {
    *data = nullptr;
    *size = 0;
    // Cleared so that ENOMEM below can only come from this open.
    errno = 0;
    FILE* f = tv_fopen(path, "rb");
    if (!f) return errno == ENOMEM ? MessageCode::OutOfMemory : MessageCode::InputOpen;
    constexpr size_t kChunk = size_t{1} << 20;
    uint8_t* buffer = nullptr;
    size_t used = 0, capacity = 0;
    MessageCode failure = MessageCode::None;
    // A broken JPEG stream is read up to its first bad marker only: the
    // codec refuses those bytes as it would the whole file.
    JpegReadWatch watch;
    for (;;) {
        // Keeps at least one chunk of 1,048,576 bytes free before each read. If the first read
        // gives 600,000 bytes, 448,576 are left, so the buffer grows to 2,097,152 and the next
        // read may take up to 1,497,152.
        if (capacity - used < kChunk) {
            if (capacity + kChunk > static_cast<size_t>(INT32_MAX) + kChunk) {
                failure = MessageCode::InputTooLarge;
                break;
            }
            // Kept in a second pointer because a failed realloc leaves the old block allocated;
            // buffer must still lead to it for the free below.
            auto* grown = static_cast<uint8_t*>(std::realloc(buffer, capacity + kChunk));
            if (!grown) {
                failure = MessageCode::OutOfMemory;
                break;
            }
            buffer = grown;
            capacity += kChunk;
        }
        const size_t got = std::fread(buffer + used, 1, capacity - used, f);
        // Zero means the end of the file or a read error; ferror tells them apart after the loop.
        if (got == 0) break;
        const bool more = watch.feed(buffer + used, got);
        // Counted before the loop may end, so the bytes at which the watch stopped are part of
        // what the codec sees. Stopping early is no failure here.
        used += got;
        if (!more) break;
    }
    if (failure == MessageCode::None && std::ferror(f)) failure = MessageCode::InputOpen;
    if (failure == MessageCode::None && used > static_cast<size_t>(INT32_MAX)) failure = MessageCode::InputTooLarge;
    std::fclose(f);
    if (failure != MessageCode::None) {
        // The caller gets no buffer after a failure: *data is still null from the start.
        std::free(buffer);
        return failure;
    }
    *data = buffer;
    *size = used;
    return MessageCode::None;
}

// The input of tarvik_convert_stream, read whole.
constexpr size_t kStreamChunk = size_t{1} << 20;

enum class ReadOutcome { OK, FAILED, TOO_LARGE, MEMORY };

// Calls read until it returns 0 for the end or a negative number for a failure. Short reads are
// fine, as each piece is appended by its own length. A failed allocation throws, which
// tarvik_convert_stream catches.
ReadOutcome read_all(tarvik_read_fn read, void* ctx, std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> chunk(kStreamChunk);
    for (;;) {
        const long got = read(ctx, chunk.data(), chunk.size());
        if (got < 0) return ReadOutcome::FAILED;
        if (got == 0) return ReadOutcome::OK;
        // A callback that claims more than it was offered is held to the chunk's size; otherwise
        // the insert would read past the chunk.
        const size_t n = std::min(static_cast<size_t>(got), chunk.size());
        // Tested before the insert, so bytes never holds more than INT32_MAX bytes, the range of
        // the codec's 32-bit sizes.
        if (bytes.size() + n > static_cast<size_t>(INT32_MAX)) return ReadOutcome::TOO_LARGE;
        bytes.insert(bytes.end(), chunk.data(), chunk.data() + n);
    }
}

}  // namespace

extern "C" {

// Changes a setting for later calls on this handle. The last outcome is left alone, so a refused
// option shows only in the return value and not in tarvik_last_result or tarvik_last_message.
int tarvik_set_option(tarvik_handle* handle, tarvik_option option, long value) {
    if (!handle) return TARVIK_ERROR_ARGUMENT;
    const bool on = value != 0;
    switch (option) {
        case TARVIK_OPTION_THREADS:
            // Compared while still a long, so that a huge value cannot turn into a valid one when
            // it is narrowed to int.
            if (value < 0 || value > kMaxBodyThreads) return TARVIK_ERROR_ARGUMENT;
            if (value == 0) {
                const unsigned processors = std::thread::hardware_concurrency();
                // hardware_concurrency may return 0 when the count is not known; the clamp makes
                // that 1 and caps large machines at kMaxBodyThreads.
                handle->threads = static_cast<int>(std::clamp<unsigned>(processors, 1, kMaxBodyThreads));
            } else {
                handle->threads = static_cast<int>(value);
            }
            return TARVIK_OK;
        case TARVIK_OPTION_CHECK: handle->check = on; return TARVIK_OK;
        case TARVIK_OPTION_IGNORE_WARNINGS: handle->ignore_warnings = on; return TARVIK_OK;
        case TARVIK_OPTION_DISCARD_METADATA: handle->discard_metadata = on; return TARVIK_OK;
        case TARVIK_OPTION_VERIFY: handle->verify = on; return TARVIK_OK;
    }
    // Reached by an option value outside the cases above, which a C caller can pass.
    return TARVIK_ERROR_ARGUMENT;
}

// The number is given only while the last result is an I/O error; after any other outcome, or
// without a handle, it is 0.
int tarvik_last_errno(const tarvik_handle* handle) {
    return handle && handle->result == TARVIK_ERROR_IO ? handle->error_number : 0;
}

// Needs no handle and records no outcome. The answer is built in a local struct and copied at the
// end, so info is untouched after a failure.
int tarvik_get_info(const void* data, size_t size, tarvik_info* info, size_t info_size) {
    if (!data || !info) return TARVIK_ERROR_ARGUMENT;
    StreamInfo facts;
    StreamInfoResult r;
    try {
        r = read_stream_info(static_cast<const uint8_t*>(data), size, &facts, nullptr);
    } catch (const std::bad_alloc&) {
        return TARVIK_ERROR_MEMORY;
    }
    switch (r) {
        case StreamInfoResult::OK: break;
        case StreamInfoResult::FORMAT: return TARVIK_ERROR_FORMAT;
        case StreamInfoResult::UNSUPPORTED: return TARVIK_ERROR_UNSUPPORTED;
        case StreamInfoResult::MEMORY: return TARVIK_ERROR_MEMORY;
        // The caller has handed over all the data there is, so needing more means that the stream
        // is cut short.
        case StreamInfoResult::NEED_MORE:
        case StreamInfoResult::DAMAGED: return TARVIK_ERROR_CORRUPT;
    }
    tarvik_info full{};
    full.kind = facts.file_kind == FILE_KIND_TVK ? TARVIK_KIND_TVK : TARVIK_KIND_JPEG;
    full.width = static_cast<unsigned>(facts.width);
    full.height = static_cast<unsigned>(facts.height);
    full.components = facts.components;
    // The frame markers of the JPEG standard that start progressive frames: SOF2, SOF6, SOF10 and
    // SOF14.
    full.progressive = facts.frame_marker == 0xC2 || facts.frame_marker == 0xC6 || facts.frame_marker == 0xCA ||
                       facts.frame_marker == 0xCE;
    full.has_check = facts.has_check ? 1 : 0;
    full.jpeg_size = facts.jpeg_size;
    // Copies no more than the caller's struct has room for: with a smaller info_size the trailing
    // fields are left out, and with a larger one the bytes beyond the struct known here stay as
    // they were.
    std::memcpy(info, &full, std::min(info_size, sizeof full));
    return TARVIK_OK;
}

size_t tarvik_compress_bound(size_t jpeg_size) {
    // 0 says that there is no bound, as the input is too large. For 1,000,000 bytes the result is
    // 1,000,000 + 500,000 + 4,096 = 1,504,096. At the limit of INT32_MAX the sum is 3,221,229,566,
    // which still fits a 32-bit size_t.
    if (jpeg_size > static_cast<size_t>(INT32_MAX)) return 0;
    // Half as much again as the input, and a margin for the container and
    // the tag. Photos shrink; what grows is metadata or trailing data that
    // the byte models cannot predict: random bytes grow by 11% at most
    // (64 KiB of random comment segments; 7% for 10 KB, 3% for 1 MB).
    return jpeg_size + jpeg_size / 2 + 4096;
}

// Reads the whole input, converts it in memory and only then calls write, so a failed conversion
// sends nothing. A failing write may leave earlier pieces with the receiver. The handle's settings
// alone apply, and the direction follows from the data.
int tarvik_convert_stream(tarvik_handle* handle, tarvik_read_fn read, void* read_ctx, tarvik_write_fn write,
                          void* write_ctx) {
    if (!handle) return TARVIK_ERROR_ARGUMENT;
    if (!read || !write) {
        set_outcome(handle, TARVIK_ERROR_ARGUMENT, LEVEL_ERROR, "invalid argument");
        return handle->result;
    }
    try {
        std::vector<uint8_t> input;
        // Cleared so that a number found afterwards was set during the reading; if a failing
        // callback sets none, EIO is used.
        errno = 0;
        const ReadOutcome got = read_all(read, read_ctx, input);
        const int cause = errno;
        if (got == ReadOutcome::FAILED) {
            set_outcome(handle, TARVIK_ERROR_IO, LEVEL_ERROR, "error reading input stream");
            // Has to follow set_outcome, which resets the number to 0.
            handle->error_number = cause ? cause : EIO;
            return handle->result;
        }
        if (got == ReadOutcome::TOO_LARGE) {
            set_outcome(handle, TARVIK_ERROR_ARGUMENT, LEVEL_ERROR, messages::kInputTooLarge);
            return handle->result;
        }
        void* output = nullptr;
        size_t output_size = 0;
        const int result =
            convert_buffer(handle, input.data(), input.size(), &output, &output_size, nullptr, Direction::ANY);
        if (result != TARVIK_OK) return result;
        // Gives the input's memory back before writing starts; clear() would keep the allocation.
        input = std::vector<uint8_t>();
        const auto* p = static_cast<const uint8_t*>(output);
        for (size_t done = 0; done < output_size;) {
            // Pieces of at most 1 MiB: an output of 2,500,000 bytes goes out as 1,048,576,
            // 1,048,576 and 402,848.
            const size_t n = std::min(kStreamChunk, output_size - done);
            errno = 0;
            const long taken = write(write_ctx, p + done, n);
            // A short count is a failure too: write must take the whole piece, as the rest is not
            // offered again.
            if (taken < 0 || static_cast<size_t>(taken) != n) {
                // Saved before free and set_outcome, either of which may change errno.
                const int write_cause = errno;
                std::free(output);
                set_outcome(handle, TARVIK_ERROR_IO, LEVEL_ERROR, "error writing output stream");
                handle->error_number = write_cause ? write_cause : EIO;
                return handle->result;
            }
            done += n;
        }
        std::free(output);
        // convert_buffer has already recorded the success, with any warning, so the outcome is not
        // set again.
        return TARVIK_OK;
    } catch (const std::bad_alloc&) {
        set_outcome(handle, TARVIK_ERROR_MEMORY, LEVEL_ERROR, messages::kOutOfMemory);
        return TARVIK_ERROR_MEMORY;
    }
}

unsigned tarvik_version_number(void) { return TARVIK_VERSION_NUMBER; }

const char* tarvik_version_string(void) { return kVersion; }

// Returns string literals, which the caller must not free; an unknown code also gets a text, never
// null.
const char* tarvik_result_text(int code) {
    switch (code) {
        case TARVIK_OK: return "success";
        case TARVIK_WARNING: return "the input is unusual (a warning); it converts with warnings ignored";
        case TARVIK_ERROR_ARGUMENT: return "invalid argument";
        case TARVIK_ERROR_MEMORY: return "not enough memory";
        case TARVIK_ERROR_IO: return "a file could not be opened, read or written";
        case TARVIK_ERROR_FORMAT: return "the input is neither a JPEG nor a TVK stream";
        case TARVIK_ERROR_WRONG_KIND: return "the input is of the other kind";
        case TARVIK_ERROR_UNSUPPORTED: return "the input uses a feature that is not supported";
        case TARVIK_ERROR_CORRUPT: return "the input is damaged or truncated";
        case TARVIK_ERROR_VERIFY: return "the restored output differs from the input";
        default: return "unknown result code";
    }
}

// The sign of a result code carries its class: positive for a warning, negative for an error, and
// 0 is neither. A new code has to keep to this.
int tarvik_is_warning(int code) { return code > 0 ? 1 : 0; }
int tarvik_is_error(int code) { return code < 0 ? 1 : 0; }

// Returns null when memory runs out. calloc and free run no constructors or destructors, so the
// handle may hold plain data only; a std::string member would break both ends.
tarvik_handle* tarvik_create(void) {
    auto* h = static_cast<tarvik_handle*>(std::calloc(1, sizeof(tarvik_handle)));
    if (h) h->threads = 1;
    return h;
}

// A null handle is allowed, as free ignores it. The pointer from tarvik_last_message dies with the
// handle.
void tarvik_destroy(tarvik_handle* handle) { std::free(handle); }

int tarvik_last_result(const tarvik_handle* handle) { return handle ? handle->result : TARVIK_ERROR_ARGUMENT; }
int tarvik_last_level(const tarvik_handle* handle) { return handle ? handle->level : LEVEL_ERROR; }
// Points into the handle, so the text changes with the next call that records an outcome; copy it
// to keep it.
const char* tarvik_last_message(const tarvik_handle* handle) { return handle ? handle->message : ""; }

int tarvik_convert(tarvik_handle* handle, const void* src, size_t src_size, void** dst, size_t* dst_size,
                   const tarvik_options* options) {
    return convert_guarded(handle, src, src_size, dst, dst_size, options, Direction::ANY);
}

int tarvik_compress(tarvik_handle* handle, const void* src, size_t src_size, void** dst, size_t* dst_size,
                    const tarvik_options* options) {
    return convert_guarded(handle, src, src_size, dst, dst_size, options, Direction::COMPRESS);
}

int tarvik_decompress(tarvik_handle* handle, const void* src, size_t src_size, void** dst, size_t* dst_size,
                      const tarvik_options* options) {
    return convert_guarded(handle, src, src_size, dst, dst_size, options, Direction::DECOMPRESS);
}

// Buffers have to come back through this call, because a program with another C runtime, as is
// common on Windows, has a different heap.
void tarvik_free(void* buffer) { std::free(buffer); }

// Takes one of two routes: with verify the conversion runs on buffers in memory, otherwise a codec
// instance works on the two files itself. Both record their outcome in the handle, and both add
// the system's error number when the result is an I/O error.
int tarvik_convert_file(tarvik_handle* handle, const char* src_path, const char* dst_path,
                        const tarvik_options* options) {
    if (!handle) return TARVIK_ERROR_ARGUMENT;
    if (!src_path || !dst_path || !*src_path || !*dst_path) {
        set_outcome(handle, TARVIK_ERROR_ARGUMENT, LEVEL_ERROR, "invalid argument");
        return handle->result;
    }
    try {
        const Settings chosen = settings_of(handle, options);
        if (chosen.verify) {
            // Converted and checked in memory; the file is written only then.
            uint8_t* original = nullptr;
            size_t original_size = 0;
            if (const MessageCode failure = read_whole_file(src_path, &original, &original_size);
                failure != MessageCode::None) {
                // Read at once, because the calls that record the outcome may change errno.
                const int cause = errno;
                set_outcome(handle, classify(LEVEL_ERROR, failure), LEVEL_ERROR, messages::text(failure));
                // Other results, such as a lack of memory, keep the 0 that set_outcome stored.
                if (handle->result == TARVIK_ERROR_IO) handle->error_number = cause ? cause : EIO;
                return handle->result;
            }
            void* converted = nullptr;
            size_t converted_size = 0;
            const int result = convert_buffer(handle, original, original_size, &converted, &converted_size,
                                              options, Direction::ANY);
            // The input is no longer needed, and freeing it here covers every way out below.
            std::free(original);
            if (result < 0) return result;
            // Reading and converting may have left a number behind; it must not pass for the cause
            // of a failed write.
            errno = 0;
            const OutputStatus written = write_whole_file(dst_path, converted, converted_size, src_path, true);
            const int cause = errno;
            std::free(converted);
            if (written != OUTPUT_OK) {
                set_outcome(handle, classify(LEVEL_ERROR, output_status_code(written)), LEVEL_ERROR,
                            output_status_message(written));
                if (handle->result == TARVIK_ERROR_IO) handle->error_number = cause ? cause : EIO;
                return handle->result;
            }
            return result;
        }
        // The codec writes the whole output or none (and leaves whatever was
        // at dst_path as it was after a failure).
        CodecInstance* inst = create_instance();
        if (!inst) {
            set_outcome(handle, TARVIK_ERROR_MEMORY, LEVEL_ERROR, messages::kOutOfMemory);
            return handle->result;
        }
        // The same mapping as in codec_options; the two must change together, or a file would
        // convert differently with and without verify.
        set_options(inst, chosen.ignore_warnings ? 2 : 1, chosen.discard_metadata ? 1 : 0);
        set_threads(inst, chosen.threads);
        set_integrity_check(inst, chosen.check);
        char line[256];
        errno = 0;
        bool ok = convert_files(inst, src_path, dst_path, line, sizeof line);
        // Saved before destroy_instance, whose clean-up may change errno.
        const int cause = errno;
        // Level, code, text and kind live in the instance, so they are copied out before it is
        // destroyed. At level 0 the code and text are not read, and the outcome stays without a
        // message.
        int32_t level = inst->error_level;
        MessageCode code = level ? inst->message_code : MessageCode::None;
        std::string detail = level ? inst->message : "";
        const bool unknown_kind = inst->file_kind == FILE_KIND_UNKNOWN || inst->file_kind == FILE_KIND_NOT_DETECTED;
        destroy_instance(inst);
        // A true result from convert_files is not enough: if the instance did not recognise the
        // input's kind, the call is turned into a failure with its own code and text.
        if (ok && unknown_kind) {
            ok = false;
            level = LEVEL_ERROR;
            code = MessageCode::UnknownFiletype;
            detail = messages::kUnknownFiletype;
        }
        if (!ok) {
            // As in convert_buffer, a failure without a level counts as LEVEL_ERROR, both for
            // choosing the code and for the record.
            set_outcome(handle, classify(level ? level : LEVEL_ERROR, code), level ? level : LEVEL_ERROR,
                        detail.c_str());
            if (handle->result == TARVIK_ERROR_IO) handle->error_number = cause ? cause : EIO;
            return handle->result;
        }
        // The level may still be that of a warning, which the caller can read with
        // tarvik_last_level and tarvik_last_message.
        set_outcome(handle, TARVIK_OK, level, detail.c_str());
        return TARVIK_OK;
    } catch (const std::bad_alloc&) {
        set_outcome(handle, TARVIK_ERROR_MEMORY, LEVEL_ERROR, messages::kOutOfMemory);
        return TARVIK_ERROR_MEMORY;
    }
}

}  // extern "C"
