// Coefficient preparation stages (range check, basis tables, DC transforms,
// block statistics) and the predictors of the coefficient coder.
#include "codec/tvk/predictors.h"

#include <algorithm>
#include <cstring>

#include "codec/frame/codec_instance.h"
#include "codec/tvk/tvk_stages.h"

const uint8_t kZigzagToNatural[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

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
    return coefficient_limit_for(inst->components[c].quant_table[z], z);
}

namespace {

// Sum over the first row (horizontal frequencies) of block b evaluated at
// sample a; skip_dc leaves the block's own DC out.
int64_t column_line(const CodecInstance* inst, int c, int32_t b, int a, bool skip_dc) {
    const BasisTables& t = inst->basis[c];
    int16_t* const* planes = inst->coefficient_planes[c];
    int64_t sum = 0;
    for (int u = skip_dc ? 1 : 0; u < 8; ++u)
        sum += static_cast<int64_t>(planes[kNaturalToZigzag[u]][b]) * t.first_row_basis[a][u];
    return sum;
}

// Sum over the first column (vertical frequencies) of block b at sample a.
int64_t row_line(const CodecInstance* inst, int c, int32_t b, int a, bool skip_dc) {
    const BasisTables& t = inst->basis[c];
    int16_t* const* planes = inst->coefficient_planes[c];
    int64_t sum = 0;
    for (int v = skip_dc ? 1 : 0; v < 8; ++v)
        sum += static_cast<int64_t>(planes[kNaturalToZigzag[8 * v]][b]) * t.first_column_basis[a][v];
    return sum;
}

}  // namespace

int32_t predict_dc(const CodecInstance* inst, int c, int32_t b) {
    const int32_t w = inst->components[c].block_cols;
    const int32_t col = b % w;
    const int32_t row = b / w;
    int64_t value;
    if (col > 0 && row > 0) {
        value = 4 * ((column_line(inst, c, b - 1, 7, false) - column_line(inst, c, b, 0, true)) +
                     (row_line(inst, c, b - w, 7, false) - row_line(inst, c, b, 0, true)));
    } else if (col > 0) {
        value = 8 * (column_line(inst, c, b - 1, 7, false) - column_line(inst, c, b, 0, true));
    } else if (row > 0) {
        value = 8 * (row_line(inst, c, b - w, 7, false) - row_line(inst, c, b, 0, true));
    } else {
        value = 0;
    }
    if (value < -0x800000) value = -0x800000;
    if (value > 0x7F0000) value = 0x7F0000;
    int32_t t = static_cast<int32_t>(value) / static_cast<int32_t>(inst->components[c].quant_table[0]);
    if (t > 0) return (t + 4096) >> 13;
    return (t - 4096) / 8192;
}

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
        int64_t term = (m & 1) ? -(cur + nb) * weight : (nb - cur) * weight;
        s += static_cast<uint32_t>(term);
    }
    const int32_t weight0 = static_cast<int32_t>(q[line[0]]) * kEdgeBasis[0];
    const int32_t h = weight0 / 2;
    const int32_t sv = static_cast<int32_t>(s);
    int32_t p;
    if (sv > 0)
        p = static_cast<int32_t>(s + static_cast<uint32_t>(h)) / weight0;
    else
        p = static_cast<int32_t>(s - static_cast<uint32_t>(h)) / weight0;
    return p + planes[line[0]][neighbour];
}

bool check_predictor_quant_values(CodecInstance* inst) {
    for (int c = 0; c < inst->component_count; ++c) {
        const uint16_t* q = inst->components[c].quant_table;
        if (!q) continue;
        for (int n = 0; n < 64; ++n) {
            if (n >= 8 && n % 8 != 0) continue;  // inner positions: no division
            int z = kNaturalToZigzag[n];
            if (q[z] == 0) {
                set_error(inst, LEVEL_ERROR,
                          "quantization value 0 not supported: cmp%i, frq%i", c, z);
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
            // The plane's extremes first (loops without an exit, in runs of
            // 16 that the compiler vectorises); the first value outside only
            // on failure.
            int16_t lowest = 0, highest = 0;
            int32_t b = 0;
            for (; b + 16 <= n; b += 16) {
                for (int j = 0; j < 16; ++j) {
                    lowest = std::min(lowest, plane[b + j]);
                    highest = std::max(highest, plane[b + j]);
                }
            }
            for (; b < n; ++b) {
                lowest = std::min(lowest, plane[b]);
                highest = std::max(highest, plane[b]);
            }
            if (lowest >= -max && highest <= max) continue;
            for (int32_t i = 0; i < n; ++i) {
                const int32_t v = plane[i];
                if (v < -max || v > max) {
                    set_error(inst, LEVEL_ERROR, "value out of range error: cmp%i, frq%i, val %i, max %i",
                              c, z, v, max);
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
    for (int c = 0; c < inst->component_count; ++c) {
        const int32_t max = coefficient_limit(inst, c, 0);
        const int32_t step = 2 * max + 1;
        int16_t* dc = inst->coefficient_planes[c][0];
        for (int32_t b = inst->components[c].block_count - 1; b >= 1; --b) {
            int32_t r = static_cast<int16_t>(dc[b] - predict_dc(inst, c, b));
            if (r > max)
                r -= step;
            else if (r < -max)
                r += step;
            dc[b] = static_cast<int16_t>(r);
        }
    }
    return true;
}

bool dc_inverse(CodecInstance* inst) {
    for (int c = 0; c < inst->component_count; ++c) {
        const int32_t max = coefficient_limit(inst, c, 0);
        const int32_t step = 2 * max + 1;
        int16_t* dc = inst->coefficient_planes[c][0];
        const int32_t n = inst->components[c].block_count;
        for (int32_t b = 1; b < n; ++b) {
            int32_t r = static_cast<int16_t>(dc[b] + predict_dc(inst, c, b));
            if (r > max)
                r -= step;
            else if (r < -max)
                r += step;
            dc[b] = static_cast<int16_t>(r);
        }
    }
    return true;
}

bool block_statistics(CodecInstance* inst) {
    for (int c = 0; c < inst->component_count; ++c) {
        const int32_t n = inst->components[c].block_count;
        uint8_t* inner = inst->inner_nonzero_counts[c];
        uint8_t* top = inst->top_row_nonzero_counts[c];
        uint8_t* left = inst->left_column_nonzero_counts[c];
        std::memset(inner, 0, static_cast<size_t>(n));
        std::memset(top, 0, static_cast<size_t>(n));
        std::memset(left, 0, static_cast<size_t>(n));
        for (int z = 1; z < 64; ++z) {
            const int natural = kZigzagToNatural[z];
            // Restrict (the counts, bytes, do not alias the plane) and runs
            // of 16: the loop vectorises.
            uint8_t* __restrict counts = natural < 8 ? top : natural % 8 == 0 ? left : inner;
            const int16_t* __restrict plane = inst->coefficient_planes[c][z];
            int32_t b = 0;
            for (; b + 16 <= n; b += 16)
                for (int j = 0; j < 16; ++j)
                    counts[b + j] = static_cast<uint8_t>(counts[b + j] + (plane[b + j] != 0));
            for (; b < n; ++b) counts[b] = static_cast<uint8_t>(counts[b] + (plane[b] != 0));
        }
    }
    return true;
}
