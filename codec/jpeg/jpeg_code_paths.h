// The Huffman coders twice: for every x86-64 processor, and for x86-64-v3
// (BMI2 shifts, LZCNT, POPCNT, AVX2), chosen at run time as the model coder
// chooses its code (TARVIK_BASELINE, set_baseline_code). A v3 entry point
// inlines everything it calls (flatten), so that no function is built for v3
// alone under a name the baseline code might call.
//
// Nothing here is visible outside codec/jpeg.
#pragma once

#include "codec/frame/codec_instance.h"
#include "codec/tvk/coefficient_coding.h"

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define TARVIK_JPEG_V3_CODE 1
#define TARVIK_JPEG_V3                                                                                            \
    __attribute__((target("avx,avx2,bmi,bmi2,f16c,fma,lzcnt,movbe,popcnt,sse3,ssse3,sse4.1,sse4.2,xsave"), \
                   flatten))
#else
#define TARVIK_JPEG_V3_CODE 0
#endif

namespace jpeg_detail {

inline bool use_v3_code(const CodecInstance* inst) {
#if TARVIK_JPEG_V3_CODE
    return processor_specific_code(inst);
#else
    (void)inst;
    return false;
#endif
}

}  // namespace jpeg_detail
