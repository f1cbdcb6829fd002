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
// offers only a free escape; a bit context stores its counts less one, so it
// starts at 1 and 1). Halving the whole model visits every node (the models
// in use have at most a few thousand); bit models with very large tables list
// the leaves that were updated instead. The tables come zero-filled from
// calloc, so untouched parts cost address space only.
//
// A failed model allocation throws std::bad_alloc (model_allocation_failed):
// that conversion fails, not the process.
#pragma once

#include <cassert>
#include <cstdint>
#include <vector>

#include "codec/frame/builtins.h"
#include "codec/tvk/arithmetic_coder.h"

#if defined(__SSE2__)
#define TARVIK_MODELS_SSE2 1
#else
#define TARVIK_MODELS_SSE2 0
#endif

// Reports a failed model allocation: throws std::bad_alloc, which ends the
// conversion (not the process) with "out of memory error".
[[noreturn]] void model_allocation_failed();

// The shape of a model when it is known at compile time (S symbols, maximum
// order O, count limit L; for a bit model, whether it has few enough leaves
// to need no list of the leaves it touches), so that the hot paths take
// their sizes, strides and flags as constants; ModelShape<> (S = 0) takes
// them from the model.
template <int kS = 0, int kO = 0, int kL = 0, bool kFewLeaves = false>
struct ModelShape {
    static constexpr int symbols = kS;
    static constexpr int order = kO;
    static constexpr int limit = kL;
    static constexpr bool few_leaves = kFewLeaves;
};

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
    // (the caller excludes a top range, nothing else) needs no bit set, and
    // then the symbols not excluded are the limit + 1 lowest ones
    // (remaining is kept only while marked is set).
    void exclude(ExcludeKind kind, int v) {
        if (kind == ABOVE && !marked) {
            const int new_limit = v < -1 ? -1 : v;
            limit = new_limit < limit ? new_limit : limit;
            return;
        }
        start_marking();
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
    }

    // The interval operations one at a time. encode_lookup fills iv for s
    // in the current context, or for the escape (then lowering the current
    // order), and returns true for an escape.
    bool encode_lookup(int s, SymbolInterval& iv) {
        const uint16_t* node = build_totals(iv);
        if (s >= 0 && count(node, s) > 0) {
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
            uint16_t* node = top_node();
            if (count(node, s) > 0) {
                update_node(node, s, count(node, s) + 1u);
                reset_step();
                return;
            }
        }
        update_orders(s);
    }
    void halve_all(int shift);

    // Codes s with its escapes and updates. The same intervals as the
    // operations above, found without building the table of totals: a node
    // keeps its counts as sums from the top (sums[i] = the counts of the
    // symbols i and above), so a symbol's interval is two of them and the
    // context's total the first.
    // Coder: the ArithmeticCoder, or an IntervalSink that keeps the
    // intervals for a coder on another thread.
    template <class Sh = ModelShape<>, class Coder>
    void encode(Coder& coder, int s) {
        if (!marked) {
            // Without exclusions the current order is the top one, and
            // while the node's symbols all lie within the caller's range
            // exclusion every one of them takes part.
            uint16_t* node = top_node<Sh>();
            const uint32_t high_count = node[s];
            const uint32_t low_count = node[s + 1];
            // s has a count, so it lies below the span.
            if (high_count != low_count && node[lanes<Sh>() + kSpan] <= limit + 1) {
                coder.encode(low_count, high_count, node[0] + top_escape_count<Sh>(node, limit + 1));
                update_node<Sh>(node, s, high_count - low_count + 1);
                limit = symbols<Sh>() - 1;
                return;
            }
            if constexpr (Sh::symbols == 0) {
                // s new to the top node (the byte model's usual case in a
                // new context): the escape from the node's fields, as the
                // decoder's fast path takes it, then the lower orders.
                const int taking_part = node[lanes<Sh>() + kNonzero];
                const int span = node[lanes<Sh>() + kSpan];
                if (high_count == low_count && taking_part > 0 && span <= limit + 1) {
                    const uint32_t total = node[0];
                    const uint32_t e = top_escape_count<Sh>(node, limit + 1);
                    if (total + e != 1) coder.encode(total, total + e, total + e);
                    start_marking();
                    mark_present(node, span);
                    remaining -= taking_part;
                    --current_order;
                }
            }
        }
        if constexpr (requires { coder.saved(); }) {
            // A coder's state in locals goes back to the coder for the call.
            encode_slow(coder.saved(), s);
            coder.load();
        } else {
            encode_slow(coder, s);
        }
    }
    // Decodes a symbol with its escapes and updates; DAMAGED when the data
    // asks for an escape that cannot have been coded.
    template <class Sh = ModelShape<>>
    int decode(ArithmeticCoder& coder) {
        if (!marked) {
            uint16_t* node = top_node<Sh>();
            const int taking_part = node[lanes<Sh>() + kNonzero];
            const int span = node[lanes<Sh>() + kSpan];
            if (taking_part > 0 && span <= limit + 1) {
                const uint32_t total = node[0];
                const uint32_t e = top_escape_count<Sh>(node, limit + 1);
                // a >= step * c exactly when a / step >= c: one division
                // gives the count the code points at.
                const uint32_t a = coder.decode_offset(total + e);  // sets the step: first
                const uint32_t q = a / coder.current_step();
                if (q < total) {
                    const int i = find_symbol<Sh>(node, q);
                    const uint32_t high_count = node[i];
                    const uint32_t low_count = node[i + 1];
                    coder.decode_update(low_count, high_count);
                    update_node<Sh>(node, i, high_count - low_count + 1);
                    limit = symbols<Sh>() - 1;
                    return i;
                }
                if (e == 0) {
                    reset_step();
                    return DAMAGED;
                }
                start_marking();
                if constexpr (Sh::symbols > 0) {
                    // A few symbols: inline, no call in the caller's loop.
                    for (int i = 0; i < span; ++i)
                        if (node[i] != node[i + 1]) mark(i);
                } else {
                    mark_present(node, span);
                }
                remaining -= taking_part;
                coder.decode_update(total, total + e);
                --current_order;
            }
        }
        return decode_slow(coder);
    }

    int order() const { return current_order; }
    int remaining_symbols() const { return marked ? remaining : limit + 1; }

private:
    static constexpr int kLanes = 16;
    // After the sums of a node: its highest count (raised by increments,
    // halved with the counts), one more than its highest symbol with a
    // nonzero count, and the number of such symbols.
    static constexpr int kMaxCount = 0;
    static constexpr int kSpan = 1;
    static constexpr int kNonzero = 2;

    // The shape's values: constants when known, else the model's fields.
    template <class Sh>
    int symbols() const {
        if constexpr (Sh::symbols > 0)
            return Sh::symbols;
        else
            return symbol_count;
    }
    template <class Sh>
    int lanes() const {
        if constexpr (Sh::symbols > 0)
            return (Sh::symbols + kLanes) / kLanes * kLanes;
        else
            return sums_lanes;
    }
    template <class Sh>
    int top_order() const {
        if constexpr (Sh::symbols > 0)
            return Sh::order;
        else
            return max_order;
    }
    template <class Sh>
    uint32_t limit_count() const {
        if constexpr (Sh::symbols > 0)
            return Sh::limit;
        else
            return static_cast<uint32_t>(count_limit);
    }
    template <class Sh>
    bool in_one_vector() const {
        if constexpr (Sh::symbols > 0)
            return Sh::symbols < kLanes && Sh::symbols * Sh::limit <= 32767;
        else
            return one_vector;
    }
    template <class Sh>
    bool sums_in_vectors() const {
        if constexpr (Sh::symbols > 0)
            return Sh::symbols * Sh::limit <= 32767;
        else
            return vector_sums;
    }
    template <class Sh = ModelShape<>>
    uint16_t* top_node() const {
        return top_nodes + static_cast<size_t>(ctx[top_order<Sh>()]) * (static_cast<size_t>(lanes<Sh>()) + kLanes);
    }
    uint16_t* node_at_index(uint32_t index) const { return nodes + static_cast<size_t>(index) * stride; }
    static uint32_t count(const uint16_t* node, int i) {
        return static_cast<uint32_t>(node[i]) - node[i + 1];
    }

    // The symbol whose counts (highest symbols at the bottom of the scale)
    // hold the count q (below the node's total, and the node's symbols all
    // within the range exclusion): the highest i with sums[i] > q, the sums
    // falling with the symbol.
    template <class Sh>
    int find_symbol(const uint16_t* node, uint32_t q) const {
#if TARVIK_MODELS_SSE2
        using namespace tarvik;
        if (in_one_vector<Sh>()) {
            // The last of the 16 sums is 0 and the first above q: the
            // comparison holds for a run of lanes from 0 that ends in the vector.
            const Lanes qv = lanes_all(static_cast<short>(q));
            const Lanes lo = load_aligned_lanes(node);
            const Lanes hi = load_aligned_lanes(node + 8);
            const uint32_t mask =
                static_cast<uint32_t>(byte_signs(pack_signed(lanes_greater(lo, qv), lanes_greater(hi, qv))));
            return TARVIK_HIGHEST_SET_BIT32(mask);
        }
        if (sums_in_vectors<Sh>()) {
            const Lanes qv = lanes_all(static_cast<short>(q));
            for (int base = 0;; base += kLanes) {
                const Lanes lo = load_aligned_lanes(node + base);
                const Lanes hi = load_aligned_lanes(node + base + 8);
                const uint32_t mask =
                    static_cast<uint32_t>(byte_signs(pack_signed(lanes_greater(lo, qv), lanes_greater(hi, qv))));
                if (mask != 0xFFFFu) return base + 31 - leading_zeros(mask | 1u) - (mask == 0 ? 1 : 0);
            }
        }
        {
            // Sums above 32767 (the byte sequences' model): compared as
            // signed values with the top bit flipped, the same order.
            const Lanes flip = lanes_all(static_cast<short>(0x8000));
            const Lanes qv = lanes_xor(lanes_all(static_cast<short>(q)), flip);
            for (int base = 0;; base += kLanes) {
                const Lanes lo = lanes_xor(load_aligned_lanes(node + base), flip);
                const Lanes hi = lanes_xor(load_aligned_lanes(node + base + 8), flip);
                const uint32_t mask =
                    static_cast<uint32_t>(byte_signs(pack_signed(lanes_greater(lo, qv), lanes_greater(hi, qv))));
                if (mask != 0xFFFFu) return base + 31 - leading_zeros(mask | 1u) - (mask == 0 ? 1 : 0);
            }
        }
#else
        int i = 0;
        while (node[i + 1] > q) ++i;
        return i;
#endif
    }

    bool bit(int i) const { return (excluded[i >> 6] >> (i & 63)) & 1u; }
    bool is_excluded(int i) const { return i > limit || bit(i); }
    void mark(int i) { excluded[i >> 6] |= uint64_t{1} << (i & 63); }

    // The escape count of a node whose symbols (at least one) all take part,
    // of before symbols not excluded.
    template <class Sh>
    uint32_t top_escape_count(const uint16_t* node, int before) const {
        const uint32_t taking_part = node[lanes<Sh>() + kNonzero];
        const uint32_t after = static_cast<uint32_t>(before) - taking_part;
        const uint32_t num = after * taking_part;
        const uint32_t den = node[lanes<Sh>() + kMaxCount] * static_cast<uint32_t>(before);
        // num is 0 when no symbol is left (after = 0): the escape count is 0.
        return num < den ? (after != 0 ? 1u : 0u) : num / den + 1;
    }
    static uint32_t escape_count(int after, int before, uint32_t max_count) {
        if (after == before) return 1;
        if (after == 0) return 0;
        const uint32_t num = static_cast<uint32_t>(after) * static_cast<uint32_t>(before - after);
        const uint32_t den = max_count * static_cast<uint32_t>(before);
        return num < den ? 1 : num / den + 1;
    }

    // Adds one to the count of s (now c, at least 1) in node, a symbol the
    // node has seen before or not.
    template <class Sh = ModelShape<>>
    void update_node(uint16_t* node, int s, uint32_t c) {
        add_one_up_to<Sh>(node, s);
        const uint32_t m = node[lanes<Sh>() + kMaxCount];
        node[lanes<Sh>() + kMaxCount] = static_cast<uint16_t>(c > m ? c : m);
        if (c >= limit_count<Sh>()) halve_node(node, 1);
    }
    // sums[0 .. s] += 1.
    template <class Sh>
    void add_one_up_to(uint16_t* node, int s) const {
#if TARVIK_MODELS_SSE2
        if (lanes<Sh>() == kLanes) {
            using namespace tarvik;
            const uint16_t* add = kPrefixOnes[s];
            store_aligned_lanes(node, lanes_add(load_aligned_lanes(node), load_aligned_lanes(add)));
            store_aligned_lanes(node + 8, lanes_add(load_aligned_lanes(node + 8), load_aligned_lanes(add + 8)));
            return;
        }
#endif
        for (int i = 0; i <= s; ++i) ++node[i];
    }
    // The symbols of a node that take part (a count, not excluded) as a
    // bit set, those with a count that are excluded, and the total count of
    // the first.
    struct TakingPart {
        uint64_t part[kMaxSymbols / 64];
        uint64_t out[kMaxSymbols / 64];
        int count;      // symbols taking part
        uint32_t total; // their counts
        uint32_t base;  // the counts above the limit: sums[limit + 1]
    };
    void take_part(const uint16_t* node, int span, TakingPart& t) const;
    // Bit i of present: symbol i has a count (i below the span).
    static void present_symbols(const uint16_t* node, int span, uint64_t* present);
    // Every symbol with a count is excluded (nothing was before).
    void mark_present(const uint16_t* node, int span);
    // The counts of the symbols above s that take part.
    uint32_t counts_above(const uint16_t* node, const TakingPart& t, int s) const;
    // Escaping: the symbols taking part are excluded from the lower orders.
    void exclude_taking(const TakingPart& t);
    template <class Coder>
    void encode_slow(Coder& coder, int s);
    void update_orders(int s);
    int decode_slow(ArithmeticCoder& coder);

    // Builds the cumulative totals of the current context; returns its node.
    const uint16_t* build_totals(SymbolInterval& iv);
    const uint16_t* node_at(int k) const {
        return k < 0 ? minus_one_node : nodes + (static_cast<size_t>(order_offset[k]) + ctx[k]) * stride;
    }
    void halve_node(uint16_t* node, int shift);
    // The bit set comes into use: remaining from now on counts the symbols
    // not excluded.
    void start_marking() {
        if (!marked) {
            remaining = limit + 1;
            marked = true;
        }
    }
    void reset_step() {
        current_order = max_order;
        limit = symbol_count - 1;
        if (marked) {
            for (int w = 0; w < words; ++w) excluded[w] = 0;
            marked = false;
        }
    }

    // kPrefixOnes[s]: 1 in the lanes 0 .. s, 0 in the others.
    struct PrefixOnes {
        alignas(16) uint16_t lane[kLanes][kLanes];
        constexpr PrefixOnes() : lane{} {
            for (int s = 0; s < kLanes; ++s)
                for (int i = 0; i <= s; ++i) lane[s][i] = 1;
        }
        const uint16_t* operator[](int s) const { return lane[s]; }
    };
    static const PrefixOnes kPrefixOnes;

    int symbol_count;
    int context_count;
    int max_order;
    int count_limit;
    int current_order;
    int remaining;                 // while marked: the symbols not excluded
    int limit;                     // symbols above are excluded
    bool marked = false;           // the bit set holds exclusions
    bool vector_sums;              // the sums fit in signed 16 bits: compared 16 at once
    bool one_vector;               // ... and there are 16 of them
    int words;                     // 64-bit words of the exclusion set
    int sums_lanes;                // S + 1 sums (the last always 0), rounded up to kLanes
    size_t stride;                 // the sums, then max_count, span, nonzero (kLanes entries)
    uint16_t* nodes = nullptr;     // aligned to 16 bytes
    uint16_t* top_nodes = nullptr; // the first node of the maximum order
    void* node_memory = nullptr;
    uint32_t node_total = 0;       // halve_all visits them all (the models in use have a few thousand)
    uint32_t* totals = nullptr;
    uint16_t* minus_one_node = nullptr;  // sums S - i (every count 1), max_count 1, span S, nonzero S
    uint64_t excluded[kMaxSymbols / 64] = {};
    uint32_t ctx[8] = {};          // per order: index of the current context within its order
    uint32_t order_offset[8] = {};
};

class BitModel {
public:
    // N context values, maximum order O (-1: the fixed even split), limit L
    // (at most kMaxLimit).
    static constexpr int kMaxLimit = static_cast<int>(kSmallScales / 2);
    // Models with more leaves list the leaves they touch, for halve_all;
    // smaller ones halve every leaf, which costs less than the bookkeeping
    // per update.
    static constexpr uint64_t kMaxDenseLeaves = uint64_t{1} << 16;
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
        const uint16_t* leaf = answering_leaf();
        const uint32_t c0 = leaf[0] + 1u;
        iv.scale = c0 + leaf[1] + 1u;
        if (b == 0) {
            iv.low_count = 0;
            iv.high_count = c0;
        } else {
            iv.low_count = c0;
            iv.high_count = iv.scale;
        }
    }
    void decode_scale(SymbolInterval& iv) {
        const uint16_t* leaf = answering_leaf();
        iv.scale = leaf[0] + leaf[1] + 2u;
    }
    int decode_lookup(uint32_t count, SymbolInterval& iv) {
        const uint32_t c0 = current_leaf[0] + 1u;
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
        if (b >= 0) adapt<>(current_leaf, b ? 1 : 0);
    }
    void halve_all(int shift);

    // Sh: ModelShape<2, O, L> when the order and the limit are known (the
    // order at least 0).
    template <class Sh = ModelShape<>, class Coder>
    void encode(Coder& coder, int b) {
        uint16_t* leaf = answering_leaf<Sh>();
        const uint32_t c0 = leaf[0] + 1u;
        const uint32_t scale = c0 + leaf[1] + 1u;
        const int i = b ? 1 : 0;
        // Both counts stay below the limit, so the scale stays below 2 * kMaxLimit.
        coder.encode_small_scale(i ? c0 : 0u, i ? scale : c0, scale);
        adapt<Sh>(leaf, i);
    }
    template <class Sh = ModelShape<>>
    int decode(ArithmeticCoder& coder) {
        uint16_t* leaf = answering_leaf<Sh>();
        const uint32_t c0 = leaf[0] + 1u;
        const uint32_t scale = c0 + leaf[1] + 1u;
        const uint32_t a = coder.decode_offset_small_scale(scale);
        const int i = a >= coder.current_step() * c0 ? 1 : 0;
        coder.decode_update(i ? c0 : 0u, i ? scale : c0);
        adapt<Sh>(leaf, i);
        return i;
    }

private:
    // A leaf holds each count less one, so that the zero-filled tables start
    // every context at 1 and 1 without a first-use test.
    // The order -1 model answers from a leaf of its own (ctx[0] is 0).
    template <class Sh = ModelShape<>>
    __attribute__((always_inline)) uint16_t* answering_leaf() {
        int answering;
        if constexpr (Sh::symbols > 0)
            answering = Sh::order;
        else
            answering = top;
        uint16_t* leaf = leaves + 2 * static_cast<size_t>(ctx[answering]);
        current_leaf = leaf;
        return leaf;
    }
    // Counts bit i (0 or 1) in leaf; the order -1 model never adapts.
    template <class Sh = ModelShape<>>
    void adapt(uint16_t* leaf, int i) {
        if constexpr (Sh::few_leaves) {
            assert(plain);
        } else if (!plain) {
            if constexpr (Sh::symbols == 0)
                if (!adapts) return;
            note_touched(leaf);
        }
        int limit_less;
        if constexpr (Sh::symbols > 0)
            limit_less = Sh::limit - 1;
        else
            limit_less = limit_less_one;
        if (++leaf[i] >= limit_less) halve_leaf(leaf, 1);
    }
    // Both counts halved (shift), neither below 1.
    static void halve_leaf(uint16_t* leaf, int shift) {
        const uint32_t c0 = (leaf[0] + 1u) >> shift;
        const uint32_t c1 = (leaf[1] + 1u) >> shift;
        leaf[0] = static_cast<uint16_t>(c0 ? c0 - 1 : 0);
        leaf[1] = static_cast<uint16_t>(c1 ? c1 - 1 : 0);
    }
    void note_touched(const uint16_t* leaf) {
        const size_t index = static_cast<size_t>(leaf - leaves) / 2;
        if (!touched[index]) {
            touched[index] = 1;
            touched_list.push_back(static_cast<uint32_t>(index));
        }
    }

    int context_count;
    int max_order;
    int top;                       // the answering order's slot of ctx: max_order, or 0
    bool adapts;                   // max_order >= 0
    bool plain;                    // adapts, and no list of touched leaves
    int limit_less_one;            // a stored count reaching it halves the leaf
    uint16_t* table = nullptr;
    uint16_t* leaves = nullptr;    // count of bit 0 less one, count of bit 1 less one; order -1: fixed_leaf
    uint16_t* current_leaf = nullptr;
    uint16_t fixed_leaf[2] = {0, 0};
    size_t leaf_count = 0;
    // Large models list the leaves they touch, for halve_all; small ones
    // halve every leaf (an untouched leaf stays at 1 and 1).
    uint8_t* touched = nullptr;
    std::vector<uint32_t> touched_list;
    uint32_t ctx[8] = {};
};

// Models whose shape is known at compile time: the same models, with the
// hot paths built for that shape.
template <int kS, int kO, int kL>
class ShapedSymbolModel : public SymbolModel {
public:
    using Shape = ModelShape<kS, kO, kL>;
    explicit ShapedSymbolModel(int N) : SymbolModel(kS, N, kO, kL) {}
    template <class Coder>
    void encode(Coder& coder, int s) {
        SymbolModel::encode<Shape>(coder, s);
    }
    int decode(ArithmeticCoder& coder) { return SymbolModel::decode<Shape>(coder); }
};

// kFewLeaves: N^O is at most kMaxDenseLeaves.
template <int kO, int kL, bool kFewLeaves = true>
class ShapedBitModel : public BitModel {
    static_assert(kO >= 0);

public:
    using Shape = ModelShape<2, kO, kL, kFewLeaves>;
    explicit ShapedBitModel(int N) : BitModel(N, kO, kL) {}
    template <class Coder>
    void encode(Coder& coder, int b) {
        BitModel::encode<Shape>(coder, b);
    }
    int decode(ArithmeticCoder& coder) { return BitModel::decode<Shape>(coder); }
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
