// The Huffman coders twice: for every x86-64 processor, and for x86-64-v3
// (TARVIK_V3, builtins.h), chosen at run time by the choice the model coder
// follows too (codec/frame/processor.h).
//
// Nothing here is visible outside codec/jpeg.
#pragma once

#include "codec/frame/builtins.h"
#include "codec/frame/codec_instance.h"
#include "codec/frame/processor.h"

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
