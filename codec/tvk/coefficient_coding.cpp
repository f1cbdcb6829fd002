#include "codec/tvk/coefficient_coding.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "codec/frame/builtins.h"
#include "codec/frame/codec_instance.h"
#include "codec/frame/messages.h"
#include "codec/frame/processor_variants.h"
#include "codec/frame/trace.h"
#include "codec/tvk/arithmetic_coder.h"
#include "codec/tvk/interval_streams.h"
#include "codec/tvk/models.h"
#include "codec/tvk/plane_counts.h"
#include "codec/tvk/predictors.h"

namespace {

// Row s of the segment table: the breakpoints 1 .. run, then the extras.
struct SegmentRow {
    uint8_t run;
    uint8_t extras[6];  // zero-terminated
};

const SegmentRow kSegmentRows[50] = {
    {0, {}},                      // (no row 0)
    {0, {}},                      // 1
    {1, {}},                      // 2
    {1, {7}},                     // 3
    {1, {4, 13}},                 // 4
    {1, {3, 7, 19}},              // 5
    {2, {5, 10, 22}},             // 6
    {2, {4, 7, 13, 26}},          // 7
    {3, {5, 9, 16, 28}},          // 8
    {4, {7, 11, 19, 30}},         // 9
    {4, {6, 9, 13, 21, 32}},      // 10
    {5, {7, 10, 15, 22, 33}},     // 11
    {6, {8, 12, 17, 24, 34}},     // 12
    {7, {10, 13, 19, 26, 35}},    // 13
    {8, {11, 15, 20, 27, 36}},    // 14
    {9, {12, 16, 21, 28, 37}},    // 15
    {10, {13, 17, 22, 29, 38}},   // 16
    {11, {15, 19, 24, 30, 38}},   // 17
    {12, {16, 20, 25, 31, 39}},   // 18
    {13, {17, 21, 26, 32, 39}},   // 19
    {14, {18, 22, 27, 33, 40}},   // 20
    {15, {19, 22, 27, 33, 40}},   // 21
    {16, {19, 23, 28, 34, 41}},   // 22
    {17, {20, 24, 29, 34, 41}},   // 23
    {18, {21, 25, 29, 35, 41}},   // 24
    {19, {22, 26, 30, 35, 42}},   // 25
    {20, {22, 26, 31, 36, 42}},   // 26
    {21, {23, 27, 31, 36, 42}},   // 27
    {22, {24, 28, 32, 37, 42}},   // 28
    {24, {28, 32, 37, 43}},       // 29
    {25, {29, 33, 37, 43}},       // 30
    {26, {29, 33, 38, 43}},       // 31
    {27, {30, 34, 38, 43}},       // 32
    {28, {30, 34, 38, 43}},       // 33
    {29, {31, 34, 39, 44}},       // 34
    {31, {35, 39, 44}},           // 35
    {32, {35, 39, 44}},           // 36
    {33, {35, 39, 44}},           // 37
    {34, {36, 40, 44}},           // 38
    {36, {40, 44}},               // 39
    {37, {40, 44}},               // 40
    {38, {40, 44}},               // 41
    {39, {41, 45}},               // 42
    {41, {45}},                   // 43
    {42, {45}},                   // 44
    {43, {45}},                   // 45
    {45, {}},                     // 46
    {46, {}},                     // 47
    {47, {}},                     // 48
    {48, {}},                     // 49
};

struct SegmentTable {
    uint8_t seg[50][50];  // [s][n]
    SegmentTable() {
        std::memset(seg, 0, sizeof seg);
        for (int s = 1; s < 50; ++s) {
            for (int n = 0; n < 50; ++n) {
                int count = std::min<int>(n, kSegmentRows[s].run);
                for (int e = 0; e < 6 && kSegmentRows[s].extras[e]; ++e)
                    if (kSegmentRows[s].extras[e] <= n) ++count;
                seg[s][n] = static_cast<uint8_t>(count);
            }
        }
    }
};

const SegmentTable& segment_table() {
    static const SegmentTable table;
    return table;
}

enum class Status { OK, DAMAGED, OUT_OF_MEMORY };

// The coders of a piece's models, by model number (in the order in which
// the piece creates its models); here one coder for all of them.
template <class Coder>
struct OneCoder {
    Coder& coder;
    Coder& operator[](int) const { return coder; }
};

// A piece whose models are computed apart (on several threads, encoding):
// the sink of the models this task computes, none for the others (their
// operations are left out). A lead's sink also marks, after each nonzero
// bit length, that its bits and sign come from the side sequence there.
struct TaskCoder {
    IntervalSink* sink;
    bool marks_side;
};
// Piece 3 as two tasks: the lead codes the bit lengths, the side the bits
// and signs; each leaves out the context work only the other one needs.
enum class InnerPart { BOTH, LENGTHS, REST };
template <InnerPart kPart = InnerPart::BOTH>
struct TaskCoders {
    static constexpr InnerPart part = kPart;
    TaskCoder coders[4];
    const TaskCoder& operator[](int model) const { return coders[model]; }
};
template <class Coder>
constexpr bool kTaskCoder = std::is_same_v<std::remove_cv_t<Coder>, TaskCoder>;
// The part of piece 3 that a set of coders codes (all of it but for a task).
template <class Coders>
constexpr InnerPart inner_part() {
    if constexpr (requires { Coders::part; })
        return Coders::part;
    else
        return InnerPart::BOTH;
}

// Encoder and decoder run the same model operations in the same order; one
// template holds both so that they cannot drift apart. code_symbol and
// code_bit take the value to encode and return the value coded, with the
// coder of the model (coders[model number]).
template <bool kEncode, class Coders = OneCoder<ArithmeticCoder>>
struct Piece {
    static constexpr bool encoding = kEncode;
    static constexpr InnerPart inner_part = ::inner_part<Coders>();
    Coders coders;
    bool damaged = false;

    template <class Coder, class SymbolModelType>
    int code_symbol(Coder& coder, SymbolModelType& m, int value) {
        if constexpr (kTaskCoder<Coder>) {
            if (coder.sink) m.encode(*coder.sink, value);
            return value;
        } else if constexpr (kEncode) {
            m.encode(coder, value);
            return value;
        } else {
            (void)value;
            int r = m.decode(coder);
            if (r < 0) {
                damaged = true;
                return 0;
            }
            return r;
        }
    }
    template <class Coder, class BitModelType>
    int code_bit(Coder& coder, BitModelType& m, int bit) {
        if constexpr (kTaskCoder<Coder>) {
            if (coder.sink) m.encode(*coder.sink, bit);
            return bit;
        } else if constexpr (kEncode) {
            m.encode(coder, bit);
            return bit;
        } else {
            (void)bit;
            return m.decode(coder);
        }
    }
    // A value with its bit-length context set: the bit length, then the bits
    // below the leading one with the residual model (contexts seg and the
    // bit's index). Returns the magnitude, 0 for a zero.
    template <class LengthCoder, class SymbolModelType, class ResidualCoder, class BitModelType>
    uint32_t code_magnitude(LengthCoder& length_coder, SymbolModelType& lengths, ResidualCoder& residual_coder,
                            BitModelType& residual, int seg, int32_t v) {
        uint32_t mag = static_cast<uint32_t>(v < 0 ? -v : v);
        const int bl = code_symbol(length_coder, lengths, bit_length(v));
        if (bl == 0) return 0;
        // The bl - 1 bits and the sign.
        if constexpr (kTaskCoder<LengthCoder>)
            if (length_coder.marks_side) length_coder.sink->side_intervals(static_cast<uint32_t>(bl));
        if (!kEncode) mag = 1;
        for (int k = bl - 2; k >= 0; --k) {
            residual.set_context(seg, k);
            const int bit = code_bit(residual_coder, residual, static_cast<int>((mag >> k) & 1u));
            if (!kEncode) mag = 2 * mag + static_cast<uint32_t>(bit);
        }
        return mag;
    }
    // Decoding only: the data can no longer be what an encoder wrote.
    bool bad() const {
        if constexpr (kEncode)
            return false;
        else
            return damaged || coders[0].bytes_past_end() > kMaxBytesPastEnd;
    }
};

// Per-piece working memory, freed on every path.
struct Scratch {
    uint8_t* remaining = nullptr;
    uint16_t* magnitudes = nullptr;
    uint8_t* signs = nullptr;
    int32_t* active = nullptr;
    void* rows = nullptr;  // per-row tables
    ~Scratch() {
        std::free(remaining);
        std::free(magnitudes);
        std::free(signs);
        std::free(active);
        std::free(rows);
    }
};

// The blocks, in raster order, that still have a coefficient to code: a
// position's pass visits only these (late positions leave most blocks with
// nothing to code, and the test per block was a costly, unpredictable
// branch). A pass finds the rows of its blocks as it goes, and keeps the
// blocks that still have coefficients left for the next one, in place; the
// list may hold bordered entries (piece 3) or block numbers (piece 5).
struct ActiveBlocks {
    int32_t* list;
    int32_t count = 0;

    // Appends entry, to be kept when its count is above 0.
    void offer(int32_t entry, uint8_t count_left) {
        list[count] = entry;
        count += count_left != 0;
    }
};

// ---------------------------------------------------------------- piece 1

// The encoder's coefficient order of component c (coded by piece 1).
void choose_order(CodecInstance* inst, int c) {
    uint8_t* order = inst->coefficient_order_storage[c];
    // Positions with the fewest zeros first; equal counts keep ascending z.
    // The zeros of each plane, counted by the range check.
    const uint32_t* zeros = inst->plane_zero_counts[c];
    order[0] = 0;
    for (int z = 1; z < 64; ++z) order[z] = static_cast<uint8_t>(z);
    std::stable_sort(order + 1, order + 64, [&](uint8_t a, uint8_t b) { return zeros[a] < zeros[b]; });
    inst->coefficient_order[c] = order;
}

template <class P>
Status code_order(P& x, CodecInstance* inst, int c) {
    constexpr bool E = P::encoding;
    uint8_t* order = inst->coefficient_order_storage[c];
    if constexpr (!E) order[0] = 0;
    SymbolModel model(64, 64, 1, 255);
    uint8_t list[64];
    int left = 63;
    for (int i = 0; i < 63; ++i) list[i] = static_cast<uint8_t>(i + 1);
    for (int i = 1; i <= 63; ++i) {
        model.exclude(SymbolModel::ABOVE, 64 - i);
        int r = 0;
        if constexpr (E) {
            if (std::memcmp(list, order + i, static_cast<size_t>(left)) != 0) {
                r = static_cast<int>(std::find(list, list + left, order[i]) - list) + 1;
            }
        }
        r = x.code_symbol(x.coders[0], model, r);
        if (r == 0 || r > left) {
            if (!E) std::memcpy(order + i, list, static_cast<size_t>(left));
            if (r > left) x.damaged = true;
            break;
        }
        model.shift_context(r);
        if (!E) order[i] = list[r - 1];
        std::memmove(list + r - 1, list + r, static_cast<size_t>(left - r));
        --left;
    }
    // The encoder's order is in place already (choose_order); the other
    // pieces' tasks read it meanwhile.
    if constexpr (!E) inst->coefficient_order[c] = order;
    return x.bad() ? Status::DAMAGED : Status::OK;
}

// ---------------------------------------------------------------- piece 2

template <class P>
Status code_inner_counts(P& x, CodecInstance* inst, int c) {
    constexpr bool E = P::encoding;
    const ComponentRecord& comp = inst->components[c];
    const int32_t w = comp.block_cols;
    const int32_t n = comp.block_count;
    uint8_t* inner = inst->inner_nonzero_counts[c];
    ShapedSymbolModel<50, 1, 255> model(26);
    for (int32_t b = 0; b < n; ++b) {
        int32_t first, second;
        zero_count_neighbours(b, w, &first, &second);
        int ca = first >= 0 ? inner[first] : 0;
        int cb = second >= 0 ? inner[second] : 0;
        model.shift_context((ca + cb + 2) / 4);
        int v = x.code_symbol(x.coders[0], model, inner[b]);
        if constexpr (!E) {
            inner[b] = static_cast<uint8_t>(v);
            if ((b & 255) == 0 && x.bad()) return Status::DAMAGED;
        }
    }
    return x.bad() ? Status::DAMAGED : Status::OK;
}

// ---------------------------------------------------------------- piece 3

template <class P>
Status code_inner(P& x, CodecInstance* inst, int c) {
    constexpr bool E = P::encoding;
    // The lead task (bit lengths) needs the magnitudes for its contexts, the
    // side task (bits and signs) the signs; the decoder does both.
    constexpr bool kLengths = !E || P::inner_part != InnerPart::REST;
    constexpr bool kRest = !E || P::inner_part != InnerPart::LENGTHS;
    const ComponentRecord& comp = inst->components[c];
    const int32_t w = comp.block_cols;
    const int32_t rows = comp.block_rows;
    const int s = inst->segment_counts[c];
    const uint8_t* seg_row = segment_table().seg[s];
    const uint8_t* inner = inst->inner_nonzero_counts[c];

    // The remaining counts, magnitudes and signs in the bordered layout (the
    // border stays 0); the active list holds bordered entries, and block
    // b = entry - layout.offset(row).
    const BorderedLayout layout(w);
    const int32_t stride = layout.stride;
    const size_t entries = layout.size(rows);
    Scratch scratch;
    scratch.remaining = static_cast<uint8_t*>(std::calloc(entries, 1));
    scratch.magnitudes = static_cast<uint16_t*>(std::calloc(entries, sizeof(uint16_t)));
    scratch.signs = static_cast<uint8_t*>(std::calloc(entries, 1));
    scratch.active = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * static_cast<size_t>(comp.block_count)));
    // The divisors of the neighbour average (integer and single precision),
    // the decoder's sums from the rows above, the contexts of one row and
    // the pass that last set each row's magnitudes and signs.
    scratch.rows = std::calloc(
        (3 * sizeof(AverageDivisor) + 6 * sizeof(float) + sizeof(uint16_t) + 2) * static_cast<size_t>(w) +
            sizeof(int32_t) * static_cast<size_t>(rows),
        1);
    if (!scratch.remaining || !scratch.magnitudes || !scratch.signs || !scratch.active || !scratch.rows)
        return Status::OUT_OF_MEMORY;
    uint8_t* remaining = scratch.remaining;
    uint16_t* mags = scratch.magnitudes;
    uint8_t* signs = scratch.signs;
    auto* divisors = static_cast<AverageDivisor*>(scratch.rows);
    float* const float_divisors = reinterpret_cast<float*>(divisors + 3 * w);
    int32_t* const row_pass = reinterpret_cast<int32_t*>(float_divisors + 6 * w);
    uint16_t* const row_sums = reinterpret_cast<uint16_t*>(row_pass + rows);
    uint8_t* const row_lengths = reinterpret_cast<uint8_t*>(row_sums + w);
    uint8_t* const row_signs = row_lengths + w;
    neighbour_divisors(w, divisors, float_divisors);
    ActiveBlocks active{scratch.active};
    for (int32_t r = 0; r < rows; ++r) {
        const int32_t off = layout.offset(r);
        for (int32_t b = r * w; b < (r + 1) * w; ++b) {
            remaining[b + off] = inner[b];
            active.offer(b + off, inner[b]);
        }
    }

    ShapedSymbolModel<11, 2, 255> lengths(std::max(11, s));
    ShapedBitModel<2, 255> residual(s > 15 ? s : 16);
    ShapedBitModel<1, 255> sign(9);
    auto& lengths_coder = x.coders[0];
    auto& residual_coder = x.coders[1];
    auto& sign_coder = x.coders[2];
    const uint8_t* order = inst->coefficient_order[c];

    for (int i = 1; i < 64; ++i) {
        // Once no block has coefficients left the later positions code
        // nothing, and the models end with this function: halving them
        // again would change nothing that is read (on a small image most
        // positions are past every block's last coefficient).
        if (active.count == 0) break;
        const int z = order[i];
        const int natural = kZigzagToNatural[z];
        const int col = natural & 7;
        const int row = natural >> 3;
        if (col == 0 || row == 0) continue;
        const int32_t max = coefficient_limit(inst, c, z);
        const int pos = bit_length(max);
        int16_t* plane = inst->coefficient_planes[c][z];
        // Row -1 to begin with: the first entry starts a row.
        int32_t brow = -1, off = layout.offset(-1);
        int32_t row_start = off - w;
        const AverageDivisor* div = divisors;
        for (int32_t idx = 0; idx < active.count; ++idx) {
            const int32_t p = active.list[idx];
            if (p - row_start >= w) {
                // A new row: the damage check of the decoder, once per row.
                if (x.bad()) return Status::DAMAGED;
                do {
                    row_start += stride;
                    off += stride - w;
                    ++brow;
                } while (p - row_start >= w);
                div = divisors + std::min(brow, 2) * w;
                // The magnitudes and signs of a row are this pass's once the
                // pass has reached the row: the rows above that it skipped
                // (no coefficients left, so all zero here) are cleared now,
                // as is, for the decoder, the new row.
                for (int32_t k = std::max(brow - 2, 0); k <= brow; ++k) {
                    if (row_pass[k] == i || (E && k == brow)) continue;
                    const int32_t first = row_start - (brow - k) * stride;
                    if constexpr (kLengths) std::memset(mags + first, 0, sizeof(uint16_t) * static_cast<size_t>(w));
                    if constexpr (kRest) std::memset(signs + first, 0, static_cast<size_t>(w));
                }
                row_pass[brow] = i;
                if constexpr (E) {
                    // The encoder knows the row: its magnitudes and signs at
                    // once (blocks without coefficients left have 0 here, as
                    // the rows it skips), then the contexts of every block.
                    const int16_t* values = plane + brow * w;
                    for (int32_t e = 0; e < w; ++e) {
                        const int32_t v = values[e];
                        if constexpr (kLengths) mags[row_start + e] = static_cast<uint16_t>(v < 0 ? -v : v);
                        if constexpr (kRest) signs[row_start + e] = static_cast<uint8_t>(v > 0 ? 1 : v < 0 ? 2 : 0);
                    }
                    if constexpr (kLengths) {
                        const int32_t row_class = std::min(brow, 2) * w;
                        bordered_average_lengths(mags, row_start, stride, float_divisors + row_class,
                                                 float_divisors + 3 * w + row_class, w, row_lengths);
                    }
                    if constexpr (kRest)
                        for (int32_t e = 0; e < w; ++e)
                            row_signs[e] =
                                static_cast<uint8_t>(signs[row_start + e - 1] + 3 * signs[row_start + e - stride]);
                } else {
                    // The decoder finds the left neighbours' values as it
                    // goes; those of the rows above are known: their part of
                    // every block's sum (with half the divisor) and of its
                    // sign context at once.
                    bordered_sums_from_above(mags, row_start, stride, div, w, row_sums);
                    for (int32_t e = 0; e < w; ++e)
                        row_signs[e] = static_cast<uint8_t>(3 * signs[row_start + e - stride]);
                }
            }
            const int32_t b = p - off;
            const int seg = seg_row[remaining[p]];
            if constexpr (!kRest) {
                // The lead: the bit length, and the mark of its bits and sign.
                lengths.set_context(row_lengths[p - row_start], seg);
                lengths.exclude(SymbolModel::ABOVE, pos);
                const int32_t v = plane[b];
                const int bl = x.code_symbol(lengths_coder, lengths, bit_length(v));
                if (bl == 0) continue;
                lengths_coder.sink->side_intervals(static_cast<uint32_t>(bl));
                --remaining[p];
                continue;
            } else if constexpr (!kLengths) {
                // The side: the bits below the leading one, and the sign.
                const int32_t v = plane[b];
                if (v == 0) continue;
                const uint32_t mag = static_cast<uint32_t>(v < 0 ? -v : v);
                for (int k = bit_length(v) - 2; k >= 0; --k) {
                    residual.set_context(seg, k);
                    x.code_bit(residual_coder, residual, static_cast<int>((mag >> k) & 1u));
                }
                sign.shift_context(row_signs[p - row_start]);
                x.code_bit(sign_coder, sign, v < 0 ? 1 : 0);
                --remaining[p];
                continue;
            }
            int average_length;
            if constexpr (E)
                average_length = row_lengths[p - row_start];
            else
                average_length = bit_length_of_magnitude(
                    bordered_average_with_left(mags, p, row_sums[p - row_start], div[p - row_start]));
            lengths.set_context(average_length, seg);
            lengths.exclude(SymbolModel::ABOVE, pos);
            const int32_t v = E ? plane[b] : 0;
            const uint32_t mag = x.code_magnitude(lengths_coder, lengths, residual_coder, residual, seg, v);
            if (mag == 0) continue;
            sign.shift_context(E ? row_signs[p - row_start] : row_signs[p - row_start] + signs[p - 1]);
            const int negative = x.code_bit(sign_coder, sign, v < 0 ? 1 : 0);
            if constexpr (!E) {
                if (mag > static_cast<uint32_t>(max)) return Status::DAMAGED;
                plane[b] = static_cast<int16_t>(negative ? -static_cast<int32_t>(mag) : static_cast<int32_t>(mag));
                mags[p] = static_cast<uint16_t>(mag);
                signs[p] = negative ? 2 : 1;
            }
            --remaining[p];
        }
        if (x.bad()) return Status::DAMAGED;
        // The blocks with coefficients left, for the next position.
        int32_t kept = 0;
        for (int32_t idx = 0; idx < active.count; ++idx) {
            const int32_t p = active.list[idx];
            active.list[kept] = p;
            kept += remaining[p] != 0;
        }
        active.count = kept;
        lengths.halve_all(1);
        residual.halve_all(1);
        sign.halve_all(1);
    }
    return Status::OK;
}

// The last inner columns and rows (piece 4's contexts) from the planes once
// piece 3 is through, in one pass for encoder and decoder alike.
void last_inner_positions(CodecInstance* inst, int c) {
    inner_last_positions(inst->coefficient_planes[c], inst->components[c].block_count, inst->inner_last_columns[c],
                         inst->inner_last_rows[c]);
}

// ---------------------------------------------------------------- piece 4

template <class P>
Status code_edge_counts(P& x, CodecInstance* inst, int c) {
    constexpr bool E = P::encoding;
    const int32_t n = inst->components[c].block_count;
    const uint8_t* inner = inst->inner_nonzero_counts[c];
    ShapedSymbolModel<8, 2, 255> model(8);
    for (int pass = 0; pass < 2; ++pass) {
        const uint8_t* last = pass == 0 ? inst->inner_last_columns[c] : inst->inner_last_rows[c];
        uint8_t* counts = pass == 0 ? inst->top_row_nonzero_counts[c] : inst->left_column_nonzero_counts[c];
        for (int32_t b = 0; b < n; ++b) {
            model.set_context((inner[b] + 3) / 7, last[b]);
            int v = x.code_symbol(x.coders[0], model, counts[b]);
            if constexpr (!E) {
                counts[b] = static_cast<uint8_t>(v);
                if ((b & 255) == 0 && x.bad()) return Status::DAMAGED;
            }
        }
    }
    return x.bad() ? Status::DAMAGED : Status::OK;
}

// ---------------------------------------------------------------- piece 5

template <class P>
Status code_edges(P& x, CodecInstance* inst, int c) {
    constexpr bool E = P::encoding;
    const ComponentRecord& comp = inst->components[c];
    const int32_t w = comp.block_cols;
    const int s = inst->segment_counts[c];
    const int t = inst->noise_thresholds[c];

    ShapedSymbolModel<11, 2, 255> lengths(std::max(11, s));
    ShapedBitModel<2, 255> low(16);
    // The high-bit context is the last three values shifted in: |p| >> X,
    // the prefix of bits coded so far and bl - X. With bit lengths of at
    // most 11, |p| >> X and bl - X stay below 2^tb and bl - X bounds the
    // prefix (prefix < 2^(bl - X - 1)), so the three values fold into one
    // index of 2 tb bits without two contexts meeting: an order-1 model over
    // that index codes exactly like the order-3 model over the three values.
    const int tb = std::min(t, 11);
    ShapedBitModel<1, 255, false> high(1 << (2 * tb));
    ShapedBitModel<1, 255> sign(11);
    auto& lengths_coder = x.coders[0];
    auto& low_coder = x.coders[1];
    auto& high_coder = x.coders[2];
    auto& sign_coder = x.coders[3];

    // The blocks with top-row and with left-column coefficients left.
    const int32_t n = comp.block_count;
    // The counts left per block, in copies: the counts themselves stay as
    // piece 4 codes them, which may run at the same time on another thread.
    Scratch scratch;
    scratch.active = static_cast<int32_t*>(std::malloc(2 * sizeof(int32_t) * static_cast<size_t>(n)));
    scratch.remaining = static_cast<uint8_t*>(std::malloc(2 * static_cast<size_t>(n)));
    // Per row of blocks: the parts of the prediction sums (for the row and
    // for the row above) and the quotients.
    scratch.rows = std::malloc(4 * sizeof(uint32_t) * static_cast<size_t>(w));
    if (!scratch.active || !scratch.remaining || !scratch.rows) return Status::OUT_OF_MEMORY;
    uint8_t* const top_left = scratch.remaining;
    uint8_t* const left_left = scratch.remaining + n;
    std::memcpy(top_left, inst->top_row_nonzero_counts[c], static_cast<size_t>(n));
    std::memcpy(left_left, inst->left_column_nonzero_counts[c], static_cast<size_t>(n));
    ActiveBlocks active_top{scratch.active}, active_left{scratch.active + n};
    for (int32_t b = 0; b < n; ++b) {
        active_top.offer(b, top_left[b]);
        active_left.offer(b, left_left[b]);
    }
    uint32_t* own = static_cast<uint32_t*>(scratch.rows);
    uint32_t* as_neighbour = own + w;
    uint32_t* above_as_neighbour = own + 2 * w;
    int32_t* quotients = reinterpret_cast<int32_t*>(own + 3 * w);

    for (int j = 2; j <= 15; ++j) {
        // Nothing left in either line: the rest codes nothing (see piece 3).
        if (active_top.count == 0 && active_left.count == 0) break;
        const int k = j / 2;
        const bool left_column = (j & 1) != 0;
        uint8_t line[8];
        for (int m = 0; m < 8; ++m)
            line[m] = kNaturalToZigzag[left_column ? 8 * k + m : 8 * m + k];
        uint8_t* counts = left_column ? left_left : top_left;
        ActiveBlocks& active = left_column ? active_left : active_top;
        int16_t* line_planes[8];
        uint32_t weights[8];
        for (int m = 0; m < 8; ++m) {
            line_planes[m] = inst->coefficient_planes[c][line[m]];
            weights[m] = static_cast<uint32_t>(comp.quant_table[line[m]]) * static_cast<uint32_t>(kEdgeBasis[m]);
        }
        const int z = line[0];
        int16_t* plane = inst->coefficient_planes[c][z];
        const int32_t max = coefficient_limit(inst, c, z);
        const int pos = bit_length(max);
        const int X = pos > t ? pos - t : 0;
        // The neighbour's values at 1 .. 7 are known before the pass (inner
        // coefficients, or in the decoder already decoded): the prediction
        // less the neighbour's first value is found per row, for the whole
        // row at once, when the pass reaches it.
        // One pass, built for each kind of neighbour.
        const auto pass = [&](auto left_tag) -> Status {
            constexpr bool kLeft = decltype(left_tag)::value;
            int32_t sums_row = -1;  // the row whose sums as_neighbour holds

            // Row -1 to begin with: the first block starts a row. The list
            // keeps, in place, the blocks with coefficients left.
            int32_t brow = -1, row_start = -w;
            int32_t kept = 0;
            for (int32_t idx = 0; idx < active.count; ++idx) {
                const int32_t b = active.list[idx];
                active.list[kept] = b;
                if (b - row_start >= w) {
                    // A new row: the damage check of the decoder, once per row.
                    if (x.bad()) return Status::DAMAGED;
                    do {
                        row_start += w;
                        ++brow;
                    } while (b - row_start >= w);
                    if constexpr (kLeft) {
                        // The left neighbour's first value is coded in this pass:
                        // it is added as the pass goes. Column 0 has none.
                        edge_line_sums(line_planes, weights, row_start, w, own, as_neighbour);
                        edge_quotients(as_neighbour, own + 1, w - 1, static_cast<int32_t>(weights[0]), quotients + 1);
                        quotients[0] = 0;
                        if constexpr (E) {
                            // The encoder knows them already: whole
                            // predictions, clamped, for the row at once.
                            const int16_t* left = line_planes[0] + row_start - 1;
                            for (int32_t col = 1; col < w; ++col)
                                quotients[col] = std::clamp(quotients[col] + left[col], -max, max);
                        }
                    } else if (brow > 0) {
                        // The upper neighbour's values are all known: whole
                        // predictions, clamped.
                        if (sums_row == brow - 1)
                            std::swap(as_neighbour, above_as_neighbour);
                        else
                            edge_line_sums(line_planes, weights, row_start - w, w, own, above_as_neighbour);
                        edge_line_sums(line_planes, weights, row_start, w, own, as_neighbour);
                        sums_row = brow;
                        edge_quotients(above_as_neighbour, own, w, static_cast<int32_t>(weights[0]), quotients);
                        const int16_t* above = line_planes[0] + row_start - w;
                        for (int32_t col = 0; col < w; ++col)
                            quotients[col] = std::clamp(quotients[col] + above[col], -max, max);
                    } else {
                        std::memset(quotients, 0, sizeof(int32_t) * static_cast<size_t>(w));
                    }
                }
                const int32_t bcol = b - row_start;
                int32_t p = quotients[bcol];
                if constexpr (kLeft && !E) {
                    if (bcol > 0) p = std::clamp(p + line_planes[0][b - 1], -max, max);
                }
                const int pl = bit_length(p);
                lengths.set_context(pl, counts[b]);
                lengths.exclude(SymbolModel::ABOVE, pos);
                int32_t v = E ? plane[b] : 0;
                uint32_t mag = static_cast<uint32_t>(v < 0 ? -v : v);
                const int bl = x.code_symbol(lengths_coder, lengths, bit_length(v));
                if (bl == 0) {
                    ++kept;
                    continue;
                }
                if (!E) mag = 1;
                int kk = bl - 2;
                if (kk >= X) {
                    const uint32_t p_high = static_cast<uint32_t>(p < 0 ? -p : p) >> X;
                    const int rest = bl - X;
                    uint32_t prefix = 1;
                    while (kk >= X) {
                        high.shift_context(static_cast<int>((p_high << tb) | ((1u << (rest - 1)) + prefix)));
                        int bit = x.code_bit(high_coder, high, static_cast<int>((mag >> kk) & 1u));
                        if (!E) mag = 2 * mag + static_cast<uint32_t>(bit);
                        prefix = 2 * prefix + static_cast<uint32_t>(bit);
                        --kk;
                    }
                }
                while (kk >= 0) {
                    low.set_context(counts[b], kk);
                    int bit = x.code_bit(low_coder, low, static_cast<int>((mag >> kk) & 1u));
                    if (!E) mag = 2 * mag + static_cast<uint32_t>(bit);
                    --kk;
                }
                sign.shift_context(pl);
                sign.shift_context((p > 0 ? 1 : 0) + (p < 0 ? 2 : 0));
                const int negative = x.code_bit(sign_coder, sign, v < 0 ? 1 : 0);
                if constexpr (!E) {
                    if (mag > static_cast<uint32_t>(max)) return Status::DAMAGED;
                    plane[b] = static_cast<int16_t>(negative ? -static_cast<int32_t>(mag) : static_cast<int32_t>(mag));
                }
                kept += --counts[b] != 0;
            }
            active.count = kept;
            return Status::OK;
        };
        const Status st = left_column ? pass(std::true_type{}) : pass(std::false_type{});
        if (st != Status::OK) return st;
        if (x.bad()) return Status::DAMAGED;
        lengths.halve_all(1);
        low.halve_all(1);
        high.halve_all(1);
        sign.halve_all(1);
    }
    return Status::OK;
}

// ---------------------------------------------------------------- piece 6

template <class P>
Status code_dc(P& x, CodecInstance* inst, int c) {
    constexpr bool E = P::encoding;
    const ComponentRecord& comp = inst->components[c];
    const int32_t w = comp.block_cols;
    const int32_t rows = comp.block_rows;
    const int32_t n = comp.block_count;
    const int s = inst->segment_counts[c];
    const uint8_t* seg_row = segment_table().seg[s];
    const uint8_t* inner = inst->inner_nonzero_counts[c];
    const int32_t max = coefficient_limit(inst, c, 0);
    const int L = bit_length(max);

    Scratch scratch;
    scratch.magnitudes = static_cast<uint16_t*>(std::calloc(static_cast<size_t>(n), sizeof(uint16_t)));
    if (!scratch.magnitudes) return Status::OUT_OF_MEMORY;
    uint16_t* mags = scratch.magnitudes;

    SymbolModel lengths(L + 1, L < s ? s : L + 1, 2, 255);
    ShapedBitModel<2, 255> residual(s > 15 ? s : 16);
    ShapedBitModel<0, 255> sign(1);
    auto& lengths_coder = x.coders[0];
    auto& residual_coder = x.coders[1];
    auto& sign_coder = x.coders[2];
    int16_t* plane = inst->coefficient_planes[c][0];

    for (int32_t brow = 0; brow < rows; ++brow) {
        for (int32_t bcol = 0; bcol < w; ++bcol) {
            const int32_t b = brow * w + bcol;
            const int seg = seg_row[inner[b]];
            const uint32_t a = neighbour_average(mags, b, w, brow, bcol);
            lengths.set_context(bit_length_of_magnitude(a), seg);
            const int32_t v = E ? plane[b] : 0;
            const uint32_t mag = x.code_magnitude(lengths_coder, lengths, residual_coder, residual, seg, v);
            if (mag == 0) continue;
            const int negative = x.code_bit(sign_coder, sign, v < 0 ? 1 : 0);
            if constexpr (!E) {
                if (mag > static_cast<uint32_t>(max)) return Status::DAMAGED;
                plane[b] = static_cast<int16_t>(negative ? -static_cast<int32_t>(mag) : static_cast<int32_t>(mag));
            }
            mags[b] = static_cast<uint16_t>(mag);
        }
        if (x.bad()) return Status::DAMAGED;
    }
    return Status::OK;
}

bool report(CodecInstance* inst, Status st) {
    if (st == Status::OUT_OF_MEMORY) {
        set_error(inst, LEVEL_ERROR, MessageCode::OutOfMemory);
        return false;
    }
    if (st == Status::DAMAGED) {
        set_error(inst, LEVEL_ERROR, MessageCode::Damaged);
        return false;
    }
    return true;
}

// The six pieces of component c, in order.
template <class P>
Status code_pieces(P& x, CodecInstance* inst, int c) {
    Status st = code_order(x, inst, c);
    if (st == Status::OK) st = code_inner_counts(x, inst, c);
    if (st == Status::OK) st = code_inner(x, inst, c);
    if (st == Status::OK) {
        last_inner_positions(inst, c);
        st = code_edge_counts(x, inst, c);
    }
    if (st == Status::OK) st = code_edges(x, inst, c);
    if (st == Status::OK) st = code_dc(x, inst, c);
    if (st == Status::OK && x.bad()) st = Status::DAMAGED;
    return st;
}

template <bool E, class Coder>
bool code_component_with(Coder& coder, CodecInstance* inst, int c) {
    if constexpr (E) choose_order(inst, c);
    Piece<E, OneCoder<Coder>> x{{coder}};
    return report(inst, code_pieces(x, inst, c));
}

// The encoder keeps the coder's state in locals (registers) for the pieces
// of a component.
template <bool E>
bool code_component(ArithmeticCoder& coder, CodecInstance* inst, int c) {
    if constexpr (E) {
        LocalEncoder local(coder);
        return code_component_with<true>(local, inst, c);
    } else {
        return code_component_with<false>(coder, inst, c);
    }
}

// The pieces of a component as tasks of the encoder on several threads:
// with the coefficient order chosen, each task depends only on values that
// are known before coding. Piece 3 is two tasks: the bit lengths, and the
// bits and signs as their side sequence (its longest model apart from the
// others). Piece 4 reads the last columns and rows, which its task works
// out from the planes first.
constexpr int kTasksPerComponent = 7;
constexpr int kInnerSideTask = 2;

// Without side sequences (split false) the side task codes nothing and
// piece 3 is one task.
Status code_task(IntervalSink& sink, CodecInstance* inst, int task, bool split) {
    const int c = task / kTasksPerComponent;
    Piece<true, OneCoder<IntervalSink>> x{{sink}};
    switch (task % kTasksPerComponent) {
    case 0:
        return code_order(x, inst, c);
    case 1:
        return code_inner_counts(x, inst, c);
    case kInnerSideTask: {
        if (!split) return Status::OK;
        Piece<true, TaskCoders<InnerPart::REST>> side{
            {{{nullptr, false}, {&sink, false}, {&sink, false}, {nullptr, false}}}};
        return code_inner(side, inst, c);
    }
    case kInnerSideTask + 1: {
        if (!split) return code_inner(x, inst, c);
        Piece<true, TaskCoders<InnerPart::LENGTHS>> lead{
            {{{&sink, true}, {nullptr, false}, {nullptr, false}, {nullptr, false}}}};
        return code_inner(lead, inst, c);
    }
    case 4:
        last_inner_positions(inst, c);
        return code_edge_counts(x, inst, c);
    case 5:
        return code_edges(x, inst, c);
    default:
        return code_dc(x, inst, c);
    }
}

// Every piece of component c in order into sink: the intervals of one
// thread, for measurements.
Status code_pieces_to(IntervalSink& sink, CodecInstance* inst, int c) {
    Piece<true, OneCoder<IntervalSink>> x{{sink}};
    return code_pieces(x, inst, c);
}

void code_intervals(ArithmeticCoder& coder, const uint32_t* words, size_t n) { IntervalSink::code(coder, words, n); }
void code_intervals_with_side(ArithmeticCoder& coder, const uint32_t* words, size_t n, SideWords& side) {
    IntervalSink::code_with_side(coder, words, n, side);
}

// The hot code twice: for every x86-64 processor, and for x86-64-v3 (AVX2,
// BMI2, LZCNT, ...), chosen at run time (processor_variants.h).
TARVIK_PROCESSOR_VARIANTS(bool, encode, (ArithmeticCoder& coder, CodecInstance* inst, int c),
                          code_component<true>(coder, inst, c))
TARVIK_PROCESSOR_VARIANTS(bool, decode, (ArithmeticCoder& coder, CodecInstance* inst, int c),
                          code_component<false>(coder, inst, c))
TARVIK_PROCESSOR_VARIANTS(Status, task, (IntervalSink& sink, CodecInstance* inst, int task, bool split),
                          code_task(sink, inst, task, split))
TARVIK_PROCESSOR_VARIANTS(void, code, (ArithmeticCoder& coder, const uint32_t* words, size_t n),
                          code_intervals(coder, words, n))
TARVIK_PROCESSOR_VARIANTS(void, code_with_side,
                          (ArithmeticCoder& coder, const uint32_t* words, size_t n, SideWords& side),
                          code_intervals_with_side(coder, words, n, side))
TARVIK_PROCESSOR_VARIANTS(Status, pieces, (IntervalSink& sink, CodecInstance* inst, int c),
                          code_pieces_to(sink, inst, c))

struct TaskRun {
    CodecInstance* inst;
    bool split;  // piece 3 as a task and its side sequence
};

int run_task(IntervalSink& sink, void* context, int task) {
    const TaskRun& run = *static_cast<const TaskRun*>(context);
    return static_cast<int>(task_for(run.inst)(sink, run.inst, task, run.split));
}

}  // namespace

int segment_of(int s, int n) {
    if (s < 1 || s > 49 || n < 0 || n > 49) return 0;
    return segment_table().seg[s][n];
}

bool encode_component(ArithmeticCoder& coder, CodecInstance* inst, int c) {
    return encode_for(inst)(coder, inst, c);
}

bool decode_component(ArithmeticCoder& coder, CodecInstance* inst, int c) {
    return decode_for(inst)(coder, inst, c);
}

// Threads past four make one file no faster: the coder and the luma tasks
// (bit lengths, their bits and signs, the edges) are the chain, and three
// workers run those side by side. More workers take the later tasks early,
// whose waiting intervals then fill the room that the earlier tasks need:
// the 48 MP 4:2:2 photo took 1.04 to 1.08 s on four threads against 1.25 to
// 1.33 s on eight and fifteen, the 33 MP one 0.52 against 0.62 to 0.65 s.
constexpr int kMostThreadsForOneFile = 4;

bool encode_components(ArithmeticCoder& coder, CodecInstance* inst) {
    const int threads = std::min<int>(inst->body_threads, kMostThreadsForOneFile);
    int64_t blocks = 0;
    for (int c = 0; c < inst->component_count; ++c) blocks += inst->components[c].block_count;
    // Below some thousands of blocks the threads cost more than they save.
    if (threads > 1 && blocks >= kMinThreadedBlocks) {
        for (int c = 0; c < inst->component_count; ++c) choose_order(inst, c);
        // Intervals waiting for the coder: up to 9/16 of the planes, so that
        // the whole stays within twice the planes (one thread takes about
        // 1.25 times; the chunks being filled, the running tasks' models and
        // working arrays and the reconstruction check beside them take the
        // rest: 48 MP photo, 1.80 times on four threads).
        const int workers = threads - 1;
        const size_t budget = static_cast<size_t>(blocks) * 64 * sizeof(int16_t) * 9 / 16;
        const int tasks = kTasksPerComponent * inst->component_count;
        // Piece 3 as two tasks from two workers on: with one, which the
        // coder helps with tasks of its own, it would run one of the two
        // itself and code the other's meanwhile (1.2 against 1.0 s on a
        // 33 MP photo).
        TaskRun run{inst, threads > 2};
        bool side_tasks[kTasksPerComponent * 4] = {};  // at most 4 components
        for (int c = 0; c < inst->component_count; ++c)
            side_tasks[c * kTasksPerComponent + kInnerSideTask] = run.split;
        const int r = code_tasks_in_order(coder, code_for(inst), code_with_side_for(inst), run_task, &run, tasks,
                                          side_tasks, workers, budget);
        if (r == 0) return true;
        if (r != kNoWorkers) return report(inst, Status::OUT_OF_MEMORY);
    }
    for (int c = 0; c < inst->component_count; ++c)
        if (!encode_for(inst)(coder, inst, c)) return false;
    return true;
}

bool encode_components_to(IntervalSink& sink, CodecInstance* inst) {
    for (int c = 0; c < inst->component_count; ++c) {
        choose_order(inst, c);
        const double start = trace::on() ? trace::now() : 0;
        if (!report(inst, pieces_for(inst)(sink, inst, c))) return false;
        if (trace::on()) trace::span("component", "models (alone)", c, start, trace::now());
    }
    return true;
}
