// The counts (and extremes) over coefficient planes against plain one-value-at-a-time loops,
// at every length up to a few groups past the 8- and 16-bit limits: a count
// held in a narrow type, or a vector loop the optimiser got wrong, shows as a
// wrong total at some length (a 16-bit partial count once gave 65,539 zeros
// for 35 values).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "codec/tvk/plane_counts.h"
#include "codec/tvk/predictors.h"

namespace {

PlaneSummary plain_summary(const std::vector<int16_t>& v, int32_t n) {
    PlaneSummary s{0, 0, 0};
    for (int32_t i = 0; i < n; ++i) {
        const int16_t x = v[static_cast<size_t>(i)];
        if (x == 0) ++s.zeros;
        s.lowest = std::min(s.lowest, x);
        s.highest = std::max(s.highest, x);
    }
    return s;
}

// Lengths 0 to 1,100 one by one, then around every power of two up to
// 2^17 and around the limits of 8 and 16 bits (and 16 times them, one count
// per lane of a group of 16).
std::vector<int32_t> test_lengths() {
    std::vector<int32_t> lengths;
    for (int32_t n = 0; n <= 1100; ++n) lengths.push_back(n);
    for (int32_t base : {2048, 4096, 8192, 16384, 32768, 65535, 65536, 65537, 131072, 16 * 65536}) {
        for (int32_t d = -17; d <= 17; ++d) lengths.push_back(base + d);
    }
    lengths.push_back(70000);
    return lengths;
}

TEST(PlaneCounts, ZerosAndExtremesMatchAPlainLoopAtEveryLength) {
    const std::vector<int32_t> lengths = test_lengths();
    const size_t longest = static_cast<size_t>(*std::max_element(lengths.begin(), lengths.end()));
    std::mt19937 rng(7);
    struct Fill {
        const char* name;
        int zero_in;  // one value in zero_in is non-zero; 0: all zero, 1: none zero
    };
    for (const Fill fill : {Fill{"all zero", 0}, Fill{"no zero", 1}, Fill{"mostly zero", 9}, Fill{"half", 2},
                            Fill{"all positive", -1}, Fill{"all negative", -2}}) {
        SCOPED_TRACE(fill.name);
        std::vector<int16_t> v(longest, 0);
        for (auto& x : v) {
            if (fill.zero_in == 1)
                x = static_cast<int16_t>(rng() % 2 ? 1 + rng() % 1000 : -1 - static_cast<int>(rng() % 1000));
            else if (fill.zero_in > 1 && rng() % static_cast<unsigned>(fill.zero_in) == 0)
                x = static_cast<int16_t>(rng() % 2 ? 1 : -32768);
            else if (fill.zero_in < 0)  // the extremes of one sign, each value seen once
                x = static_cast<int16_t>((fill.zero_in == -1 ? 1 : -1) * static_cast<int>(1 + rng() % 32767));
        }
        int failures = 0;
        for (int32_t n : lengths) {
            const PlaneSummary want = plain_summary(v, n);
            const PlaneSummary got = summarize_plane(v.data(), n);
            if ((got.zeros != want.zeros || got.lowest != want.lowest || got.highest != want.highest) &&
                ++failures <= 5)
                ADD_FAILURE() << "n = " << n << ": " << got.zeros << " zeros in " << got.lowest << " .. "
                              << got.highest << ", not " << want.zeros << " in " << want.lowest << " .. "
                              << want.highest;
        }
        EXPECT_EQ(failures, 0);
    }
}

// The class of zig-zag position z: 0 inner, 1 top row, 2 left column.
int position_class(int z) {
    const int natural = kZigzagToNatural[z];
    const int row = natural / 8, col = natural % 8;
    return row == 0 ? 1 : col == 0 ? 2 : 0;
}

TEST(PlaneCounts, BlockNonzerosMatchAPlainLoop) {
    std::mt19937 rng(11);
    std::vector<int32_t> counts;
    for (int32_t n = 0; n <= 80; ++n) counts.push_back(n);
    for (int32_t n : {255, 256, 257, 4099, 65551}) counts.push_back(n);
    for (int32_t n : counts) {
        SCOPED_TRACE(n);
        const size_t blocks = static_cast<size_t>(n);
        // Densities from empty to full, so that every count from 0 to its
        // class's maximum turns up, including full blocks (49, 7, 7).
        std::vector<std::vector<int16_t>> planes(64, std::vector<int16_t>(blocks + 1, 0));
        for (size_t b = 0; b < blocks; ++b) {
            const unsigned density = static_cast<unsigned>(b % 9);  // 0 none ... 8 all
            for (int z = 0; z < 64; ++z)
                if (rng() % 8 < density) planes[static_cast<size_t>(z)][b] = static_cast<int16_t>(rng() % 2 ? 3 : -1);
        }
        const int16_t* ptrs[64];
        for (int z = 0; z < 64; ++z) ptrs[z] = planes[static_cast<size_t>(z)].data();
        std::vector<uint8_t> inner(blocks + 1, 0xEE), top(blocks + 1, 0xEE), left(blocks + 1, 0xEE);
        count_block_nonzeros(ptrs, n, inner.data(), top.data(), left.data());
        int failures = 0;
        for (size_t b = 0; b < blocks; ++b) {
            int want[3] = {0, 0, 0};
            for (int z = 1; z < 64; ++z) want[position_class(z)] += planes[static_cast<size_t>(z)][b] != 0;
            if ((inner[b] != want[0] || top[b] != want[1] || left[b] != want[2]) && ++failures <= 5) {
                ADD_FAILURE() << "block " << b << ": " << int(inner[b]) << "/" << int(top[b]) << "/" << int(left[b])
                              << ", not " << want[0] << "/" << want[1] << "/" << want[2];
            }
        }
        // The last inner columns and rows of the same blocks.
        std::vector<uint8_t> last_cols(blocks + 1, 0xEE), last_rows(blocks + 1, 0xEE);
        inner_last_positions(ptrs, n, last_cols.data(), last_rows.data());
        for (size_t b = 0; b < blocks; ++b) {
            int want_col = 0, want_row = 0;
            for (int z = 1; z < 64; ++z) {
                if (position_class(z) != 0 || planes[static_cast<size_t>(z)][b] == 0) continue;
                want_col = std::max(want_col, kZigzagToNatural[z] % 8);
                want_row = std::max(want_row, kZigzagToNatural[z] / 8);
            }
            if ((last_cols[b] != want_col || last_rows[b] != want_row) && ++failures <= 5)
                ADD_FAILURE() << "block " << b << ": last inner " << int(last_cols[b]) << "/" << int(last_rows[b])
                              << ", not " << want_col << "/" << want_row;
        }
        EXPECT_EQ(failures, 0);
        // Nothing past the last block is written.
        EXPECT_EQ(last_cols[blocks], 0xEE);
        EXPECT_EQ(last_rows[blocks], 0xEE);
        EXPECT_EQ(inner[blocks], 0xEE);
        EXPECT_EQ(top[blocks], 0xEE);
        EXPECT_EQ(left[blocks], 0xEE);
    }
}

}  // namespace
