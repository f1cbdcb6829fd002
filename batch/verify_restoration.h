// Verifying a restoration: the restored JPEG must compress to the TVK file
// it came from.
#pragma once

#include "codec/frame/codec.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// text into message (capacity message_capacity), cut to fit.
inline void PutVerifyMessage(char* message, size_t message_capacity, const char* text) {
    if (message_capacity == 0) return;
    const size_t n = strnlen(text, message_capacity - 1);
    std::memcpy(message, text, n);
    message[n] = '\0';
}

// The bytes of a TVK stream after its integrity tag: "JS" and the tag's
// leading settings blocks of 9 bytes each (the tag block and the hash, and
// from version 2 the restored size) skipped; the image's own block follows.
// A stream without a tag from after "JS".
inline size_t AfterIntegrityTag(const uint8_t* data, size_t size) {
    IntegrityFacts facts{};
    const size_t head = size < kIntegrityPrefixBytes ? size : kIntegrityPrefixBytes;
    if (read_integrity_facts(data, head, &facts) != INTEGRITY_TAGGED) return size < 2 ? size : 2;
    const size_t skip = 2 + 9 * (facts.version >= 2 ? 3 : 2);
    return skip < size ? skip : size;
}

// Compresses jpeg (restored from tvk) again, with a tag when tvk has one,
// and compares all that follows the tags: restoring has checked the hash
// already, and a tag of an earlier version or another name record says
// nothing about the image. False with the codec's message, or "Verify
// failed" when the bytes differ; *code (when given) receives the message's
// code.
inline bool VerifyRestoration(const uint8_t* tvk, size_t tvk_size, const uint8_t* jpeg, int32_t jpeg_size,
                              ConversionOptions options, char* message, size_t message_capacity,
                              MessageCode* code = nullptr) {
    options.integrity_check = has_integrity_tag(tvk, tvk_size < kIntegrityPrefixBytes ? tvk_size : kIntegrityPrefixBytes);
    options.name_record = false;
    options.discard = 0;
    uint8_t* back = nullptr;
    int32_t back_size = 0;
    // The caller's message stays that of the restoration unless this fails.
    char back_message[1024] = {0};
    ConversionStatus status{};
    if (!convert_memory(jpeg, jpeg_size > 0 ? static_cast<size_t>(jpeg_size) : 0, options, &back, &back_size,
                        back_message, sizeof back_message, &status)) {
        PutVerifyMessage(message, message_capacity, back_message);
        if (code) *code = status.code;
        return false;
    }
    const size_t size = back_size > 0 ? static_cast<size_t>(back_size) : 0;
    const size_t a = AfterIntegrityTag(tvk, tvk_size), b = AfterIntegrityTag(back, size);
    const bool same = tvk_size - a == size - b && std::memcmp(tvk + a, back + b, size - b) == 0;
    std::free(back);
    if (!same) {
        PutVerifyMessage(message, message_capacity, messages::kVerifyFailed);
        if (code) *code = MessageCode::VerifyFailed;
    }
    return same;
}
