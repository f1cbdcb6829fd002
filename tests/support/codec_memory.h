// Converting a buffer with the codec, memory to memory, on the calling
// thread: the expected answer that tests of the tool and the workers compare
// their outputs with.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codec/frame/codec.h"

namespace tarvik_test {

// True on success, with the output in out; threshold 1 stops at a warning, 2 lets it through.
inline bool codec_convert(const std::vector<uint8_t>& in, std::vector<uint8_t>& out, int threshold = 1) {
    uint8_t* buf = nullptr;
    int32_t size = 0;
    char msg[1024];
    const bool ok = convert_memory(in.data(), in.size(), {.threshold = threshold}, &buf, &size, msg, sizeof msg);
    if (ok) out.assign(buf, buf + size);
    std::free(buf);
    return ok;
}

}  // namespace tarvik_test
