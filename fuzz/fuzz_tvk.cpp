// libFuzzer target: the input is taken as a TVK stream (the "JS" magic is
// put in front when missing, so that mutations reach the decoder) and
// restored to a JPEG in memory. Any input must end in success or a clear
// error: no crash, no hang, no runaway memory.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/frame/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 24)) return 0;
    std::vector<uint8_t> input;
    if (size < 2 || data[0] != 0x4A || data[1] != 0x53) input = {0x4A, 0x53};
    input.insert(input.end(), data, data + size);
    uint8_t* out = nullptr;
    int32_t out_size = 0;
    char message[256];
    bool ok = convert_memory(input.data(), input.size(), 2, 0, &out, &out_size, message, sizeof message);
    if (ok && out && out_size > 1 && (out[0] != 0xFF || out[1] != 0xD8)) std::abort();
    std::free(out);
    return 0;
}
