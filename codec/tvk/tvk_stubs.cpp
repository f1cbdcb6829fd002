// Placeholders until the compressed-format layer lands; each fails with a clear message.
#include "codec/frame/codec_instance.h"
#include "codec/tvk/tvk_stages.h"

// Makes every stage defined here fail alike: each passes its instance to not_built, which records
// an error and returns false. The names are those of the working stages, so a program can link
// only one definition of each.
static bool not_built(CodecInstance* inst) {
    set_error(inst, LEVEL_ERROR, "TVK layer not built");
    return false;
}
bool range_check(CodecInstance* inst) { return not_built(inst); }
bool basis_tables(CodecInstance* inst) { return not_built(inst); }
bool dc_forward(CodecInstance* inst) { return not_built(inst); }
bool block_statistics(CodecInstance* inst) { return not_built(inst); }
bool tvk_encode(CodecInstance* inst) { return not_built(inst); }
bool tvk_decode(CodecInstance* inst) { return not_built(inst); }
bool dc_inverse(CodecInstance* inst) { return not_built(inst); }
