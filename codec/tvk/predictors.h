// Coefficient positions, limits and the predictors that give the coefficient
// coder its contexts.
//
// A block's coefficients are addressed by zig-zag index z (ITU-T T.81
// order; the planes and quantisation tables use it) or by natural index
// n = 8 * row + column (row = vertical, column = horizontal frequency).
// Inner coefficients have row and column nonzero, top-row ones row 0,
// left-column ones column 0.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codec/frame/builtins.h"

struct CodecInstance;

extern const uint8_t kZigzagToNatural[64];
extern const uint8_t kNaturalToZigzag[64];
extern const int32_t kDctBasis1d[8][8];  // [x][u]
extern const int32_t kEdgeBasis[8];

// Binary digits of |v|; 0 for 0. Without a branch: zeros are common among
// the values whose bit length gives a context, and a test on them was a
// branch the processor often guessed wrong.
inline int bit_length_of_magnitude(uint32_t a) { return 32 - tarvik::leading_zeros(a | 1u) - (a == 0 ? 1 : 0); }
inline int bit_length(int32_t v) { return bit_length_of_magnitude(static_cast<uint32_t>(v < 0 ? -v : v)); }

// Largest coefficient magnitude the format accepts at each zig-zag index,
// before quantisation.
extern const uint16_t kMaxCoefficient[64];

// max_coefficient / q rounded up; 0 where q is 0.
inline int32_t coefficient_limit_for(uint16_t q, int z) {
    return q == 0 ? 0 : (static_cast<int32_t>(q) + kMaxCoefficient[z] - 1) / q;
}
int32_t coefficient_limit(const CodecInstance* inst, int c, int z);

// DC prediction of block b of component c from its left and upper
// neighbours (its own DC counts as 0).
int32_t predict_dc(const CodecInstance* inst, int c, int32_t b);

// Weighted mean of the coded neighbours of block b (row and column given).
__attribute__((always_inline)) inline uint32_t neighbour_average(const uint16_t* v, int32_t b, int32_t w,
                                                                 int32_t row, int32_t col) {
    if (row >= 2 && col >= 2 && col < w - 1) {
        // All six neighbours: weights 7 + 6 + 11 + 8 + 9 + 13 = 54.
        const uint32_t sum = 7u * v[b - 2 * w] + 6u * v[b - w - 1] + 11u * v[b - w] + 8u * v[b - w + 1] +
                             9u * v[b - 2] + 13u * v[b - 1];
        return (sum + 27u) / 54u;
    }
    if (row == 0) {
        if (col == 0) return 0;
        if (col == 1) return v[b - 1];  // (13 v + 6) / 13
        return (9u * v[b - 2] + 13u * v[b - 1] + 11u) / 22u;
    }
    uint32_t sum = 11u * v[b - w];
    uint32_t wsum = 11;
    if (row >= 2) {
        sum += 7u * v[b - 2 * w];
        wsum += 7;
    }
    if (col == 1) {
        sum += 6u * v[b - w - 1] + 13u * v[b - 1];
        wsum += 19;
    } else if (col >= 2) {
        sum += 6u * v[b - w - 1] + 9u * v[b - 2] + 13u * v[b - 1];
        wsum += 28;
    }
    if (col < w - 1) {
        sum += 8u * v[b - w + 1];
        wsum += 8;
    }
    return (sum + wsum / 2) / wsum;
}
inline uint32_t neighbour_average(const uint16_t* v, int32_t b, int32_t w) {
    return neighbour_average(v, b, w, b / w, b % w);
}

// Prediction of the first coefficient of line (eight zig-zag indices) in
// block b from the same line of block neighbour.
int32_t predict_edge(const CodecInstance* inst, int c, int32_t b, const uint8_t line[8],
                     int32_t neighbour);
// The coder's form of the two predictors above, for a whole pass over one
// coefficient position, shared by its encoder and decoder.
//
// Magnitudes (and signs) of the position being coded are kept with a border
// of zeros, two rows above the blocks, two columns to their left and one to
// their right: the six neighbours of every block can then be read without a
// test, and those outside the plane add nothing. Only the divisor, the sum of
// the weights of the neighbours inside the plane, depends on where the block
// lies; it is looked up by column and row class as a reciprocal.
struct BorderedLayout {
    int32_t stride;  // blocks per row + 3
    explicit BorderedLayout(int32_t block_cols) : stride(block_cols + 3) {}
    // Entries for rows block rows.
    size_t size(int32_t rows) const { return static_cast<size_t>(rows + 2) * static_cast<size_t>(stride); }
    // Added to block b of row `row`, gives its entry.
    int32_t offset(int32_t row) const { return 3 * row + 2 * stride + 2; }
};

struct AverageDivisor {
    uint32_t half;        // the divisor d / 2
    uint32_t reciprocal;  // ceil(2^32 / d); 0 where no neighbour exists
};

// The divisors of the columns 0 .. w - 1 for rows 0, 1 and 2 on, in that
// order (3 w entries); as_float the same in single precision, the 3 w
// divisors (1 where no neighbour exists) and then the 3 w halves, for
// bordered_average_lengths.
void neighbour_divisors(int32_t w, AverageDivisor* out, float* as_float);

// The largest magnitude that the row forms below take: their sums (weights
// 54 in all) are taken modulo 2^16, in vector registers of 16-bit lanes.
// Inner coefficients stay below it (their limits are at most 1020).
constexpr uint32_t kMaxRowAverageMagnitude = 65535 / 54;

// neighbour_average of the entry p of bordered magnitudes (stride given),
// with the divisor d of its place, in two parts for the decoder, which knows
// the rows above a row before it reaches it but each left neighbour only just
// before the block: the part of the rows above plus d / 2, for the w entries
// of one row from entry first on (the row's divisors given), into sums, in
// 16-bit lanes (magnitudes at most kMaxRowAverageMagnitude) ...
inline void bordered_sums_from_above(const uint16_t* m, int32_t first, int32_t stride, const AverageDivisor* d,
                                     int32_t w, uint16_t* sums) {
    const uint16_t* up2 = m + first - 2 * stride;
    const uint16_t* up = m + first - stride;
    for (int32_t i = 0; i < w; ++i)
        sums[i] = static_cast<uint16_t>(7u * up2[i] + 6u * up[i - 1] + 11u * up[i] + 8u * up[i + 1] + d[i].half);
}
// ... and the average of entry p from its part of those sums. Exact: any sum
// of six 16-bit magnitudes plus d / 2 stays below 2^22, and ceil(2^32 / d)
// errs by less than d.
__attribute__((always_inline)) inline uint32_t bordered_average_with_left(const uint16_t* m, int32_t p,
                                                                          uint32_t from_above, AverageDivisor d) {
    const uint32_t sum = from_above + 9u * m[p - 2] + 13u * m[p - 1];
    return static_cast<uint32_t>((uint64_t{sum} * d.reciprocal) >> 32);
}

// bit_length of the neighbour average for the w entries of one row from
// entry first on, into out, given the row's divisors and halves in single
// precision (from neighbour_divisors), for the encoder, which knows the whole
// row in advance; magnitudes at most kMaxRowAverageMagnitude.
// Single precision is exact here: sums stay below 2^16, so the rounded
// quotient lies nearer to the exact one than 1 / d, and the bit length of a
// whole number below 2^24 is the exponent of its float.
inline void bordered_average_lengths(const uint16_t* m, int32_t first, int32_t stride, const float* divisor,
                                     const float* half, int32_t w, uint8_t* out) {
    const uint16_t* up2 = m + first - 2 * stride;
    const uint16_t* up = m + first - stride;
    const uint16_t* cur = m + first;
    for (int32_t i = 0; i < w; ++i) {
        const uint16_t sum = static_cast<uint16_t>(7u * up2[i] + 6u * up[i - 1] + 11u * up[i] + 8u * up[i + 1] +
                                                   9u * cur[i - 2] + 13u * cur[i - 1]);
        const float a = static_cast<float>(static_cast<int32_t>((static_cast<float>(sum) + half[i]) / divisor[i]));
        uint32_t bits;
        std::memcpy(&bits, &a, sizeof bits);
        // Zero has the exponent bits of 0: below 126, and so 0 once limited.
        out[i] = static_cast<uint8_t>(std::max(static_cast<int32_t>(bits >> 23) - 126, 0));
    }
}

// The edge prediction's sum taken apart. With the line's weights
// wt[m] = q[z_m] * edge_basis[m] modulo 2^32 (the sum is taken modulo 2^32),
// the values of block b itself enter its sum as -sum_m wt[m] v_m and those of
// the neighbour as sum_m (-1)^m wt[m] v_m (m = 1 .. 7). edge_line_sums gives
// the first part (negated: own) and the second (as_neighbour) of the blocks
// first .. first + count - 1; the sum of block b with neighbour nb is then
// as_neighbour[nb] - own[b].
inline void edge_line_sums(int16_t* const line_planes[8], const uint32_t wt[8], int32_t first, int32_t count,
                           uint32_t* own, uint32_t* as_neighbour) {
    const int16_t* v1 = line_planes[1] + first;
    const int16_t* v2 = line_planes[2] + first;
    const int16_t* v3 = line_planes[3] + first;
    const int16_t* v4 = line_planes[4] + first;
    const int16_t* v5 = line_planes[5] + first;
    const int16_t* v6 = line_planes[6] + first;
    const int16_t* v7 = line_planes[7] + first;
    // Products modulo 2^32 (unsigned: they wrap by definition).
    const auto u = [](int16_t v) { return static_cast<uint32_t>(static_cast<int32_t>(v)); };
    for (int32_t i = 0; i < count; ++i) {
        const uint32_t even = wt[2] * u(v2[i]) + wt[4] * u(v4[i]) + wt[6] * u(v6[i]);
        const uint32_t odd = wt[1] * u(v1[i]) + wt[3] * u(v3[i]) + wt[5] * u(v5[i]) + wt[7] * u(v7[i]);
        own[i] = even + odd;
        as_neighbour[i] = even - odd;
    }
}

// The prediction less the neighbour's first value, for count blocks whose
// sums are as_neighbour[i] - own[i]: the sum rounded half away from zero
// and divided by weight0 = wt[0] (positive, below 2^31).
inline void edge_quotients(const uint32_t* as_neighbour, const uint32_t* own, int32_t count, int32_t weight0,
                           int32_t* out) {
    const uint32_t h = static_cast<uint32_t>(weight0 / 2);
    const double d = weight0;
    for (int32_t i = 0; i < count; ++i) {
        const uint32_t s = as_neighbour[i] - own[i];
        const int32_t x = static_cast<int32_t>(s) > 0 ? static_cast<int32_t>(s + h) : static_cast<int32_t>(s - h);
        // The quotient of two 32-bit integers, rounded to double precision,
        // lies nearer to the exact quotient than any integer it could be
        // mistaken for: the truncation is the integer division's.
        out[i] = static_cast<int32_t>(static_cast<double>(x) / d);
    }
}

// The two blocks whose inner nonzero counts give block b's context; -1 for none.
inline void zero_count_neighbours(int32_t b, int32_t w, int32_t* first, int32_t* second) {
    if (b == 0) {
        *first = *second = -1;
    } else if (b % w == 0) {
        *first = b - w;
        *second = b >= 2 * w ? b - 2 * w : b - w;
    } else {
        *first = b - 1;
        *second = b >= w ? b - w : (b > 1 ? b - 2 : b - 1);
    }
}

// Refuses quantisation tables with 0 where the predictors divide by them
// (the DC, the top row and the left column).
bool check_predictor_quant_values(CodecInstance* inst);
