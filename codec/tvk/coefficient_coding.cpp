#include "codec/tvk/coefficient_coding.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "codec/frame/builtins.h"
#include "codec/frame/codec.h"
#include "codec/frame/codec_instance.h"
#include "codec/frame/messages.h"
#include "codec/frame/processor_variants.h"
#include "codec/frame/trace.h"
#include "codec/tvk/arithmetic_coder.h"
#include "codec/tvk/coefficient_contexts.h"
#include "codec/tvk/interval_streams.h"
#include "codec/tvk/models.h"
#include "codec/tvk/piece_tasks.h"
#include "codec/tvk/plane_counts.h"
#include "codec/tvk/predictors.h"

namespace {

using namespace coefficient_contexts;

enum class Status { OK, DAMAGED, OUT_OF_MEMORY };

// The coders of a piece's models, by model number (in the order in which
// the piece creates its models); here one coder for all of them.
template <class Coder>
struct OneCoder {
    Coder& coder;
    Coder& operator[](int) const { return coder; }
};

// Encoder and decoder run the same model operations in the same order; one
// template holds both so that they cannot drift apart. code_symbol and
// code_bit take the value to encode and return the value coded, with the
// coder of the model (coders[model number]).
template <bool kEncode, class Coders = OneCoder<ArithmeticCoder>>
struct Piece {
    static constexpr bool encoding = kEncode;
    using CoderSet = Coders;
    // Whether this piece codes model number `model` (see piece_tasks.h).
    static constexpr bool codes(int model) { return codes_model<Coders>(model); }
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
Status code_order(P& piece, CodecInstance* inst, int c) {
    constexpr bool kEncode = P::encoding;
    uint8_t* order = inst->coefficient_order_storage[c];
    if constexpr (!kEncode) order[0] = 0;
    SymbolModel model(64, 64, 1, 255);
    // The positions not yet placed, in ascending order: each is coded as its
    // rank there (1 ..), or 0 where the rest follow in that order.
    uint8_t unplaced[64];
    int unplaced_count = 63;
    for (int z = 0; z < 63; ++z) unplaced[z] = static_cast<uint8_t>(z + 1);
    for (int position = 1; position <= 63; ++position) {
        model.exclude(SymbolModel::ABOVE, 64 - position);
        int rank = 0;
        if constexpr (kEncode) {
            if (std::memcmp(unplaced, order + position, static_cast<size_t>(unplaced_count)) != 0) {
                rank = static_cast<int>(std::find(unplaced, unplaced + unplaced_count, order[position]) - unplaced) + 1;
            }
        }
        rank = piece.code_symbol(piece.coders[0], model, rank);
        if (rank == 0 || rank > unplaced_count) {
            if (!kEncode) std::memcpy(order + position, unplaced, static_cast<size_t>(unplaced_count));
            if (rank > unplaced_count) piece.damaged = true;
            break;
        }
        model.shift_context(rank);
        if (!kEncode) order[position] = unplaced[rank - 1];
        std::memmove(unplaced + rank - 1, unplaced + rank, static_cast<size_t>(unplaced_count - rank));
        --unplaced_count;
    }
    // The encoder's order is in place already (choose_order); the other
    // pieces' tasks read it meanwhile.
    if constexpr (!kEncode) inst->coefficient_order[c] = order;
    return piece.bad() ? Status::DAMAGED : Status::OK;
}

// ---------------------------------------------------------------- piece 2

template <class P>
Status code_inner_counts(P& piece, CodecInstance* inst, int c) {
    constexpr bool kEncode = P::encoding;
    const ComponentRecord& comp = inst->components[c];
    const int32_t w = comp.block_cols;
    const int32_t n = comp.block_count;
    uint8_t* inner = inst->inner_nonzero_counts[c];
    ShapedSymbolModel<50, 1, 255> model(26);
    for (int32_t b = 0; b < n; ++b) {
        int32_t first, second;
        zero_count_neighbours(b, w, &first, &second);
        const int first_count = first >= 0 ? inner[first] : 0;
        const int second_count = second >= 0 ? inner[second] : 0;
        model.shift_context(inner_count_context(first_count, second_count));
        int v = piece.code_symbol(piece.coders[0], model, inner[b]);
        if constexpr (!kEncode) {
            inner[b] = static_cast<uint8_t>(v);
            if ((b & 255) == 0 && piece.bad()) return Status::DAMAGED;
        }
    }
    return piece.bad() ? Status::DAMAGED : Status::OK;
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
// coefficients in active. Out of line: inline, the pass kept less in
// registers (baseline code, 1.5 % more instructions in piece 3).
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
    // The list in a local: through active, each entry stored would load
    // and store the count again.
    ActiveBlocks list{scratch.active};
    uint8_t* const remaining = arrays.remaining;
    for (int32_t brow = 0; brow < rows; ++brow) {
        const int32_t offset = arrays.layout.offset(brow);
        for (int32_t b = brow * w; b < (brow + 1) * w; ++b) {
            const uint8_t count = inner_counts[b];
            remaining[b + offset] = count;
            list.offer(b + offset, count);
        }
    }
    active = list;
    return Status::OK;
}

// Piece 3's models: the bit length (contexts: the neighbours' average bit
// length and the segment of the block's count left), the bits below the
// leading one (the segment and the bit's index) and the sign (the left and
// upper neighbours' signs).
// Their numbers, in the order of creation: the coder of each (coders[n]).
enum InnerModel { kInnerLengths, kInnerResidual, kInnerSign };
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
            if constexpr (kSigns) signs[row_start + col] = sign_code(v);
        }
        if constexpr (kMagnitudes)
            bordered_average_lengths(mags, row_start, stride, arrays.float_divisors + row_class,
                                     arrays.float_divisors + 3 * w + row_class, w, arrays.row_lengths);
        if constexpr (kSigns)
            for (int32_t col = 0; col < w; ++col)
                arrays.row_signs[col] = static_cast<uint8_t>(
                    inner_sign_context(signs[row_start + col - 1], signs[row_start + col - stride]));
    } else {
        bordered_sums_from_above(mags, row_start, stride, arrays.divisors + row_class, w, arrays.row_sums);
        for (int32_t col = 0; col < w; ++col)
            arrays.row_signs[col] = static_cast<uint8_t>(inner_sign_from_above(signs[row_start + col - stride]));
    }
}

// One coefficient of piece 3, at entry p (column col of its row) with the
// average bit length of its neighbours: its bit length, the bits below the
// leading one and the sign; the decoder stores it. False where the decoder
// finds a magnitude beyond the limit.
template <class P>
__attribute__((always_inline)) inline bool code_inner_coefficient(P& piece, const typename P::CoderSet& coders,
                                                                  InnerModels& models, const InnerArrays& arrays,
                                                                  int32_t p, int32_t col, int average_length, int seg,
                                                                  int length_limit, int32_t limit,
                                                                  int16_t& coefficient) {
    constexpr bool kEncode = P::encoding;
    models.lengths.set_context(average_length, seg);
    models.lengths.exclude(SymbolModel::ABOVE, length_limit);
    const int32_t value = kEncode ? coefficient : 0;
    const uint32_t mag = piece.code_magnitude(coders[kInnerLengths], models.lengths, coders[kInnerResidual],
                                              models.residual, seg, value);
    if (mag == 0) return true;
    models.sign.shift_context(kEncode ? arrays.row_signs[col] : arrays.row_signs[col] + arrays.signs[p - 1]);
    const int negative = piece.code_bit(coders[kInnerSign], models.sign, value < 0 ? 1 : 0);
    if constexpr (!kEncode) {
        if (mag > static_cast<uint32_t>(limit)) return false;
        coefficient = static_cast<int16_t>(negative ? -static_cast<int32_t>(mag) : static_cast<int32_t>(mag));
        arrays.magnitudes[p] = static_cast<uint16_t>(mag);
        arrays.signs[p] = negative ? 2 : 1;
    }
    --arrays.remaining[p];
    return true;
}

// The same coefficient where only the bit lengths are coded (the bits and
// signs are another sequence's, as in the lead task of piece_tasks.h): the
// bit length, and the mark that its bits and sign come from there.
template <class P>
__attribute__((always_inline)) inline void code_inner_length(P& piece, const typename P::CoderSet& coders,
                                                             InnerModels& models, const InnerArrays& arrays, int32_t p,
                                                             int average_length, int seg, int length_limit,
                                                             int32_t value) {
    models.lengths.set_context(average_length, seg);
    models.lengths.exclude(SymbolModel::ABOVE, length_limit);
    const int bl = piece.code_symbol(coders[kInnerLengths], models.lengths, bit_length(value));
    if (bl == 0) return;
    coders[kInnerLengths].sink->side_intervals(static_cast<uint32_t>(bl));
    --arrays.remaining[p];
}

// And where only the bits and signs are coded: the bits below the leading
// one, and the sign.
template <class P>
__attribute__((always_inline)) inline void code_inner_bits_and_sign(P& piece, const typename P::CoderSet& coders,
                                                                    InnerModels& models, const InnerArrays& arrays,
                                                                    int32_t p, int32_t col, int seg, int32_t value) {
    if (value == 0) return;
    const uint32_t mag = static_cast<uint32_t>(value < 0 ? -value : value);
    for (int k = bit_length(value) - 2; k >= 0; --k) {
        models.residual.set_context(seg, k);
        piece.code_bit(coders[kInnerResidual], models.residual, static_cast<int>((mag >> k) & 1u));
    }
    models.sign.shift_context(arrays.row_signs[col]);
    piece.code_bit(coders[kInnerSign], models.sign, value < 0 ? 1 : 0);
    --arrays.remaining[p];
}

// The pass of coefficient z (position `position` of the order) over the
// blocks that have coefficients left; the list keeps, for the next pass,
// those that still have some.
template <class P>
__attribute__((always_inline)) inline Status code_inner_position(P& piece, const typename P::CoderSet& coders,
                                                                 InnerModels& models, const InnerArrays& arrays,
                                                                 ActiveBlocks& active, const uint8_t* seg_row,
                                                                 int position, int16_t* plane, int32_t limit) {
    constexpr bool kEncode = P::encoding;
    // The magnitudes are the bit lengths' context, the signs the signs'; an
    // encoder that codes only some of the models leaves out the others'.
    constexpr bool kMagnitudes = !kEncode || P::codes(kInnerLengths);
    constexpr bool kSigns = !kEncode || P::codes(kInnerSign);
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
        if constexpr (!P::codes(kInnerSign)) {
            code_inner_length(piece, coders, models, arrays, p, arrays.row_lengths[col], seg, length_limit, plane[b]);
        } else if constexpr (!P::codes(kInnerLengths)) {
            code_inner_bits_and_sign(piece, coders, models, arrays, p, col, seg, plane[b]);
        } else {
            int average_length;
            if constexpr (kEncode)
                average_length = arrays.row_lengths[col];
            else
                average_length = bit_length_of_magnitude(
                    bordered_average_with_left(arrays.magnitudes, p, arrays.row_sums[col], divisors[col]));
            if (!code_inner_coefficient(piece, coders, models, arrays, p, col, average_length, seg, length_limit, limit,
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
    // The coders looked up in the piece as each value is coded: held in a
    // local copy for the passes (as piece 5 does), they took registers that
    // the inner pass needs (baseline code, 2.5 % more instructions).
    const typename P::CoderSet& coders = piece.coders;
    const uint8_t* seg_row = segment_row(segments);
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
        const Status st = code_inner_position(piece, coders, models, arrays, active, seg_row, position,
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
Status code_edge_counts(P& piece, CodecInstance* inst, int c) {
    constexpr bool kEncode = P::encoding;
    const int32_t n = inst->components[c].block_count;
    const uint8_t* inner = inst->inner_nonzero_counts[c];
    ShapedSymbolModel<8, 2, 255> model(8);
    for (int pass = 0; pass < 2; ++pass) {
        const uint8_t* last = pass == 0 ? inst->inner_last_columns[c] : inst->inner_last_rows[c];
        uint8_t* counts = pass == 0 ? inst->top_row_nonzero_counts[c] : inst->left_column_nonzero_counts[c];
        for (int32_t b = 0; b < n; ++b) {
            model.set_context(edge_count_context(inner[b]), last[b]);
            int v = piece.code_symbol(piece.coders[0], model, counts[b]);
            if constexpr (!kEncode) {
                counts[b] = static_cast<uint8_t>(v);
                if ((b & 255) == 0 && piece.bad()) return Status::DAMAGED;
            }
        }
    }
    return piece.bad() ? Status::DAMAGED : Status::OK;
}

// ---------------------------------------------------------------- piece 5

// Piece 5's models: the bit length (contexts: the bit length of the
// prediction and the count left), the low bits (the count left and the
// bit's index), the high bits and the sign (the prediction's bit length and
// its sign).
enum EdgeModel { kEdgeLengths, kEdgeLow, kEdgeHigh, kEdgeSign };  // as piece 3's
struct EdgeModels {
    // The high bits' context folds three values into one index
    // (edge_high_context): an order-1 model over 2 tb bits.
    ShapedSymbolModel<11, 2, 255> lengths;
    ShapedBitModel<2, 255> low;
    ShapedBitModel<1, 255, false> high;
    ShapedBitModel<1, 255> sign;

    EdgeModels(int segments, int noise_threshold)
        : lengths(std::max(11, segments)), low(16), high(1 << (2 * edge_prefix_bits(noise_threshold))), sign(11) {}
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
    ActiveBlocks top{scratch.active}, left{scratch.active + n};  // locals, as in piece 3
    const uint8_t* const top_counts = arrays.top_left;
    const uint8_t* const left_counts = arrays.left_left;
    for (int32_t b = 0; b < n; ++b) {
        top.offer(b, top_counts[b]);
        left.offer(b, left_counts[b]);
    }
    arrays.active_top = top;
    arrays.active_left = left;
    arrays.own = static_cast<uint32_t*>(scratch.rows);
    arrays.as_neighbour = arrays.own + w;
    arrays.above_as_neighbour = arrays.own + 2 * w;
    arrays.predictions = reinterpret_cast<int32_t*>(arrays.own + 3 * w);
    return Status::OK;
}

// One line of position k (1 .. 7): the top row's coefficient k and the
// coefficients below it (column k), or the left column's and those to its
// right (row k). The pass codes the first; the prediction weighs all eight.
// The bounds of its coefficients, in a struct of their own: the passes keep
// them in registers (the planes and weights are read through pointers).
struct EdgeBounds {
    int32_t limit;
    int length_limit;    // bit_length(limit)
    int high_bits_from;  // X: bits from this index up use the high model
    int prefix_bits;     // tb: the bits of the high model's context's parts
};
struct EdgeLine {
    int16_t* planes[8];
    uint32_t weights[8];  // quantisation value times the basis weight
    EdgeBounds bounds;

    EdgeLine(CodecInstance* inst, int c, int k, bool left_column) {
        const ComponentRecord& comp = inst->components[c];
        uint8_t zigzag[8];
        for (int m = 0; m < 8; ++m) {
            zigzag[m] = kNaturalToZigzag[left_column ? 8 * k + m : 8 * m + k];
            planes[m] = inst->coefficient_planes[c][zigzag[m]];
            weights[m] = static_cast<uint32_t>(comp.quant_table[zigzag[m]]) * static_cast<uint32_t>(kEdgeBasis[m]);
        }
        const int noise_threshold = inst->noise_thresholds[c];
        bounds.limit = coefficient_limit(inst, c, zigzag[0]);
        bounds.length_limit = bit_length(bounds.limit);
        bounds.high_bits_from = edge_high_bits_from(bounds.length_limit, noise_threshold);
        bounds.prefix_bits = edge_prefix_bits(noise_threshold);
    }
};

// The pass reaches row brow (blocks from row_start): the predictions of the
// row. The neighbour's values at 1 .. 7 are known before the pass (inner
// coefficients, or in the decoder already decoded): the prediction less the
// neighbour's first value is found for the whole row at once. sums_row is
// the row whose sums as_neighbour holds.
template <bool kEncode, bool kLeft>
__attribute__((always_inline)) inline void edge_row_predictions(EdgeArrays& arrays, const EdgeLine& line, int32_t brow,
                                                                int32_t row_start, int32_t w, int32_t& sums_row) {
    int32_t* const predictions = arrays.predictions;
    const int32_t limit = line.bounds.limit;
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
        for (int32_t col = 0; col < w; ++col)
            predictions[col] = std::clamp(predictions[col] + above[col], -limit, limit);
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
__attribute__((always_inline)) inline int code_edge_coefficient(P& piece, const typename P::CoderSet& coders,
                                                                EdgeModels& models, const EdgeBounds bounds,
                                                                int32_t prediction, int count_left,
                                                                int16_t& coefficient) {
    constexpr bool kEncode = P::encoding;
    const int prediction_length = bit_length(prediction);
    models.lengths.set_context(prediction_length, count_left);
    models.lengths.exclude(SymbolModel::ABOVE, bounds.length_limit);
    const int32_t value = kEncode ? coefficient : 0;
    uint32_t mag = static_cast<uint32_t>(value < 0 ? -value : value);
    const int bl = piece.code_symbol(coders[kEdgeLengths], models.lengths, bit_length(value));
    if (bl == 0) return 0;
    if (!kEncode) mag = 1;
    const int high_bits_from = bounds.high_bits_from;
    int bit_index = bl - 2;
    if (bit_index >= high_bits_from) {
        const int tb = bounds.prefix_bits;
        const uint32_t prediction_high =
            static_cast<uint32_t>(prediction < 0 ? -prediction : prediction) >> high_bits_from;
        const int rest = bl - high_bits_from;
        uint32_t prefix = 1;
        while (bit_index >= high_bits_from) {
            models.high.shift_context(edge_high_context(prediction_high, tb, rest, prefix));
            const int bit = piece.code_bit(coders[kEdgeHigh], models.high, static_cast<int>((mag >> bit_index) & 1u));
            if (!kEncode) mag = 2 * mag + static_cast<uint32_t>(bit);
            prefix = 2 * prefix + static_cast<uint32_t>(bit);
            --bit_index;
        }
    }
    while (bit_index >= 0) {
        models.low.set_context(count_left, bit_index);
        const int bit = piece.code_bit(coders[kEdgeLow], models.low, static_cast<int>((mag >> bit_index) & 1u));
        if (!kEncode) mag = 2 * mag + static_cast<uint32_t>(bit);
        --bit_index;
    }
    models.sign.shift_context(prediction_length);
    models.sign.shift_context(edge_sign_class(prediction));
    const int negative = piece.code_bit(coders[kEdgeSign], models.sign, value < 0 ? 1 : 0);
    if constexpr (!kEncode) {
        if (mag > static_cast<uint32_t>(bounds.limit)) return -1;
        coefficient = static_cast<int16_t>(negative ? -static_cast<int32_t>(mag) : static_cast<int32_t>(mag));
    }
    return bl;
}

// One pass of a line over its blocks with coefficients left, built for each
// kind of neighbour (kLeft: the left one, for the left column); the list
// keeps, in place, the blocks that still have some.
template <class P, bool kLeft>
__attribute__((always_inline)) inline Status code_edge_line(P& piece, const typename P::CoderSet& coders,
                                                            EdgeModels& models, EdgeArrays& arrays,
                                                            const EdgeLine& line, int32_t w) {
    constexpr bool kEncode = P::encoding;
    uint8_t* const counts = kLeft ? arrays.left_left : arrays.top_left;
    int16_t* const plane = line.planes[0];
    const EdgeBounds bounds = line.bounds;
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
            if (bcol > 0) prediction = std::clamp(prediction + plane[b - 1], -bounds.limit, bounds.limit);
        }
        const int bl = code_edge_coefficient(piece, coders, models, bounds, prediction, counts[b], plane[b]);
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
    // The coders in a local copy that no call sees: looked up in the piece
    // as each value is coded, they are loaded again after every call.
    const typename P::CoderSet coders = piece.coders;
    Scratch scratch;
    EdgeArrays arrays;
    const Status prepared = prepare_edges(scratch, inst, c, arrays);
    if (prepared != Status::OK) return prepared;
    for (int j = 2; j <= 15; ++j) {
        // Nothing left in either line: the rest codes nothing (see piece 3).
        if (arrays.active_top.count == 0 && arrays.active_left.count == 0) break;
        const bool left_column = (j & 1) != 0;
        const EdgeLine line(inst, c, j / 2, left_column);
        const Status st = left_column ? code_edge_line<P, true>(piece, coders, models, arrays, line, w)
                                      : code_edge_line<P, false>(piece, coders, models, arrays, line, w);
        if (st != Status::OK) return st;
        if (piece.bad()) return Status::DAMAGED;
        models.halve_all();
    }
    return Status::OK;
}

// ---------------------------------------------------------------- piece 6

template <class P>
Status code_dc(P& piece, CodecInstance* inst, int c) {
    constexpr bool kEncode = P::encoding;
    const ComponentRecord& comp = inst->components[c];
    const int32_t w = comp.block_cols;
    const int32_t rows = comp.block_rows;
    const int32_t n = comp.block_count;
    const int segments = inst->segment_counts[c];
    const uint8_t* seg_row = segment_row(segments);
    const uint8_t* inner = inst->inner_nonzero_counts[c];
    const int32_t limit = coefficient_limit(inst, c, 0);
    const int length_limit = bit_length(limit);

    Scratch scratch;
    scratch.magnitudes = static_cast<uint16_t*>(std::calloc(static_cast<size_t>(n), sizeof(uint16_t)));
    if (!scratch.magnitudes) return Status::OUT_OF_MEMORY;
    uint16_t* mags = scratch.magnitudes;

    SymbolModel lengths(length_limit + 1, length_limit < segments ? segments : length_limit + 1, 2, 255);
    ShapedBitModel<2, 255> residual(std::max(segments, 16));
    ShapedBitModel<0, 255> sign(1);
    auto& lengths_coder = piece.coders[0];
    auto& residual_coder = piece.coders[1];
    auto& sign_coder = piece.coders[2];
    int16_t* plane = inst->coefficient_planes[c][0];

    for (int32_t brow = 0; brow < rows; ++brow) {
        for (int32_t bcol = 0; bcol < w; ++bcol) {
            const int32_t b = brow * w + bcol;
            const int seg = seg_row[inner[b]];
            const uint32_t average = neighbour_average(mags, b, w, brow, bcol);
            lengths.set_context(bit_length_of_magnitude(average), seg);
            const int32_t v = kEncode ? plane[b] : 0;
            const uint32_t mag = piece.code_magnitude(lengths_coder, lengths, residual_coder, residual, seg, v);
            if (mag == 0) continue;
            const int negative = piece.code_bit(sign_coder, sign, v < 0 ? 1 : 0);
            if constexpr (!kEncode) {
                if (mag > static_cast<uint32_t>(limit)) return Status::DAMAGED;
                plane[b] = static_cast<int16_t>(negative ? -static_cast<int32_t>(mag) : static_cast<int32_t>(mag));
            }
            mags[b] = static_cast<uint16_t>(mag);
        }
        if (piece.bad()) return Status::DAMAGED;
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
Status code_pieces(P& piece, CodecInstance* inst, int c) {
    Status st = code_order(piece, inst, c);
    if (st == Status::OK) st = code_inner_counts(piece, inst, c);
    if (st == Status::OK) st = code_inner(piece, inst, c);
    if (st == Status::OK) {
        last_inner_positions(inst, c);
        st = code_edge_counts(piece, inst, c);
    }
    if (st == Status::OK) st = code_edges(piece, inst, c);
    if (st == Status::OK) st = code_dc(piece, inst, c);
    if (st == Status::OK && piece.bad()) st = Status::DAMAGED;
    return st;
}

template <bool kEncode, class Coder>
bool code_component_with(Coder& coder, CodecInstance* inst, int c) {
    if constexpr (kEncode) choose_order(inst, c);
    Piece<kEncode, OneCoder<Coder>> piece{{coder}};
    return report(inst, code_pieces(piece, inst, c));
}

// The encoder keeps the coder's state in locals (registers) for the pieces
// of a component.
template <bool kEncode>
bool code_component(ArithmeticCoder& coder, CodecInstance* inst, int c) {
    if constexpr (kEncode) {
        LocalEncoder local(coder);
        return code_component_with<true>(local, inst, c);
    } else {
        return code_component_with<false>(coder, inst, c);
    }
}

// One task of the encoder on several threads (the division is
// piece_tasks.h's). Without side sequences (split false) the side task codes
// nothing and piece 3 is one task.
Status code_task(IntervalSink& sink, CodecInstance* inst, int task, bool split) {
    const int c = task_component(task);
    Piece<true, OneCoder<IntervalSink>> piece{{sink}};
    switch (task_piece(task)) {
        case PieceTask::ORDER:
            return code_order(piece, inst, c);
        case PieceTask::INNER_COUNTS:
            return code_inner_counts(piece, inst, c);
        case PieceTask::INNER_SIDE: {
            if (!split) return Status::OK;
            Piece<true, InnerSideCoders> side{inner_side_coders(sink)};
            return code_inner(side, inst, c);
        }
        case PieceTask::INNER_LEAD: {
            if (!split) return code_inner(piece, inst, c);
            Piece<true, InnerLeadCoders> lead{inner_lead_coders(sink)};
            return code_inner(lead, inst, c);
        }
        case PieceTask::EDGE_COUNTS:
            // Piece 4 reads the last inner columns and rows, which its task
            // works out from the planes first.
            last_inner_positions(inst, c);
            return code_edge_counts(piece, inst, c);
        case PieceTask::EDGES:
            return code_edges(piece, inst, c);
        case PieceTask::DC:
            break;
    }
    return code_dc(piece, inst, c);
}

// Every piece of component c in order into sink: the intervals of one
// thread, for measurements.
Status code_pieces_to(IntervalSink& sink, CodecInstance* inst, int c) {
    Piece<true, OneCoder<IntervalSink>> piece{{sink}};
    return code_pieces(piece, inst, c);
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
    return segment_row(s)[n];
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
