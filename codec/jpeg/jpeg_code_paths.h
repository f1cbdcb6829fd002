// The Huffman coders twice: for every x86-64 processor, and for x86-64-v3
// (TARVIK_V3, builtins.h), chosen at run time as the model coder chooses its
// code (TARVIK_BASELINE, set_baseline_code).
//
// Nothing here is visible outside codec/jpeg.
#pragma once

#include "codec/frame/builtins.h"
#include "codec/frame/codec_instance.h"
#include "codec/tvk/coefficient_coding.h"

namespace jpeg_detail {

inline bool use_v3_code(const CodecInstance* inst) {
#if TARVIK_V3_CODE
    return processor_specific_code(inst);
#else
    (void)inst;
    return false;
#endif
}

}  // namespace jpeg_detail
