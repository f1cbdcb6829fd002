#include "fuzz/entries.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/frame/codec.h"

namespace tarvik_fuzz {

namespace {

// Inputs above this are not worth a fuzzer's time (the runs cap them far lower).
constexpr size_t kMaxInput = size_t(1) << 24;

struct Result {
    bool ok = false;
    uint8_t* bytes = nullptr;
    int32_t size = 0;
    Result() = default;
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    ~Result() { std::free(bytes); }
};

// One memory-to-memory conversion on a fresh instance with the fuzz budget
// (or another one for the planes), on the given threads.
void convert_memory(const uint8_t* data, size_t size, int32_t threshold, Result* out, int32_t threads = 1,
                    uint64_t plane_limit = kPlaneBudget, ConversionStatus* status = nullptr) {
    char message[256];
    const ConversionOptions options{.threshold = threshold,
                                    .plane_limit = plane_limit,
                                    .sequence_limit = kSequenceBudget,
                                    .threads = threads};
    out->ok = ::convert_memory(data, size, options, &out->bytes, &out->size, message, sizeof message, status);
    // Success without bytes is a fault of its own.
    if (out->ok && (!out->bytes || out->size <= 0)) std::abort();
}

bool starts_with(const uint8_t* p, int32_t n, uint8_t a, uint8_t b) {
    return n >= 2 && p[0] == a && p[1] == b;
}

}  // namespace

void jpeg_one(const uint8_t* data, size_t size) {
    if (size > kMaxInput) return;
    Result packed;
    ConversionStatus status{};
    convert_memory(data, size, 2, &packed, 1, kPlaneBudget, &status);
    if (packed.ok && !starts_with(packed.bytes, packed.size, 'J', 'S')) std::abort();
    // Callers that read a file whole stop where the watch settles: the bytes
    // up to there must be refused with the whole input's message.
    JpegReadWatch watch;
    size_t settled = 0;
    while (settled < size && watch.feed(data + settled, 1)) ++settled;
    if (!watch.settled()) return;
    Result cut;
    ConversionStatus cut_status{};
    convert_memory(data, settled + 1, 2, &cut, 1, kPlaneBudget, &cut_status);
    if (packed.ok || cut.ok || cut_status.level != status.level || std::strcmp(cut_status.detail, status.detail) != 0)
        std::abort();
}

void tvk_one(const uint8_t* data, size_t size) {
    if (size > kMaxInput) return;
    std::vector<uint8_t> input;
    if (!starts_with(data, static_cast<int32_t>(size < 2 ? size : 2), 'J', 'S')) input = {'J', 'S'};
    input.insert(input.end(), data, data + size);
    Result restored;
    convert_memory(input.data(), input.size(), 2, &restored);
    if (restored.ok && !starts_with(restored.bytes, restored.size, 0xFF, 0xD8)) std::abort();
}

void roundtrip_one(const uint8_t* data, size_t size) {
    if (size > kMaxInput || !starts_with(data, static_cast<int32_t>(size < 2 ? size : 2), 0xFF, 0xD8))
        return;
    Result packed;
    convert_memory(data, size, 1, &packed);
    if (!packed.ok) return;
    Result restored;
    convert_memory(packed.bytes, static_cast<size_t>(packed.size), 1, &restored);
    // Accepted without a warning, so it must come back byte for byte.
    if (!restored.ok || static_cast<size_t>(restored.size) != size ||
        std::memcmp(restored.bytes, data, size) != 0)
        std::abort();
    // Without its metadata and tagged: the tag describes what restoring
    // gives, so restoring (which checks it) must succeed.
    Result shortened;
    ConversionStatus status{};
    char message[256];
    shortened.ok = ::convert_memory(data, size,
                                    {.discard = 1,
                                     .integrity_check = true,
                                     .plane_limit = kPlaneBudget,
                                     .sequence_limit = kSequenceBudget},
                                    &shortened.bytes, &shortened.size, message, sizeof message, &status);
    if (!shortened.ok || status.tag != INTEGRITY_TAG_WRITTEN) std::abort();
    Result back;
    convert_memory(shortened.bytes, static_cast<size_t>(shortened.size), 1, &back);
    if (!back.ok || static_cast<size_t>(back.size) > size) std::abort();
}

void threads_one(const uint8_t* data, size_t size) {
    if (size > kMaxInput || !starts_with(data, static_cast<int32_t>(size < 2 ? size : 2), 0xFF, 0xD8))
        return;
    for (int32_t threshold : {1, 2}) {
        Result one, three;
        ConversionStatus one_status{}, three_status{};
        convert_memory(data, size, threshold, &one, 1, kThreadsPlaneBudget, &one_status);
        convert_memory(data, size, threshold, &three, 3, kThreadsPlaneBudget, &three_status);
        if (one.ok != three.ok || one_status.level != three_status.level ||
            std::strcmp(one_status.detail, three_status.detail) != 0 || one.size != three.size ||
            (one.size > 0 && std::memcmp(one.bytes, three.bytes, static_cast<size_t>(one.size)) != 0))
            std::abort();
    }
}

Entry entry_for(const char* name) {
    if (std::strcmp(name, "jpeg") == 0) return jpeg_one;
    if (std::strcmp(name, "tvk") == 0) return tvk_one;
    if (std::strcmp(name, "roundtrip") == 0) return roundtrip_one;
    if (std::strcmp(name, "threads") == 0) return threads_one;
    return nullptr;
}

}  // namespace tarvik_fuzz
