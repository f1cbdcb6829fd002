// Huffman re-encoding of every scan from the coefficient planes, always in
// the one canonical way (T.81 Annex F and G as the usual encoders do it,
// with unlimited buffering of refinement correction bits), recording where
// each scan starts and where each restart interval ends.
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codec/frame/bit_io.h"
#include "codec/frame/builtins.h"
#include "codec/frame/codec_instance.h"
#include "codec/frame/messages.h"
#include "codec/jpeg/jpeg_internal.h"
#include "codec/jpeg/jpeg_stages.h"

using namespace jpeg_detail;

namespace {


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
    void flush(BitWriter& out) {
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

// Magnitude category: bits of |v|, v from -2048 to 2047. Without a branch
// on v (zero or not): the signs and sizes of coefficients follow no pattern
// a predictor could learn. The 1 keeps the count defined for v = 0.
inline int category(int32_t v) {
    uint32_t a = static_cast<uint32_t>(v < 0 ? -v : v);
    return 63 - tarvik::leading_zeros((static_cast<uint64_t>(a) << 1) | 1u);
}
inline bool codable(int32_t v) { return v >= -2048 && v <= 2047; }
// The code of a symbol followed by the value bits of v (T.81 F.1.2.1): v
// itself, or v - 1 for negative v, in cat bits; v >> 31 is -1 for negative
// v and 0 otherwise, so the sign takes no branch either.
template <class Sink>
inline void emit_value(Sink& out, const EncodeTable& t, int symbol_base, int32_t v) {
    int cat = category(v);
    int symbol = symbol_base + cat;
    uint32_t bits = static_cast<uint32_t>(v + (v >> 31)) & ((1u << cat) - 1u);
    out.put((t.code[symbol] << cat) | bits, t.length[symbol] + cat);
}
template <class Sink>
inline void emit(Sink& out, const EncodeTable& t, int symbol) {
    out.put(t.code[symbol], t.length[symbol]);
}
template <class Sink>
inline void emit_eob_run(Sink& out, const EncodeTable& t, int32_t& run) {
    if (run == 0) return;
    int n = 31 - tarvik::leading_zeros(static_cast<uint32_t>(run));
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
// Bit masks over the positions of a block, from the magnitudes |v| >> al
// (the coefficients of a successive-approximation scan, T.81 G.1.2.2 and
// G.1.2.3): where they are not zero, where they are 1 (the coefficients that
// become non-zero in a refinement scan), and where they are odd (the
// correction bits of the others).
struct Magnitudes {
    uint64_t nonzero = 0, one = 0, odd = 0;
};
// Only the positions k0 to k1 - 1 (multiples of 8) are looked at.
inline Magnitudes magnitudes(const int16_t* block, int al, int k0, int k1) {
    Magnitudes m;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi16(1);
    const __m128i shift = _mm_cvtsi32_si128(al);
    // |v| of -32768 is 0x8000, right as an unsigned 16-bit magnitude.
    auto magnitude = [&](int k) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + k));
        __m128i neg = _mm_cmpgt_epi16(zero, x);
        return _mm_srl_epi16(_mm_sub_epi16(_mm_xor_si128(x, neg), neg), shift);
    };
    auto bits = [](__m128i a, __m128i b) {
        return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(a, b))));
    };
    for (int k = k0; k < k1; k += 8) {
        __m128i a = magnitude(k);
        uint64_t z = bits(_mm_cmpeq_epi16(a, zero), zero) & 0xFF;
        uint64_t o = bits(_mm_cmpeq_epi16(a, one), zero) & 0xFF;
        uint64_t d = bits(_mm_cmpeq_epi16(_mm_and_si128(a, one), one), zero) & 0xFF;
        m.nonzero |= (~z & 0xFF) << k;
        m.one |= o << k;
        m.odd |= d << k;
    }
#else
    for (int k = k0; k < k1; ++k) {
        int32_t v = block[k];
        uint32_t a = static_cast<uint32_t>(v < 0 ? -v : v) >> al;
        m.nonzero |= static_cast<uint64_t>(a != 0) << k;
        m.one |= static_cast<uint64_t>(a == 1) << k;
        m.odd |= static_cast<uint64_t>(a & 1) << k;
    }
#endif
    return m;
}
// Bits first to last.
inline uint64_t band_bits(int first, int last) {
    return (last == 63 ? ~uint64_t(0) : (uint64_t(1) << (last + 1)) - 1) & ~((uint64_t(1) << first) - 1);
}

// v / 2^al rounded toward zero, as the division of T.81 G.1.2.2 would.
// Branch-free: with s = v >> 31 (0 or -1), (v ^ s) - s is |v|, and the same
// step puts the sign back.
inline int32_t shrink(int32_t v, int al) {
    int32_t s = v >> 31;
    return (((v ^ s) - s) >> al ^ s) - s;
}

struct Encoder {
    CodecInstance* inst;
    BitWriter out;
    CorrectionBits corrections;
    RowBands bands;
    EncodeTable tables[2][4];
    int16_t dc_pred[4] = {0, 0, 0, 0};
    int32_t eob_run = 0;
    int fill_ones;
    int64_t visits = 0;

    Encoder(CodecInstance* i, size_t initial)
        : inst(i), out(initial), fill_ones(i->pad_bit != 0 ? 1 : 0) {}

    void fail(int32_t unit) {
        set_error(inst, LEVEL_ERROR, messages::kEncodeError, inst->scan_count, unit);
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

// Walks the blocks of a scan with fn. At every interval end and at the
// scan end: end_interval() (the pending end-of-band run and correction
// bits), the fill bits; at a restart, its position is recorded and the
// predictions and the run start afresh.
template <class F, class G>
bool for_each_block(Encoder& e, Positions& pos, const ScanLayout& layout, RowBands* bands, F&& fn,
                    G&& end_interval) {
    auto reset = [&] {
        e.dc_pred[0] = e.dc_pred[1] = e.dc_pred[2] = e.dc_pred[3] = 0;
        e.eob_run = 0;
    };
    reset();
    return walk_blocks(
        e.inst, layout, bands, false, fn, [&](int32_t unit) { e.fail(unit); },
        [&](bool at_end) {
            if (!end_interval()) return false;
            e.out.pad(e.fill_ones);
            if (!at_end) {
                pos.add_restart(static_cast<int32_t>(e.out.pos) - 1);
                reset();
            }
            return true;
        });
}

// What every kind of scan needs: the tables of its components.
struct ScanTables {
    const EncodeTable* dc[4];
    const EncodeTable* ac[4];
    ScanTables(const Encoder& e, const ScanLayout& layout) {
        for (int i = 0; i < layout.component_count; ++i) {
            const ComponentRecord& r = e.inst->components[layout.comps[i]];
            dc[i] = &e.tables[0][r.dc_table];
            ac[i] = &e.tables[1][r.ac_table];
        }
    }
};

bool start_bands(Encoder& e, const ScanLayout& layout, int first, int last) {
    if (e.bands.start(e.inst, layout, first, last)) return true;
    set_error(e.inst, LEVEL_ERROR, messages::kOutOfMemory);
    return false;
}

bool nothing_pending() { return true; }

// Sequential scans (T.81 F.1.2), interleaved or not.
bool encode_sequential(Encoder& e, Positions& pos, const ScanLayout& layout) {
    const ScanTables tables(e, layout);
    const EncodeTable* const* dc = tables.dc;
    const EncodeTable* const* ac = tables.ac;
    RowBands& bands = e.bands;
    if (!start_bands(e, layout, 0, 63)) return false;
    return for_each_block(e, pos, layout, &bands, [&](int i, int c, int32_t p) {
        const int16_t* block = bands.block(i, p);
        BitWriter::Unit bits(e.out);
        int32_t diff = to16(block[0] - e.dc_pred[c]);
        e.dc_pred[c] = block[0];
        if (!codable(diff)) return false;
        emit_value(bits, *dc[i], 0, diff);
        const EncodeTable& t = *ac[i];
        uint64_t nonzero = nonzero_mask(block) & ~uint64_t(1);
        int last = 0;
        while (nonzero) {
            int k = tarvik::trailing_zeros(nonzero);
            nonzero &= nonzero - 1;
            int r = k - last - 1;
            while (r >= 16) {
                emit(bits, t, 0xF0);
                r -= 16;
            }
            int32_t v = block[k];
            if (!codable(v)) return false;
            emit_value(bits, t, r * 16, v);
            last = k;
        }
        if (last < 63) emit(bits, t, 0x00);
        return true;
    }, nothing_pending);
}

// Progressive DC first scans (T.81 G.1.2.1): the difference of the
// coefficient shifted right by Al.
bool encode_dc_first(Encoder& e, Positions& pos, const ScanLayout& layout) {
    CodecInstance* inst = e.inst;
    const ScanTables tables(e, layout);
    const EncodeTable* const* dc = tables.dc;
    BitWriter& out = e.out;
    const int al = inst->approx_low;
    return for_each_block(e, pos, layout, nullptr, [&](int i, int c, int32_t p) {
        int32_t v = inst->coefficient_planes[c][0][p] >> al;
        int32_t diff = to16(v - e.dc_pred[c]);
        e.dc_pred[c] = to16(v);
        if (!codable(diff)) return false;
        emit_value(out, *dc[i], 0, diff);
        return true;
    }, nothing_pending);
}

// Progressive DC refinement: bit Al of each coefficient.
bool encode_dc_refine(Encoder& e, Positions& pos, const ScanLayout& layout) {
    CodecInstance* inst = e.inst;
    BitWriter& out = e.out;
    const int al = inst->approx_low;
    return for_each_block(e, pos, layout, nullptr, [&](int, int c, int32_t p) {
        out.put(static_cast<uint32_t>(inst->coefficient_planes[c][0][p] >> al) & 1u, 1);
        return true;
    }, nothing_pending);
}

// The band of an AC scan of one component, and its table.
struct AcBand {
    const EncodeTable& table;
    int ss, se, al;
    uint64_t band;
    AcBand(const Encoder& e, const ScanLayout& layout)
        : table(*ScanTables(e, layout).ac[0]), ss(e.inst->spectral_start), se(e.inst->spectral_end),
          al(e.inst->approx_low), band(band_bits(ss, se)) {}
};

// Progressive AC first scans of one component (T.81 G.1.2.2), with
// end-of-band runs up to the table's longest.
bool encode_ac_first(Encoder& e, Positions& pos, const ScanLayout& layout) {
    const AcBand b(e, layout);
    const EncodeTable& t = b.table;
    const int ss = b.ss, se = b.se, al = b.al;
    const uint64_t band = b.band;
    BitWriter& out = e.out;
    RowBands& bands = e.bands;
    auto flush_run = [&] {
        emit_eob_run(out, t, e.eob_run);
        return true;
    };
    if (!start_bands(e, layout, ss, se)) return false;
    return for_each_block(e, pos, layout, &bands, [&](int, int, int32_t p) {
        const int16_t* block = bands.block(0, p);
        BitWriter::Unit bits(e.out);
        uint64_t nonzero = magnitudes(block, al, bands.k0, bands.k1).nonzero & band;
        int last = ss - 1;
        while (nonzero) {
            int k = tarvik::trailing_zeros(nonzero);
            nonzero &= nonzero - 1;
            int r = k - last - 1;
            emit_eob_run(bits, t, e.eob_run);
            while (r >= 16) {
                emit(bits, t, 0xF0);
                r -= 16;
            }
            int32_t v = shrink(block[k], al);
            if (!codable(v)) return false;
            emit_value(bits, t, r * 16, v);
            last = k;
        }
        if (last < se) {
            if (t.max_eob_run == 0) return false;
            if (++e.eob_run == t.max_eob_run) emit_eob_run(bits, t, e.eob_run);
        }
        return true;
    }, flush_run);
}

// Progressive AC refinement scans of one component (T.81 G.1.2.3, with
// unlimited buffering of correction bits).
bool encode_ac_refine(Encoder& e, Positions& pos, const ScanLayout& layout) {
    const AcBand b(e, layout);
    const EncodeTable& t = b.table;
    const int ss = b.ss, se = b.se, al = b.al;
    const uint64_t band = b.band;
    BitWriter& out = e.out;
    RowBands& bands = e.bands;
    CorrectionBits& corr = e.corrections;
    auto flush_all = [&] {
        emit_eob_run(out, t, e.eob_run);
        corr.flush(out);
        return !corr.error;
    };
    if (!start_bands(e, layout, ss, se)) return false;
    return for_each_block(e, pos, layout, &bands, [&](int, int, int32_t p) {
        const int16_t* block = bands.block(0, p);
        Magnitudes m = magnitudes(block, al, bands.k0, bands.k1);
        uint64_t nonzero = m.nonzero & band;
        uint64_t ones = m.one & band;
        // E: the last position that becomes non-zero in this scan.
        int last_one = ones ? 63 - tarvik::leading_zeros(ones) : ss - 1;
        if (last_one >= ss && e.eob_run > 0) {
            emit_eob_run(out, t, e.eob_run);
            corr.flush(out);
        }
        // Positions ss to E: every zero counts towards the run (a ZRL after
        // each 16, which sends the correction bits buffered so far); a
        // coefficient that becomes 1 is coded with the run and its sign.
        uint64_t walk = last_one >= ss ? nonzero & band_bits(ss, last_one) : 0;
        int r = 0;
        int prev = ss - 1;
        while (walk) {
            int k = tarvik::trailing_zeros(walk);
            walk &= walk - 1;
            r += k - prev - 1;
            prev = k;
            while (r >= 16) {
                emit(out, t, 0xF0);
                corr.flush(out);
                r -= 16;
            }
            uint64_t bit = uint64_t(1) << k;
            if (ones & bit) {
                out.put((t.code[r * 16 + 1] << 1) | (block[k] > 0 ? 1u : 0u), t.length[r * 16 + 1] + 1);
                corr.flush(out);
                r = 0;
            } else {
                corr.push((m.odd & bit) ? 1u : 0u);
            }
        }
        // After E only correction bits (E is ss - 1, possibly -1, when no
        // coefficient becomes non-zero).
        const uint64_t up_to_e = last_one >= 0 ? (uint64_t(2) << last_one) - 1 : 0;
        uint64_t tail = last_one < 63 ? nonzero & ~up_to_e : 0;
        while (tail) {
            int k = tarvik::trailing_zeros(tail);
            tail &= tail - 1;
            corr.push(static_cast<uint32_t>((m.odd >> k) & 1));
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

// One scan, by its kind, as the decoder tells them apart.
bool encode_scan(Encoder& e, Positions& pos, const ScanLayout& layout) {
    const CodecInstance* inst = e.inst;
    if (inst->coding_mode != 2) return encode_sequential(e, pos, layout);
    if (inst->spectral_end == 0)
        return inst->approx_high == 0 ? encode_dc_first(e, pos, layout) : encode_dc_refine(e, pos, layout);
    // AC bands are coded one component at a time (T.81 G.1.1.1.1).
    if (layout.interleaved) {
        e.fail(0);
        return false;
    }
    return inst->approx_high == 0 ? encode_ac_first(e, pos, layout) : encode_ac_refine(e, pos, layout);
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
        set_error(inst, LEVEL_ERROR, messages::kOutOfMemory);
        return false;
    }
    pos.scan_starts[0] = 0;
    bool any_restarts = false;
    int64_t budget = visit_budget(inst);

    const bool walked = parse_header_segments(inst, true, [&](uint8_t type) {
        if (type == kDHT) {
            // Tables may be redefined between scans; take them as they stand.
            for (int cls = 0; cls < 2; ++cls)
                for (int t = 0; t < 4; ++t) prepare_table(inst->huff_codes[cls][t], &e->tables[cls][t]);
            return true;
        }
        if (type != kSOS) return true;

        ScanLayout layout;
        plan_scan(inst, &layout);
        e->visits += layout.block_visits;
        if (e->visits > budget) {
            e->fail(0);
            return false;
        }
        if (!pos.grow_scan_starts(inst->scan_count + 2)) {
            set_error(inst, LEVEL_ERROR, messages::kOutOfMemory);
            return false;
        }
        pos.scan_starts[inst->scan_count + 1] = 0;
        if (inst->restart_interval > 0) {
            int64_t units = layout.interleaved
                                ? inst->mcu_count
                                : inst->components[layout.comps[0]].block_count;
            int64_t entries = units / inst->restart_interval + pos.restart_count + 1;
            if (!pos.grow_restarts(static_cast<size_t>(entries))) {
                set_error(inst, LEVEL_ERROR, messages::kOutOfMemory);
                return false;
            }
            any_restarts = true;
        }
        pos.scan_starts[inst->scan_count] = static_cast<int32_t>(e->out.pos);
        if (!encode_scan(*e, pos, layout)) return false;
        if (e->out.error) {
            set_error(inst, LEVEL_ERROR, messages::kOutOfMemory);
            return false;
        }
        inst->scan_count += 1;
        return true;
    });
    if (!walked) return false;

    if (e->out.error) {
        set_error(inst, LEVEL_ERROR, messages::kOutOfMemory);
        return false;
    }
    int32_t size = static_cast<int32_t>(e->out.pos);
    pos.scan_starts[inst->scan_count] = size;
    if (any_restarts) {
        if (!pos.grow_restarts(static_cast<size_t>(pos.restart_count) + 1)) {
            set_error(inst, LEVEL_ERROR, messages::kOutOfMemory);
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
