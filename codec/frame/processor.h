// Which of the codec's two builds of its hot code serves a conversion: the
// code for every x86-64 processor, or the code for x86-64-v3 (TARVIK_V3,
// builtins.h). Here alone the processor is asked and the choice is made;
// the variants themselves come from TARVIK_PROCESSOR_VARIANTS
// (processor_variants.h), whose functions pick by processor_specific_code,
// so that the Huffman coders (codec/jpeg) and the model coder and
// predictors (codec/tvk) of one conversion never mix the two.
#pragma once

struct CodecInstance;

// True when the processor-specific (x86-64-v3) code serves inst: the
// processor has it and neither inst->baseline_code (set_baseline_code,
// codec.h) nor TARVIK_BASELINE set to something other than "" or "0" in the
// environment asks for the code for every x86-64 processor.
bool processor_specific_code(const CodecInstance* inst);
