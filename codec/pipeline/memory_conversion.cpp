// Conversions from memory to memory: one instance per call, created,
// converted and destroyed here, so that no caller repeats the sequence.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codec/frame/codec.h"
#include "codec/frame/codec_instance.h"
#include "codec/frame/messages.h"

namespace {

void put_message(char* message, size_t capacity, const char* text) {
    if (message && capacity > 0) std::snprintf(message, capacity, "%s", text);
}

void put_status(ConversionStatus* status, int32_t level, int32_t kind, MessageCode code, const char* text) {
    if (!status) return;
    status->level = level;
    status->file_kind = kind;
    status->code = code;
    put_message(status->detail, sizeof status->detail, text);
}

// A failure of this road itself, before or after the instance's own.
void put_failure(char* message, size_t capacity, ConversionStatus* status, int32_t kind, MessageCode code) {
    put_message(message, capacity, messages::text(code));
    put_status(status, LEVEL_ERROR, kind, code, messages::text(code));
}

}  // namespace

bool convert_memory(const void* input, size_t input_size, const ConversionOptions& options, uint8_t** out,
                    int32_t* out_size, char* message, size_t message_capacity, ConversionStatus* status) {
    uint8_t* buffer = nullptr;
    int32_t size = 0;
    if (out) *out = nullptr;
    if (out_size) *out_size = 0;
    if (input_size > static_cast<size_t>(INT32_MAX)) {
        put_failure(message, message_capacity, status, FILE_KIND_NOT_DETECTED, MessageCode::InputTooLarge);
        return false;
    }
    CodecInstance* inst = create_instance();
    if (!inst) {
        put_failure(message, message_capacity, status, FILE_KIND_NOT_DETECTED, MessageCode::OutOfMemory);
        return false;
    }
    set_options(inst, options.threshold, options.discard);
    set_integrity_check(inst, options.integrity_check);
    set_integrity_name_record(inst, options.name_record);
    set_limits(inst, options.plane_limit, options.sequence_limit);
    set_threads(inst, options.threads);
    setup_streams(inst, input, true, static_cast<int32_t>(input_size), nullptr, true);
    const bool ok = convert(inst, &buffer, &size, message, message_capacity);
    if (inst->error_level)
        put_status(status, inst->error_level, inst->file_kind, inst->message_code, inst->message);
    else
        put_status(status, LEVEL_NONE, inst->file_kind, MessageCode::None, "");
    if (status) status->tag = inst->integrity_tag;
    destroy_instance(inst);
    if (!ok) {
        std::free(buffer);
        return false;
    }
    if (out && out_size) {
        *out = buffer;
        *out_size = buffer ? size : 0;
    } else {
        std::free(buffer);
    }
    return true;
}

namespace {

// Where a TVK stream's bytes continue after "JS" and its integrity tag's
// blocks (the tag and the hash, from version 2 also the size); the image's
// own parameters block follows.
size_t after_integrity_tag(const uint8_t* data, size_t size) {
    IntegrityFacts facts{};
    const size_t head = size < kIntegrityPrefixBytes ? size : kIntegrityPrefixBytes;
    if (read_integrity_facts(data, head, &facts) != INTEGRITY_TAGGED) return size < 2 ? size : 2;
    const size_t skip = 2 + 9 * (facts.version >= 2 ? 3 : 2);
    return skip < size ? skip : size;
}

}  // namespace

bool verify_conversion(const void* original, size_t original_size, const uint8_t* converted,
                       int32_t converted_size, const ConversionOptions& options, char* message,
                       size_t message_capacity, ConversionStatus* status) {
    const auto* first = static_cast<const uint8_t*>(original);
    // A restoration is checked by compressing the JPEG again, with a tag
    // when the TVK file has one, and comparing what follows the tags:
    // restoring has checked the hash already, and a tag of another version
    // or name record says nothing about the image.
    const bool restoration = original_size >= 2 && first[0] == 'J' && first[1] == 'S';
    ConversionOptions way_back = options;
    if (restoration) {
        way_back.integrity_check =
            has_integrity_tag(first, original_size < kIntegrityPrefixBytes ? original_size : kIntegrityPrefixBytes);
        way_back.name_record = false;
        way_back.discard = 0;
    }
    uint8_t* back = nullptr;
    int32_t back_size = 0;
    // The caller's message and status keep those of the first conversion
    // unless the way back fails.
    char back_message[1024] = {0};
    ConversionStatus back_status{};
    if (!convert_memory(converted, converted_size > 0 ? static_cast<size_t>(converted_size) : 0, way_back,
                        &back, &back_size, back_message, sizeof back_message, &back_status)) {
        put_message(message, message_capacity, back_message);
        if (status) *status = back_status;
        return false;
    }
    const size_t size = back_size > 0 ? static_cast<size_t>(back_size) : 0;
    const size_t a = restoration ? after_integrity_tag(first, original_size) : 0;
    const size_t b = restoration ? after_integrity_tag(back, size) : 0;
    const bool same = original_size - a == size - b && (size == b || std::memcmp(back + b, first + a, size - b) == 0);
    std::free(back);
    if (!same) {
        put_failure(message, message_capacity, status, back_status.file_kind, MessageCode::VerifyFailed);
    }
    return same;
}
