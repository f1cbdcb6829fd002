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
    if (count == 0) count = 1;
    if (count * sizeof(T) > kMaxModelBytes) return nullptr;
    return static_cast<T*>(std::calloc(static_cast<size_t>(count), sizeof(T)));
}

// N^k, or a value above every allowed size when it does not fit.
uint64_t power(uint64_t n, int k) {
    uint64_t r = 1;
    for (int i = 0; i < k; ++i) {
        r *= n;
        if (r > kMaxModelBytes) return kMaxModelBytes + 1;
    }
    return r;
}

}  // namespace

void model_allocation_failed() {
    // Caught where the conversion runs its stages: that conversion fails
    // with "out of memory error", the process goes on.
    throw std::bad_alloc();
}

// ---------------------------------------------------------------- SymbolModel

constinit const SymbolModel::PrefixOnes SymbolModel::kPrefixOnes;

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
    sums_lanes = (S + 1 + kLanes - 1) / kLanes * kLanes;
    stride = static_cast<size_t>(sums_lanes) + kLanes;
    uint64_t total = 0;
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

// Any order, any exclusions: the rules as they stand.
template <class Coder>
void SymbolModel::encode_slow(Coder& coder, int s) {
    start_marking();
    for (;;) {
        const int before = remaining;
        const uint16_t* node = node_at(current_order);
        const int span = node[sums_lanes + kSpan];
        const uint32_t max_count = node[sums_lanes + kMaxCount];
        uint32_t lc, hc, scale;
        bool escaped;
        if (s < span && count(node, s) != 0) {
            uint32_t above = 0, total = 0;
            int taking_part = 0;
            for (int i = span - 1; i >= 0; --i) {
                const uint32_t c = count(node, i);
                if (c != 0 && !is_excluded(i)) {
                    if (i > s) above += c;
                    total += c;
                    ++taking_part;
                }
            }
            lc = above;
            hc = above + count(node, s);
            scale = total + escape_count(before - taking_part, before, max_count);
            escaped = false;
        } else {
            uint32_t total = 0;
            for (int i = span - 1; i >= 0; --i) {
                const uint32_t c = count(node, i);
                if (c != 0 && !is_excluded(i)) {
                    total += c;
                    mark(i);
                    --remaining;
                }
            }
            const uint32_t e = escape_count(remaining, before, max_count);
            lc = total;
            hc = total + e;
            scale = total + e;
            --current_order;
            escaped = true;
        }
        if (scale != 1) coder.encode(lc, hc, scale);  // a scale of 1 changes nothing
        if (!escaped) break;
    }
    update(s);
}

template void SymbolModel::encode_slow(ArithmeticCoder& coder, int s);
template void SymbolModel::encode_slow(IntervalSink& coder, int s);

int SymbolModel::decode_slow(ArithmeticCoder& coder) {
    start_marking();
    for (;;) {
        const int before = remaining;
        const uint16_t* node = node_at(current_order);
        const int span = node[sums_lanes + kSpan];
        const uint32_t max_count = node[sums_lanes + kMaxCount];
        uint32_t total = 0;
        int taking_part = 0;
        for (int i = 0; i < span; ++i) {
            const uint32_t c = count(node, i);
            if (c != 0 && !is_excluded(i)) {
                total += c;
                ++taking_part;
            }
        }
        const uint32_t e = escape_count(before - taking_part, before, max_count);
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
            for (int i = span - 1; i >= 0; --i)
                if (count(node, i) != 0 && !is_excluded(i)) mark(i);
            remaining = before - taking_part;
            if (scale != 1) coder.decode_update(total, total + e);
            --current_order;
            continue;
        }
        // The symbol whose counts hold a: highest symbols at the bottom.
        uint32_t cum = 0;
        int i = span - 1;
        for (;; --i) {
            const uint32_t c = count(node, i);
            if (c != 0 && !is_excluded(i)) {
                if (a < step * (cum + c)) break;
                cum += c;
            }
        }
        if (scale != 1) coder.decode_update(cum, cum + count(node, i));
        update(i);
        return i;
    }
}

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
        for (int k = current_order < 0 ? 0 : current_order; k <= max_order; ++k) {
            uint16_t* node = node_at_index(order_offset[k] + ctx[k]);
            const uint32_t c = count(node, s) + 1;
            if (c == 1) {
                ++node[sums_lanes + kNonzero];
                if (s >= node[sums_lanes + kSpan]) node[sums_lanes + kSpan] = static_cast<uint16_t>(s + 1);
            }
            update_node(node, s, c);
        }
    }
    reset_step();
}

void SymbolModel::halve_all(int shift) {
    for (uint32_t index = 0; index < node_total; ++index) {
        uint16_t* node = node_at_index(index);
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
        const uint32_t c = (table[i] + 1u) >> shift;
        table[i] = static_cast<uint16_t>(c ? c - 1 : 0);
    }
}

// ---------------------------------------------------------------- byte sequences

void encode_byte_sequence(ArithmeticCoder& coder, const uint8_t* data, int32_t size) {
    SymbolModel model(257, 256, 1, 255);
    for (int32_t i = 0; i < size; ++i) {
        model.encode(coder, data[i]);
        model.shift_context(data[i]);
    }
    model.encode(coder, 256);
}

SequenceResult decode_byte_sequence(ArithmeticCoder& coder, int64_t max_size, uint8_t** data,
                                    int32_t* size) {
    *data = nullptr;
    *size = 0;
    SymbolModel model(257, 256, 1, 255);
    ByteWriter out(1024);
    for (;;) {
        if (coder.bytes_past_end() > kMaxBytesPastEnd) return SequenceResult::DAMAGED;
        int r = model.decode(coder);
        if (r < 0) return SequenceResult::DAMAGED;
        if (r == 256) break;
        if (out.get_size() >= max_size) return SequenceResult::DAMAGED;
        out.write_byte(static_cast<uint8_t>(r));
        if (out.error) return SequenceResult::OUT_OF_MEMORY;
        model.shift_context(r);
    }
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
