#include "codec/tvk/plane_counts.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codec/tvk/predictors.h"

namespace {
// Blocks per group of the code for processors without SSE2.
[[maybe_unused]] constexpr int kLanes = 16;
}  // namespace

uint32_t count_zeros(const int16_t* values, int32_t n) {
    uint32_t count = 0;
    int32_t b = 0;
#if defined(__SSE2__)
    // Eight 16-bit lanes, each counting down by one per zero (two values a
    // step), emptied into the 32-bit total before any can pass -32768.
    const __m128i zero = _mm_setzero_si128();
    while (b + 16 <= n) {
        const int32_t end = b + std::min<int32_t>(16 * 16384, (n - b) / 16 * 16);
        __m128i lanes = zero;
        for (; b < end; b += 16) {
            const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + b));
            const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + b + 8));
            lanes = _mm_add_epi16(lanes, _mm_add_epi16(_mm_cmpeq_epi16(v0, zero), _mm_cmpeq_epi16(v1, zero)));
        }
        // Pairs of lanes times -1, added: four 32-bit counts.
        const __m128i pairs = _mm_madd_epi16(lanes, _mm_set1_epi16(-1));
        alignas(16) int32_t sums[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(sums), pairs);
        count += static_cast<uint32_t>(sums[0] + sums[1] + sums[2] + sums[3]);
    }
#else
    uint32_t lanes[kLanes] = {};
    for (; b + kLanes <= n; b += kLanes) {
        for (int j = 0; j < kLanes; ++j) lanes[j] += values[b + j] == 0;
    }
    for (int j = 0; j < kLanes; ++j) count += lanes[j];
#endif
    for (; b < n; ++b) count += values[b] == 0;
    return count;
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
    // Thirty-two blocks at a time in four vectors of 16-bit lanes, each
    // counting down by one per zero from the class's size (a count stays
    // below 64), then sixteen.
    const __m128i zero = _mm_setzero_si128();
    const auto zeros_at = [&](const int16_t* p) {
        return _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), zero);
    };
    for (; b + 32 <= n; b += 32) {
        for (int k = 0; k < 3; ++k) {
            __m128i c0 = _mm_set1_epi16(static_cast<int16_t>(sizes[k]));
            __m128i c1 = c0, c2 = c0, c3 = c0;
            for (int i = 0; i < sizes[k]; ++i) {
                const int16_t* p = positions[k][i] + b;
                c0 = _mm_add_epi16(c0, zeros_at(p));
                c1 = _mm_add_epi16(c1, zeros_at(p + 8));
                c2 = _mm_add_epi16(c2, zeros_at(p + 16));
                c3 = _mm_add_epi16(c3, zeros_at(p + 24));
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(counts[k] + b), _mm_packus_epi16(c0, c1));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(counts[k] + b + 16), _mm_packus_epi16(c2, c3));
        }
    }
    for (; b + 16 <= n; b += 16) {
        for (int k = 0; k < 3; ++k) {
            __m128i c0 = _mm_set1_epi16(static_cast<int16_t>(sizes[k]));
            __m128i c1 = c0;
            for (int i = 0; i < sizes[k]; ++i) {
                const int16_t* p = positions[k][i] + b;
                c0 = _mm_add_epi16(c0, zeros_at(p));
                c1 = _mm_add_epi16(c1, zeros_at(p + 8));
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(counts[k] + b), _mm_packus_epi16(c0, c1));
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
    // Eight blocks at a time: each inner plane loaded once and ORed into
    // the values of its column and of its row; then the last column (row)
    // whose values are not all zero, as the largest of k where they are not.
    const int16_t* inner[8][8];
    for (int r = 1; r < 8; ++r)
        for (int c = 1; c < 8; ++c) inner[r][c] = plane(r, c);
    const __m128i zero = _mm_setzero_si128();
    for (; first + 8 <= n; first += 8) {
        __m128i col_any[8];
        for (int k = 1; k < 8; ++k) col_any[k] = zero;
        __m128i last_col = zero, last_row = zero;
        for (int r = 1; r < 8; ++r) {
            __m128i row_any = zero;
            for (int c = 1; c < 8; ++c) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(inner[r][c] + first));
                col_any[c] = _mm_or_si128(col_any[c], v);
                row_any = _mm_or_si128(row_any, v);
            }
            const __m128i rr = _mm_set1_epi16(static_cast<int16_t>(r));
            last_row = _mm_max_epi16(last_row, _mm_andnot_si128(_mm_cmpeq_epi16(row_any, zero), rr));
        }
        for (int k = 1; k < 8; ++k) {
            const __m128i kk = _mm_set1_epi16(static_cast<int16_t>(k));
            last_col = _mm_max_epi16(last_col, _mm_andnot_si128(_mm_cmpeq_epi16(col_any[k], zero), kk));
        }
        _mm_storel_epi64(reinterpret_cast<__m128i*>(last_cols + first), _mm_packus_epi16(last_col, zero));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(last_rows + first), _mm_packus_epi16(last_row, zero));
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
