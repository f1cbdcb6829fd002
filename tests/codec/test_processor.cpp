// Which build of the hot code serves an instance: the processor, the
// instance's own setting and TARVIK_BASELINE in the environment (set by the
// release-baseline test run), and the variants that follow the choice.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "codec/frame/codec.h"
#include "codec/frame/processor_variants.h"

namespace {

int tagged_value(int x, bool v3) { return v3 ? x + 100 : x; }
TARVIK_PROCESSOR_VARIANTS_FLAG(int, tagged, (int x), tagged_value, (x))
TARVIK_PROCESSOR_VARIANTS(int, doubled, (int x), 2 * x)

bool baseline_in_environment() {
    const char* v = std::getenv("TARVIK_BASELINE");
    return v && *v && std::strcmp(v, "0") != 0;
}

TEST(Processor, TheChoiceFollowsTheProcessorTheEnvironmentAndTheInstance) {
    CodecInstance* inst = create_instance();
    ASSERT_NE(inst, nullptr);
    const bool specific = processor_specific_code(inst);
#if TARVIK_V3_CODE
    const bool runs_v3 = tarvik::processor_runs_x86_64_v3();
#else
    const bool runs_v3 = false;  // one build of the code
#endif
    EXPECT_EQ(specific, runs_v3 && !baseline_in_environment());
    // The variants pick by the same choice, the flag telling the body which build it is.
    EXPECT_EQ(tagged_for(inst)(1), specific ? 101 : 1);
    EXPECT_EQ(doubled_for(inst)(21), 42);
    EXPECT_EQ(tagged_base(1), 1);
#if TARVIK_V3_CODE
    if (tarvik::processor_runs_x86_64_v3()) {
        EXPECT_EQ(tagged_v3(1), 101);
    }
#endif

    set_baseline_code(inst, 1);
    EXPECT_FALSE(processor_specific_code(inst));
    EXPECT_EQ(tagged_for(inst)(1), 1);
    set_baseline_code(inst, 0);
    EXPECT_EQ(processor_specific_code(inst), specific);
    destroy_instance(inst);
}

}  // namespace
