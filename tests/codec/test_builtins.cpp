// The bit-counting and byte-order helpers against plain loops.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "codec/frame/builtins.h"

namespace {

// Scans down from bit `bits - 1` to the first set bit. For x = 1 and 32 bits it passes bits 31 to
// 1 and returns 31; zero would give `bits`.
int plain_leading(uint64_t x, int bits) {
    int n = 0;
    for (int b = bits - 1; b >= 0 && !((x >> b) & 1); --b) ++n;
    return n;
}
// x must not be zero: no set bit would end the loop, and the shift would reach 64, which is
// undefined.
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
        uint32_t low = static_cast<uint32_t>(v);
        // Values with only high bits set, such as 1 << 40, truncate to 0 and are skipped, so zero
        // is tested at neither width.
        if (low) {
            // The argument's type must select the 32-bit count: for 1 the answer is 31, not 63.
            EXPECT_EQ(tarvik::leading_zeros(low), plain_leading(low, 32)) << std::hex << low;
        }
    }
    EXPECT_EQ(tarvik::byte_swap(0x0123456789ABCDEFull), 0xEFCDAB8967452301ull);
    // Most significant byte first, the order both the load and the store must keep.
    const uint8_t bytes[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    EXPECT_EQ(tarvik::load_big_endian(bytes), 0x0123456789ABCDEFull);
    uint8_t out[8] = {};
    tarvik::store_big_endian(out, 0x0123456789ABCDEFull);
    EXPECT_EQ(std::memcmp(out, bytes, 8), 0);
}

}  // namespace
