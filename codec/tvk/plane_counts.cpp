#include "codec/tvk/plane_counts.h"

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
