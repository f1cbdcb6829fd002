// The bit-counting and byte-order helpers against plain loops, and the
// order of the SSE2 lanes' operations.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "codec/frame/builtins.h"

namespace {

// Checks the codec's low-level helpers against results reached another way: bit counts against
// loops that test one bit at a time, byte order against written constants, and SSE2 lanes against
// tables of expected values. The two loops serve the first test alone. The lane and bit-deposit
// tests are compiled only where their macros allow, and the deposit test also asks the processor
// at run time.
int plain_leading(uint64_t x, int bits) {
    int n = 0;
    // The bound on b ends the loop for zero, which then counts the full width; plain_leading(1,
    // 32) stops at b = 0 with n = 31.
    for (int b = bits - 1; b >= 0 && !((x >> b) & 1); --b) ++n;
    return n;
}
// x must not be zero: with no set bit to stop at, the shift would reach 64, which is undefined.
// 0x0000000100000000 gives 32.
int plain_trailing(uint64_t x) {
    int n = 0;
    while (!((x >> n) & 1)) ++n;
    return n;
}

TEST(Builtins, CountsAndByteOrder) {
    // Every single bit, and a few mixed patterns, at both widths.
    std::vector<uint64_t> values = {0x8000000000000001ull, 0x00F0000000000000ull, 0x0000000100000000ull,
                                    0xFFFFFFFFFFFFFFFFull, 0x0123456789ABCDEFull};
    for (int b = 0; b < 64; ++b) values.push_back(uint64_t(1) << b);
    for (uint64_t v : values) {
        EXPECT_EQ(tarvik::leading_zeros(v), plain_leading(v, 64)) << std::hex << v;
        EXPECT_EQ(tarvik::trailing_zeros(v), plain_trailing(v)) << std::hex << v;
        int ones = 0;
        for (int b = 0; b < 64; ++b) ones += (v >> b) & 1;
        EXPECT_EQ(tarvik::bit_count(v), ones) << std::hex << v;
        uint32_t low = static_cast<uint32_t>(v);
        // The lower half of some values is zero, such as that of 0x00F0000000000000, and the
        // 32-bit helpers are compared for nonzero input only.
        if (low) {
            EXPECT_EQ(tarvik::leading_zeros(low), plain_leading(low, 32)) << std::hex << low;
            // The macro gives a bit index counted from bit 0, hence 31 minus the leading zeros:
            // low = 1 has 31 of them and index 0.
            EXPECT_EQ(TARVIK_HIGHEST_SET_BIT32(low), 31 - plain_leading(low, 32)) << std::hex << low;
        }
    }
    EXPECT_EQ(tarvik::byte_swap(0x0123456789ABCDEFull), 0xEFCDAB8967452301ull);
    const uint8_t bytes[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    EXPECT_EQ(tarvik::load_big_endian(bytes), 0x0123456789ABCDEFull);
    uint8_t out[8] = {};
    tarvik::store_big_endian(out, 0x0123456789ABCDEFull);
    EXPECT_EQ(std::memcmp(out, bytes, 8), 0);
}

#if defined(__SSE2__)
// Each operation against the lanes it should give, lane 0 first: a swapped
// argument or a reversed constructor gives other lanes.
TEST(Builtins, LanesInTheirOrder) {
    using namespace tarvik;
    struct Row {
        Lanes v;
        int16_t want[8];
    };
    // The negative value in lane 7 alone shows both a reversed order and an unsigned comparison,
    // minimum or maximum.
    const Lanes a = lanes_of(0, 1, 2, 3, 4, 5, 6, -7);
    const Lanes b = lanes_of(10, 11, 12, 13, 14, 15, 16, 17);
    // The extra first element moves the load two bytes on, so it cannot count on 16-byte
    // alignment; a load from the wrong place would show -1 in lane 0.
    const int16_t from[9] = {-1, 0, 1, 2, 3, 4, 5, 6, -7};
    const Row rows[] = {
        {load_lanes(from + 1), {0, 1, 2, 3, 4, 5, 6, -7}},
        {lanes_all(-3), {-3, -3, -3, -3, -3, -3, -3, -3}},
        {lanes_equal(a, load_lanes(from + 1)), {-1, -1, -1, -1, -1, -1, -1, -1}},
        {lanes_greater(a, lanes_all(2)), {0, 0, 0, -1, -1, -1, -1, 0}},
        {lanes_sub(b, a), {10, 10, 10, 10, 10, 10, 10, 24}},
        {lanes_min(a, lanes_all(1)), {0, 1, 1, 1, 1, 1, 1, -7}},
        {lanes_max(a, lanes_all(1)), {1, 1, 2, 3, 4, 5, 6, 1}},
        {lanes_and_not(lanes_all(1), a), {0, 0, 2, 2, 4, 4, 6, -8}},  // ~1 & a
        {lanes_shift_left<2>(a), {0, 4, 8, 12, 16, 20, 24, -28}},
        {lanes_shift_right(lanes_all(-1), shift_count(12)), {15, 15, 15, 15, 15, 15, 15, 15}},
        {interleave_low16(a, b), {0, 10, 1, 11, 2, 12, 3, 13}},
        {interleave_high16(a, b), {4, 14, 5, 15, 6, 16, -7, 17}},
        {interleave_low32(a, b), {0, 1, 10, 11, 2, 3, 12, 13}},
        {interleave_high64(a, b), {4, 5, 6, -7, 14, 15, 16, 17}},
    };
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        alignas(16) int16_t got[8];
        store_aligned_lanes(got, rows[i].v);
        for (int k = 0; k < 8; ++k) EXPECT_EQ(got[k], rows[i].want[k]) << "row " << i << " lane " << k;
    }
    // Bytes: a's lanes first, saturated; bit i of byte_signs from byte i.
    alignas(16) uint8_t bytes[16];
    // 300 clamps to 255 and -5 to 0, while the second argument fills bytes 8 to 15.
    store_aligned_lanes(bytes, pack_unsigned(lanes_of(0, 300, -5, 7, 0, 0, 0, 0), lanes_all(1)));
    const uint8_t want[16] = {0, 255, 0, 7, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(std::memcmp(bytes, want, 16), 0);
    // Negative lanes land in bytes 0, 7 and 15, which gives 0x0001 + 0x0080 + 0x8000; -200 clamps
    // to -128 and so keeps its sign.
    EXPECT_EQ(byte_signs(pack_signed(lanes_of(-1, 0, 0, 0, 0, 0, 0, -200), lanes_of(0, 0, 0, 0, 0, 0, 0, -1))), 0x8081);
}
#endif

#if TARVIK_V3_CODE
TEST(Builtins, DepositPlacesTheLowBitsAtTheMask) {
    // Being compiled in does not mean the processor has the instruction, so this must come before
    // the first deposit.
    if (!tarvik::processor_runs_x86_64_v3()) GTEST_SKIP() << "no BMI2 on this processor";
    // The mask has bits 3, 4 and 6 set; source bits 1, 0, 1, lowest first, go there in that order
    // and leave bits 3 and 6.
    EXPECT_EQ(tarvik::deposit_bits(0b101, 0b1011000), 0b1001000u);
    EXPECT_EQ(tarvik::deposit_bits(uint64_t(1) << 2, 0xF0F0), 0x40u);  // the third set bit of the mask
}
#endif

}  // namespace
