// Bit counting and byte order, the processor's features and the target
// attribute of the x86-64-v3 code behind one small header, so that no other
// file of the codec needs to name compiler-specific builtins. GCC and clang
// (on every target, MinGW-w64 included) get their builtins; any other
// compiler the standard <bit> functions, which give the same results for
// the arguments allowed here.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

// Code built a second time for x86-64-v3 processors (BMI2 shifts, LZCNT,
// POPCNT, AVX2) and chosen at run time: TARVIK_V3 marks such an entry point,
// which inlines everything it calls (flatten), so that no function is built
// for v3 alone under a name the baseline code might call. GCC on x86-64
// only; elsewhere TARVIK_V3_CODE is 0 and the baseline code is all there is.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define TARVIK_V3_CODE 1
#define TARVIK_V3                                                                                                \
    __attribute__((target("avx,avx2,bmi,bmi2,f16c,fma,lzcnt,movbe,popcnt,sse3,ssse3,sse4.1,sse4.2,xsave"), \
                   flatten))
#else
#define TARVIK_V3_CODE 0
#endif

#if TARVIK_V3_CODE
#include <immintrin.h>
#endif

namespace tarvik {

// Zero bits above the highest set bit; x must not be 0.
inline int leading_zeros(uint32_t x) {
#if defined(__GNUC__)
    return __builtin_clz(x);
#else
    return std::countl_zero(x);
#endif
}
inline int leading_zeros(uint64_t x) {
#if defined(__GNUC__)
    return __builtin_clzll(x);
#else
    return std::countl_zero(x);
#endif
}

// Zero bits below the lowest set bit; x must not be 0.
inline int trailing_zeros(uint64_t x) {
#if defined(__GNUC__)
    return __builtin_ctzll(x);
#else
    return std::countr_zero(x);
#endif
}

// The eight bytes of x in reverse order.
inline uint64_t byte_swap(uint64_t x) {
#if defined(__GNUC__)
    return __builtin_bswap64(x);
#else
    x = ((x & 0x00FF00FF00FF00FFull) << 8) | ((x >> 8) & 0x00FF00FF00FF00FFull);
    x = ((x & 0x0000FFFF0000FFFFull) << 16) | ((x >> 16) & 0x0000FFFF0000FFFFull);
    return (x << 32) | (x >> 32);
#endif
}

// Eight bytes at p as one big-endian number, and the reverse.
inline uint64_t load_big_endian(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::little) v = byte_swap(v);
    return v;
}
inline void store_big_endian(uint8_t* p, uint64_t v) {
    if constexpr (std::endian::native == std::endian::little) v = byte_swap(v);
    std::memcpy(p, &v, 8);
}

#if TARVIK_V3_CODE
// The processor runs x86-64-v3 code (AVX2, BMI2, LZCNT, ...).
inline bool processor_runs_x86_64_v3() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("x86-64-v3");
}

// The bits of `bits` placed, from the lowest on, at the set bits of mask
// (BMI2: only x86-64-v3 code may call it). Static, as the code that calls
// it is inlined with it where that code knows all its callers.
__attribute__((target("bmi2"))) static inline uint64_t deposit_bits(uint64_t bits, uint64_t mask) {
    return _pdep_u64(bits, mask);
}
#endif

}  // namespace tarvik
