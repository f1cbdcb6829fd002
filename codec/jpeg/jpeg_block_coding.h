// Huffman coding of single blocks in the one canonical way (T.81 Annex F
// and G as the usual encoders do it, with unlimited buffering of refinement
// correction bits). The encoding stage runs them over the planes; decoding
// runs them over each block it has just decoded, to prove as it goes that
// the writer rebuilds the input.
//
// Nothing here is visible outside codec/jpeg.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdlib>
#include "codec/frame/bit_io.h"
#include "codec/frame/builtins.h"
#include "codec/frame/codec_instance.h"

namespace jpeg_detail {

// Correction bits of a refinement scan waiting for the symbol they follow:
// up to 31 of them in a word, the others in whole 32-bit words.
struct CorrectionBits {
    uint32_t* words = nullptr;
    size_t capacity_words = 0;
    size_t full_words = 0;
    uint64_t pending = 0;  // the last pending_count bits, right-aligned
    int pending_count = 0;
    bool error = false;

    ~CorrectionBits() { std::free(words); }
    // n bits from 0 to 32, bits below 2^n.
    void push_bits(uint64_t bits, int n) {
        pending = (pending << n) | bits;
        pending_count += n;
        if (pending_count < 32) return;
        pending_count -= 32;
        if (full_words == capacity_words) {
            size_t cap = capacity_words ? capacity_words * 2 : 1024;
            auto* grown = static_cast<uint32_t*>(std::realloc(words, cap * sizeof(uint32_t)));
            if (!grown) {
                error = true;
                return;
            }
            words = grown;
            capacity_words = cap;
        }
        words[full_words++] = static_cast<uint32_t>(pending >> pending_count);
    }
    // Bit k of odd for every k of positions, in increasing k.
    void push_selected(uint64_t odd, uint64_t positions) {
        while (positions) {
            uint64_t v = 0;
            int n = 0;
            do {
                v = (v << 1) | ((odd >> tarvik::trailing_zeros(positions)) & 1u);
                positions &= positions - 1;
                ++n;
            } while (positions && n < 32);
            push_bits(v, n);
        }
    }
    void flush(BitWriter& out) {
        if (full_words) flush_words(out);
        if (pending_count) out.put(static_cast<uint32_t>(pending) & ((1u << pending_count) - 1u), pending_count);
        pending_count = 0;
    }
    void flush_words(BitWriter& out) {
        for (size_t i = 0; i < full_words; ++i) out.put(words[i], 32);
        full_words = 0;
    }
};

struct EncodeTable {
    uint32_t code[256];  // the code, limited to its length
    uint8_t length[256];
    uint16_t max_eob_run;
};

inline void prepare_table(const HuffCodeTable& t, EncodeTable* e) {
    for (int s = 0; s < 256; ++s) {
        int len = t.length[s] > 16 ? 16 : t.length[s];
        e->length[s] = static_cast<uint8_t>(len);
        e->code[s] = len ? t.code[s] & ((1u << len) - 1u) : 0;
    }
    e->max_eob_run = t.max_eob_run;
}

// All eight tables as the instance's codes stand (the writer beside the
// model decoder makes them per scan, ahead of coding).
inline void prepare_tables(const CodecInstance* inst, EncodeTable (&tables)[2][4]) {
    for (int cls = 0; cls < 2; ++cls)
        for (int t = 0; t < 4; ++t) prepare_table(inst->huff_codes[cls][t], &tables[cls][t]);
}

inline bool codable(int32_t v) { return v >= -2048 && v <= 2047; }
// The category and the value bits (T.81 F.1.2.1: v itself, or v - 1 for
// negative v, in cat bits) of every codable v, looked up in one step instead
// of computed: category in bits 12 to 15, the value bits below.
struct ValueCodes {
    uint16_t entry[4096];
    constexpr ValueCodes() : entry() {
        for (int v = -2048; v < 2048; ++v) {
            int a = v < 0 ? -v : v;
            int cat = 0;
            while (a >> cat) ++cat;
            uint32_t bits = static_cast<uint32_t>(v < 0 ? v - 1 : v) & ((1u << cat) - 1u);
            entry[v + 2048] = static_cast<uint16_t>((cat << 12) | bits);
        }
    }
};
inline constexpr ValueCodes kValueCodes{};
// The code of a symbol followed by the value bits of v (codable).
template <class Sink>
inline void emit_value(Sink& out, const EncodeTable& t, int symbol_base, int32_t v) {
    uint32_t e = kValueCodes.entry[v + 2048];
    int cat = static_cast<int>(e >> 12);
    int symbol = symbol_base + cat;
    out.put((t.code[symbol] << cat) | (e & 0xFFFu), t.length[symbol] + cat);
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
    using namespace tarvik;
    const Lanes zero = lanes_zero();
    uint64_t mask = 0;
    for (int k = 0; k < 64; k += 16) {
        Lanes a = lanes_equal(load_lanes(block + k), zero);
        Lanes b = lanes_equal(load_lanes(block + k + 8), zero);
        uint32_t bits = static_cast<uint32_t>(byte_signs(pack_signed(a, b)));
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
    using namespace tarvik;
    const Lanes zero = lanes_zero();
    const Lanes one = lanes_all(1);
    const Lanes shift = shift_count(al);
    // |v| of -32768 is 0x8000, right as an unsigned 16-bit magnitude.
    auto magnitude = [&](int k) {
        Lanes x = load_lanes(block + k);
        Lanes neg = lanes_greater(zero, x);
        return lanes_shift_right(lanes_sub(lanes_xor(x, neg), neg), shift);
    };
    auto bits = [](Lanes a, Lanes b) {
        return static_cast<uint64_t>(static_cast<uint32_t>(byte_signs(pack_signed(a, b))));
    };
    // Sixteen positions at a time, eight for an odd number of eights; bit 0
    // moved to the sign gives the odd ones.
    int k = k0;
    for (; k + 16 <= k1; k += 16) {
        Lanes a = magnitude(k), b = magnitude(k + 8);
        uint64_t z = bits(lanes_equal(a, zero), lanes_equal(b, zero));
        m.nonzero |= (~z & 0xFFFF) << k;
        m.one |= bits(lanes_equal(a, one), lanes_equal(b, one)) << k;
        m.odd |= bits(lanes_shift_left<15>(a), lanes_shift_left<15>(b)) << k;
    }
    if (k < k1) {
        Lanes a = magnitude(k);
        uint64_t z = bits(lanes_equal(a, zero), zero) & 0xFF;
        m.nonzero |= (~z & 0xFF) << k;
        m.one |= (bits(lanes_equal(a, one), zero) & 0xFF) << k;
        m.odd |= (bits(lanes_shift_left<15>(a), zero) & 0xFF) << k;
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


// Bit k set where block[k] is not zero, for k from 1 to 63; false when one
// of them cannot be coded (outside -2048 to 2047).
inline bool ac_nonzero_mask(const int16_t* block, uint64_t* mask) {
#if defined(__SSE2__)
    using namespace tarvik;
    const Lanes zero = lanes_zero();
    // v + 2048 is below 4096 (as 16 bits) exactly for the codable v; the DC
    // position is left out.
    const Lanes offset = lanes_all(2048);
    Lanes high =
        lanes_and(lanes_add(load_lanes(block), offset), lanes_of(0, -4096, -4096, -4096, -4096, -4096, -4096, -4096));
    uint64_t m = 0;
    for (int k = 0; k < 64; k += 16) {
        Lanes x = load_lanes(block + k);
        Lanes y = load_lanes(block + k + 8);
        if (k > 0) high = lanes_or(high, lanes_add(x, offset));
        high = lanes_or(high, lanes_add(y, offset));
        uint32_t bits = static_cast<uint32_t>(byte_signs(pack_signed(lanes_equal(x, zero), lanes_equal(y, zero))));
        m |= static_cast<uint64_t>(~bits & 0xFFFFu) << k;
    }
    high = lanes_and(high, lanes_all(-4096));
    *mask = m & ~uint64_t(1);
    return byte_signs(lanes_equal(high, zero)) == 0xFFFF;
#else
    uint64_t m = 0;
    bool ok = true;
    for (int k = 1; k < 64; ++k) {
        m |= static_cast<uint64_t>(block[k] != 0) << k;
        ok &= codable(block[k]);
    }
    *mask = m;
    return ok;
#endif
}

// Sequential block (T.81 F.1.2): the DC difference to pred, which becomes
// the block's DC value, then the AC runs and values. False when a value
// cannot be coded.
inline bool code_sequential_block(BitWriter::Unit& unit, const EncodeTable& dc, const EncodeTable& ac,
                                  int16_t& pred, const int16_t* block) {
    int32_t diff = to16(block[0] - pred);
    pred = block[0];
    uint64_t nonzero;
    if (!codable(diff) || !ac_nonzero_mask(block, &nonzero)) return false;
    // The unit's bits in locals; two values (at most 2 x 28 bits on top of
    // the 7 pending) go in before each store.
    uint64_t acc = unit.acc;
    int n = unit.n;
    uint8_t* dst = unit.dst;
    const uint16_t* value_codes = kValueCodes.entry + 2048;
    auto add = [&](uint32_t bits, int len) {
        acc = (acc << len) | bits;
        n += len;
    };
    auto add_value = [&](const EncodeTable& t, size_t base, intptr_t v) {
        uint32_t e = value_codes[v];
        uint32_t cat = e >> 12;
        size_t symbol = base + cat;
        add((t.code[symbol] << cat) | (e & 0xFFFu), t.length[symbol] + static_cast<int>(cat));
    };
    auto store = [&] {
        tarvik::store_big_endian(dst, (acc << 1) << (63 - n));
        dst += n >> 3;
        n &= 7;
    };
    auto add_zero_runs = [&](size_t& r) {
        store();
        do {
            add(ac.code[0xF0], ac.length[0xF0]);
            store();
            r -= 16;
        } while (r >= 16);
    };
    add_value(dc, 0, diff);
    store();
    size_t last = 0;
    auto next_value = [&] {
        size_t k = static_cast<size_t>(tarvik::trailing_zeros(nonzero));
        nonzero &= nonzero - 1;
        size_t r = k - last - 1;
        last = k;
        if (r >= 16) add_zero_runs(r);
        add_value(ac, r << 4, block[k]);
    };
    // Pairs of values, one store each; then the last one of an odd count.
    for (int pairs = std::popcount(nonzero) >> 1; pairs > 0; --pairs) {
        next_value();
        next_value();
        store();
    }
    if (nonzero) next_value();
    if (last < 63) add(ac.code[0], ac.length[0]);
    store();
    unit.acc = acc;
    unit.n = n;
    unit.dst = dst;
    return true;
}

// Progressive DC first scan (T.81 G.1.2.1): the difference of the DC value
// shifted right by Al.
inline bool code_dc_first(BitWriter& out, const EncodeTable& dc, int16_t& pred, int16_t value, int al) {
    int32_t v = value >> al;
    int32_t diff = to16(v - pred);
    pred = to16(v);
    if (!codable(diff)) return false;
    emit_value(out, dc, 0, diff);
    return true;
}

// Progressive DC refinement: bit Al of the DC value.
inline void code_dc_refine(BitWriter& out, int16_t value, int al) {
    out.put(static_cast<uint32_t>(value >> al) & 1u, 1);
}

// The band of an AC scan of one component: positions ss to se (band, as bit
// mask), point transform al; k0 and k1 round the band out to multiples of 8.
struct AcBandShape {
    int ss, se, al;
    uint64_t band;
    int k0, k1;
    AcBandShape(int first, int last, int shift)
        : ss(first), se(last), al(shift), band(band_bits(first, last)), k0(first & ~7), k1((last | 7) + 1) {}
};

// Progressive AC first scan (T.81 G.1.2.2), one block, with end-of-band runs
// up to the table's longest; positions k0 to k1 - 1 of block are read.
template <class Sink>
inline bool code_ac_first_block(Sink& bits, const EncodeTable& t, const AcBandShape& b, int32_t& eob_run,
                                const int16_t* block) {
    uint64_t nonzero = magnitudes(block, b.al, b.k0, b.k1).nonzero & b.band;
    int last = b.ss - 1;
    while (nonzero) {
        int k = tarvik::trailing_zeros(nonzero);
        nonzero &= nonzero - 1;
        int r = k - last - 1;
        emit_eob_run(bits, t, eob_run);
        while (r >= 16) {
            emit(bits, t, 0xF0);
            r -= 16;
        }
        int32_t v = shrink(block[k], b.al);
        if (!codable(v)) return false;
        emit_value(bits, t, r * 16, v);
        last = k;
    }
    if (last < b.se) {
        if (t.max_eob_run == 0) return false;
        if (++eob_run == t.max_eob_run) emit_eob_run(bits, t, eob_run);
    }
    return true;
}

// The same for n blocks in a row that are zero throughout the band.
inline bool code_ac_first_empty(BitWriter& out, const EncodeTable& t, int32_t& eob_run, int64_t n) {
    if (n <= 0) return true;
    if (t.max_eob_run == 0) return false;
    while (n > 0) {
        int64_t room = static_cast<int64_t>(t.max_eob_run) - eob_run;
        if (n < room) {
            eob_run += static_cast<int32_t>(n);
            return true;
        }
        n -= room;
        eob_run = t.max_eob_run;
        emit_eob_run(out, t, eob_run);
    }
    return true;
}

// Progressive AC refinement scan (T.81 G.1.2.3, with unlimited buffering of
// correction bits), one block; positions k0 to k1 - 1 of block are read.
inline bool code_ac_refine_block(BitWriter& out, CorrectionBits& corr, const EncodeTable& t,
                                 const AcBandShape& b, int32_t& eob_run, const int16_t* block) {
    const int ss = b.ss, se = b.se;
    const uint64_t band = b.band;
    Magnitudes m = magnitudes(block, b.al, b.k0, b.k1);
    uint64_t nonzero = m.nonzero & band;
    uint64_t ones = m.one & band;
    // E: the last position that becomes non-zero in this scan.
    int last_one = ones ? 63 - tarvik::leading_zeros(ones) : ss - 1;
    if (last_one >= ss && eob_run > 0) {
        emit_eob_run(out, t, eob_run);
        corr.flush(out);
    }
    // Positions ss to E: every zero counts towards the run (a ZRL after
    // each 16, which sends the correction bits buffered so far); a
    // coefficient that becomes 1 is coded with the run and its sign; the
    // others between get their correction bits. Taken from one new
    // coefficient to the next.
    const uint64_t olds = nonzero & ~ones;
    if (last_one >= ss) {
        // Nothing is buffered here: a block starts with an empty buffer
        // unless a run is pending, and the run went out above. So the
        // correction bits up to E stay in a local word (at most 63 of
        // them) and the codes go through the writer's bits held in
        // registers.
        BitWriter::Unit bits(out);
        uint64_t pending = 0;
        int count = 0;
        auto send_pending = [&] {
            if (count > 32) {
                bits.put(static_cast<uint32_t>(pending >> 32), count - 32);
                count = 32;
            }
            bits.put(static_cast<uint32_t>(pending) & static_cast<uint32_t>((uint64_t(1) << count) - 1), count);
            pending = 0;
            count = 0;
        };
        int prev = ss - 1;
        uint64_t rest = olds;  // the old coefficients after prev
        for (uint64_t todo = ones; todo; todo &= todo - 1) {
            const int j = tarvik::trailing_zeros(todo);
            // The old coefficients at positions prev + 1 to j - 1.
            const uint64_t between = rest & ((todo & (~todo + 1)) - 1);
            rest ^= between;
            const int gap = j - prev - 1;
            int r;
            if (gap < 16) {
                // No ZRL can fall in between: at most 15 correction bits,
                // sent with the symbol and its sign as one code.
                for (uint64_t walk = between; walk; walk &= walk - 1) {
                    pending = (pending << 1) | ((m.odd >> tarvik::trailing_zeros(walk)) & 1);
                    ++count;
                }
                r = gap - count;
                const int symbol = r * 16 + 1;
                bits.put((((t.code[symbol] << 1) | (block[j] > 0 ? 1u : 0u)) << count) |
                             static_cast<uint32_t>(pending),
                         t.length[symbol] + 1 + count);
                pending = 0;
                count = 0;
            } else {
                // Every zero counts towards the run; a ZRL after each 16
                // sends the correction bits gathered so far.
                r = 0;
                int at = prev;
                auto zero_runs = [&] {
                    while (r >= 16) {
                        bits.put(t.code[0xF0], t.length[0xF0]);
                        send_pending();
                        r -= 16;
                    }
                };
                for (uint64_t walk = between; walk; walk &= walk - 1) {
                    const int k = tarvik::trailing_zeros(walk);
                    r += k - at - 1;
                    at = k;
                    zero_runs();
                    pending = (pending << 1) | ((m.odd >> k) & 1);
                    ++count;
                }
                r += j - at - 1;
                zero_runs();
                const int symbol = r * 16 + 1;
                bits.put((t.code[symbol] << 1) | (block[j] > 0 ? 1u : 0u), t.length[symbol] + 1);
                send_pending();
            }
            prev = j;
        }
    }
    // After E only correction bits (E is ss - 1, possibly -1, when no
    // coefficient becomes non-zero).
    const uint64_t up_to_e = last_one >= 0 ? (uint64_t(2) << last_one) - 1 : 0;
    if (last_one < 63) corr.push_selected(m.odd, olds & ~up_to_e);
    if (corr.error) return false;
    if (last_one < se) {
        if (t.max_eob_run == 0) return false;
        if (++eob_run == t.max_eob_run) {
            emit_eob_run(out, t, eob_run);
            corr.flush(out);
        }
    }
    return true;
}

}  // namespace jpeg_detail
