#include "codec/tvk/plane_counts.h"

#include <algorithm>

#include "codec/frame/builtins.h"
#include "codec/tvk/predictors.h"

namespace {
// Blocks per group of the code for processors without SSE2.
[[maybe_unused]] constexpr int kLanes = 16;
}  // namespace

PlaneSummary summarize_plane(const int16_t* values, int32_t n) {
    uint32_t count = 0;
    int16_t lowest = 0, highest = 0;
    int32_t b = 0;
#if defined(__SSE2__)
    using namespace tarvik;
    // Eight 16-bit lanes, each counting down by one per zero (two values a
    // step), emptied into the 32-bit total before any can pass -32768; the
    // extremes in two more.
    const Lanes zero = lanes_zero();
    Lanes low = zero, high = zero;
    while (b + 16 <= n) {
        const int32_t end = b + std::min<int32_t>(16 * 16384, (n - b) / 16 * 16);
        Lanes lanes = zero;
        for (; b < end; b += 16) {
            const Lanes v0 = load_lanes(values + b);
            const Lanes v1 = load_lanes(values + b + 8);
            lanes = lanes_add(lanes, lanes_add(lanes_equal(v0, zero), lanes_equal(v1, zero)));
            low = lanes_min(low, lanes_min(v0, v1));
            high = lanes_max(high, lanes_max(v0, v1));
        }
        // Pairs of lanes times -1, added: four 32-bit counts.
        const Lanes pairs = lanes_multiply_add_pairs(lanes, lanes_all(-1));
        alignas(16) int32_t sums[4];
        store_aligned_lanes(sums, pairs);
        count += static_cast<uint32_t>(sums[0] + sums[1] + sums[2] + sums[3]);
    }
    alignas(16) int16_t lows[8], highs[8];
    store_aligned_lanes(lows, low);
    store_aligned_lanes(highs, high);
    for (int j = 0; j < 8; ++j) {
        lowest = std::min(lowest, lows[j]);
        highest = std::max(highest, highs[j]);
    }
#else
    uint32_t lanes[kLanes] = {};
    for (; b + kLanes <= n; b += kLanes) {
        for (int j = 0; j < kLanes; ++j) {
            lanes[j] += values[b + j] == 0;
            lowest = std::min(lowest, values[b + j]);
            highest = std::max(highest, values[b + j]);
        }
    }
    for (int j = 0; j < kLanes; ++j) count += lanes[j];
#endif
    for (; b < n; ++b) {
        count += values[b] == 0;
        lowest = std::min(lowest, values[b]);
        highest = std::max(highest, values[b]);
    }
    return PlaneSummary{count, lowest, highest};
}

void count_block_nonzeros(const int16_t* const* planes, int32_t n, uint8_t* inner, uint8_t* top, uint8_t* left) {
    // The planes of each class: 0 inner, 1 top row, 2 left column.
    const int16_t* positions[3][63];
    int sizes[3] = {0, 0, 0};
    for (int z = 1; z < 64; ++z) {
        const int natural = kZigzagToNatural[z];
        const int k = natural < 8 ? 1 : natural % 8 == 0 ? 2 : 0;
        positions[k][sizes[k]++] = planes[z];
    }
    uint8_t* const counts[3] = {inner, top, left};
    int32_t b = 0;
#if defined(__SSE2__)
    using namespace tarvik;
    // Thirty-two blocks at a time in four vectors of 16-bit lanes, each
    // counting down by one per zero from the class's size (a count stays
    // below 64), then sixteen.
    const Lanes zero = lanes_zero();
    const auto zeros_at = [&](const int16_t* p) { return lanes_equal(load_lanes(p), zero); };
    for (; b + 32 <= n; b += 32) {
        for (int k = 0; k < 3; ++k) {
            Lanes c0 = lanes_all(static_cast<int16_t>(sizes[k]));
            Lanes c1 = c0, c2 = c0, c3 = c0;
            for (int i = 0; i < sizes[k]; ++i) {
                const int16_t* p = positions[k][i] + b;
                c0 = lanes_add(c0, zeros_at(p));
                c1 = lanes_add(c1, zeros_at(p + 8));
                c2 = lanes_add(c2, zeros_at(p + 16));
                c3 = lanes_add(c3, zeros_at(p + 24));
            }
            store_lanes(counts[k] + b, pack_unsigned(c0, c1));
            store_lanes(counts[k] + b + 16, pack_unsigned(c2, c3));
        }
    }
    for (; b + 16 <= n; b += 16) {
        for (int k = 0; k < 3; ++k) {
            Lanes c0 = lanes_all(static_cast<int16_t>(sizes[k]));
            Lanes c1 = c0;
            for (int i = 0; i < sizes[k]; ++i) {
                const int16_t* p = positions[k][i] + b;
                c0 = lanes_add(c0, zeros_at(p));
                c1 = lanes_add(c1, zeros_at(p + 8));
            }
            store_lanes(counts[k] + b, pack_unsigned(c0, c1));
        }
    }
#else
    for (; b + kLanes <= n; b += kLanes) {
        for (int k = 0; k < 3; ++k) {
            uint32_t lanes[kLanes] = {};
            for (int i = 0; i < sizes[k]; ++i) {
                const int16_t* p = positions[k][i] + b;
                for (int j = 0; j < kLanes; ++j) lanes[j] += p[j] != 0;
            }
            for (int j = 0; j < kLanes; ++j) counts[k][b + j] = static_cast<uint8_t>(lanes[j]);
        }
    }
#endif
    for (; b < n; ++b) {
        for (int k = 0; k < 3; ++k) {
            uint32_t count = 0;
            for (int i = 0; i < sizes[k]; ++i) count += positions[k][i][b] != 0;
            counts[k][b] = static_cast<uint8_t>(count);
        }
    }
}

void inner_last_positions(const int16_t* const* planes, int32_t n, uint8_t* last_cols, uint8_t* last_rows) {
    // plane(r, c): the plane of row r, column c.
    const auto plane = [&](int r, int c) { return planes[kNaturalToZigzag[8 * r + c]]; };
    int32_t first = 0;
#if defined(__SSE2__)
    using namespace tarvik;
    // Eight blocks at a time: each inner plane loaded once and ORed into
    // the values of its column and of its row; then the last column (row)
    // whose values are not all zero, as the largest of k where they are not.
    const int16_t* inner[8][8];
    for (int r = 1; r < 8; ++r)
        for (int c = 1; c < 8; ++c) inner[r][c] = plane(r, c);
    const Lanes zero = lanes_zero();
    for (; first + 8 <= n; first += 8) {
        Lanes col_any[8];
        for (int k = 1; k < 8; ++k) col_any[k] = zero;
        Lanes last_col = zero, last_row = zero;
        for (int r = 1; r < 8; ++r) {
            Lanes row_any = zero;
            for (int c = 1; c < 8; ++c) {
                const Lanes v = load_lanes(inner[r][c] + first);
                col_any[c] = lanes_or(col_any[c], v);
                row_any = lanes_or(row_any, v);
            }
            const Lanes rr = lanes_all(static_cast<int16_t>(r));
            last_row = lanes_max(last_row, lanes_and_not(lanes_equal(row_any, zero), rr));
        }
        for (int k = 1; k < 8; ++k) {
            const Lanes kk = lanes_all(static_cast<int16_t>(k));
            last_col = lanes_max(last_col, lanes_and_not(lanes_equal(col_any[k], zero), kk));
        }
        store_low_half(last_cols + first, pack_unsigned(last_col, zero));
        store_low_half(last_rows + first, pack_unsigned(last_row, zero));
    }
#endif
    // The blocks left, a chunk at a time: per column (then per row) the OR
    // of its seven inner planes says which blocks have a non-zero value
    // there, and the columns (rows) come in rising order, so the last one
    // found stays.
    constexpr int32_t kChunk = 256;
    int16_t any[kChunk], cols[kChunk], rows[kChunk];
    for (int32_t start = first; start < n; start += kChunk) {
        const int32_t len = std::min(kChunk, n - start);
        for (int32_t j = 0; j < len; ++j) cols[j] = rows[j] = 0;
        for (int pass = 0; pass < 2; ++pass) {
            int16_t* last = pass == 0 ? cols : rows;
            for (int k = 1; k < 8; ++k) {
                const int16_t* p[7];
                for (int m = 1; m < 8; ++m) p[m - 1] = (pass == 0 ? plane(m, k) : plane(k, m)) + start;
                for (int32_t j = 0; j < len; ++j)
                    any[j] = static_cast<int16_t>(p[0][j] | p[1][j] | p[2][j] | p[3][j] | p[4][j] | p[5][j] | p[6][j]);
                for (int32_t j = 0; j < len; ++j) last[j] = any[j] != 0 ? static_cast<int16_t>(k) : last[j];
            }
        }
        for (int32_t j = 0; j < len; ++j) {
            last_cols[start + j] = static_cast<uint8_t>(cols[j]);
            last_rows[start + j] = static_cast<uint8_t>(rows[j]);
        }
    }
}
