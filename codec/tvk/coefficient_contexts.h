// How each piece of a component's coefficients forms the contexts of its
// models: the rules in one place, as the functions the coefficient coder
// (coefficient_coding.cpp) calls. The predictions that some contexts take
// (neighbour averages, edge predictions) are predictors.h's; the models
// (symbol and bit models of a given order) are models.h's.
//
// The six pieces and their models, in the order the pieces create them:
//
//   1 coefficient order   symbol model of 64, order 1: the rank coded
//                         before; ranks past the positions left excluded
//   2 inner counts        symbol model of 50, order 1: inner_count_context
//                         of the two neighbours that zero_count_neighbours
//                         names
//   3 inner coefficients  bit length (11 symbols, order 2): the neighbours'
//                         average bit length, the segment of the block's
//                         count left; lengths past the limit's excluded
//                         residual bits (order 2): the segment, the bit's index
//                         sign (order 1): inner_sign_context
//   4 edge counts         symbol model of 8, order 2: edge_count_context,
//                         the last inner column (top row) or row (left column)
//   5 edge coefficients   bit length (11 symbols, order 2): the prediction's
//                         bit length, the count left in the line
//                         low bits (order 2): the count left, the bit's index
//                         high bits (order 1): edge_high_context
//                         sign (order 1): the prediction's bit length and
//                         then edge_sign_class of the prediction are shifted
//                         in; the model answers from the last
//   6 DC residuals        bit length (order 2): the neighbours' average bit
//                         length, the segment of the inner count
//                         residual bits as piece 3's; sign without a context
//
// The segment of a count n in row s (s: the component's segment count) is
// the number of the row's breakpoints at or below n (segment).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace coefficient_contexts {

// ---------------------------------------------------------------- segments

// Row s of the segment table: the breakpoints 1 .. run, then the extras.
struct SegmentRow {
    uint8_t run;
    uint8_t extras[6];  // zero-terminated
};

inline constexpr SegmentRow kSegmentRows[50] = {
    {0, {}},                     // (no row 0)
    {0, {}},                     // 1
    {1, {}},                     // 2
    {1, {7}},                    // 3
    {1, {4, 13}},                // 4
    {1, {3, 7, 19}},             // 5
    {2, {5, 10, 22}},            // 6
    {2, {4, 7, 13, 26}},         // 7
    {3, {5, 9, 16, 28}},         // 8
    {4, {7, 11, 19, 30}},        // 9
    {4, {6, 9, 13, 21, 32}},     // 10
    {5, {7, 10, 15, 22, 33}},    // 11
    {6, {8, 12, 17, 24, 34}},    // 12
    {7, {10, 13, 19, 26, 35}},   // 13
    {8, {11, 15, 20, 27, 36}},   // 14
    {9, {12, 16, 21, 28, 37}},   // 15
    {10, {13, 17, 22, 29, 38}},  // 16
    {11, {15, 19, 24, 30, 38}},  // 17
    {12, {16, 20, 25, 31, 39}},  // 18
    {13, {17, 21, 26, 32, 39}},  // 19
    {14, {18, 22, 27, 33, 40}},  // 20
    {15, {19, 22, 27, 33, 40}},  // 21
    {16, {19, 23, 28, 34, 41}},  // 22
    {17, {20, 24, 29, 34, 41}},  // 23
    {18, {21, 25, 29, 35, 41}},  // 24
    {19, {22, 26, 30, 35, 42}},  // 25
    {20, {22, 26, 31, 36, 42}},  // 26
    {21, {23, 27, 31, 36, 42}},  // 27
    {22, {24, 28, 32, 37, 42}},  // 28
    {24, {28, 32, 37, 43}},      // 29
    {25, {29, 33, 37, 43}},      // 30
    {26, {29, 33, 38, 43}},      // 31
    {27, {30, 34, 38, 43}},      // 32
    {28, {30, 34, 38, 43}},      // 33
    {29, {31, 34, 39, 44}},      // 34
    {31, {35, 39, 44}},          // 35
    {32, {35, 39, 44}},          // 36
    {33, {35, 39, 44}},          // 37
    {34, {36, 40, 44}},          // 38
    {36, {40, 44}},              // 39
    {37, {40, 44}},              // 40
    {38, {40, 44}},              // 41
    {39, {41, 45}},              // 42
    {41, {45}},                  // 43
    {42, {45}},                  // 44
    {43, {45}},                  // 45
    {45, {}},                    // 46
    {46, {}},                    // 47
    {47, {}},                    // 48
    {48, {}},                    // 49
};

// The segments of every row and count, worked out once: row s, count n.
struct SegmentTable {
    uint8_t segment[50][50];
    SegmentTable() {
        std::memset(segment, 0, sizeof segment);
        for (int s = 1; s < 50; ++s) {
            for (int n = 0; n < 50; ++n) {
                int below = std::min<int>(n, kSegmentRows[s].run);
                for (int e = 0; e < 6 && kSegmentRows[s].extras[e]; ++e)
                    if (kSegmentRows[s].extras[e] <= n) ++below;
                segment[s][n] = static_cast<uint8_t>(below);
            }
        }
    }
};

// Out of line: its first call builds the table, which the passes that look
// rows up need not carry.
__attribute__((noinline)) inline const SegmentTable& segment_table() {
    static const SegmentTable table;
    return table;
}

// The segments of row s (1 .. 49) by count (0 .. 49).
inline const uint8_t* segment_row(int s) { return segment_table().segment[s]; }

// ---------------------------------------------------------------- signs

// A value's sign as the sign contexts take it: 0 zero, 1 positive, 2 negative.
inline uint8_t sign_code(int32_t v) { return static_cast<uint8_t>(v > 0 ? 1 : v < 0 ? 2 : 0); }

// ---------------------------------------------------------------- piece 2

// The context of a block's inner count: the counts of its two neighbours.
inline int inner_count_context(int first_count, int second_count) { return (first_count + second_count + 2) / 4; }

// ---------------------------------------------------------------- piece 3

// The sign context of an inner coefficient: the signs (sign_code) of its left
// and upper neighbours at the same position. The decoder takes the upper
// part for a whole row, and adds the left one as it goes.
inline int inner_sign_from_above(int upper_sign) { return 3 * upper_sign; }
inline int inner_sign_context(int left_sign, int upper_sign) { return left_sign + inner_sign_from_above(upper_sign); }

// ---------------------------------------------------------------- piece 4

// The first part of an edge count's context: the block's inner count.
inline int edge_count_context(int inner_count) { return (inner_count + 3) / 7; }

// ---------------------------------------------------------------- piece 5

// The bits of an edge coefficient from index X up use the high model, those
// below the low one: X is the bits of the limit beyond the noise threshold.
inline int edge_high_bits_from(int limit_length, int noise_threshold) {
    return limit_length > noise_threshold ? limit_length - noise_threshold : 0;
}

// The high-bit context is the last three values shifted in: |p| >> X, the
// prefix of bits coded so far and bl - X (bl: the coefficient's bit length,
// rest here). With bit lengths of at most 11, |p| >> X and bl - X stay below
// 2^tb (tb: prefix_bits) and bl - X bounds the prefix (prefix < 2^(bl - X -
// 1)), so the three values fold into one index of 2 tb bits without two
// contexts meeting: an order-1 model over that index codes exactly like the
// order-3 model over the three values.
inline int edge_prefix_bits(int noise_threshold) { return std::min(noise_threshold, 11); }
inline int edge_high_context(uint32_t prediction_high, int prefix_bits, int rest, uint32_t prefix) {
    return static_cast<int>((prediction_high << prefix_bits) | ((1u << (rest - 1)) + prefix));
}

// The second part of an edge sign's context: the prediction's sign.
inline int edge_sign_class(int32_t prediction) { return (prediction > 0 ? 1 : 0) + (prediction < 0 ? 2 : 0); }

}  // namespace coefficient_contexts
