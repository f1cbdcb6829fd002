// The one file of the codec that names compiler builtins (__builtin_*),
// processor intrinsics (_mm_*, their types and headers) and the target
// attribute: bit counting and byte order, the processor's features, the
// target of the x86-64-v3 code, and the SSE2 lanes of the few vector loops.
// Everything else of the codec calls the small functions here. The only
// other compiler-specific spellings in codec/ are inlining hints
// (__attribute__((always_inline)) on hot functions) and the library's
// symbol visibility (TARVIK_API, codec/api/tarvik.h).
//
// GCC and clang (on every target, MinGW-w64 included) get their builtins;
// any other compiler the standard <bit> functions, which give the same
// results for the arguments allowed here. The lanes exist where the
// compiler targets SSE2 (__SSE2__: every x86-64 build); code using them
// keeps a plain loop for the other targets.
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
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarvik {

// Zero bits above the highest set bit; x must not be 0.
[[gnu::always_inline]] inline int leading_zeros(uint32_t x) {
#if defined(__GNUC__)
    return __builtin_clz(x);
#else
    return std::countl_zero(x);
#endif
}
[[gnu::always_inline]] inline int leading_zeros(uint64_t x) {
#if defined(__GNUC__)
    return __builtin_clzll(x);
#else
    return std::countl_zero(x);
#endif
}

// Zero bits below the lowest set bit; x must not be 0.
[[gnu::always_inline]] inline int trailing_zeros(uint64_t x) {
#if defined(__GNUC__)
    return __builtin_ctzll(x);
#else
    return std::countr_zero(x);
#endif
}

// Set bits of x.
[[gnu::always_inline]] inline int bit_count(uint64_t x) {
#if defined(__GNUC__)
    return __builtin_popcountll(x);
#else
    return std::popcount(x);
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

#if defined(__SSE2__)
// Eight 16-bit lanes in one SSE2 register (every x86-64 processor has
// them), and the few operations on them the codec uses, each one
// instruction. Loads and stores take any address; the aligned forms need
// 16-byte alignment.
using Lanes = __m128i;
#define TARVIK_LANES_OP [[gnu::always_inline]] inline
TARVIK_LANES_OP Lanes lanes_zero() { return _mm_setzero_si128(); }
TARVIK_LANES_OP Lanes lanes_all(int16_t v) { return _mm_set1_epi16(v); }
// Lane 0 first.
TARVIK_LANES_OP Lanes lanes_of(int16_t v0, int16_t v1, int16_t v2, int16_t v3, int16_t v4, int16_t v5, int16_t v6,
                               int16_t v7) {
    return _mm_set_epi16(v7, v6, v5, v4, v3, v2, v1, v0);
}
TARVIK_LANES_OP Lanes load_lanes(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
TARVIK_LANES_OP Lanes load_aligned_lanes(const void* p) { return _mm_load_si128(static_cast<const __m128i*>(p)); }
TARVIK_LANES_OP void store_lanes(void* p, Lanes v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
TARVIK_LANES_OP void store_aligned_lanes(void* p, Lanes v) { _mm_store_si128(static_cast<__m128i*>(p), v); }
// The low eight bytes of v.
TARVIK_LANES_OP void store_low_half(void* p, Lanes v) { _mm_storel_epi64(static_cast<__m128i*>(p), v); }
// -1 in the lanes where the comparison holds, 0 elsewhere (signed lanes).
TARVIK_LANES_OP Lanes lanes_equal(Lanes a, Lanes b) { return _mm_cmpeq_epi16(a, b); }
TARVIK_LANES_OP Lanes lanes_greater(Lanes a, Lanes b) { return _mm_cmpgt_epi16(a, b); }
// Lane by lane, wrapping; min and max of signed lanes.
TARVIK_LANES_OP Lanes lanes_add(Lanes a, Lanes b) { return _mm_add_epi16(a, b); }
TARVIK_LANES_OP Lanes lanes_sub(Lanes a, Lanes b) { return _mm_sub_epi16(a, b); }
TARVIK_LANES_OP Lanes lanes_min(Lanes a, Lanes b) { return _mm_min_epi16(a, b); }
TARVIK_LANES_OP Lanes lanes_max(Lanes a, Lanes b) { return _mm_max_epi16(a, b); }
// Pairs of lanes multiplied and added: four 32-bit lanes.
TARVIK_LANES_OP Lanes lanes_multiply_add_pairs(Lanes a, Lanes b) { return _mm_madd_epi16(a, b); }
// Bitwise; lanes_and_not gives ~a & b.
TARVIK_LANES_OP Lanes lanes_and(Lanes a, Lanes b) { return _mm_and_si128(a, b); }
TARVIK_LANES_OP Lanes lanes_or(Lanes a, Lanes b) { return _mm_or_si128(a, b); }
TARVIK_LANES_OP Lanes lanes_xor(Lanes a, Lanes b) { return _mm_xor_si128(a, b); }
TARVIK_LANES_OP Lanes lanes_and_not(Lanes a, Lanes b) { return _mm_andnot_si128(a, b); }
// Each lane shifted left by n (a constant), or right without sign by the
// count that shift_count(n) gives.
template <int n>
TARVIK_LANES_OP Lanes lanes_shift_left(Lanes a) { return _mm_slli_epi16(a, n); }
TARVIK_LANES_OP Lanes shift_count(int n) { return _mm_cvtsi32_si128(n); }
TARVIK_LANES_OP Lanes lanes_shift_right(Lanes a, Lanes count) { return _mm_srl_epi16(a, count); }
// The sixteen lanes of a and b as bytes, a's first: saturated to -128 ..
// 127 (signed) or to 0 .. 255 (unsigned).
TARVIK_LANES_OP Lanes pack_signed(Lanes a, Lanes b) { return _mm_packs_epi16(a, b); }
TARVIK_LANES_OP Lanes pack_unsigned(Lanes a, Lanes b) { return _mm_packus_epi16(a, b); }
// Bit i: the top bit of byte i.
TARVIK_LANES_OP int byte_signs(Lanes v) { return _mm_movemask_epi8(v); }
// The low or high halves of a and b interleaved, in units of 16, 32 or 64
// bits (a's first): the steps of a transposition.
TARVIK_LANES_OP Lanes interleave_low16(Lanes a, Lanes b) { return _mm_unpacklo_epi16(a, b); }
TARVIK_LANES_OP Lanes interleave_high16(Lanes a, Lanes b) { return _mm_unpackhi_epi16(a, b); }
TARVIK_LANES_OP Lanes interleave_low32(Lanes a, Lanes b) { return _mm_unpacklo_epi32(a, b); }
TARVIK_LANES_OP Lanes interleave_high32(Lanes a, Lanes b) { return _mm_unpackhi_epi32(a, b); }
TARVIK_LANES_OP Lanes interleave_low64(Lanes a, Lanes b) { return _mm_unpacklo_epi64(a, b); }
TARVIK_LANES_OP Lanes interleave_high64(Lanes a, Lanes b) { return _mm_unpackhi_epi64(a, b); }
#undef TARVIK_LANES_OP
#endif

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

// The position of the highest set bit of the 32-bit x (0 for the lowest); x
// must not be 0. A macro, not a function: the model decoder's symbol search
// returns it, and GCC 12 orders the blocks of the whole decoder differently
// when the count there comes from an inlined call.
#if defined(__GNUC__)
#define TARVIK_HIGHEST_SET_BIT32(x) (31 - __builtin_clz(x))
#else
#define TARVIK_HIGHEST_SET_BIT32(x) (31 - std::countl_zero(static_cast<uint32_t>(x)))
#endif
