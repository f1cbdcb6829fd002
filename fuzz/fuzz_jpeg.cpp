// libFuzzer target: compresses the input memory to memory; when that
// succeeds, restores the result and requires the very same bytes back.
#include <cstdint>
#include <cstdlib>

#include "codec/frame/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 24)) return 0;
    uint8_t* packed = nullptr;
    int32_t packed_size = 0;
    char message[256];
    if (!convert_memory(data, size, 1, 0, &packed, &packed_size, message, sizeof message)) return 0;
    if (size < 2 || data[0] != 0xFF || data[1] != 0xD8) {
        // A TVK input restored to a JPEG: nothing to compare here.
        std::free(packed);
        return 0;
    }
    const bool same = verify_conversion(data, size, packed, packed_size, 1, 0, message, sizeof message);
    std::free(packed);
    if (!same) std::abort();  // compressed without a word, restored as another file
    return 0;
}
