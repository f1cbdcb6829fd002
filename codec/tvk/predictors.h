// Coefficient positions, limits and the predictors that give the coefficient
// coder its contexts.
//
// A block's coefficients are addressed by zig-zag index z (ITU-T T.81
// order; the planes and quantisation tables use it) or by natural index
// n = 8 * row + column (row = vertical, column = horizontal frequency).
// Inner coefficients have row and column nonzero, top-row ones row 0,
// left-column ones column 0.
#pragma once

#include <cstdint>

struct CodecInstance;

extern const uint8_t kZigzagToNatural[64];
extern const uint8_t kNaturalToZigzag[64];
extern const int32_t kDctBasis1d[8][8];  // [x][u]
extern const int32_t kEdgeBasis[8];

// Binary digits of |v|; 0 for 0.
inline int bit_length(int32_t v) {
    uint32_t a = static_cast<uint32_t>(v < 0 ? -v : v);
    return a == 0 ? 0 : 32 - __builtin_clz(a);
}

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
// The same with the line's planes and weights q[z_m] * edge_basis[m] prepared.
inline int32_t predict_edge_prepared(int16_t* const line_planes[8], const int64_t weights[8], int32_t b,
                                     int32_t neighbour) {
    uint32_t s = 0;  // signed 32-bit arithmetic that wraps: the sum modulo 2^32
    for (int m = 1; m < 8; ++m) {
        const int64_t cur = line_planes[m][b];
        const int64_t nb = line_planes[m][neighbour];
        const int64_t term = (m & 1) ? -(cur + nb) * weights[m] : (nb - cur) * weights[m];
        s += static_cast<uint32_t>(term);
    }
    const int32_t weight0 = static_cast<int32_t>(weights[0]);
    const int32_t h = weight0 / 2;
    const int32_t p = static_cast<int32_t>(s) > 0 ? static_cast<int32_t>(s + static_cast<uint32_t>(h)) / weight0
                                                  : static_cast<int32_t>(s - static_cast<uint32_t>(h)) / weight0;
    return p + line_planes[0][neighbour];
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
