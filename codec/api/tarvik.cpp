// The public C interface, built on the codec's own interface (codec.h).
#include "codec/api/tarvik.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "codec/frame/codec.h"
#include "codec/frame/file_path.h"
#include "codec/frame/output_file.h"
#include "codec/frame/codec_instance.h"
#include "codec/frame/messages.h"

struct tarvik_handle {
    int result;
    int level;
    char message[1024];
};

namespace {

constexpr char kVersion[] = "Tarvik v2.5j";

void set_outcome(tarvik_handle* h, int result, int level, const char* text) {
    h->result = result;
    h->level = level;
    std::snprintf(h->message, sizeof h->message, "%s", text ? text : "");
}

// The result code of a failed conversion, from the level and the code of
// the message the codec stopped with.
int classify(int32_t level, MessageCode code) {
    if (level == LEVEL_WARNING) return TARVIK_WARNING;
    switch (messages::kind(code)) {
        case MessageKind::Memory: return TARVIK_ERROR_MEMORY;
        case MessageKind::Io: return TARVIK_ERROR_IO;
        case MessageKind::Format: return TARVIK_ERROR_FORMAT;
        case MessageKind::Argument: return TARVIK_ERROR_ARGUMENT;
        case MessageKind::Unsupported: return TARVIK_ERROR_UNSUPPORTED;
        case MessageKind::Verify: return TARVIK_ERROR_VERIFY;
        case MessageKind::Damaged:
        case MessageKind::None: break;
    }
    return TARVIK_ERROR_CORRUPT;
}

enum class Direction { ANY, COMPRESS, DECOMPRESS };

int32_t kind_of(const void* src, size_t size) {
    const auto* p = static_cast<const uint8_t*>(src);
    if (!p || size < 2) return FILE_KIND_UNKNOWN;
    if (p[0] == 0xFF && p[1] == 0xD8) return FILE_KIND_JPEG;
    if (p[0] == 0x4A && p[1] == 0x53) return FILE_KIND_TVK;
    return FILE_KIND_UNKNOWN;
}

int32_t threshold_of(const tarvik_options* o) { return o && o->ignore_warnings ? 2 : 1; }
uint8_t discard_of(const tarvik_options* o) { return o && o->discard_metadata ? 1 : 0; }
bool verify_of(const tarvik_options* o) { return o && o->verify; }

int convert_buffer(tarvik_handle* h, const void* src, size_t src_size, void** dst, size_t* dst_size,
                   const tarvik_options* options, Direction direction) {
    if (dst) *dst = nullptr;
    if (dst_size) *dst_size = 0;
    if (!h) return TARVIK_ERROR_ARGUMENT;
    if (!dst || !dst_size || (!src && src_size > 0)) {
        set_outcome(h, TARVIK_ERROR_ARGUMENT, LEVEL_ERROR, "invalid argument");
        return h->result;
    }
    const int32_t kind = kind_of(src, src_size);
    if ((direction == Direction::COMPRESS && kind == FILE_KIND_TVK) ||
        (direction == Direction::DECOMPRESS && kind == FILE_KIND_JPEG)) {
        set_outcome(h, TARVIK_ERROR_WRONG_KIND, LEVEL_ERROR,
                    kind == FILE_KIND_TVK ? "the input is a TVK stream, not a JPEG stream"
                                          : "the input is a JPEG stream, not a TVK stream");
        return h->result;
    }
    const int32_t threshold = threshold_of(options);
    const uint8_t discard = discard_of(options);
    uint8_t* out = nullptr;
    int32_t out_size = 0;
    ConversionStatus status{};
    char line[256];
    const ConversionOptions settings{.threshold = threshold, .discard = discard};
    bool ok = convert_memory(src, src_size, settings, &out, &out_size, line, sizeof line, &status);
    if (ok && verify_of(options)) {
        ConversionStatus first = status;
        ok = verify_conversion(src, src_size, out, out_size, settings, line, sizeof line, &status);
        if (ok) status = first;
    }
    if (!ok) {
        std::free(out);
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
    errno = 0;
    FILE* f = tv_fopen(path, "rb");
    if (!f) return errno == ENOMEM ? MessageCode::OutOfMemory : MessageCode::InputOpen;
    constexpr size_t kChunk = size_t{1} << 20;
    uint8_t* buffer = nullptr;
    size_t used = 0, capacity = 0;
    MessageCode failure = MessageCode::None;
    for (;;) {
        if (capacity - used < kChunk) {
            if (capacity + kChunk > static_cast<size_t>(INT32_MAX) + kChunk) {
                failure = MessageCode::InputTooLarge;
                break;
            }
            auto* grown = static_cast<uint8_t*>(std::realloc(buffer, capacity + kChunk));
            if (!grown) {
                failure = MessageCode::OutOfMemory;
                break;
            }
            buffer = grown;
            capacity += kChunk;
        }
        const size_t got = std::fread(buffer + used, 1, capacity - used, f);
        used += got;
        if (got == 0) break;
    }
    if (failure == MessageCode::None && std::ferror(f)) failure = MessageCode::InputOpen;
    if (failure == MessageCode::None && used > static_cast<size_t>(INT32_MAX)) failure = MessageCode::InputTooLarge;
    std::fclose(f);
    if (failure != MessageCode::None) {
        std::free(buffer);
        return failure;
    }
    *data = buffer;
    *size = used;
    return MessageCode::None;
}

}  // namespace

extern "C" {

unsigned tarvik_version_number(void) { return TARVIK_VERSION_NUMBER; }

const char* tarvik_version_string(void) { return kVersion; }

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

int tarvik_is_warning(int code) { return code > 0 ? 1 : 0; }
int tarvik_is_error(int code) { return code < 0 ? 1 : 0; }

tarvik_handle* tarvik_create(void) {
    auto* h = static_cast<tarvik_handle*>(std::calloc(1, sizeof(tarvik_handle)));
    return h;
}

void tarvik_destroy(tarvik_handle* handle) { std::free(handle); }

int tarvik_last_result(const tarvik_handle* handle) { return handle ? handle->result : TARVIK_ERROR_ARGUMENT; }
int tarvik_last_level(const tarvik_handle* handle) { return handle ? handle->level : LEVEL_ERROR; }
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

void tarvik_free(void* buffer) { std::free(buffer); }

int tarvik_convert_file(tarvik_handle* handle, const char* src_path, const char* dst_path,
                        const tarvik_options* options) {
    if (!handle) return TARVIK_ERROR_ARGUMENT;
    if (!src_path || !dst_path || !*src_path || !*dst_path) {
        set_outcome(handle, TARVIK_ERROR_ARGUMENT, LEVEL_ERROR, "invalid argument");
        return handle->result;
    }
    try {
        if (verify_of(options)) {
            // Converted and checked in memory; the file is written only then.
            uint8_t* original = nullptr;
            size_t original_size = 0;
            if (const MessageCode failure = read_whole_file(src_path, &original, &original_size);
                failure != MessageCode::None) {
                set_outcome(handle, classify(LEVEL_ERROR, failure), LEVEL_ERROR, messages::text(failure));
                return handle->result;
            }
            void* converted = nullptr;
            size_t converted_size = 0;
            const int result = convert_buffer(handle, original, original_size, &converted, &converted_size,
                                              options, Direction::ANY);
            std::free(original);
            if (result < 0) return result;
            const OutputStatus written = write_whole_file(dst_path, converted, converted_size, src_path, true);
            std::free(converted);
            if (written != OUTPUT_OK) {
                set_outcome(handle, classify(LEVEL_ERROR, output_status_code(written)), LEVEL_ERROR,
                            output_status_message(written));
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
        set_options(inst, threshold_of(options), discard_of(options));
        char line[256];
        bool ok = convert_files(inst, src_path, dst_path, line, sizeof line);
        int32_t level = inst->error_level;
        MessageCode code = level ? inst->message_code : MessageCode::None;
        std::string detail = level ? inst->message : "";
        const bool unknown_kind = inst->file_kind == FILE_KIND_UNKNOWN || inst->file_kind == FILE_KIND_NOT_DETECTED;
        destroy_instance(inst);
        if (ok && unknown_kind) {
            ok = false;
            level = LEVEL_ERROR;
            code = MessageCode::UnknownFiletype;
            detail = messages::kUnknownFiletype;
        }
        if (!ok) {
            set_outcome(handle, classify(level ? level : LEVEL_ERROR, code), level ? level : LEVEL_ERROR,
                        detail.c_str());
            return handle->result;
        }
        set_outcome(handle, TARVIK_OK, level, detail.c_str());
        return TARVIK_OK;
    } catch (const std::bad_alloc&) {
        set_outcome(handle, TARVIK_ERROR_MEMORY, LEVEL_ERROR, messages::kOutOfMemory);
        return TARVIK_ERROR_MEMORY;
    }
}

}  // extern "C"
