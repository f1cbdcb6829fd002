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

// Ends the process after a failed model allocation.
[[noreturn]] void model_allocation_failed();

class SymbolModel {
public:
    enum ExcludeKind { ABOVE, BELOW, EQUAL };
    static constexpr int ESCAPE = -1;
    static constexpr int DAMAGED = -2;  // an escape that no encoder writes

    // S symbols, N context values, maximum order O, count limit L.
    SymbolModel(int S, int N, int O, int L);
    ~SymbolModel();
    SymbolModel(const SymbolModel&) = delete;
    SymbolModel& operator=(const SymbolModel&) = delete;

    void shift_context(int v) {
        if (max_order <= 0 || v < 0) return;
        assert(v < context_count);
        for (int k = max_order; k >= 1; --k) ctx[k] = ctx[k - 1] * static_cast<uint32_t>(context_count) + static_cast<uint32_t>(v);
    }

    void exclude(ExcludeKind kind, int v) {
        int from = 0, to = -1;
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
        if (to > symbol_count - 1) to = symbol_count - 1;
        for (int i = from; i <= to; ++i) {
            if (excluded[i] != stamp) {
                excluded[i] = stamp;
                --remaining;
            }
        }
    }

    // Fills iv for symbol s in the current context, or for the escape (and
    // then lowers the current order); returns true for an escape.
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

    void update(int s);
    void halve_all(int shift);

    // Codes s with its escapes and updates.
    void encode(ArithmeticCoder& coder, int s) {
        SymbolInterval iv;
        for (;;) {
            bool escaped = encode_lookup(s, iv);
            // A scale of 1 leaves the coder unchanged.
            if (iv.scale != 1) coder.encode(iv);
            if (!escaped) break;
        }
        update(s);
    }
    // Decodes a symbol with its escapes and updates; DAMAGED when the data
    // asks for an escape that cannot have been coded.
    int decode(ArithmeticCoder& coder) {
        SymbolInterval iv;
        for (;;) {
            decode_scale(iv);
            uint32_t count = iv.scale == 1 ? 0 : coder.decode_count(iv);
            int r = decode_lookup(count, iv);
            if (r == ESCAPE && (iv.low_count == iv.high_count || current_order < -1)) {
                reset_step();
                return DAMAGED;
            }
            if (iv.scale != 1) coder.decode_update(iv);
            if (r != ESCAPE) {
                update(r);
                return r;
            }
        }
    }

    int order() const { return current_order; }
    int remaining_symbols() const { return remaining; }

private:
    // Builds the cumulative totals of the current context; returns its counts.
    const uint16_t* build_totals(SymbolInterval& iv) {
        const uint16_t* counts;
        uint32_t max_count;
        int span;
        if (current_order < 0) {
            counts = minus_one_counts;
            max_count = 1;
            span = symbol_count;
        } else {
            const uint16_t* node = node_at(current_order);
            counts = node;
            max_count = node[symbol_count];
            span = node[symbol_count + 1];
        }
        const int before = remaining;
        uint32_t sum = 0;
        totals[span + 1] = 0;
        for (int i = span - 1; i >= 0; --i) {
            uint32_t c = counts[i];
            if (c != 0 && excluded[i] != stamp) {
                sum += c;
                excluded[i] = stamp;
                --remaining;
            }
            totals[i + 1] = sum;
        }
        uint32_t e;
        if (remaining == before)
            e = 1;
        else if (remaining == 0)
            e = 0;
        else
            e = static_cast<uint32_t>(remaining) * static_cast<uint32_t>(before - remaining) /
                    (max_count * static_cast<uint32_t>(before)) +
                1;
        totals[0] = totals[1] + e;
        iv.scale = totals[0];
        return counts;
    }
    uint16_t* node_at(int k) { return nodes + (static_cast<size_t>(order_offset[k]) + ctx[k]) * stride; }
    void halve_node(uint16_t* node, int shift);
    void reset_step();

    int symbol_count;
    int context_count;
    int max_order;
    int count_limit;
    int current_order;
    int remaining;
    uint32_t stamp = 1;
    size_t stride;             // S counts, max_count, span
    uint16_t* nodes = nullptr;
    uint8_t* touched = nullptr;
    std::vector<uint32_t> touched_list;
    uint32_t* totals = nullptr;
    uint32_t* excluded = nullptr;  // == stamp: excluded in the current step
    uint16_t* minus_one_counts = nullptr;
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
        for (int k = max_order; k >= 1; --k) ctx[k] = ctx[k - 1] * static_cast<uint32_t>(context_count) + static_cast<uint32_t>(v);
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
        SymbolInterval iv;
        encode_lookup(b, iv);
        coder.encode(iv);
        update(b);
    }
    int decode(ArithmeticCoder& coder) {
        SymbolInterval iv;
        decode_scale(iv);
        uint32_t count = coder.decode_count(iv);
        int b = decode_lookup(count, iv);
        coder.decode_update(iv);
        update(b);
        return b;
    }

private:
    uint16_t* answering_leaf() {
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
