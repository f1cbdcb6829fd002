// Huffman re-encoding of every scan from the coefficient planes, always in
// the one canonical way (T.81 Annex F and G as the usual encoders do it,
// with unlimited buffering of refinement correction bits), recording where
// each scan starts and where each restart interval ends.
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codec/frame/codec_instance.h"
#include "codec/jpeg/jpeg_internal.h"
#include "codec/jpeg/jpeg_stages.h"

using namespace jpeg_detail;

namespace {

constexpr char kOutOfMemory[] = "out of memory error";

// Bits most significant first into a buffer that grows by doubling.
struct BitSink {
    uint8_t* data = nullptr;
    size_t capacity = 0;
    size_t pos = 0;      // complete bytes stored
    uint64_t acc = 0;    // pending bits in the low n bits
    int n = 0;
    bool error = false;

    explicit BitSink(size_t initial) {
        capacity = initial < 4096 ? 4096 : initial;
        data = static_cast<uint8_t*>(std::malloc(capacity));
        if (!data) error = true;
    }
    ~BitSink() { std::free(data); }
    BitSink(const BitSink&) = delete;
    BitSink& operator=(const BitSink&) = delete;

    bool grow() {
        if (error) return false;
        size_t cap = capacity * 2;
        auto* grown = static_cast<uint8_t*>(std::realloc(data, cap));
        if (!grown || cap > static_cast<size_t>(INT32_MAX)) {
            if (grown) data = grown;
            error = true;
            return false;
        }
        data = grown;
        capacity = cap;
        return true;
    }
    // len from 0 to 32; bits below 2^len.
    void put(uint32_t bits, int len) {
        acc = (acc << len) | bits;
        n += len;
        if (n >= 32) {
            n -= 32;
            if (pos + 4 > capacity && !grow()) return;
            uint32_t w = static_cast<uint32_t>(acc >> n);
            data[pos] = static_cast<uint8_t>(w >> 24);
            data[pos + 1] = static_cast<uint8_t>(w >> 16);
            data[pos + 2] = static_cast<uint8_t>(w >> 8);
            data[pos + 3] = static_cast<uint8_t>(w);
            pos += 4;
        }
    }
    // Fills up the last byte with the fill bit and stores every pending bit.
    void pad(int fill_ones) {
        int k = (8 - (n & 7)) & 7;
        if (k) put(fill_ones ? (1u << k) - 1u : 0u, k);
        while (n >= 8) {
            n -= 8;
            if (pos + 1 > capacity && !grow()) return;
            data[pos++] = static_cast<uint8_t>(acc >> n);
        }
    }
};

// Correction bits of a refinement scan waiting for the symbol they follow.
struct CorrectionBits {
    uint32_t* words = nullptr;
    size_t capacity_words = 0;
    size_t count = 0;
    bool error = false;

    ~CorrectionBits() { std::free(words); }
    void push(uint32_t bit) {
        size_t w = count >> 5;
        if (w >= capacity_words) {
            size_t cap = capacity_words ? capacity_words * 2 : 1024;
            auto* grown = static_cast<uint32_t*>(std::realloc(words, cap * sizeof(uint32_t)));
            if (!grown) {
                error = true;
                return;
            }
            words = grown;
            capacity_words = cap;
        }
        if ((count & 31) == 0) words[w] = 0;
        words[w] |= bit << (31 - (count & 31));
        ++count;
    }
    void flush(BitSink& out) {
        size_t full = count >> 5;
        for (size_t i = 0; i < full; ++i) out.put(words[i], 32);
        int rest = static_cast<int>(count & 31);
        if (rest) out.put(words[full] >> (32 - rest), rest);
        count = 0;
    }
};

struct EncodeTable {
    uint32_t code[256];  // the code, limited to its length
    uint8_t length[256];
    uint16_t max_eob_run;
};

void prepare_table(const HuffCodeTable& t, EncodeTable* e) {
    for (int s = 0; s < 256; ++s) {
        int len = t.length[s] > 16 ? 16 : t.length[s];
        e->length[s] = static_cast<uint8_t>(len);
        e->code[s] = len ? t.code[s] & ((1u << len) - 1u) : 0;
    }
    e->max_eob_run = t.max_eob_run;
}

// Magnitude category: bits of |v|, v from -2048 to 2047.
inline int category(int32_t v) {
    uint32_t a = static_cast<uint32_t>(v < 0 ? -v : v);
    return a ? 32 - __builtin_clz(a) : 0;
}
inline bool codable(int32_t v) { return v >= -2048 && v <= 2047; }
// The code of a symbol followed by the value bits of v (T.81 F.1.2.1).
inline void emit_value(BitSink& out, const EncodeTable& t, int symbol_base, int32_t v) {
    int cat = category(v);
    int symbol = symbol_base + cat;
    uint32_t bits = static_cast<uint32_t>(v > 0 ? v : v - 1) & ((1u << cat) - 1u);
    out.put((t.code[symbol] << cat) | bits, t.length[symbol] + cat);
}
inline void emit(BitSink& out, const EncodeTable& t, int symbol) {
    out.put(t.code[symbol], t.length[symbol]);
}
inline void emit_eob_run(BitSink& out, const EncodeTable& t, int32_t& run) {
    if (run == 0) return;
    int n = 31 - __builtin_clz(static_cast<uint32_t>(run));
    int symbol = n * 16;
    out.put((t.code[symbol] << n) | (static_cast<uint32_t>(run) - (1u << n)),
            t.length[symbol] + n);
    run = 0;
}
inline int16_t to16(int32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v)); }
// Bit k set where block[k] is not zero.
inline uint64_t nonzero_mask(const int16_t* block) {
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    uint64_t mask = 0;
    for (int k = 0; k < 64; k += 16) {
        __m128i a = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + k)), zero);
        __m128i b = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + k + 8)), zero);
        uint32_t bits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(a, b)));
        mask |= static_cast<uint64_t>(~bits & 0xFFFFu) << k;
    }
    return mask;
#else
    uint64_t mask = 0;
    for (int k = 0; k < 64; ++k) mask |= static_cast<uint64_t>(block[k] != 0) << k;
    return mask;
#endif
}
// v / 2^al rounded toward zero, as the division of T.81 G.1.2.2 would.
inline int32_t shrink(int32_t v, int al) { return v < 0 ? -((-v) >> al) : v >> al; }

struct Encoder {
    CodecInstance* inst;
    BitSink out;
    CorrectionBits corrections;
    EncodeTable tables[2][4];
    int16_t dc_pred[4] = {0, 0, 0, 0};
    int32_t eob_run = 0;
    int fill_ones;
    int64_t visits = 0;
    BlockWindow window;

    Encoder(CodecInstance* i, size_t initial)
        : inst(i), out(initial), fill_ones(i->pad_bit != 0 ? 1 : 0) {}

    void fail(int32_t unit) {
        set_error(inst, LEVEL_ERROR, "encode error in scan%i / mcu%i", inst->scan_count, unit);
    }
};

// The result arrays of the encoding stage, grown as the scans come.
struct Positions {
    int32_t* scan_starts = nullptr;
    int32_t* restarts = nullptr;
    size_t restart_capacity = 0;
    int32_t restart_count = 0;
    ~Positions() {
        std::free(scan_starts);
        std::free(restarts);
    }
    bool grow_scan_starts(int32_t entries) {
        auto* grown = static_cast<int32_t*>(
            std::realloc(scan_starts, static_cast<size_t>(entries) * sizeof(int32_t)));
        if (!grown) return false;
        scan_starts = grown;
        return true;
    }
    bool grow_restarts(size_t entries) {
        if (entries <= restart_capacity && restarts) return true;
        auto* grown = static_cast<int32_t*>(std::realloc(restarts, entries * sizeof(int32_t)));
        if (!grown) return false;
        restarts = grown;
        restart_capacity = entries;
        return true;
    }
    void add_restart(int32_t p) {
        if (static_cast<size_t>(restart_count) < restart_capacity) restarts[restart_count++] = p;
    }
};

// Runs fn(scan component index, component, block position) over the blocks
// of the scan; at every interval end and at the scan end, end_interval().
template <class F, class G>
bool for_each_block(Encoder& e, Positions& pos, const ScanLayout& layout, F&& fn,
                    G&& end_interval) {
    UnitCursor cur;
    cur.start(e.inst, layout);
    for (;;) {
        if (layout.interleaved) {
            for (int i = 0; i < layout.component_count; ++i) {
                int32_t base = cur.mcu_row * layout.row_step[i] + cur.mcu_col * layout.step_h[i];
                const int32_t* off = layout.offsets[i];
                for (int b = 0; b < layout.blocks_in_mcu[i]; ++b) {
                    if (!fn(i, layout.comps[i], base + off[b])) {
                        e.fail(cur.unit_number());
                        return false;
                    }
                }
            }
        } else if (!fn(0, layout.comps[0], cur.position())) {
            e.fail(cur.unit_number());
            return false;
        }
        UnitCursor::Step step = cur.advance();
        if (step == UnitCursor::NEXT) continue;
        if (!end_interval()) {
            e.fail(cur.unit_number());
            return false;
        }
        e.out.pad(e.fill_ones);
        if (step == UnitCursor::END) return true;
        pos.add_restart(static_cast<int32_t>(e.out.pos) - 1);
        cur.restart();
        e.dc_pred[0] = e.dc_pred[1] = e.dc_pred[2] = e.dc_pred[3] = 0;
        e.eob_run = 0;
    }
}

bool encode_scan(Encoder& e, Positions& pos, const ScanLayout& layout) {
    CodecInstance* inst = e.inst;
    e.dc_pred[0] = e.dc_pred[1] = e.dc_pred[2] = e.dc_pred[3] = 0;
    e.eob_run = 0;
    const EncodeTable* dc[4];
    const EncodeTable* ac[4];
    for (int i = 0; i < layout.component_count; ++i) {
        const ComponentRecord& r = inst->components[layout.comps[i]];
        dc[i] = &e.tables[0][r.dc_table];
        ac[i] = &e.tables[1][r.ac_table];
    }
    BitSink& out = e.out;
    auto nothing = [] { return true; };

    if (inst->coding_mode != 2) {
        BlockWindow& window = e.window;
        window.start(inst, &layout, 0, 63);
        return for_each_block(e, pos, layout, [&](int i, int c, int32_t) {
            const int16_t* block = window.take();
            int32_t diff = to16(block[0] - e.dc_pred[c]);
            e.dc_pred[c] = block[0];
            if (!codable(diff)) return false;
            emit_value(out, *dc[i], 0, diff);
            const EncodeTable& t = *ac[i];
            uint64_t nonzero = nonzero_mask(block) & ~uint64_t(1);
            int last = 0;
            while (nonzero) {
                int k = __builtin_ctzll(nonzero);
                nonzero &= nonzero - 1;
                int r = k - last - 1;
                while (r >= 16) {
                    emit(out, t, 0xF0);
                    r -= 16;
                }
                int32_t v = block[k];
                if (!codable(v)) return false;
                emit_value(out, t, r * 16, v);
                last = k;
            }
            if (last < 63) emit(out, t, 0x00);
            return true;
        }, nothing);
    }

    const int ss = inst->spectral_start;
    const int se = inst->spectral_end;
    const int al = inst->approx_low;
    if (se == 0) {
        if (inst->approx_high == 0) {
            return for_each_block(e, pos, layout, [&](int i, int c, int32_t p) {
                int32_t v = inst->coefficient_planes[c][0][p] >> al;
                int32_t diff = to16(v - e.dc_pred[c]);
                e.dc_pred[c] = to16(v);
                if (!codable(diff)) return false;
                emit_value(out, *dc[i], 0, diff);
                return true;
            }, nothing);
        }
        return for_each_block(e, pos, layout, [&](int, int c, int32_t p) {
            out.put(static_cast<uint32_t>(inst->coefficient_planes[c][0][p] >> al) & 1u, 1);
            return true;
        }, nothing);
    }
    if (layout.interleaved) {
        e.fail(0);
        return false;
    }
    const EncodeTable& t = *ac[0];
    auto flush_run = [&] {
        emit_eob_run(out, t, e.eob_run);
        return true;
    };
    if (inst->approx_high == 0) {
        BlockWindow& window = e.window;
        window.start(inst, &layout, ss, se);
        return for_each_block(e, pos, layout, [&](int, int, int32_t) {
            const int16_t* block = window.take();
            int32_t band[64];
            for (int k = ss; k <= se; ++k) band[k] = shrink(block[k], al);
            int r = 0;
            for (int k = ss; k <= se; ++k) {
                int32_t v = band[k];
                if (v == 0) {
                    ++r;
                    continue;
                }
                emit_eob_run(out, t, e.eob_run);
                while (r >= 16) {
                    emit(out, t, 0xF0);
                    r -= 16;
                }
                if (!codable(v)) return false;
                emit_value(out, t, r * 16, v);
                r = 0;
            }
            if (r > 0) {
                if (t.max_eob_run == 0) return false;
                if (++e.eob_run == t.max_eob_run) emit_eob_run(out, t, e.eob_run);
            }
            return true;
        }, flush_run);
    }
    CorrectionBits& corr = e.corrections;
    auto flush_all = [&] {
        emit_eob_run(out, t, e.eob_run);
        corr.flush(out);
        return !corr.error;
    };
    BlockWindow& window = e.window;
    window.start(inst, &layout, ss, se);
    return for_each_block(e, pos, layout, [&](int, int, int32_t) {
        const int16_t* block = window.take();
        int32_t v[64];
        int last_one = ss - 1;
        for (int k = ss; k <= se; ++k) v[k] = shrink(block[k], al);
        for (int k = ss; k <= se; ++k) {
            if (v[k] == 1 || v[k] == -1) last_one = k;
        }
        if (last_one >= ss && e.eob_run > 0) {
            emit_eob_run(out, t, e.eob_run);
            corr.flush(out);
        }
        int r = 0;
        for (int k = ss; k <= last_one; ++k) {
            int32_t a = v[k] < 0 ? -v[k] : v[k];
            if (a == 0) {
                if (++r == 16) {
                    emit(out, t, 0xF0);
                    corr.flush(out);
                    r = 0;
                }
            } else if (a > 1) {
                corr.push(static_cast<uint32_t>(a & 1));
            } else {
                out.put((t.code[r * 16 + 1] << 1) | (v[k] > 0 ? 1u : 0u), t.length[r * 16 + 1] + 1);
                corr.flush(out);
                r = 0;
            }
        }
        for (int k = last_one + 1; k <= se; ++k) {
            if (v[k] != 0) corr.push(static_cast<uint32_t>((v[k] < 0 ? -v[k] : v[k]) & 1));
        }
        if (corr.error) return false;
        if (last_one < se) {
            if (t.max_eob_run == 0) return false;
            if (++e.eob_run == t.max_eob_run) {
                emit_eob_run(out, t, e.eob_run);
                corr.flush(out);
            }
        }
        return true;
    }, flush_all);
}

}  // namespace

namespace jpeg_detail {

bool encode_all_scans(CodecInstance* inst, EncodedScans* result) {
    size_t initial = inst->scan_size > 0 ? static_cast<size_t>(inst->scan_size) + 65536 : 65536;
    Encoder encoder(inst, initial);
    Encoder* e = &encoder;
    for (int cls = 0; cls < 2; ++cls)
        for (int t = 0; t < 4; ++t) prepare_table(inst->huff_codes[cls][t], &e->tables[cls][t]);
    Positions pos;
    inst->scan_count = 0;
    inst->restart_position_count = 0;
    if (e->out.error || !pos.grow_scan_starts(1)) {
        set_error(inst, LEVEL_ERROR, kOutOfMemory);
        return false;
    }
    pos.scan_starts[0] = 0;
    bool any_restarts = false;
    int64_t budget = visit_budget(inst);

    SegmentWalker walk(inst->header_bytes, inst->header_size);
    uint8_t type = 0;
    int32_t length = 0;
    const uint8_t* segment = nullptr;
    for (;;) {
        int got = walk.next(&type, &length, &segment);
        if (got == 0) break;
        if (got < 0) {
            report_damaged_header(inst, type);
            return false;
        }
        if (type != kDHT && type != kSOS && type != kDRI) continue;
        if (!parse_marker_segment(inst, type, length, segment)) return false;
        if (type == kDHT) {
            // Tables may be redefined between scans; take them as they stand.
            for (int cls = 0; cls < 2; ++cls)
                for (int t = 0; t < 4; ++t) prepare_table(inst->huff_codes[cls][t], &e->tables[cls][t]);
            continue;
        }
        if (type != kSOS) continue;

        ScanLayout layout;
        plan_scan(inst, &layout);
        e->visits += layout.block_visits;
        if (e->visits > budget) {
            e->fail(0);
            return false;
        }
        if (!pos.grow_scan_starts(inst->scan_count + 2)) {
            set_error(inst, LEVEL_ERROR, kOutOfMemory);
            return false;
        }
        pos.scan_starts[inst->scan_count + 1] = 0;
        if (inst->restart_interval > 0) {
            int64_t units = layout.interleaved
                                ? inst->mcu_count
                                : inst->components[layout.comps[0]].block_count;
            int64_t entries = units / inst->restart_interval + pos.restart_count + 1;
            if (!pos.grow_restarts(static_cast<size_t>(entries))) {
                set_error(inst, LEVEL_ERROR, kOutOfMemory);
                return false;
            }
            any_restarts = true;
        }
        pos.scan_starts[inst->scan_count] = static_cast<int32_t>(e->out.pos);
        if (layout.component_count == 0) {
            // Nothing is coded; every restart of the scan falls on the same
            // byte position.
            if (inst->restart_interval > 0) {
                int32_t restarts = (inst->mcu_count - 1) / inst->restart_interval;
                for (int32_t k = 0; k < restarts; ++k)
                    pos.add_restart(static_cast<int32_t>(e->out.pos) - 1);
            }
        } else if (!encode_scan(*e, pos, layout)) {
            return false;
        }
        if (e->out.error) {
            set_error(inst, LEVEL_ERROR, kOutOfMemory);
            return false;
        }
        inst->scan_count += 1;
    }

    if (e->out.error) {
        set_error(inst, LEVEL_ERROR, kOutOfMemory);
        return false;
    }
    int32_t size = static_cast<int32_t>(e->out.pos);
    pos.scan_starts[inst->scan_count] = size;
    if (any_restarts) {
        if (!pos.grow_restarts(static_cast<size_t>(pos.restart_count) + 1)) {
            set_error(inst, LEVEL_ERROR, kOutOfMemory);
            return false;
        }
        pos.restarts[pos.restart_count] = size;
    }
    uint8_t* bytes = nullptr;
    if (size > 0) {
        bytes = static_cast<uint8_t*>(std::realloc(e->out.data, static_cast<size_t>(size)));
        if (!bytes) bytes = e->out.data;
        e->out.data = nullptr;
    }
    result->scan_bytes = bytes;
    result->scan_size = size;
    result->scan_starts = pos.scan_starts;
    pos.scan_starts = nullptr;
    result->scan_count = inst->scan_count;
    result->restart_positions = any_restarts ? pos.restarts : nullptr;
    if (any_restarts) pos.restarts = nullptr;
    result->restart_position_count = pos.restart_count;
    inst->restart_position_count = pos.restart_count;
    return true;
}

}  // namespace jpeg_detail

bool encode_scans(CodecInstance* inst) {
    EncodedScans out;
    if (!encode_all_scans(inst, &out)) return false;
    std::free(inst->scan_bytes);
    std::free(inst->scan_starts);
    std::free(inst->restart_positions);
    inst->scan_bytes = out.scan_bytes;
    inst->scan_size = out.scan_size;
    inst->scan_starts = out.scan_starts;
    inst->scan_count = out.scan_count;
    inst->restart_positions = out.restart_positions;
    inst->restart_position_count = out.restart_position_count;
    return true;
}
