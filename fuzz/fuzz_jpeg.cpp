// libFuzzer target: compresses the input memory to memory; when that
// succeeds, restores the result and requires the very same bytes back.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "codec/frame/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 24)) return 0;
    CodecInstance* inst = create_instance();
    if (!inst) return 0;
    set_options(inst, 1, 0);
    setup_streams(inst, data, true, static_cast<int32_t>(size), nullptr, true);
    uint8_t* packed = nullptr;
    int32_t packed_size = 0;
    char message[256];
    bool ok = convert(inst, &packed, &packed_size, message, sizeof message);
    destroy_instance(inst);
    if (!ok || !packed) {
        std::free(packed);
        return 0;
    }
    if (size < 2 || data[0] != 0xFF || data[1] != 0xD8) {
        // A TVK input restored to a JPEG: nothing to compare here.
        std::free(packed);
        return 0;
    }
    CodecInstance* back = create_instance();
    setup_streams(back, packed, true, packed_size, nullptr, true);
    uint8_t* restored = nullptr;
    int32_t restored_size = 0;
    bool restored_ok = convert(back, &restored, &restored_size, message, sizeof message);
    destroy_instance(back);
    std::free(packed);
    bool same = restored_ok && restored && static_cast<size_t>(restored_size) == size &&
                std::memcmp(restored, data, size) == 0;
    std::free(restored);
    if (!same) std::abort();  // compressed without a word, restored as another file
    return 0;
}
