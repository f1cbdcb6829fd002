// libFuzzer target: see threads_one in fuzz/entries.h.
#include <cstddef>
#include <cstdint>

#include "fuzz/entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tarvik_fuzz::threads_one(data, size);
    return 0;
}
