// The codec's hot code in two builds, made from one definition: the code
// for every x86-64 processor and the code for x86-64-v3 (TARVIK_V3,
// builtins.h), with the function that picks one for an instance
// (processor_specific_code, processor.h).
//
//   TARVIK_PROCESSOR_VARIANTS(bool, encode, (ArithmeticCoder& coder, CodecInstance* inst, int c),
//                             code_component<true>(coder, inst, c))
//
// defines, in the enclosing namespace,
//
//   bool encode_base(ArithmeticCoder& coder, CodecInstance* inst, int c);     // every x86-64 processor
//   bool encode_v3(ArithmeticCoder& coder, CodecInstance* inst, int c);       // x86-64-v3 (TARVIK_V3_CODE only)
//   auto encode_for(const CodecInstance* inst) -> bool (*)(ArithmeticCoder&, CodecInstance*, int);
//
// each variant returning the body, an expression over the parameters; a
// caller runs encode_for(inst)(coder, inst, c), or keeps the pointer for a
// loop or a thread. Code that takes a different way on x86-64-v3 (a BMI2
// deposit, say) is told which build it is in by a last argument:
//
//   TARVIK_PROCESSOR_VARIANTS_FLAG(bool, decode, (CodecInstance* inst, bool check),
//                                  decode_every_scan, (inst, check))
//
// returns decode_every_scan(inst, check, false) in decode_base and
// decode_every_scan(inst, check, true) in decode_v3.
//
// The v3 variant inlines everything it calls (flatten), so that the whole
// body is compiled for v3 and no function of the program is built for v3
// alone under a name the baseline code might call. Define the variants in
// an unnamed namespace, after the body's functions.
#pragma once

#include "codec/frame/builtins.h"
#include "codec/frame/processor.h"

#define TARVIK_PROCESSOR_VARIANTS(Ret, name, Params, ...) \
    TARVIK_PROCESSOR_VARIANTS_(Ret, name, Params, (__VA_ARGS__), (__VA_ARGS__))
#define TARVIK_PROCESSOR_VARIANTS_FLAG(Ret, name, Params, body, Args)                         \
    TARVIK_PROCESSOR_VARIANTS_(Ret, name, Params, (body(TARVIK_PROCESSOR_ARGS_ Args, false)), \
                               (body(TARVIK_PROCESSOR_ARGS_ Args, true)))
#define TARVIK_PROCESSOR_ARGS_(...) __VA_ARGS__

// (The bodies are written out, not given a constant to read: a variable
// more in a function is enough to change how the compiler lays out its
// registers and stack.)
#if TARVIK_V3_CODE
#define TARVIK_PROCESSOR_VARIANTS_(Ret, name, Params, base_body, v3_body)                 \
    Ret name##_base Params { return base_body; }                                          \
    TARVIK_V3 Ret name##_v3 Params { return v3_body; }                                    \
    [[maybe_unused]] inline auto name##_for(const CodecInstance* inst) -> Ret (*) Params { \
        return processor_specific_code(inst) ? name##_v3 : name##_base;                   \
    }
#else
#define TARVIK_PROCESSOR_VARIANTS_(Ret, name, Params, base_body, v3_body)             \
    Ret name##_base Params { return base_body; }                                      \
    [[maybe_unused]] inline auto name##_for(const CodecInstance*) -> Ret (*) Params { \
        return name##_base;                                                           \
    }
#endif
