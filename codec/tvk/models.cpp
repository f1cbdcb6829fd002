#include "codec/tvk/models.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Upper bound of one model's tables; beyond it the model counts as not made.
constexpr uint64_t kMaxModelBytes = uint64_t{1} << 31;

// Zero-filled tables of count entries; none when they cannot be made.
template <typename T>
T* zeroed(uint64_t count) {
    // calloc may return null for a zero size, which callers would take for a failure.
    if (count == 0) count = 1;
    if (count * sizeof(T) > kMaxModelBytes) return nullptr;
    return static_cast<T*>(std::calloc(static_cast<size_t>(count), sizeof(T)));
}

// N^k, or a value above every allowed size when it does not fit.
uint64_t power(uint64_t n, int k) {
    uint64_t r = 1;
    for (int i = 0; i < k; ++i) {
        // r is at most 2^31 before each step and n comes from an int, so the product cannot
        // overflow 64 bits.
        r *= n;
        if (r > kMaxModelBytes) return kMaxModelBytes + 1;
    }
    return r;
}

}  // namespace

// Also called for parameters out of range, which the asserts no longer catch in a build with
// NDEBUG.
void model_allocation_failed() {
    // Caught where the conversion runs its stages: that conversion fails
    // with "out of memory error", the process goes on.
    throw std::bad_alloc();
}

// ---------------------------------------------------------------- SymbolModel

constinit const SymbolModel::PrefixOnes SymbolModel::kPrefixOnes;

// S * L up to 32767 keeps every sum within a signed 16-bit value; S below kLanes lets all sums and
// the zero above them fit in kLanes entries.
SymbolModel::SymbolModel(int S, int N, int O, int L)
    : symbol_count(S),
      context_count(N),
      max_order(O < 0 ? 0 : O),
      count_limit(L),
      vector_sums(static_cast<int64_t>(S) * L <= 32767),
      one_vector(vector_sums && S < kLanes) {
    assert(O >= 0 && O < 8 && S > 0 && S <= kMaxSymbols && N > 0);
    // The sums of a node stay below 2^16: S counts below L, one of them L
    // for a moment before the node is halved.
    if (S > kMaxSymbols || static_cast<int64_t>(S) * (L - 1) + 1 > 65535) model_allocation_failed();
    words = (S + 63) / 64;
    // S + 1 entries, rounded up to whole lanes: the extra sum, node[S], stays 0 so that the top
    // symbol's count is a difference like the others. The node's own fields follow in the last
    // kLanes entries.
    sums_lanes = (S + 1 + kLanes - 1) / kLanes * kLanes;
    stride = static_cast<size_t>(sums_lanes) + kLanes;
    uint64_t total = 0;
    // The nodes of all orders lie in one array, order 0 first. With N = 256 and order 1, order 0
    // has offset 0, order 1 starts at 1, and 257 nodes are needed.
    for (int k = 0; k <= max_order; ++k) {
        order_offset[k] = static_cast<uint32_t>(total);
        total += power(static_cast<uint64_t>(N), k);
        if (total > kMaxModelBytes) model_allocation_failed();
    }
    node_total = static_cast<uint32_t>(total);
    // One node more for order -1, and room to align the nodes to 16 bytes.
    node_memory = zeroed<uint16_t>((total + 1) * stride + 8);
    totals = zeroed<uint32_t>(static_cast<uint64_t>(S) + 2);
    if (!node_memory || !totals) {
        // The destructor does not run for a constructor that throws.
        std::free(node_memory);
        std::free(totals);
        model_allocation_failed();
    }
    nodes = reinterpret_cast<uint16_t*>((reinterpret_cast<uintptr_t>(node_memory) + 15) & ~uintptr_t{15});
    minus_one_node = nodes + total * stride;
    top_nodes = nodes + static_cast<size_t>(order_offset[max_order]) * stride;
    // Sums that give every symbol a count of 1: for S = 4 they are 4, 3, 2, 1. This node lets a
    // symbol no other order knows be coded, and it is never updated.
    for (int i = 0; i < S; ++i) minus_one_node[i] = static_cast<uint16_t>(S - i);
    minus_one_node[sums_lanes + kMaxCount] = 1;
    minus_one_node[sums_lanes + kSpan] = static_cast<uint16_t>(S);
    minus_one_node[sums_lanes + kNonzero] = static_cast<uint16_t>(S);
    current_order = max_order;
    remaining = S;
    limit = S - 1;
}

SymbolModel::~SymbolModel() {
    std::free(node_memory);
    std::free(totals);
}

// Fills totals for the current node: totals[i + 1] is the sum of the counts of symbols i and above
// that are not excluded, and totals[0] adds the escape on top. With counts 2, 0, 1 for symbols 0
// to 2, totals[4] down to totals[1] are 0, 1, 1, 3. The symbols counted are marked as excluded on
// the way, so remaining already describes the next lower order when the escape count is computed.
const uint16_t* SymbolModel::build_totals(SymbolInterval& iv) {
    const uint16_t* node = node_at(current_order);
    const uint32_t max_count = node[sums_lanes + kMaxCount];
    const int span = node[sums_lanes + kSpan];
    start_marking();
    const int before = remaining;
    uint32_t sum = 0;
    totals[span + 1] = 0;
    for (int i = span - 1; i >= 0; --i) {
        const uint32_t c = count(node, i);
        if (c != 0 && !is_excluded(i)) {
            sum += c;
            mark(i);
            --remaining;
        }
        totals[i + 1] = sum;
    }
    totals[0] = totals[1] + escape_count(remaining, before, max_count);
    iv.scale = totals[0];
    return node;
}

void SymbolModel::present_symbols(const uint16_t* node, int span, uint64_t* present) {
    // Symbol i has a count when sums[i] != sums[i + 1].
#if TARVIK_MODELS_SSE2
    // 16 symbols a step; the reads end within the node's stride (the span is
    // at most S, the sums take sums_lanes > S entries, the fields follow).
    using namespace tarvik;
    for (int base = 0; base < span; base += kLanes) {
        const Lanes a0 = load_lanes(node + base);
        const Lanes a1 = load_lanes(node + base + 8);
        const Lanes b0 = load_lanes(node + base + 1);
        const Lanes b1 = load_lanes(node + base + 9);
        const uint32_t same = static_cast<uint32_t>(byte_signs(pack_signed(lanes_equal(a0, b0), lanes_equal(a1, b1))));
        present[base >> 6] |= static_cast<uint64_t>(~same & 0xFFFFu) << (base & 63);
    }
    if (span & 63) present[span >> 6] &= (uint64_t{1} << (span & 63)) - 1;
#else
    for (int i = 0; i < span; ++i)
        if (node[i] != node[i + 1]) present[i >> 6] |= uint64_t{1} << (i & 63);
#endif
}

void SymbolModel::mark_present(const uint16_t* node, int span) {
    uint64_t present[kMaxSymbols / 64] = {};
    present_symbols(node, span, present);
    for (int w = 0; w < words; ++w) excluded[w] |= present[w];
}

void SymbolModel::take_part(const uint16_t* node, int span, TakingPart& t) const {
    uint64_t present[kMaxSymbols / 64] = {};
    present_symbols(node, span, present);
    t.count = 0;
    uint32_t out_sum = 0;
    for (int w = 0; w < words; ++w) {
        // The symbols up to the limit in this word.
        const int first = 64 * w;
        const uint64_t in_range = limit >= first + 63 ? ~uint64_t{0}
                                  : limit < first   ? uint64_t{0}
                                                    : (uint64_t{2} << (limit - first)) - 1;
        t.part[w] = present[w] & ~excluded[w] & in_range;
        t.out[w] = present[w] & excluded[w] & in_range;
        t.count += tarvik::bit_count(t.part[w]);
        for (uint64_t b = t.out[w]; b; b &= b - 1) out_sum += count(node, first + tarvik::trailing_zeros(b));
    }
    // The counts above the limit are sums[limit + 1] (0 past the span).
    t.base = limit + 1 < span ? node[limit + 1] : 0u;
    t.total = node[0] - t.base - out_sum;
}

uint32_t SymbolModel::counts_above(const uint16_t* node, const TakingPart& t, int s) const {
    if (s + 1 > limit) return 0;
    uint32_t sum = node[s + 1] - t.base;
    // Less the excluded symbols above s.
    for (int w = (s + 1) >> 6; w < words; ++w) {
        uint64_t b = t.out[w];
        if (w == (s + 1) >> 6) b &= ~uint64_t{0} << ((s + 1) & 63);
        for (; b; b &= b - 1) sum -= count(node, 64 * w + tarvik::trailing_zeros(b));
    }
    return sum;
}

void SymbolModel::exclude_taking(const TakingPart& t) {
    for (int w = 0; w < words; ++w) excluded[w] |= t.part[w];
    remaining -= t.count;
}

// Any order, any exclusions: the rules as they stand. A node's symbols are
// found as bit sets and its counts from its sums, less those of the few
// symbols excluded (the ones of the orders above).
template <class Coder>
void SymbolModel::encode_slow(Coder& coder, int s) {
    start_marking();
    for (;;) {
        const int before = remaining;
        const uint16_t* node = node_at(current_order);
        const int span = node[sums_lanes + kSpan];
        const uint32_t max_count = node[sums_lanes + kMaxCount];
        TakingPart t;
        take_part(node, span, t);
        uint32_t lc, hc, scale;
        bool escaped;
        if (s < span && count(node, s) != 0) {
            lc = counts_above(node, t, s);
            hc = lc + count(node, s);
            scale = t.total + escape_count(before - t.count, before, max_count);
            escaped = false;
        } else {
            exclude_taking(t);
            const uint32_t e = escape_count(remaining, before, max_count);
            lc = t.total;
            hc = t.total + e;
            scale = t.total + e;
            --current_order;
            escaped = true;
        }
        if (scale != 1) coder.encode(lc, hc, scale);  // a scale of 1 changes nothing
        if (!escaped) break;
    }
    update(s);
}

// The template's body is only in this file, so both coder types it serves are instantiated here.
template void SymbolModel::encode_slow(ArithmeticCoder& coder, int s);
template void SymbolModel::encode_slow(IntervalSink& coder, int s);

int SymbolModel::decode_slow(ArithmeticCoder& coder) {
    start_marking();
    for (;;) {
        const int before = remaining;
        const uint16_t* node = node_at(current_order);
        const int span = node[sums_lanes + kSpan];
        const uint32_t max_count = node[sums_lanes + kMaxCount];
        TakingPart t;
        take_part(node, span, t);
        const uint32_t total = t.total;
        const uint32_t e = escape_count(before - t.count, before, max_count);
        const uint32_t scale = total + e;
        // A scale of 1 leaves nothing to decode: the count is 0.
        uint32_t a = 0, step = 1;
        if (scale != 1) {
            a = coder.decode_offset(scale);
            step = coder.current_step();
        }
        if (a >= step * total) {
            // The escape. Its interval is empty when nothing was left to
            // escape to, and the order -1 context has no escape at all.
            if (e == 0 || current_order < 0) {
                reset_step();
                return DAMAGED;
            }
            exclude_taking(t);
            if (scale != 1) coder.decode_update(total, total + e);
            --current_order;
            continue;
        }
        // The symbol whose counts hold a (highest symbols at the bottom):
        // the highest i whose counts from i up, of the symbols taking part,
        // exceed q. Between two excluded symbols those are sums[i] less a
        // constant, falling with i: from the top, the first stretch whose
        // lowest symbol exceeds q holds it, found there by halving.
        const uint32_t q = a / step;
        uint32_t off = t.base;  // sums[i] - counts from i up = off within a stretch
        int hi = limit < span - 1 ? limit : span - 1;
        int i = -1;
        for (int w = words - 1; w >= -1 && i < 0; --w) {
            uint64_t b = w >= 0 ? t.out[w] : 0;
            for (;;) {
                const int e_sym = b ? 64 * w + 63 - tarvik::leading_zeros(b) : (w >= 0 ? -2 : -1);
                if (e_sym == -2) break;  // the next word down
                const int lo = e_sym + 1;
                if (lo <= hi && node[lo] > q + off) {
                    int l = lo, h = hi;  // node[l] > q + off; the answer in [l, h]
                    while (l < h) {
                        const int m = (l + h + 1) / 2;
                        if (node[m] > q + off)
                            l = m;
                        else
                            h = m - 1;
                    }
                    i = l;
                    break;
                }
                if (e_sym < 0) break;
                off += count(node, e_sym);
                hi = e_sym - 1;
                b &= ~(uint64_t{1} << (e_sym & 63));
            }
        }
        if (i < 0) {
            // Cannot happen for q below the total; kept as damage, not a crash.
            reset_step();
            return DAMAGED;
        }
        const uint32_t high = node[i] - off;
        const uint32_t low = high - count(node, i);
        if (scale != 1) coder.decode_update(low, high);
        update(i);
        return i;
    }
}

// Shifts each count, not the sums, whose rounding would differ. Counts 5, 1, 4 are stored as 10,
// 5, 4; a shift of 1 makes the counts 2, 0, 2 and the sums 4, 2, 2, while shifting the sums would
// give 5, 2, 2. A count that reaches 0 takes its symbol out of the node, so nonzero and span are
// found anew.
void SymbolModel::halve_node(uint16_t* node, int shift) {
    const int span = node[sums_lanes + kSpan];
    int new_span = 0;
    int nonzero = 0;
    uint32_t old_above = 0, new_above = 0;
    for (int i = span - 1; i >= 0; --i) {
        const uint32_t old = node[i];
        const uint32_t c = (old - old_above) >> shift;
        old_above = old;
        new_above += c;
        node[i] = static_cast<uint16_t>(new_above);
        if (c != 0) {
            ++nonzero;
            if (new_span == 0) new_span = i + 1;
        }
    }
    node[sums_lanes + kMaxCount] = static_cast<uint16_t>(node[sums_lanes + kMaxCount] >> shift);
    node[sums_lanes + kSpan] = static_cast<uint16_t>(new_span);
    node[sums_lanes + kNonzero] = static_cast<uint16_t>(nonzero);
}

void SymbolModel::update_orders(int s) {
    if (s >= 0) {
        // Only the order that coded s and those above it learn s. If order 1 coded it in a model
        // of order 2, orders 1 and 2 are updated and order 0 is not; after order -1, all from 0 up
        // are.
        for (int k = current_order < 0 ? 0 : current_order; k <= max_order; ++k) {
            uint16_t* node = node_at_index(order_offset[k] + ctx[k]);
            const uint32_t c = count(node, s) + 1;
            if (c == 1) {
                ++node[sums_lanes + kNonzero];
                // The span must cover s before update_node runs, as halve_node visits only symbols
                // below it.
                if (s >= node[sums_lanes + kSpan]) node[sums_lanes + kSpan] = static_cast<uint16_t>(s + 1);
            }
            update_node(node, s, c);
        }
    }
    // Comes last because the loop above still reads current_order. A negative s changes no counts.
    reset_step();
}

void SymbolModel::halve_all(int shift) {
    for (uint32_t index = 0; index < node_total; ++index) {
        uint16_t* node = node_at_index(index);
        // An empty node is not written to. The order -1 node lies behind node_total and keeps its
        // counts.
        if (node[sums_lanes + kSpan] != 0) halve_node(node, shift);
    }
}

// ---------------------------------------------------------------- BitModel

BitModel::BitModel(int N, int O, int L)
    : context_count(N), max_order(O), top(O < 0 ? 0 : O), adapts(O >= 0), limit_less_one(L - 1) {
    assert(O >= -1 && O < 8 && N > 0 && L <= kMaxLimit);
    if (L > kMaxLimit) model_allocation_failed();
    uint64_t count = O >= 1 ? power(static_cast<uint64_t>(N), O) : 1;
    if (count > kMaxModelBytes) model_allocation_failed();
    leaf_count = static_cast<size_t>(count);
    table = zeroed<uint16_t>(count * 2);
    if (count > BitModel::kMaxDenseLeaves) touched = zeroed<uint8_t>(count);
    if (!table || (count > BitModel::kMaxDenseLeaves && !touched)) {
        std::free(table);
        std::free(touched);
        model_allocation_failed();
    }
    leaves = O < 0 ? fixed_leaf : table;
    plain = adapts && !touched;
}

BitModel::~BitModel() {
    std::free(table);
    std::free(touched);
}

void BitModel::halve_all(int shift) {
    if (touched) {
        for (uint32_t index : touched_list) halve_leaf(table + 2 * static_cast<size_t>(index), shift);
        return;
    }
    // A count of 1 (stored 0) stays 1: untouched parts of the table are
    // only read, never written.
    for (size_t i = 0; i < 2 * leaf_count; ++i) {
        if (table[i] == 0) continue;
        // Stored 6 means 7: a shift of 1 gives 3, stored as 2. A shift of 3 gives 0, which is
        // stored as 0 and so counts as 1; neither bit ever becomes impossible to code.
        const uint32_t c = (table[i] + 1u) >> shift;
        table[i] = static_cast<uint16_t>(c ? c - 1 : 0);
    }
}

// ---------------------------------------------------------------- byte sequences

void encode_byte_sequence(ArithmeticCoder& coder, const uint8_t* data, int32_t size) {
    // Symbols 0 to 255 are the bytes and 256 ends the sequence; the context is the previous byte.
    // 255 is the largest limit the constructor accepts for 257 symbols: 257 * 254 + 1 = 65279 fits
    // in 16 bits, 257 * 255 + 1 = 65536 does not.
    SymbolModel model(257, 256, 1, 255);
    for (int32_t i = 0; i < size; ++i) {
        model.encode(coder, data[i]);
        model.shift_context(data[i]);
    }
    model.encode(coder, 256);
}

// Mirrors encode_byte_sequence, with the same model parameters. On every failure *data is null and
// *size is 0; an empty sequence returns OK with the same values.
SequenceResult decode_byte_sequence(ArithmeticCoder& coder, int64_t max_size, uint8_t** data,
                                    int32_t* size) {
    *data = nullptr;
    *size = 0;
    SymbolModel model(257, 256, 1, 255);
    ByteWriter out(1024);
    for (;;) {
        // Damaged data may never yield the end symbol, so reading far past the input stops the
        // loop.
        if (coder.bytes_past_end() > kMaxBytesPastEnd) return SequenceResult::DAMAGED;
        int r = model.decode(coder);
        if (r < 0) return SequenceResult::DAMAGED;
        if (r == 256) break;
        // Tested after the end symbol, so a sequence of exactly max_size bytes is accepted.
        if (out.get_size() >= max_size) return SequenceResult::DAMAGED;
        out.write_byte(static_cast<uint8_t>(r));
        if (out.error) return SequenceResult::OUT_OF_MEMORY;
        model.shift_context(r);
    }
    // An empty sequence leaves the loop before the error test that follows write_byte.
    if (out.error) return SequenceResult::OUT_OF_MEMORY;
    *size = out.get_size();
    if (*size > 0) {
        *data = out.get_data();
        if (!*data) {
            *size = 0;
            return SequenceResult::OUT_OF_MEMORY;
        }
    }
    return SequenceResult::OK;
}
