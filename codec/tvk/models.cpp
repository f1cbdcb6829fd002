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

SymbolModel::SymbolModel(int S, int N, int O, int L)
    : symbol_count(S),
      context_count(N),
      max_order(O < 0 ? 0 : O),
      count_limit(L),
      vector_limit(L <= 32767 / kLanes ? kLanes : 0) {
    assert(O >= 0 && O < 8 && S > 0 && S <= kMaxSymbols && N > 0);
    if (S > kMaxSymbols) model_allocation_failed();
    words = (S + 63) / 64;
    stride = static_cast<size_t>(S) + 2;
    uint64_t total = 0;
    for (int k = 0; k <= max_order; ++k) {
        order_offset[k] = static_cast<uint32_t>(total);
        total += power(static_cast<uint64_t>(N), k);
        if (total > kMaxModelBytes) model_allocation_failed();
    }
    // 16 counts of padding: the vector sums read 16 counts from any node.
    nodes = zeroed<uint16_t>(total * stride + kLanes);
    touched = zeroed<uint8_t>(total);
    totals = zeroed<uint32_t>(static_cast<uint64_t>(S) + 2);
    minus_one_counts = zeroed<uint16_t>(static_cast<uint64_t>(S) + 2);
    if (!nodes || !touched || !totals || !minus_one_counts) {
        // The destructor does not run for a constructor that throws.
        std::free(nodes);
        std::free(touched);
        std::free(totals);
        std::free(minus_one_counts);
        model_allocation_failed();
    }
    for (int i = 0; i < S; ++i) minus_one_counts[i] = 1;
    minus_one_counts[S] = 1;
    minus_one_counts[S + 1] = static_cast<uint16_t>(S);
    current_order = max_order;
    remaining = S;
    limit = S - 1;
}

SymbolModel::~SymbolModel() {
    std::free(nodes);
    std::free(touched);
    std::free(totals);
    std::free(minus_one_counts);
}

const uint16_t* SymbolModel::build_totals(SymbolInterval& iv) {
    const uint16_t* counts = node_at(current_order);
    const uint32_t max_count = counts[symbol_count];
    const int span = counts[symbol_count + 1];
    const int before = remaining;
    uint32_t sum = 0;
    totals[span + 1] = 0;
    for (int i = span - 1; i >= 0; --i) {
        uint32_t c = counts[i];
        if (c != 0 && !is_excluded(i)) {
            sum += c;
            mark(i);
            --remaining;
        }
        totals[i + 1] = sum;
    }
    marked = true;
    totals[0] = totals[1] + escape_count(remaining, before, max_count);
    iv.scale = totals[0];
    return counts;
}

// Any order, any exclusions: the rules as they stand.
template <class Coder>
void SymbolModel::encode_slow(Coder& coder, int s) {
    for (;;) {
        const int before = remaining;
        const uint16_t* counts = node_at(current_order);
        const int span = counts[symbol_count + 1];
        const uint32_t max_count = counts[symbol_count];
        uint32_t lc, hc, scale;
        bool escaped;
        if (s < span && counts[s] != 0) {
            uint32_t above = 0, total = 0;
            int taking_part = 0;
            for (int i = span - 1; i >= 0; --i) {
                const uint32_t c = counts[i];
                if (c != 0 && !is_excluded(i)) {
                    if (i > s) above += c;
                    total += c;
                    ++taking_part;
                }
            }
            lc = above;
            hc = above + counts[s];
            scale = total + escape_count(before - taking_part, before, max_count);
            escaped = false;
        } else {
            uint32_t total = 0;
            for (int i = span - 1; i >= 0; --i) {
                const uint32_t c = counts[i];
                if (c != 0 && !is_excluded(i)) {
                    total += c;
                    mark(i);
                    --remaining;
                }
            }
            marked = true;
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
    for (;;) {
        const int before = remaining;
        const uint16_t* counts = node_at(current_order);
        const int span = counts[symbol_count + 1];
        const uint32_t max_count = counts[symbol_count];
        uint32_t total = 0;
        int taking_part = 0;
        for (int i = 0; i < span; ++i) {
            const uint32_t c = counts[i];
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
                if (counts[i] != 0 && !is_excluded(i)) mark(i);
            marked = true;
            remaining = before - taking_part;
            if (scale != 1) coder.decode_update(total, total + e);
            --current_order;
            continue;
        }
        // The symbol whose counts hold a: highest symbols at the bottom.
        uint32_t cum = 0;
        int i = span - 1;
        for (;; --i) {
            const uint32_t c = counts[i];
            if (c != 0 && !is_excluded(i)) {
                if (a < step * (cum + c)) break;
                cum += c;
            }
        }
        if (scale != 1) coder.decode_update(cum, cum + counts[i]);
        update(i);
        return i;
    }
}

void SymbolModel::halve_node(uint16_t* node, int shift) {
    int span = node[symbol_count + 1];
    int new_span = 0;
    for (int i = 0; i < span; ++i) {
        node[i] = static_cast<uint16_t>(node[i] >> shift);
        if (node[i]) new_span = i + 1;
    }
    node[symbol_count] = static_cast<uint16_t>(node[symbol_count] >> shift);
    node[symbol_count + 1] = static_cast<uint16_t>(new_span);
}

void SymbolModel::update_orders(int s) {
    if (s >= 0) {
        for (int k = current_order < 0 ? 0 : current_order; k <= max_order; ++k) {
            uint32_t index = order_offset[k] + ctx[k];
            uint16_t* node = nodes + static_cast<size_t>(index) * stride;
            if (!touched[index]) note_touched(index);
            uint16_t c = ++node[s];
            if (c > node[symbol_count]) node[symbol_count] = c;
            if (s >= node[symbol_count + 1]) node[symbol_count + 1] = static_cast<uint16_t>(s + 1);
            if (c >= count_limit) halve_node(node, 1);
        }
    }
    reset_step();
}

void SymbolModel::halve_all(int shift) {
    for (uint32_t index : touched_list) halve_node(nodes + static_cast<size_t>(index) * stride, shift);
}

// ---------------------------------------------------------------- BitModel

BitModel::BitModel(int N, int O, int L) : context_count(N), max_order(O), count_limit(L) {
    assert(O >= -1 && O < 8 && N > 0);
    uint64_t count = O >= 1 ? power(static_cast<uint64_t>(N), O) : 1;
    if (count > kMaxModelBytes) model_allocation_failed();
    leaves = zeroed<uint16_t>(count * 2);
    if (!leaves) model_allocation_failed();
}

BitModel::~BitModel() { std::free(leaves); }

void BitModel::halve_all(int shift) {
    for (uint32_t index : touched_list) {
        uint16_t* leaf = leaves + 2 * static_cast<size_t>(index);
        uint16_t c0 = static_cast<uint16_t>(leaf[0] >> shift);
        uint16_t c1 = static_cast<uint16_t>(leaf[1] >> shift);
        leaf[0] = c0 ? c0 : 1;
        leaf[1] = c1 ? c1 : 1;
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
