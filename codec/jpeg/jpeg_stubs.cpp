// Placeholders until the JPEG layer lands; each fails with a clear message.
#include "codec/frame/codec_instance.h"
#include "codec/jpeg/jpeg_stages.h"

// Stands in for the JPEG stages with functions that do no work: each hands its instance to one
// shared helper, which records an error-level message and returns false, so a caller that tests
// the result stops there.
static bool not_built(CodecInstance* inst) {
    set_error(inst, LEVEL_ERROR, "JPEG layer not built");
    return false;
}
bool parse_marker_segment(CodecInstance* inst, uint8_t, int32_t, const uint8_t*) { return not_built(inst); }
bool setup_image(CodecInstance* inst) { return not_built(inst); }
bool read_jpeg(CodecInstance* inst) { return not_built(inst); }
bool decode_scans(CodecInstance* inst) { return not_built(inst); }
bool check_reconstruction(CodecInstance* inst) { return not_built(inst); }
bool encode_scans(CodecInstance* inst) { return not_built(inst); }
bool write_jpeg(CodecInstance* inst) { return not_built(inst); }
