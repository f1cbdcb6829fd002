// Adaptive context models of the TVK body.
//
// SymbolModel: an alphabet of S symbols conditioned on the last O context
// values (each 0 .. N-1), with escapes to lower orders down to an order -1
// context that offers every symbol with count 1, and with symbol exclusion.
// BitModel: two symbols, conditioned the same way, no escapes: the context
// of the maximum order always answers.
//
// Storage. A context is named by the last k values shifted in; the tree of
// contexts is laid out as one dense table per order (N^k nodes of order k),
// indexed by those values, so a context step is one multiply-add and no node
// is ever looked up through pointers. A node that was never asked has all
// counts 0, which codes exactly like a node whose counts do not exist yet (it
// offers only a free escape; a bit context starts at 1 and 1 when first
// asked). Nodes that ever received a count are listed, so that halving the
// whole model touches only those. The tables come zero-filled from calloc,
// so untouched parts cost address space only.
//
// Allocation failures of a model end the process: there is no recovery path
// inside the codec.
#pragma once

#include <cassert>
#include <cstdint>
#include <vector>

#include "codec/tvk/arithmetic_coder.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#define TARVIK_MODELS_SSE2 1
#else
#define TARVIK_MODELS_SSE2 0
#endif

// Reports a failed model allocation: throws std::bad_alloc, which ends the
// conversion (not the process) with "out of memory error".
[[noreturn]] void model_allocation_failed();

class SymbolModel {
public:
    enum ExcludeKind { ABOVE, BELOW, EQUAL };
    static constexpr int ESCAPE = -1;
    static constexpr int DAMAGED = -2;  // an escape that no encoder writes
    static constexpr int kMaxSymbols = 320;

    // S symbols (at most kMaxSymbols), N context values, maximum order O, count limit L.
    SymbolModel(int S, int N, int O, int L);
    ~SymbolModel();
    SymbolModel(const SymbolModel&) = delete;
    SymbolModel& operator=(const SymbolModel&) = delete;

    void shift_context(int v) {
        if (max_order <= 0 || v < 0) return;
        assert(v < context_count);
        const uint32_t u = static_cast<uint32_t>(v);
        if (max_order == 2) {
            ctx[2] = ctx[1] * static_cast<uint32_t>(context_count) + u;
            ctx[1] = u;
        } else {
            for (int k = max_order; k >= 2; --k) ctx[k] = ctx[k - 1] * static_cast<uint32_t>(context_count) + u;
            ctx[1] = u;
        }
    }

    // Both values of an order-2 context at once: the same as
    // shift_context(a) followed by shift_context(b), without the branches.
    void set_context(int a, int b) {
        assert(max_order == 2 && a >= 0 && b >= 0 && a < context_count && b < context_count);
        ctx[2] = static_cast<uint32_t>(a) * static_cast<uint32_t>(context_count) + static_cast<uint32_t>(b);
        ctx[1] = static_cast<uint32_t>(b);
    }

    // Exclusion state: every symbol above limit is excluded, and, once
    // marked is set, the symbols of the bit set as well. The common case
    // (the caller excludes a top range, nothing else) needs no bit set.
    void exclude(ExcludeKind kind, int v) {
        if (kind == ABOVE && !marked) {
            if (v < limit) {
                const int new_limit = v < -1 ? -1 : v;
                remaining -= limit - new_limit;
                limit = new_limit;
            }
            return;
        }
        int from, to;
        if (kind == ABOVE) {
            from = v + 1;
            to = symbol_count - 1;
        } else if (kind == BELOW) {
            from = 0;
            to = v - 1;
        } else {
            from = to = v;
        }
        if (from < 0) from = 0;
        if (to > limit) to = limit;
        for (int i = from; i <= to; ++i) {
            if (!bit(i)) {
                mark(i);
                --remaining;
            }
        }
        marked = true;
    }

    // The interval operations one at a time. encode_lookup fills iv for s
    // in the current context, or for the escape (then lowering the current
    // order), and returns true for an escape.
    bool encode_lookup(int s, SymbolInterval& iv) {
        const uint16_t* counts = build_totals(iv);
        if (s >= 0 && counts[s] > 0) {
            iv.low_count = totals[s + 2];
            iv.high_count = totals[s + 1];
            return false;
        }
        iv.low_count = totals[1];
        iv.high_count = totals[0];
        --current_order;
        return true;
    }
    void decode_scale(SymbolInterval& iv) { build_totals(iv); }
    // The symbol that count points at, or ESCAPE (lowering the current order).
    int decode_lookup(uint32_t count, SymbolInterval& iv) {
        if (count < totals[1]) {
            int i = 2;
            while (totals[i] > count) ++i;
            iv.low_count = totals[i];
            iv.high_count = totals[i - 1];
            return i - 2;
        }
        iv.low_count = totals[1];
        iv.high_count = totals[0];
        --current_order;
        return ESCAPE;
    }

    void update(int s) {
        if (s >= 0 && current_order == max_order) {
            // Found in the top context: only that one adapts.
            update_top(order_offset[max_order] + ctx[max_order], s);
            return;
        }
        update_orders(s);
    }
    void halve_all(int shift);

    // Codes s with its escapes and updates. The same intervals as the
    // operations above, found without building the table of totals.
    // Coder: the ArithmeticCoder, or an IntervalSink that keeps the
    // intervals for a coder on another thread.
    template <class Coder>
    void encode(Coder& coder, int s) {
        if (!marked) {
            // The context of the current order sees only the caller's range
            // exclusion: every nonzero count up to limit takes part.
            // Without exclusions the current order is the top one.
            const uint32_t index = order_offset[max_order] + ctx[max_order];
            const uint16_t* node = nodes + static_cast<size_t>(index) * stride;
            if (s <= limit && node[s] != 0) {
                // The sum, the symbols taking part and the counts above s
                // (which come first on the scale).
                const LaneSums sums = lane_sums(node, s);
                const uint32_t scale = sums.total + escape_count(remaining - sums.taking_part, remaining, node[symbol_count]);
                if (scale != 1) coder.encode(sums.above, sums.above + node[s], scale);
                update_top(index, s);
                return;
            }
        }
        encode_slow(coder, s);
    }
    // Decodes a symbol with its escapes and updates; DAMAGED when the data
    // asks for an escape that cannot have been coded.
    int decode(ArithmeticCoder& coder) {
        if (!marked) {
            // Without exclusions the current order is the top one.
            const uint32_t index = order_offset[max_order] + ctx[max_order];
            const uint16_t* node = nodes + static_cast<size_t>(index) * stride;
            const LaneSums sums = lane_sums(node, symbol_count);
            if (sums.taking_part > 0) {
                const uint32_t e = escape_count(remaining - sums.taking_part, remaining, node[symbol_count]);
                const uint32_t scale = sums.total + e;
                // a >= step * c exactly when a / step >= c: one division
                // gives the count the code points at, and the symbol is the
                // highest one whose counts from the top reach beyond it.
                uint32_t q = 0;
                if (scale != 1) {
                    const uint32_t a = coder.decode_offset(scale);  // sets the step: first
                    q = a / coder.current_step();
                }
                if (q < sums.total) {
                    uint32_t cum, c;
                    const int i = find_symbol(node, q, &cum, &c);
                    if (scale != 1) coder.decode_update(cum, cum + c);
                    update_top(index, i);
                    return i;
                }
                if (e == 0) {
                    reset_step();
                    return DAMAGED;
                }
                const int span = node_span(node);
                for (int i = 0; i < span; ++i)
                    if (node[i] != 0) mark(i);
                marked = true;
                remaining -= sums.taking_part;
                if (scale != 1) coder.decode_update(sums.total, sums.total + e);
                --current_order;
            }
        }
        return decode_slow(coder);
    }

    int order() const { return current_order; }
    int remaining_symbols() const { return remaining; }

private:
    // Counts of symbols 0 .. limit of a node (the range exclusion only):
    // their sum, how many are nonzero, and the sum of those above s.
    struct LaneSums {
        uint32_t total;
        uint32_t above;
        int taking_part;
    };
    // The node's span within the range exclusion: counts at and above it are 0.
    int node_span(const uint16_t* node) const {
        const int span = node[symbol_count + 1];
        return span > limit + 1 ? limit + 1 : span;
    }
    LaneSums lane_sums(const uint16_t* node, int s) const {
#if TARVIK_MODELS_SSE2
        if (limit < vector_limit) {
            // 16 counts at once (a node's tail and the next node's first
            // counts are masked off; the tables carry 16 counts of padding).
            const __m128i lane_lo = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
            const __m128i lane_hi = _mm_setr_epi16(8, 9, 10, 11, 12, 13, 14, 15);
            const __m128i lim = _mm_set1_epi16(static_cast<short>(limit));
            const __m128i sv = _mm_set1_epi16(static_cast<short>(s));
            const __m128i lo = _mm_andnot_si128(_mm_cmpgt_epi16(lane_lo, lim),
                                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(node)));
            const __m128i hi = _mm_andnot_si128(_mm_cmpgt_epi16(lane_hi, lim),
                                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(node + 8)));
            const __m128i one = _mm_set1_epi16(1);
            const __m128i zero = _mm_setzero_si128();
            const __m128i above = _mm_add_epi16(_mm_and_si128(_mm_cmpgt_epi16(lane_lo, sv), lo),
                                                _mm_and_si128(_mm_cmpgt_epi16(lane_hi, sv), hi));
            // 1 for a nonzero count: 1 + (count == 0 ? -1 : 0).
            const __m128i nonzero = _mm_add_epi16(_mm_add_epi16(_mm_cmpeq_epi16(lo, zero), _mm_cmpeq_epi16(hi, zero)),
                                                  _mm_add_epi16(one, one));
            return LaneSums{horizontal_sum(_mm_add_epi16(lo, hi)), horizontal_sum(above),
                            static_cast<int>(horizontal_sum(nonzero))};
        }
#endif
        const int span = node_span(node);
        LaneSums r{0, 0, 0};
        for (int i = 0; i < span; ++i) {
            const uint32_t c = node[i];
            r.total += c;
            r.taking_part += c != 0;
            r.above += i > s ? c : 0u;
        }
        return r;
    }
    // The symbol whose counts (highest symbols at the bottom of the scale)
    // hold the count q (below the node's total within the range exclusion):
    // its counts are *cum .. *cum + *c - 1.
    int find_symbol(const uint16_t* node, uint32_t q, uint32_t* cum, uint32_t* c) const {
#if TARVIK_MODELS_SSE2
        if (limit < vector_limit) {
            // Sums from the top down, 16 at once; they fall with the symbol,
            // so the symbols whose sum exceeds q are a run from 0, and the
            // last of them is the one.
            const __m128i lane_lo = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
            const __m128i lane_hi = _mm_setr_epi16(8, 9, 10, 11, 12, 13, 14, 15);
            const __m128i lim = _mm_set1_epi16(static_cast<short>(limit));
            __m128i lo = _mm_andnot_si128(_mm_cmpgt_epi16(lane_lo, lim),
                                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(node)));
            __m128i hi = _mm_andnot_si128(_mm_cmpgt_epi16(lane_hi, lim),
                                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(node + 8)));
            lo = _mm_add_epi16(lo, _mm_srli_si128(lo, 2));
            hi = _mm_add_epi16(hi, _mm_srli_si128(hi, 2));
            lo = _mm_add_epi16(lo, _mm_srli_si128(lo, 4));
            hi = _mm_add_epi16(hi, _mm_srli_si128(hi, 4));
            lo = _mm_add_epi16(lo, _mm_srli_si128(lo, 8));
            hi = _mm_add_epi16(hi, _mm_srli_si128(hi, 8));
            lo = _mm_add_epi16(lo, _mm_shuffle_epi32(_mm_shufflelo_epi16(hi, 0), 0));
            const __m128i qv = _mm_set1_epi16(static_cast<short>(q));
            const uint32_t mask = static_cast<uint32_t>(
                _mm_movemask_epi8(_mm_packs_epi16(_mm_cmpgt_epi16(lo, qv), _mm_cmpgt_epi16(hi, qv))));
            const int i = 31 - __builtin_clz(mask);
            alignas(16) uint16_t from_top[kLanes + 1];
            _mm_store_si128(reinterpret_cast<__m128i*>(from_top), lo);
            _mm_store_si128(reinterpret_cast<__m128i*>(from_top + 8), hi);
            from_top[kLanes] = 0;
            *c = node[i];
            *cum = from_top[i + 1];
            return i;
        }
#endif
        uint32_t sum = 0;
        int i = node_span(node) - 1;
        while (q >= sum + node[i]) sum += node[i--];
        *cum = sum;
        *c = node[i];
        return i;
    }
#if TARVIK_MODELS_SSE2
    static uint32_t horizontal_sum(__m128i v) {
        __m128i x = _mm_madd_epi16(v, _mm_set1_epi16(1));
        x = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0x4E));
        x = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0xB1));
        return static_cast<uint32_t>(_mm_cvtsi128_si32(x));
    }
#endif
    static constexpr int kLanes = 16;

    bool bit(int i) const { return (excluded[i >> 6] >> (i & 63)) & 1u; }
    bool is_excluded(int i) const { return i > limit || bit(i); }
    void mark(int i) { excluded[i >> 6] |= uint64_t{1} << (i & 63); }

    static uint32_t escape_count(int after, int before, uint32_t max_count) {
        if (after == before) return 1;
        if (after == 0) return 0;
        const uint32_t num = static_cast<uint32_t>(after) * static_cast<uint32_t>(before - after);
        const uint32_t den = max_count * static_cast<uint32_t>(before);
        return num < den ? 1 : num / den + 1;
    }

    // Adds s to the top context (node index) and ends the step.
    void update_top(uint32_t index, int s) {
        uint16_t* node = nodes + static_cast<size_t>(index) * stride;
        if (!touched[index]) note_touched(index);
        const uint16_t c = ++node[s];
        if (c > node[symbol_count]) node[symbol_count] = c;
        if (s >= node[symbol_count + 1]) node[symbol_count + 1] = static_cast<uint16_t>(s + 1);
        if (c >= count_limit) halve_node(node, 1);
        reset_step();
    }
    template <class Coder>
    void encode_slow(Coder& coder, int s);
    void update_orders(int s);
    void note_touched(uint32_t index) {
        touched[index] = 1;
        touched_list.push_back(index);
    }
    int decode_slow(ArithmeticCoder& coder);

    // Builds the cumulative totals of the current context; returns its counts.
    const uint16_t* build_totals(SymbolInterval& iv);
    const uint16_t* node_at(int k) const {
        return k < 0 ? minus_one_counts : nodes + (static_cast<size_t>(order_offset[k]) + ctx[k]) * stride;
    }
    void halve_node(uint16_t* node, int shift);
    void reset_step() {
        current_order = max_order;
        remaining = symbol_count;
        limit = symbol_count - 1;
        if (marked) {
            for (int w = 0; w < words; ++w) excluded[w] = 0;
            marked = false;
        }
    }

    int symbol_count;
    int context_count;
    int max_order;
    int count_limit;
    // The vector paths serve a range exclusion below this: kLanes while 16
    // counts sum within signed 16 bits, else 0.
    int vector_limit;
    int current_order;
    int remaining;
    int limit;                     // symbols above are excluded
    bool marked = false;           // the bit set holds exclusions
    int words;                     // 64-bit words of the exclusion set
    size_t stride;                 // S counts, max_count, span
    uint16_t* nodes = nullptr;
    uint8_t* touched = nullptr;
    std::vector<uint32_t> touched_list;
    uint32_t* totals = nullptr;
    uint16_t* minus_one_counts = nullptr;  // S counts of 1, max_count 1, span S
    uint64_t excluded[kMaxSymbols / 64] = {};
    uint32_t ctx[8] = {};          // per order: index of the current context within its order
    uint32_t order_offset[8] = {};
};

class BitModel {
public:
    // N context values, maximum order O (-1: the fixed even split), limit L.
    BitModel(int N, int O, int L);
    ~BitModel();
    BitModel(const BitModel&) = delete;
    BitModel& operator=(const BitModel&) = delete;

    void shift_context(int v) {
        if (max_order <= 0 || v < 0) return;
        assert(v < context_count);
        const uint32_t u = static_cast<uint32_t>(v);
        // Orders 1 and 2 are the ones in use; ctx[0] is always 0.
        if (max_order == 1) {
            ctx[1] = u;
        } else if (max_order == 2) {
            ctx[2] = ctx[1] * static_cast<uint32_t>(context_count) + u;
            ctx[1] = u;
        } else {
            for (int k = max_order; k >= 1; --k) ctx[k] = ctx[k - 1] * static_cast<uint32_t>(context_count) + u;
        }
    }

    // Both values of an order-2 context at once: the same as
    // shift_context(a) followed by shift_context(b), without the branches.
    void set_context(int a, int b) {
        assert(max_order == 2 && a >= 0 && b >= 0 && a < context_count && b < context_count);
        ctx[2] = static_cast<uint32_t>(a) * static_cast<uint32_t>(context_count) + static_cast<uint32_t>(b);
        ctx[1] = static_cast<uint32_t>(b);
    }

    void encode_lookup(int b, SymbolInterval& iv) {
        uint16_t* leaf = answering_leaf();
        iv.scale = static_cast<uint32_t>(leaf[0]) + leaf[1];
        if (b == 0) {
            iv.low_count = 0;
            iv.high_count = leaf[0];
        } else {
            iv.low_count = leaf[0];
            iv.high_count = iv.scale;
        }
    }
    void decode_scale(SymbolInterval& iv) {
        uint16_t* leaf = answering_leaf();
        iv.scale = static_cast<uint32_t>(leaf[0]) + leaf[1];
    }
    int decode_lookup(uint32_t count, SymbolInterval& iv) {
        uint32_t c0 = current_leaf[0];
        if (count < c0) {
            iv.low_count = 0;
            iv.high_count = c0;
            return 0;
        }
        iv.low_count = c0;
        iv.high_count = iv.scale;
        return 1;
    }
    void update(int b) {
        if (max_order < 0 || b < 0) return;
        uint16_t* leaf = current_leaf;
        int i = b ? 1 : 0;
        if (++leaf[i] >= count_limit) {
            leaf[0] = leaf[0] >= 2 ? static_cast<uint16_t>(leaf[0] >> 1) : 1;
            leaf[1] = leaf[1] >= 2 ? static_cast<uint16_t>(leaf[1] >> 1) : 1;
        }
    }
    void halve_all(int shift);

    template <class Coder>
    void encode(Coder& coder, int b) {
        const uint16_t* leaf = answering_leaf();
        const uint32_t c0 = leaf[0];
        const uint32_t scale = c0 + leaf[1];
        if (b == 0)
            coder.encode(0, c0, scale);
        else
            coder.encode(c0, scale, scale);
        update(b);
    }
    int decode(ArithmeticCoder& coder) {
        const uint16_t* leaf = answering_leaf();
        const uint32_t c0 = leaf[0];
        const uint32_t scale = c0 + leaf[1];
        const uint32_t a = coder.decode_offset(scale);
        const int b = a >= coder.current_step() * c0 ? 1 : 0;
        if (b == 0)
            coder.decode_update(0, c0);
        else
            coder.decode_update(c0, scale);
        update(b);
        return b;
    }

private:
    __attribute__((always_inline)) uint16_t* answering_leaf() {
        uint16_t* leaf = max_order < 0 ? fixed_leaf : leaves + 2 * static_cast<size_t>(ctx[max_order < 0 ? 0 : max_order]);
        if (leaf[0] == 0) {
            leaf[0] = leaf[1] = 1;
            touched_list.push_back(static_cast<uint32_t>((leaf - leaves) / 2));
        }
        current_leaf = leaf;
        return leaf;
    }

    int context_count;
    int max_order;
    int count_limit;
    uint16_t* leaves = nullptr;    // count of bit 0, count of bit 1; 0, 0 = not asked yet
    uint16_t* current_leaf = nullptr;
    uint16_t fixed_leaf[2] = {1, 1};
    std::vector<uint32_t> touched_list;
    uint32_t ctx[8] = {};
};

// A single bit coded with probability one half.
template <class Coder>
void encode_flag(Coder& coder, int bit) {
    coder.encode(bit ? 1u : 0u, bit ? 2u : 1u, 2u);
}
inline int decode_flag(ArithmeticCoder& coder) {
    SymbolInterval iv{0, 0, 2};
    int bit = coder.decode_count(iv) == 0 ? 0 : 1;
    iv.low_count = static_cast<uint32_t>(bit);
    iv.high_count = static_cast<uint32_t>(bit + 1);
    coder.decode_update(iv);
    return bit;
}

// A byte sequence of any length, ended by the symbol 256.
void encode_byte_sequence(ArithmeticCoder& coder, const uint8_t* data, int32_t size);

enum class SequenceResult { OK, DAMAGED, OUT_OF_MEMORY };
// Decodes a byte sequence into *data (malloc'd, none when empty) and *size.
// Data that runs on past max_size bytes, or that the coder has to read far
// past the end of its input for, is damaged.
SequenceResult decode_byte_sequence(ArithmeticCoder& coder, int64_t max_size, uint8_t** data,
                                    int32_t* size);

// Bytes past the end of the input that a decoder may take as zeros before the
// data counts as truncated. The encoder's flush leaves the decoder at most 4
// bytes plus the left-out pending zeros short; 64 bytes allow 480 of them.
constexpr uint32_t kMaxBytesPastEnd = 64;
