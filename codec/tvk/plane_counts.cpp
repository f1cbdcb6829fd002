#include "codec/tvk/plane_counts.h"

#include <algorithm>

#include "codec/tvk/predictors.h"

namespace {
constexpr int kLanes = 16;
}  // namespace

uint32_t count_zeros(const int16_t* values, int32_t n) {
    uint32_t lanes[kLanes] = {};
    int32_t b = 0;
    for (; b + kLanes <= n; b += kLanes) {
#pragma GCC unroll 16
        for (int j = 0; j < kLanes; ++j) lanes[j] += values[b + j] == 0;
    }
    uint32_t count = 0;
    for (int j = 0; j < kLanes; ++j) count += lanes[j];
    for (; b < n; ++b) count += values[b] == 0;
    return count;
}

void count_block_nonzeros(const int16_t* const* planes, int32_t n, uint8_t* inner, uint8_t* top, uint8_t* left) {
    // The zig-zag positions of each class: 0 inner, 1 top row, 2 left column.
    int positions[3][63];
    int sizes[3] = {0, 0, 0};
    for (int z = 1; z < 64; ++z) {
        const int natural = kZigzagToNatural[z];
        const int k = natural < 8 ? 1 : natural % 8 == 0 ? 2 : 0;
        positions[k][sizes[k]++] = z;
    }
    uint8_t* const counts[3] = {inner, top, left};
    int32_t b = 0;
    for (; b + kLanes <= n; b += kLanes) {
        for (int k = 0; k < 3; ++k) {
            uint32_t lanes[kLanes] = {};
            for (int i = 0; i < sizes[k]; ++i) {
                const int16_t* p = planes[positions[k][i]] + b;
#pragma GCC unroll 16
                for (int j = 0; j < kLanes; ++j) lanes[j] += p[j] != 0;
            }
            for (int j = 0; j < kLanes; ++j) counts[k][b + j] = static_cast<uint8_t>(lanes[j]);
        }
    }
    for (; b < n; ++b) {
        for (int k = 0; k < 3; ++k) {
            uint32_t count = 0;
            for (int i = 0; i < sizes[k]; ++i) count += planes[positions[k][i]][b] != 0;
            counts[k][b] = static_cast<uint8_t>(count);
        }
    }
}

void inner_last_positions(const int16_t* const* planes, int32_t n, uint8_t* last_cols, uint8_t* last_rows) {
    // plane(r, c): the plane of row r, column c.
    const auto plane = [&](int r, int c) { return planes[kNaturalToZigzag[8 * r + c]]; };
    // A chunk of blocks at a time: per column (then per row) the OR of its
    // seven inner planes says which blocks have a non-zero value there, and
    // the columns (rows) come in rising order, so the last one found stays.
    constexpr int32_t kChunk = 256;
    int16_t any[kChunk], cols[kChunk], rows[kChunk];
    for (int32_t start = 0; start < n; start += kChunk) {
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
