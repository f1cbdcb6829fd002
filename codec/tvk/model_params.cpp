#include "codec/frame/codec_instance.h"
#include "codec/tvk/tvk_stages.h"

namespace {

// Automatic model parameters: the first row whose threshold for the
// component's class is at or below its block count decides.
struct ParamRow {
    int32_t threshold[3];  // class 0, 1, 2
    uint8_t segment_count;
    uint8_t noise_threshold;
};

constexpr ParamRow kParamRows[6] = {
    {{76800, 19200, 19200}, 10, 7}, {{19200, 4800, 4800}, 10, 6}, {{10800, 2700, 2700}, 10, 5},
    {{4800, 1200, 1200}, 10, 5},    {{1200, 300, 300}, 10, 4},    {{0, 0, 0}, 10, 4},
};

}  // namespace

void derive_model_params(CodecInstance* inst, int c) {
    const ComponentRecord& comp = inst->components[c];
    int cls = comp.param_class < 0 || comp.param_class > 2 ? 0 : comp.param_class;
    for (const ParamRow& row : kParamRows) {
        if (row.threshold[cls] <= comp.block_count) {
            inst->segment_counts[c] = row.segment_count;
            inst->noise_thresholds[c] = row.noise_threshold;
            return;
        }
    }
}

void derive_auto_model_params(CodecInstance* inst) {
    if (!inst->auto_model_params) return;
    for (int c = 0; c < inst->component_count; ++c) derive_model_params(inst, c);
}
