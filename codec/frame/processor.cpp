/*
 * Combines a process-wide answer about the processor and environment with the instance's own flag
 * to choose the hot code.
 */
#include "codec/frame/processor.h"

#include <cstdlib>
#include <cstring>

#include "codec/frame/builtins.h"
#include "codec/frame/codec.h"
#include "codec/frame/codec_instance.h"

namespace {

#if TARVIK_V3_CODE
bool baseline_forced_by_environment() {
    const char* v = std::getenv("TARVIK_BASELINE");
    // Unset, empty and "0" leave the choice open; any other text, even "00", forces the baseline.
    return v && *v && std::strcmp(v, "0") != 0;
}
#endif

}  // namespace

bool processor_specific_code(const CodecInstance* inst) {
#if TARVIK_V3_CODE
    // Asked once per process, as the environment is read once.
    static const bool v3 = tarvik::processor_runs_x86_64_v3() && !baseline_forced_by_environment();
    // The flag is read on each call, so it can differ between instances.
    return v3 && !inst->baseline_code;
#else
    (void)inst;
    return false;
#endif
}

void set_baseline_code(CodecInstance* inst, uint8_t baseline) {
    if (inst) inst->baseline_code = baseline;
}
