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
    void encode(ArithmeticCoder& coder, int s) {
        if (!marked) {
            // The context of the current order sees only the caller's range
            // exclusion: every nonzero count up to limit takes part.
            // Without exclusions the current order is the top one.
            const uint32_t index = order_offset[max_order] + ctx[max_order];
            const uint16_t* node = nodes + static_cast<size_t>(index) * stride;
            int span = node[symbol_count + 1];
            if (span > limit + 1) span = limit + 1;
            if (s < span && node[s] != 0) {
                // One pass with a fixed trip count for the context: the sum,
                // the symbols taking part and the counts above s (which come
                // first on the scale).
                uint32_t above = 0, total = 0;
                int taking_part = 0;
                for (int i = 0; i < span; ++i) {
                    const uint32_t c = node[i];
                    total += c;
                    taking_part += c != 0;
                    above += i > s ? c : 0u;
                }
                const uint32_t scale = total + escape_count(remaining - taking_part, remaining, node[symbol_count]);
                if (scale != 1) coder.encode(above, above + node[s], scale);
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
            int span = node[symbol_count + 1];
            if (span > limit + 1) span = limit + 1;
            uint32_t total = 0;
            int taking_part = 0;
            for (int i = 0; i < span; ++i) {
                total += node[i];
                taking_part += node[i] != 0;
            }
            if (taking_part > 0) {
                const uint32_t e = escape_count(remaining - taking_part, remaining, node[symbol_count]);
                const uint32_t scale = total + e;
                uint32_t a = 0, step = 1;
                if (scale != 1) {
                    a = coder.decode_offset(scale);
                    step = coder.current_step();
                }
                if (a < step * total) {
                    // Highest symbols at the bottom; zero counts never hold a.
                    uint32_t cum = 0;
                    int i = span - 1;
                    while (a >= step * (cum + node[i])) cum += node[i--];
                    if (scale != 1) coder.decode_update(cum, cum + node[i]);
                    update_top(index, i);
                    return i;
                }
                if (e == 0) {
                    reset_step();
                    return DAMAGED;
                }
                for (int i = 0; i < span; ++i)
                    if (node[i] != 0) mark(i);
                marked = true;
                remaining -= taking_part;
                if (scale != 1) coder.decode_update(total, total + e);
                --current_order;
            }
        }
        return decode_slow(coder);
    }

    int order() const { return current_order; }
    int remaining_symbols() const { return remaining; }

private:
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
    void encode_slow(ArithmeticCoder& coder, int s);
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

    void encode(ArithmeticCoder& coder, int b) {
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
inline void encode_flag(ArithmeticCoder& coder, int bit) {
    SymbolInterval iv{bit ? 1u : 0u, bit ? 2u : 1u, 2u};
    coder.encode(iv);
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
