#include "codec/frame/processor.h"

#include <cstdlib>
#include <cstring>

#include "codec/frame/builtins.h"
#include "codec/frame/codec_instance.h"

namespace {

#if TARVIK_V3_CODE
bool processor_runs_v3() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("x86-64-v3");
}
#endif

}  // namespace

bool baseline_forced_by_environment() {
    const char* v = std::getenv("TARVIK_BASELINE");
    return v && *v && std::strcmp(v, "0") != 0;
}

bool processor_specific_code(const CodecInstance* inst) {
#if TARVIK_V3_CODE
    // Asked once per process, as the environment is read once.
    static const bool v3 = processor_runs_v3() && !baseline_forced_by_environment();
    return v3 && !inst->baseline_code;
#else
    (void)inst;
    return false;
#endif
}
