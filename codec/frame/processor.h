// Which of the codec's two builds of its hot code serves a conversion: the
// code for every x86-64 processor, or the code for x86-64-v3 (TARVIK_V3,
// builtins.h). Both the Huffman coders (codec/jpeg) and the model coder and
// predictors (codec/tvk) choose by these functions, so one conversion never
// mixes the two.
#pragma once

struct CodecInstance;

// True when the processor-specific (x86-64-v3) code serves inst: the
// processor has it and neither inst->baseline_code nor TARVIK_BASELINE=1
// in the environment asks for the code for every x86-64 processor.
bool processor_specific_code(const CodecInstance* inst);

// TARVIK_BASELINE is set to something other than "" or "0".
bool baseline_forced_by_environment();
