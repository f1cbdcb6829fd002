// Counts over coefficient planes: the zeros and extremes of one plane (the
// coefficient order and the range check) and, per block, the non-zero coefficients of each
// position class (the block statistics) and the last inner ones.
//
// The counts run over groups of blocks in vector registers (SSE2, which
// every x86-64 processor has; elsewhere fixed-length groups of 32-bit
// counts that the compiler may vectorise). A 16-bit lane never holds more
// than it can: the zeros of a plane go into the 32-bit total every 16,384
// steps of 16 values (at most 32,768 zeros a lane), and a block's count is
// below 64.
#pragma once

#include <cstdint>

// The number of zero values among values[0..n) and their extremes (taken
// with 0: both 0 for n = 0).
struct PlaneSummary {
    uint32_t zeros;
    int16_t lowest;
    int16_t highest;
};
PlaneSummary summarize_plane(const int16_t* values, int32_t n);

// For each block b < n: the number of non-zero coefficients among the
// zig-zag positions 1 to 63 that are inner (row and column above 0), in the
// top row and in the left column, into inner[b], top[b] and left[b] (at most
// 49, 7 and 7). planes[z] is the plane of zig-zag position z.
void count_block_nonzeros(const int16_t* const* planes, int32_t n, uint8_t* inner, uint8_t* top, uint8_t* left);

// For each block b < n: the highest column and the highest row among its
// non-zero inner coefficients (0 when it has none) into last_cols[b] and
// last_rows[b].
void inner_last_positions(const int16_t* const* planes, int32_t n, uint8_t* last_cols, uint8_t* last_rows);
