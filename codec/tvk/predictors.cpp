// Coefficient preparation stages (range check, basis tables, DC transforms,
// block statistics) and the predictors of the coefficient coder.
#include "codec/tvk/predictors.h"

#include <algorithm>
#include <cstring>

#include "codec/frame/builtins.h"
#include "codec/frame/codec_instance.h"
#include "codec/frame/messages.h"
#include "codec/frame/processor_variants.h"
#include "codec/tvk/coefficient_coding.h"
#include "codec/tvk/plane_counts.h"
#include "codec/tvk/tvk_stages.h"

// Checks quantised coefficients, turns DC values into prediction residuals and back, and provides
// the edge prediction and averaging divisors. Coefficients lie in one plane per component and
// zig-zag index, subscripted by block, and the two DC stages rewrite plane 0 in place. The
// predictors divide by table entries, so check_predictor_quant_values, which range_check runs, has
// to pass first. basis_tables has to fill inst->basis before dc_forward or dc_inverse builds a
// DcPredictor. Both directions share that predictor, so its arithmetic must stay identical for
// them.
const uint8_t kZigzagToNatural[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Inverse of the table above: natural index 8 gives 2 here, and kZigzagToNatural[2] gives 8 back.
// The two must change together.
const uint8_t kNaturalToZigzag[64] = {
    0,  1,  5,  6,  14, 15, 27, 28, 2,  4,  7,  13, 16, 26, 29, 42, 3,  8,  12, 17, 25, 30,
    41, 43, 9,  11, 18, 24, 31, 40, 44, 53, 10, 19, 23, 32, 39, 45, 52, 54, 20, 22, 33, 38,
    46, 51, 55, 60, 21, 34, 37, 47, 50, 56, 59, 61, 35, 36, 48, 49, 57, 58, 62, 63};

// round(1024 * sqrt(2) * norm(u) * cos((2x + 1) u pi / 16)), norm(0) = 1/sqrt(2).
const int32_t kDctBasis1d[8][8] = {
    {1024, 1420, 1338, 1204, 1024, 805, 554, 283},
    {1024, 1204, 554, -283, -1024, -1420, -1338, -805},
    {1024, 805, -554, -1420, -1024, 283, 1338, 1204},
    {1024, 283, -1338, -805, 1024, 1204, -554, -1420},
    {1024, -283, -1338, 805, 1024, -1204, -554, 1420},
    {1024, -805, -554, 1420, -1024, -283, 1338, -1204},
    {1024, -1204, 554, 283, -1024, 1420, -1338, 805},
    {1024, -1420, 1338, -1204, 1024, -805, 554, -283},
};

// round(8192 * sqrt(2) * norm(m) * cos(m pi / 16)).
const int32_t kEdgeBasis[8] = {8192, 11363, 10703, 9633, 8192, 6436, 4433, 2260};

const uint16_t kMaxCoefficient[64] = {
    1024, 931,  932,  985,  858,  985,  968,  884,  884,  967,  1020, 841,  871,
    840,  1020, 968,  932,  875,  876,  932,  969,  1020, 838,  985,  844,  985,
    838,  1020, 1020, 854,  878,  967,  967,  878,  854,  1020, 854,  871,  886,
    1020, 886,  871,  854,  854,  870,  969,  969,  870,  854,  838,  1010, 838,
    1020, 837,  1020, 969,  969,  1020, 838,  1020, 838,  1020, 1020, 838};

int32_t coefficient_limit(const CodecInstance* inst, int c, int z) {
    // With q = 16 at z = 0 the limit is (16 + 1024 - 1) / 16 = 64. A zero entry gives limit 0, so
    // range_check then accepts only zeros at that position.
    return coefficient_limit_for(inst->components[c].quant_table[z], z);
}

namespace {

// The DC predictor of one component with everything that does not depend on
// the block looked up once: the planes of the first row (horizontal
// frequencies u) and first column (vertical frequencies v) and their basis
// values at the block's edges (sample 7 of the neighbour, sample 0 of the
// block itself).
struct DcPredictor {
    const int16_t* row_planes[8];   // natural index u
    const int16_t* col_planes[8];   // natural index 8 v
    int64_t row_far[8], row_near[8];  // first_row_basis[7][u], [0][u]
    int64_t col_far[8], col_near[8];  // first_column_basis[7][v], [0][v]
    int32_t w;
    int32_t q0;

    // Keeps pointers to the planes, not copies, so predict sees DC values that dc_forward and
    // dc_inverse have already rewritten. Their loop directions depend on this.
    DcPredictor(const CodecInstance* inst, int c) {
        const BasisTables& t = inst->basis[c];
        int16_t* const* planes = inst->coefficient_planes[c];
        for (int i = 0; i < 8; ++i) {
            row_planes[i] = planes[kNaturalToZigzag[i]];
            col_planes[i] = planes[kNaturalToZigzag[8 * i]];
            row_far[i] = t.first_row_basis[7][i];
            row_near[i] = t.first_row_basis[0][i];
            col_far[i] = t.first_column_basis[7][i];
            col_near[i] = t.first_column_basis[0][i];
        }
        w = inst->components[c].block_cols;
        // The divisor comes from the quantisation table itself, whereas the basis values come from
        // q_natural, where entries from 2048 up count as 0.
        q0 = static_cast<int32_t>(inst->components[c].quant_table[0]);
    }

    // The first row of the left neighbour at its sample 7 minus the first
    // row of block b (its own DC left out) at sample 0; the same for the
    // first columns of the upper neighbour and b. 64-bit sums: exact.
    int64_t row_step(int32_t b) const {
        // Needs a left neighbour, so col > 0. The neighbour's DC enters alone because b's own DC
        // is the unknown: the sum is the value that DC must supply for both rows to meet at the
        // shared edge.
        int64_t sum = static_cast<int64_t>(row_planes[0][b - 1]) * row_far[0];
        for (int u = 1; u < 8; ++u)
            sum += static_cast<int64_t>(row_planes[u][b - 1]) * row_far[u] -
                   static_cast<int64_t>(row_planes[u][b]) * row_near[u];
        return sum;
    }
    int64_t column_step(int32_t b) const {
        int64_t sum = static_cast<int64_t>(col_planes[0][b - w]) * col_far[0];
        for (int v = 1; v < 8; ++v)
            sum += static_cast<int64_t>(col_planes[v][b - w]) * col_far[v] -
                   static_cast<int64_t>(col_planes[v][b]) * col_near[v];
        return sum;
    }

    // A step is scaled by 1024 q0; the factor 8, or 4 for the sum of two steps (their mean),
    // brings it to 8192 q0. With q0 = 16, a left neighbour of DC 10 and no other coefficients,
    // row_step is 163840, value 1310720, t 81920 and the result 10.
    int32_t predict(int32_t b, int32_t col, int32_t row) const {
        int64_t value;
        if (col > 0 && row > 0)
            value = 4 * (row_step(b) + column_step(b));
        else if (col > 0)
            value = 8 * row_step(b);
        else if (row > 0)
            value = 8 * column_step(b);
        else
            value = 0;
        // The clamp lets the value fit 32 bits and keeps the prediction times q0 within about
        // -1024 to 1016. The prediction therefore never exceeds the DC limit, which the single
        // wrap in dc_forward and dc_inverse relies on.
        if (value < -0x800000) value = -0x800000;
        if (value > 0x7F0000) value = 0x7F0000;
        const int32_t t = static_cast<int32_t>(value) / q0;
        // Rounds halves away from zero on both sides: 4096 gives 1 and -4096 gives -1. The
        // negative branch divides because a right shift would round downwards.
        if (t > 0) return (t + 4096) >> 13;
        return (t - 4096) / 8192;
    }
};

// The DC prediction from the clamped sum (steps 4 to 6).
inline int32_t dc_prediction(int32_t value, int32_t q0) {
    value = std::clamp(value, -0x800000, 0x7F0000);
    const int32_t t = value / q0;
    return t > 0 ? (t + 4096) >> 13 : (t - 4096) / 8192;
}

// The DC transforms take the predictor apart by row: of the sums of block b
// only its left neighbour's DC (the decoder restores it just before) is left
// for the block itself; the rest of the row's sums comes in vector loops.
// In 32-bit arithmetic: a coefficient within its limit times its
// quantisation value (below 2048 where it counts) stays below 3072 in
// magnitude, each of the thirty products below 3072 * 1420 and the sum
// times four below 2^29. The unsigned type only keeps the arithmetic
// defined for values that the stages never see.
constexpr int32_t kDcChunk = 256;  // blocks of a row at a time

struct DcRowParts {
    uint32_t row[kDcChunk];     // the row step without the left neighbour's DC
    uint32_t column[kDcChunk];  // the whole column step (row > 0)
};

__attribute__((always_inline)) inline void dc_row_parts(const DcPredictor& p, int32_t row, int32_t e0, int32_t e1,
                                                        DcRowParts* out) {
    const int32_t first = row * p.w;
    uint32_t far_row[8], near_row[8], far_col[8], near_col[8];
    for (int i = 0; i < 8; ++i) {
        far_row[i] = static_cast<uint32_t>(p.row_far[i]);
        near_row[i] = static_cast<uint32_t>(p.row_near[i]);
        far_col[i] = static_cast<uint32_t>(p.col_far[i]);
        near_col[i] = static_cast<uint32_t>(p.col_near[i]);
    }
    const auto u = [](int16_t v) { return static_cast<uint32_t>(static_cast<int32_t>(v)); };
    // Column 0 has no left neighbour: its row step is never used.
    const int32_t from = std::max(e0, 1);
    for (int32_t e = from; e < e1; ++e) {
        const int32_t b = first + e;
        uint32_t sum = 0;
#pragma GCC unroll 7
        for (int k = 1; k < 8; ++k) sum += u(p.row_planes[k][b - 1]) * far_row[k] - u(p.row_planes[k][b]) * near_row[k];
        out->row[e - e0] = sum;
    }
    if (row == 0) return;
    for (int32_t e = e0; e < e1; ++e) {
        const int32_t b = first + e;
        uint32_t sum = u(p.col_planes[0][b - p.w]) * far_col[0];
#pragma GCC unroll 7
        for (int k = 1; k < 8; ++k) sum += u(p.col_planes[k][b - p.w]) * far_col[k] - u(p.col_planes[k][b]) * near_col[k];
        out->column[e - e0] = sum;
    }
}

// The sum of block b (column e, row row) given the parts of its chunk at j
// and its left neighbour's DC.
__attribute__((always_inline)) inline int32_t dc_sum(const DcRowParts& parts, int32_t j, int32_t e, int32_t row,
                                                     int16_t left_dc, uint32_t far0) {
    const uint32_t row_step = static_cast<uint32_t>(static_cast<int32_t>(left_dc)) * far0 + parts.row[j];
    uint32_t value;
    if (e > 0 && row > 0)
        value = 4 * (row_step + parts.column[j]);
    else if (e > 0)
        value = 8 * row_step;
    else if (row > 0)
        value = 8 * parts.column[j];
    else
        value = 0;
    return static_cast<int32_t>(value);
}

// What the forward and the inverse pass over one component's DC plane
// share: the plane, its predictor, and the wrap of a value into the range
// -max .. max of the coefficient limit (one step of 2 max + 1).
struct DcPass {
    DcPass(CodecInstance* inst, int c)
        : max(coefficient_limit(inst, c, 0)),
          step(2 * max + 1),
          dc(inst->coefficient_planes[c][0]),
          p(inst, c),
          rows(inst->components[c].block_rows),
          far0(static_cast<uint32_t>(p.row_far[0])) {}
    int16_t wrap(int32_t r) const {
        if (r > max)
            r -= step;
        else if (r < -max)
            r += step;
        return static_cast<int16_t>(r);
    }
    const int32_t max;
    const int32_t step;
    int16_t* const dc;
    const DcPredictor p;
    const int32_t rows;
    const uint32_t far0;
};

__attribute__((always_inline)) inline void dc_forward_component(CodecInstance* inst, int c) {
    const DcPass d(inst, c);
    DcRowParts parts;
    int32_t predictions[kDcChunk];
    // From the last row back, and within a row from its last chunk back:
    // every prediction sees its neighbours' values before the transform.
    for (int32_t row = d.rows - 1; row >= 0; --row) {
        for (int32_t e1 = d.p.w; e1 > 0;) {
            const int32_t e0 = std::max(0, e1 - kDcChunk);
            dc_row_parts(d.p, row, e0, e1, &parts);
            int16_t* const line = d.dc + row * d.p.w;
            for (int32_t e = e0; e < e1; ++e)
                predictions[e - e0] = dc_prediction(dc_sum(parts, e - e0, e, row, e > 0 ? line[e - 1] : 0, d.far0), d.p.q0);
            for (int32_t e = (row == 0 ? std::max(e0, 1) : e0); e < e1; ++e) {
                line[e] = d.wrap(static_cast<int16_t>(line[e] - predictions[e - e0]));
            }
            e1 = e0;
        }
    }
}

__attribute__((always_inline)) inline void dc_inverse_component(CodecInstance* inst, int c) {
    const DcPass d(inst, c);
    DcRowParts parts;
    // From the first block on: every prediction sees its neighbours'
    // restored values (the parts read the row above, restored already).
    for (int32_t row = 0; row < d.rows; ++row) {
        int16_t* const line = d.dc + row * d.p.w;
        for (int32_t e0 = 0; e0 < d.p.w; e0 += kDcChunk) {
            const int32_t e1 = std::min(d.p.w, e0 + kDcChunk);
            dc_row_parts(d.p, row, e0, e1, &parts);
            for (int32_t e = (row == 0 ? std::max(e0, 1) : e0); e < e1; ++e) {
                const int32_t prediction =
                    dc_prediction(dc_sum(parts, e - e0, e, row, e > 0 ? line[e - 1] : 0, d.far0), d.p.q0);
                line[e] = d.wrap(static_cast<int16_t>(line[e] + prediction));
            }
        }
    }
}

void dc_forward_all(CodecInstance* inst) {
    for (int c = 0; c < inst->component_count; ++c) {
        if (inst->components[c].block_count >= 2) dc_forward_component(inst, c);
    }
}
void dc_inverse_all(CodecInstance* inst) {
    for (int c = 0; c < inst->component_count; ++c) {
        if (inst->components[c].block_count >= 2) dc_inverse_component(inst, c);
    }
}
void dc_inverse_single(CodecInstance* inst, int c) {
    if (inst->components[c].block_count >= 2) dc_inverse_component(inst, c);
}
TARVIK_PROCESSOR_VARIANTS(void, dc_forward, (CodecInstance* inst), dc_forward_all(inst))
TARVIK_PROCESSOR_VARIANTS(void, dc_inverse, (CodecInstance* inst), dc_inverse_all(inst))
TARVIK_PROCESSOR_VARIANTS(void, dc_inverse_one, (CodecInstance* inst, int c), dc_inverse_single(inst, c))

}  // namespace

int32_t predict_dc(const CodecInstance* inst, int c, int32_t b) {
    // Looks up all planes and basis values for a single block; loops over a component build one
    // DcPredictor and call predict directly.
    const DcPredictor p(inst, c);
    return p.predict(b, b % p.w, b / p.w);
}

// Finds the value of line[0] in block b that makes the line agree with its neighbour at the shared
// edge, given the other seven coefficients of both. edge_line_sums and edge_quotients compute the
// same thing in parts, so the arithmetic must match there.
int32_t predict_edge(const CodecInstance* inst, int c, int32_t b, const uint8_t line[8],
                     int32_t neighbour) {
    const uint16_t* q = inst->components[c].quant_table;
    int16_t* const* planes = inst->coefficient_planes[c];
    // Signed 32-bit arithmetic that wraps: the sum is taken modulo 2^32.
    uint32_t s = 0;
    for (int m = 1; m < 8; ++m) {
        int64_t weight = static_cast<int64_t>(q[line[m]]) * kEdgeBasis[m];
        int64_t cur = planes[line[m]][b];
        int64_t nb = planes[line[m]][neighbour];
        // Odd cosines have opposite signs at a block's two ends, even ones the same sign. The
        // neighbour is taken at its far end and b at its near end, hence the sum for odd m and the
        // difference for even m.
        int64_t term = (m & 1) ? -(cur + nb) * weight : (nb - cur) * weight;
        s += static_cast<uint32_t>(term);
    }
    const int32_t weight0 = static_cast<int32_t>(q[line[0]]) * kEdgeBasis[0];
    // Half the divisor, added away from zero before the truncating division. With q = 16, weight0
    // is 131072, so s = 200000 gives 265536 / 131072 = 2 and s = -200000 gives -2.
    const int32_t h = weight0 / 2;
    const int32_t sv = static_cast<int32_t>(s);
    int32_t p;
    if (sv > 0)
        p = static_cast<int32_t>(s + static_cast<uint32_t>(h)) / weight0;
    else
        p = static_cast<int32_t>(s - static_cast<uint32_t>(h)) / weight0;
    // If the other seven coefficients are zero in both blocks, p is 0 and the neighbour's value is
    // the prediction.
    return p + planes[line[0]][neighbour];
}

// The weights and their conditions must match neighbour_average. For w = 10, row 1 and column 2
// give 6 + 11 + 8 + 9 + 13 = 47, stored at entry 12, with its float half, 23, at entry 42.
void neighbour_divisors(int32_t w, AverageDivisor* out, float* as_float) {
    for (int row = 0; row < 3; ++row) {
        for (int32_t col = 0; col < w; ++col) {
            // The weights of the neighbours inside the plane.
            uint32_t d = 0;
            if (row >= 2) d += 7;                 // two rows up
            if (row >= 1 && col >= 1) d += 6;     // up left
            if (row >= 1) d += 11;                // up
            if (row >= 1 && col + 1 < w) d += 8;  // up right
            if (col >= 2) d += 9;                 // two left
            if (col >= 1) d += 13;                // left
            AverageDivisor& a = out[row * w + col];
            a.half = d / 2;
            // Only the first block has d = 0; its reciprocal 0 makes the average 0. The smallest
            // other divisor is 11, so the quotient fits 32 bits.
            a.reciprocal = d == 0 ? 0 : static_cast<uint32_t>(((uint64_t{1} << 32) + d - 1) / d);
            // A divisor of 1 avoids 0 / 0 for the first block, whose bordered sum is 0.
            as_float[row * w + col] = d == 0 ? 1.0f : static_cast<float>(d);
            as_float[(3 + row) * w + col] = static_cast<float>(d / 2);
        }
    }
}

bool check_predictor_quant_values(CodecInstance* inst) {
    for (int c = 0; c < inst->component_count; ++c) {
        const uint16_t* q = inst->components[c].quant_table;
        if (!q) continue;
        for (int n = 0; n < 64; ++n) {
            if (n >= 8 && n % 8 != 0) continue;  // inner positions: no division
            int z = kNaturalToZigzag[n];
            if (q[z] == 0) {
                set_error<MessageCode::ZeroQuant>(inst, LEVEL_ERROR, c, z);
                return false;
            }
        }
    }
    return true;
}

// ---------------------------------------------------------------- stages

bool range_check(CodecInstance* inst) {
    if (!check_predictor_quant_values(inst)) return false;
    for (int c = 0; c < inst->component_count; ++c) {
        const int32_t n = inst->components[c].block_count;
        for (int z = 0; z < 64; ++z) {
            const int32_t max = coefficient_limit(inst, c, z);
            const int16_t* plane = inst->coefficient_planes[c][z];
            // The plane's extremes first (with its zeros, which decide the
            // coefficient order); the first value outside only on failure.
            const PlaneSummary summary = summarize_plane(plane, n);
            inst->plane_zero_counts[c][z] = summary.zeros;
            if (summary.lowest >= -max && summary.highest <= max) continue;
            for (int32_t i = 0; i < n; ++i) {
                const int32_t v = plane[i];
                if (v < -max || v > max) {
                    set_error<MessageCode::ValueRange>(inst, LEVEL_ERROR, c, z, v, max);
                    return false;
                }
            }
        }
    }
    return true;
}

bool basis_tables(CodecInstance* inst) {
    for (int c = 0; c < inst->component_count; ++c) {
        BasisTables& t = inst->basis[c];
        const uint16_t* q = inst->components[c].quant_table;
        for (int n = 0; n < 64; ++n) {
            int32_t v = q ? q[kNaturalToZigzag[n]] : 0;
            // A zeroed entry drops its coefficient out of the DC prediction. predict_edge reads
            // quant_table directly and still uses it.
            t.q_natural[n] = v >= 2048 ? 0 : v;
        }
        for (int x = 0; x < 8; ++x) {
            for (int u = 0; u < 8; ++u) {
                t.first_row_basis[x][u] = t.q_natural[u] * kDctBasis1d[x][u];
                t.first_column_basis[x][u] = t.q_natural[8 * u] * kDctBasis1d[x][u];
            }
        }
    }
    return true;
}

bool dc_forward(CodecInstance* inst) {
    dc_forward_for(inst)(inst);
    return true;
}

bool dc_inverse(CodecInstance* inst) {
    dc_inverse_for(inst)(inst);
    return true;
}

bool dc_inverse_one(CodecInstance* inst, int c) {
    dc_inverse_one_for(inst)(inst, c);
    return true;
}

bool block_statistics(CodecInstance* inst) {
    for (int c = 0; c < inst->component_count; ++c) {
        count_block_nonzeros(inst->coefficient_planes[c], inst->components[c].block_count,
                             inst->inner_nonzero_counts[c], inst->top_row_nonzero_counts[c],
                             inst->left_column_nonzero_counts[c]);
    }
    return true;
}
