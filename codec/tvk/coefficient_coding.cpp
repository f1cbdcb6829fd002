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

// Piece 3's working arrays. The remaining counts, magnitudes and signs are
// kept in the bordered layout (the border stays 0): the active list holds
// bordered entries, and block b = entry - layout.offset(row).
struct InnerArrays {
    BorderedLayout layout;
    int32_t width;         // blocks per row
    uint8_t* remaining;    // coefficients left to code, per entry
    uint16_t* magnitudes;  // of the current position's coefficients
    uint8_t* signs;        // of the same: 0 zero, 1 positive, 2 negative
    // The divisors of the neighbour average per column for rows 0, 1 and 2
    // on (integer, then single precision and their halves).
    const AverageDivisor* divisors;
    const float* float_divisors;
    int32_t* row_pass;     // per row: the position whose values it holds
    uint16_t* row_sums;    // the decoder's sums from the rows above, per column
    uint8_t* row_lengths;  // the encoder's average bit lengths of a row
    uint8_t* row_signs;    // the sign contexts of a row (the decoder's from above)

    explicit InnerArrays(int32_t w) : layout(w), width(w) {}
};

// The arrays of component comp in scratch, and the blocks with inner
// coefficients in active.
Status prepare_inner(Scratch& scratch, const ComponentRecord& comp, const uint8_t* inner_counts, InnerArrays& arrays,
                     ActiveBlocks& active) {
    const int32_t w = comp.block_cols;
    const int32_t rows = comp.block_rows;
    const size_t entries = arrays.layout.size(rows);
    scratch.remaining = static_cast<uint8_t*>(std::calloc(entries, 1));
    scratch.magnitudes = static_cast<uint16_t*>(std::calloc(entries, sizeof(uint16_t)));
    scratch.signs = static_cast<uint8_t*>(std::calloc(entries, 1));
    scratch.active = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * static_cast<size_t>(comp.block_count)));
    scratch.rows = std::calloc(
        (3 * sizeof(AverageDivisor) + 6 * sizeof(float) + sizeof(uint16_t) + 2) * static_cast<size_t>(w) +
            sizeof(int32_t) * static_cast<size_t>(rows),
        1);
    if (!scratch.remaining || !scratch.magnitudes || !scratch.signs || !scratch.active || !scratch.rows)
        return Status::OUT_OF_MEMORY;
    arrays.remaining = scratch.remaining;
    arrays.magnitudes = scratch.magnitudes;
    arrays.signs = scratch.signs;
    auto* divisors = static_cast<AverageDivisor*>(scratch.rows);
    float* float_divisors = reinterpret_cast<float*>(divisors + 3 * w);
    neighbour_divisors(w, divisors, float_divisors);
    arrays.divisors = divisors;
    arrays.float_divisors = float_divisors;
    arrays.row_pass = reinterpret_cast<int32_t*>(float_divisors + 6 * w);
    arrays.row_sums = reinterpret_cast<uint16_t*>(arrays.row_pass + rows);
    arrays.row_lengths = reinterpret_cast<uint8_t*>(arrays.row_sums + w);
    arrays.row_signs = arrays.row_lengths + w;
    active.list = scratch.active;
    for (int32_t brow = 0; brow < rows; ++brow) {
        const int32_t offset = arrays.layout.offset(brow);
        for (int32_t b = brow * w; b < (brow + 1) * w; ++b) {
            arrays.remaining[b + offset] = inner_counts[b];
            active.offer(b + offset, inner_counts[b]);
        }
    }
    return Status::OK;
}

// Piece 3's models: the bit length (contexts: the neighbours' average bit
// length and the segment of the block's count left), the bits below the
// leading one (the segment and the bit's index) and the sign (the left and
// upper neighbours' signs).
struct InnerModels {
    ShapedSymbolModel<11, 2, 255> lengths;
    ShapedBitModel<2, 255> residual;
    ShapedBitModel<1, 255> sign;

    explicit InnerModels(int segments) : lengths(std::max(11, segments)), residual(std::max(segments, 16)), sign(9) {}
    void halve_all() {
        lengths.halve_all(1);
        residual.halve_all(1);
        sign.halve_all(1);
    }
};

// The pass of position `position` reaches row brow, whose entries start at
// row_start. The magnitudes and signs of a row are this pass's once the pass
// has reached the row: the rows above that it skipped (no coefficients left,
// so all zero here) are cleared now, as is, for the decoder, the new row.
// Then the contexts of the row that the rows above decide: the encoder knows
// the whole row (blocks without coefficients left have 0 in the plane, as the
// rows it skips), so it finds every block's contexts at once; the decoder
// finds the left neighbours' values as it goes, and takes here the rows
// above's part of every block's sum (with half the divisor) and of its sign
// context.
template <bool kEncode, bool kMagnitudes, bool kSigns>
__attribute__((always_inline)) inline void start_inner_row(const InnerArrays& arrays, int position, int32_t brow,
                                                           int32_t row_start, const int16_t* plane) {
    const int32_t w = arrays.width;
    const int32_t stride = arrays.layout.stride;
    uint16_t* const mags = arrays.magnitudes;
    uint8_t* const signs = arrays.signs;
    for (int32_t k = std::max(brow - 2, 0); k <= brow; ++k) {
        if (arrays.row_pass[k] == position || (kEncode && k == brow)) continue;
        const int32_t first = row_start - (brow - k) * stride;
        if constexpr (kMagnitudes) std::memset(mags + first, 0, sizeof(uint16_t) * static_cast<size_t>(w));
        if constexpr (kSigns) std::memset(signs + first, 0, static_cast<size_t>(w));
    }
    arrays.row_pass[brow] = position;
    const int32_t row_class = std::min(brow, 2) * w;
    if constexpr (kEncode) {
        const int16_t* values = plane + brow * w;
        for (int32_t col = 0; col < w; ++col) {
            const int32_t v = values[col];
            if constexpr (kMagnitudes) mags[row_start + col] = static_cast<uint16_t>(v < 0 ? -v : v);
            if constexpr (kSigns) signs[row_start + col] = static_cast<uint8_t>(v > 0 ? 1 : v < 0 ? 2 : 0);
        }
        if constexpr (kMagnitudes)
            bordered_average_lengths(mags, row_start, stride, arrays.float_divisors + row_class,
                                     arrays.float_divisors + 3 * w + row_class, w, arrays.row_lengths);
        if constexpr (kSigns)
            for (int32_t col = 0; col < w; ++col)
                arrays.row_signs[col] =
                    static_cast<uint8_t>(signs[row_start + col - 1] + 3 * signs[row_start + col - stride]);
    } else {
        bordered_sums_from_above(mags, row_start, stride, arrays.divisors + row_class, w, arrays.row_sums);
        for (int32_t col = 0; col < w; ++col)
            arrays.row_signs[col] = static_cast<uint8_t>(3 * signs[row_start + col - stride]);
    }
}

// One coefficient of piece 3, at entry p (column col of its row) with the
// average bit length of its neighbours: its bit length, the bits below the
// leading one and the sign; the decoder stores it. False where the decoder
// finds a magnitude beyond the limit.
template <class P>
__attribute__((always_inline)) inline bool code_inner_coefficient(P& piece, InnerModels& models,
                                                                  const InnerArrays& arrays, int32_t p, int32_t col,
                                                                  int average_length, int seg, int length_limit,
                                                                  int32_t limit, int16_t& coefficient) {
    constexpr bool kEncode = P::encoding;
    models.lengths.set_context(average_length, seg);
    models.lengths.exclude(SymbolModel::ABOVE, length_limit);
    const int32_t value = kEncode ? coefficient : 0;
    const uint32_t mag = piece.code_magnitude(piece.coders[0], models.lengths, piece.coders[1], models.residual, seg,
                                              value);
    if (mag == 0) return true;
    models.sign.shift_context(kEncode ? arrays.row_signs[col] : arrays.row_signs[col] + arrays.signs[p - 1]);
    const int negative = piece.code_bit(piece.coders[2], models.sign, value < 0 ? 1 : 0);
    if constexpr (!kEncode) {
        if (mag > static_cast<uint32_t>(limit)) return false;
        coefficient = static_cast<int16_t>(negative ? -static_cast<int32_t>(mag) : static_cast<int32_t>(mag));
        arrays.magnitudes[p] = static_cast<uint16_t>(mag);
        arrays.signs[p] = negative ? 2 : 1;
    }
    --arrays.remaining[p];
    return true;
}

// The same coefficient in the lead task of the encoder's threads: the bit
// length, and the mark that its bits and sign come from the side sequence.
template <class P>
__attribute__((always_inline)) inline void code_inner_length(P& piece, InnerModels& models, const InnerArrays& arrays,
                                                             int32_t p, int average_length, int seg, int length_limit,
                                                             int32_t value) {
    models.lengths.set_context(average_length, seg);
    models.lengths.exclude(SymbolModel::ABOVE, length_limit);
    const int bl = piece.code_symbol(piece.coders[0], models.lengths, bit_length(value));
    if (bl == 0) return;
    piece.coders[0].sink->side_intervals(static_cast<uint32_t>(bl));
    --arrays.remaining[p];
}

// And in the side task: the bits below the leading one, and the sign.
template <class P>
__attribute__((always_inline)) inline void code_inner_bits_and_sign(P& piece, InnerModels& models,
                                                                    const InnerArrays& arrays, int32_t p, int32_t col,
                                                                    int seg, int32_t value) {
    if (value == 0) return;
    const uint32_t mag = static_cast<uint32_t>(value < 0 ? -value : value);
    for (int k = bit_length(value) - 2; k >= 0; --k) {
        models.residual.set_context(seg, k);
        piece.code_bit(piece.coders[1], models.residual, static_cast<int>((mag >> k) & 1u));
    }
    models.sign.shift_context(arrays.row_signs[col]);
    piece.code_bit(piece.coders[2], models.sign, value < 0 ? 1 : 0);
    --arrays.remaining[p];
}

// The pass of coefficient z (position `position` of the order) over the
// blocks that have coefficients left; the list keeps, for the next pass,
// those that still have some.
template <class P>
__attribute__((always_inline)) inline Status code_inner_position(P& piece, InnerModels& models,
                                                                 const InnerArrays& arrays, ActiveBlocks& active,
                                                                 const uint8_t* seg_row, int position, int16_t* plane,
                                                                 int32_t limit) {
    constexpr bool kEncode = P::encoding;
    // The lead task (bit lengths) needs the magnitudes for its contexts, the
    // side task (bits and signs) the signs; the decoder does both.
    constexpr bool kMagnitudes = !kEncode || P::inner_part != InnerPart::REST;
    constexpr bool kSigns = !kEncode || P::inner_part != InnerPart::LENGTHS;
    const int length_limit = bit_length(limit);
    const int32_t w = arrays.width;
    const int32_t stride = arrays.layout.stride;
    // Row -1 to begin with: the first entry starts a row.
    int32_t brow = -1, offset = arrays.layout.offset(-1);
    int32_t row_start = offset - w;
    const AverageDivisor* divisors = arrays.divisors;
    for (int32_t idx = 0; idx < active.count; ++idx) {
        const int32_t p = active.list[idx];
        if (p - row_start >= w) {
            // A new row: the damage check of the decoder, once per row.
            if (piece.bad()) return Status::DAMAGED;
            do {
                row_start += stride;
                offset += stride - w;
                ++brow;
            } while (p - row_start >= w);
            divisors = arrays.divisors + std::min(brow, 2) * w;
            start_inner_row<kEncode, kMagnitudes, kSigns>(arrays, position, brow, row_start, plane);
        }
        const int32_t b = p - offset;
        const int32_t col = p - row_start;
        const int seg = seg_row[arrays.remaining[p]];
        if constexpr (!kSigns) {
            code_inner_length(piece, models, arrays, p, arrays.row_lengths[col], seg, length_limit, plane[b]);
        } else if constexpr (!kMagnitudes) {
            code_inner_bits_and_sign(piece, models, arrays, p, col, seg, plane[b]);
        } else {
            int average_length;
            if constexpr (kEncode)
                average_length = arrays.row_lengths[col];
            else
                average_length = bit_length_of_magnitude(
                    bordered_average_with_left(arrays.magnitudes, p, arrays.row_sums[col], divisors[col]));
            if (!code_inner_coefficient(piece, models, arrays, p, col, average_length, seg, length_limit, limit,
                                        plane[b]))
                return Status::DAMAGED;
        }
    }
    if (piece.bad()) return Status::DAMAGED;
    int32_t kept = 0;
    for (int32_t idx = 0; idx < active.count; ++idx) {
        const int32_t p = active.list[idx];
        active.list[kept] = p;
        kept += arrays.remaining[p] != 0;
    }
    active.count = kept;
    return Status::OK;
}

// Piece 3: the inner coefficients, position by position in the coefficient
// order (the edge positions are piece 5's), each over the blocks that still
// have inner coefficients left.
template <class P>
Status code_inner(P& piece, CodecInstance* inst, int c) {
    const ComponentRecord& comp = inst->components[c];
    const int segments = inst->segment_counts[c];
    Scratch scratch;
    InnerArrays arrays(comp.block_cols);
    ActiveBlocks active{nullptr};
    const Status prepared = prepare_inner(scratch, comp, inst->inner_nonzero_counts[c], arrays, active);
    if (prepared != Status::OK) return prepared;
    InnerModels models(segments);
    const uint8_t* seg_row = segment_table().seg[segments];
    const uint8_t* order = inst->coefficient_order[c];
    for (int position = 1; position < 64; ++position) {
        // Once no block has coefficients left the later positions code
        // nothing, and the models end with this function: halving them
        // again would change nothing that is read (on a small image most
        // positions are past every block's last coefficient).
        if (active.count == 0) break;
        const int z = order[position];
        const int natural = kZigzagToNatural[z];
        if ((natural & 7) == 0 || (natural >> 3) == 0) continue;
        const Status st = code_inner_position(piece, models, arrays, active, seg_row, position,
                                              inst->coefficient_planes[c][z], coefficient_limit(inst, c, z));
        if (st != Status::OK) return st;
        models.halve_all();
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

// Piece 5's models: the bit length (contexts: the bit length of the
// prediction and the count left), the low bits (the count left and the
// bit's index), the high bits and the sign (the prediction's bit length and
// its sign).
struct EdgeModels {
    // The high-bit context is the last three values shifted in: |p| >> X,
    // the prefix of bits coded so far and bl - X (X: high_bits_from below).
    // With bit lengths of at most 11, |p| >> X and bl - X stay below 2^tb and
    // bl - X bounds the prefix (prefix < 2^(bl - X - 1)), so the three values
    // fold into one index of 2 tb bits without two contexts meeting: an
    // order-1 model over that index codes exactly like the order-3 model over
    // the three values.
    int prefix_bits;  // tb
    ShapedSymbolModel<11, 2, 255> lengths;
    ShapedBitModel<2, 255> low;
    ShapedBitModel<1, 255, false> high;
    ShapedBitModel<1, 255> sign;

    EdgeModels(int segments, int noise_threshold)
        : prefix_bits(std::min(noise_threshold, 11)),
          lengths(std::max(11, segments)),
          low(16),
          high(1 << (2 * prefix_bits)),
          sign(11) {}
    void halve_all() {
        lengths.halve_all(1);
        low.halve_all(1);
        high.halve_all(1);
        sign.halve_all(1);
    }
};

// Piece 5's working arrays: per line (the top row, the left column) the
// counts left per block, in copies (the counts themselves stay as piece 4
// codes them, which may run at the same time on another thread) and the
// blocks with coefficients left; per row of blocks the parts of the
// prediction sums (for the row and for the row above) and the quotients.
struct EdgeArrays {
    uint8_t* top_left;   // the top-row coefficients left, per block
    uint8_t* left_left;  // the left-column coefficients left
    ActiveBlocks active_top{nullptr}, active_left{nullptr};
    uint32_t* own;
    uint32_t* as_neighbour;
    uint32_t* above_as_neighbour;
    int32_t* predictions;  // per column of the row: the quotients, then clamped
};

Status prepare_edges(Scratch& scratch, CodecInstance* inst, int c, EdgeArrays& arrays) {
    const int32_t w = inst->components[c].block_cols;
    const int32_t n = inst->components[c].block_count;
    scratch.active = static_cast<int32_t*>(std::malloc(2 * sizeof(int32_t) * static_cast<size_t>(n)));
    scratch.remaining = static_cast<uint8_t*>(std::malloc(2 * static_cast<size_t>(n)));
    scratch.rows = std::malloc(4 * sizeof(uint32_t) * static_cast<size_t>(w));
    if (!scratch.active || !scratch.remaining || !scratch.rows) return Status::OUT_OF_MEMORY;
    arrays.top_left = scratch.remaining;
    arrays.left_left = scratch.remaining + n;
    std::memcpy(arrays.top_left, inst->top_row_nonzero_counts[c], static_cast<size_t>(n));
    std::memcpy(arrays.left_left, inst->left_column_nonzero_counts[c], static_cast<size_t>(n));
    arrays.active_top.list = scratch.active;
    arrays.active_left.list = scratch.active + n;
    for (int32_t b = 0; b < n; ++b) {
        arrays.active_top.offer(b, arrays.top_left[b]);
        arrays.active_left.offer(b, arrays.left_left[b]);
    }
    arrays.own = static_cast<uint32_t*>(scratch.rows);
    arrays.as_neighbour = arrays.own + w;
    arrays.above_as_neighbour = arrays.own + 2 * w;
    arrays.predictions = reinterpret_cast<int32_t*>(arrays.own + 3 * w);
    return Status::OK;
}

// One line of position k (1 .. 7): the top row's coefficient k and the
// coefficients below it (column k), or the left column's and those to its
// right (row k). The pass codes the first; the prediction weighs all eight.
struct EdgeLine {
    int16_t* planes[8];
    uint32_t weights[8];  // quantisation value times the basis weight
    int16_t* plane;       // of the coefficient coded
    int32_t limit;
    int length_limit;     // bit_length(limit)
    int high_bits_from;   // X: bits from this index up use the high model

    EdgeLine(CodecInstance* inst, int c, int k, bool left_column) {
        const ComponentRecord& comp = inst->components[c];
        uint8_t zigzag[8];
        for (int m = 0; m < 8; ++m) {
            zigzag[m] = kNaturalToZigzag[left_column ? 8 * k + m : 8 * m + k];
            planes[m] = inst->coefficient_planes[c][zigzag[m]];
            weights[m] = static_cast<uint32_t>(comp.quant_table[zigzag[m]]) * static_cast<uint32_t>(kEdgeBasis[m]);
        }
        plane = planes[0];
        limit = coefficient_limit(inst, c, zigzag[0]);
        length_limit = bit_length(limit);
        const int noise_threshold = inst->noise_thresholds[c];
        high_bits_from = length_limit > noise_threshold ? length_limit - noise_threshold : 0;
    }
};

// The pass reaches row brow (blocks from row_start): the predictions of the
// row. The neighbour's values at 1 .. 7 are known before the pass (inner
// coefficients, or in the decoder already decoded): the prediction less the
// neighbour's first value is found for the whole row at once. sums_row is
// the row whose sums as_neighbour holds.
template <bool kEncode, bool kLeft>
__attribute__((always_inline)) inline void edge_row_predictions(EdgeArrays& arrays, const EdgeLine& line,
                                                                int32_t brow, int32_t row_start, int32_t w,
                                                                int32_t& sums_row) {
    int32_t* const predictions = arrays.predictions;
    const int32_t limit = line.limit;
    if constexpr (kLeft) {
        // The left neighbour's first value is coded in this pass: it is
        // added as the pass goes. Column 0 has none.
        edge_line_sums(line.planes, line.weights, row_start, w, arrays.own, arrays.as_neighbour);
        edge_quotients(arrays.as_neighbour, arrays.own + 1, w - 1, static_cast<int32_t>(line.weights[0]),
                       predictions + 1);
        predictions[0] = 0;
        if constexpr (kEncode) {
            // The encoder knows them already: whole predictions, clamped,
            // for the row at once.
            const int16_t* left = line.planes[0] + row_start - 1;
            for (int32_t col = 1; col < w; ++col)
                predictions[col] = std::clamp(predictions[col] + left[col], -limit, limit);
        }
    } else if (brow > 0) {
        // The upper neighbour's values are all known: whole predictions,
        // clamped.
        if (sums_row == brow - 1)
            std::swap(arrays.as_neighbour, arrays.above_as_neighbour);
        else
            edge_line_sums(line.planes, line.weights, row_start - w, w, arrays.own, arrays.above_as_neighbour);
        edge_line_sums(line.planes, line.weights, row_start, w, arrays.own, arrays.as_neighbour);
        sums_row = brow;
        edge_quotients(arrays.above_as_neighbour, arrays.own, w, static_cast<int32_t>(line.weights[0]), predictions);
        const int16_t* above = line.planes[0] + row_start - w;
        for (int32_t col = 0; col < w; ++col) predictions[col] = std::clamp(predictions[col] + above[col], -limit, limit);
    } else {
        std::memset(predictions, 0, sizeof(int32_t) * static_cast<size_t>(w));
    }
}

// One edge coefficient with its prediction and the count left of its line:
// the bit length, the bits from X up with the high model (contexts: the
// prediction's bits from X up, and the bits coded so far), those below with
// the low model, and the sign; the decoder stores it. Returns the bit length,
// or -1 where the decoder finds a magnitude beyond the limit.
template <class P>
__attribute__((always_inline)) inline int code_edge_coefficient(P& piece, EdgeModels& models, const EdgeLine& line,
                                                                int32_t prediction, int count_left,
                                                                int16_t& coefficient) {
    constexpr bool kEncode = P::encoding;
    const int prediction_length = bit_length(prediction);
    models.lengths.set_context(prediction_length, count_left);
    models.lengths.exclude(SymbolModel::ABOVE, line.length_limit);
    const int32_t value = kEncode ? coefficient : 0;
    uint32_t mag = static_cast<uint32_t>(value < 0 ? -value : value);
    const int bl = piece.code_symbol(piece.coders[0], models.lengths, bit_length(value));
    if (bl == 0) return 0;
    if (!kEncode) mag = 1;
    const int high_bits_from = line.high_bits_from;
    int bit_index = bl - 2;
    if (bit_index >= high_bits_from) {
        const int tb = models.prefix_bits;
        const uint32_t prediction_high = static_cast<uint32_t>(prediction < 0 ? -prediction : prediction) >> high_bits_from;
        const int rest = bl - high_bits_from;
        uint32_t prefix = 1;
        while (bit_index >= high_bits_from) {
            models.high.shift_context(static_cast<int>((prediction_high << tb) | ((1u << (rest - 1)) + prefix)));
            const int bit = piece.code_bit(piece.coders[2], models.high, static_cast<int>((mag >> bit_index) & 1u));
            if (!kEncode) mag = 2 * mag + static_cast<uint32_t>(bit);
            prefix = 2 * prefix + static_cast<uint32_t>(bit);
            --bit_index;
        }
    }
    while (bit_index >= 0) {
        models.low.set_context(count_left, bit_index);
        const int bit = piece.code_bit(piece.coders[1], models.low, static_cast<int>((mag >> bit_index) & 1u));
        if (!kEncode) mag = 2 * mag + static_cast<uint32_t>(bit);
        --bit_index;
    }
    models.sign.shift_context(prediction_length);
    models.sign.shift_context((prediction > 0 ? 1 : 0) + (prediction < 0 ? 2 : 0));
    const int negative = piece.code_bit(piece.coders[3], models.sign, value < 0 ? 1 : 0);
    if constexpr (!kEncode) {
        if (mag > static_cast<uint32_t>(line.limit)) return -1;
        coefficient = static_cast<int16_t>(negative ? -static_cast<int32_t>(mag) : static_cast<int32_t>(mag));
    }
    return bl;
}

// One pass of a line over its blocks with coefficients left, built for each
// kind of neighbour (kLeft: the left one, for the left column); the list
// keeps, in place, the blocks that still have some.
template <class P, bool kLeft>
__attribute__((always_inline)) inline Status code_edge_line(P& piece, EdgeModels& models, EdgeArrays& arrays,
                                                            const EdgeLine& line, int32_t w) {
    constexpr bool kEncode = P::encoding;
    uint8_t* const counts = kLeft ? arrays.left_left : arrays.top_left;
    ActiveBlocks& active = kLeft ? arrays.active_left : arrays.active_top;
    int32_t sums_row = -1;
    // Row -1 to begin with: the first block starts a row.
    int32_t brow = -1, row_start = -w;
    int32_t kept = 0;
    for (int32_t idx = 0; idx < active.count; ++idx) {
        const int32_t b = active.list[idx];
        active.list[kept] = b;
        if (b - row_start >= w) {
            // A new row: the damage check of the decoder, once per row.
            if (piece.bad()) return Status::DAMAGED;
            do {
                row_start += w;
                ++brow;
            } while (b - row_start >= w);
            edge_row_predictions<kEncode, kLeft>(arrays, line, brow, row_start, w, sums_row);
        }
        const int32_t bcol = b - row_start;
        int32_t prediction = arrays.predictions[bcol];
        if constexpr (kLeft && !kEncode) {
            if (bcol > 0) prediction = std::clamp(prediction + line.planes[0][b - 1], -line.limit, line.limit);
        }
        const int bl = code_edge_coefficient(piece, models, line, prediction, counts[b], line.plane[b]);
        if (bl < 0) return Status::DAMAGED;
        if (bl == 0)
            ++kept;
        else
            kept += --counts[b] != 0;
    }
    active.count = kept;
    return Status::OK;
}

// Piece 5: the edge coefficients, position by position (1 .. 7) of the top
// row and then of the left column, each over the blocks that still have
// coefficients left in that line.
template <class P>
Status code_edges(P& piece, CodecInstance* inst, int c) {
    const int32_t w = inst->components[c].block_cols;
    EdgeModels models(inst->segment_counts[c], inst->noise_thresholds[c]);
    Scratch scratch;
    EdgeArrays arrays;
    const Status prepared = prepare_edges(scratch, inst, c, arrays);
    if (prepared != Status::OK) return prepared;
    for (int j = 2; j <= 15; ++j) {
        // Nothing left in either line: the rest codes nothing (see piece 3).
        if (arrays.active_top.count == 0 && arrays.active_left.count == 0) break;
        const bool left_column = (j & 1) != 0;
        const EdgeLine line(inst, c, j / 2, left_column);
        const Status st = left_column ? code_edge_line<P, true>(piece, models, arrays, line, w)
                                      : code_edge_line<P, false>(piece, models, arrays, line, w);
        if (st != Status::OK) return st;
        if (piece.bad()) return Status::DAMAGED;
        models.halve_all();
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
