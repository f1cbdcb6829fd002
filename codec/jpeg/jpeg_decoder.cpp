// Huffman decoding of every scan into the coefficient planes (T.81 Annex F
// for sequential, Annex G for progressive coding), with the checks that
// tell whether the canonical encoder will rebuild the same bytes.
//
// Speed: the bits come from the 64-bit window of BitReader instead of one
// byte at a time, and a 9-bit lookahead table resolves most codes in one
// step; longer codes continue the tree walk from the node the table names.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "codec/frame/bit_io.h"
#include "codec/frame/builtins.h"
#include "codec/frame/codec_instance.h"
#include "codec/frame/concurrent_check.h"
#include "codec/frame/messages.h"
#include "codec/frame/processor_variants.h"
#include "codec/frame/trace.h"
#include "codec/jpeg/jpeg_internal.h"
#include "codec/jpeg/jpeg_recoding.h"
#include "codec/jpeg/jpeg_stages.h"
#include "codec/jpeg/scan_scheduler.h"

using namespace jpeg_detail;

namespace {


constexpr int kLookBits = 9;
constexpr uint32_t kLeaf = 1u << 12;     // entry: symbol in bits 0-7, code length in bits 8-11
constexpr uint32_t kInvalid = 1u << 13;  // entry: no code starts with these bits
                                         // otherwise: internal node after kLookBits, in bits 16+

struct Lookahead {
    uint32_t entry[1 << kLookBits];
    // Symbol and value bits together, where both fit in kLookBits: the
    // value (extended, bits 0-15), the bits taken (bits 16-23) and the run
    // plus one, the step to the next position (bits 24-31; 0: not here).
    // End of block (symbol 0) is never here.
    uint32_t fast[1 << kLookBits];
};

inline int32_t extend(uint32_t v, int s);

void build_lookahead(const HuffTree& tree, Lookahead* table) {
    for (uint32_t v = 0; v < (1u << kLookBits); ++v) {
        uint32_t node = 0;
        uint32_t e = 0;
        bool done = false;
        for (int depth = 1; depth <= kLookBits; ++depth) {
            uint32_t bit = (v >> (kLookBits - depth)) & 1u;
            uint16_t next = bit ? tree.one_branch[node] : tree.zero_branch[node];
            if (next == 0) {
                e = kInvalid;
                done = true;
                break;
            }
            if (next >= 256) {
                e = kLeaf | (static_cast<uint32_t>(depth) << 8) | (next - 256u);
                done = true;
                break;
            }
            node = next;
        }
        table->entry[v] = done ? e : node << 16;
    }
    for (uint32_t v = 0; v < (1u << kLookBits); ++v) {
        uint32_t e = table->entry[v];
        table->fast[v] = 0;
        if (!(e & kLeaf)) continue;
        int len = static_cast<int>((e >> 8) & 15);
        int symbol = static_cast<int>(e & 255);
        int size = symbol & 15;
        // A zero coded explicitly (run r, size 0, r < 15) takes the long
        // way, where decoding notes it.
        if (symbol == 0 || len + size > kLookBits || (size == 0 && symbol != 0xF0)) continue;
        uint32_t bits = (v >> (kLookBits - len - size)) & ((1u << size) - 1u);
        int32_t value = size ? extend(bits, size) : 0;
        table->fast[v] = (static_cast<uint32_t>((symbol >> 4) + 1) << 24) |
                         (static_cast<uint32_t>(len + size) << 16) |
                         static_cast<uint16_t>(static_cast<int16_t>(value));
    }
}

// receive and extend (T.81 F.2.2.1) of s bits, s from 1 to 16: v < 2^s, and
// with its top bit clear it stands for v - 2^s + 1. Without a branch, as
// the sign of a coefficient is anybody's guess.
inline int32_t extend(uint32_t v, int s) {
    int32_t negative = static_cast<int32_t>((v >> (s - 1)) ^ 1u);
    return static_cast<int32_t>(v) - (negative << s) + negative;
}

inline int16_t scaled(int32_t v, int al) {
    return to16(static_cast<int32_t>(static_cast<uint32_t>(v) << al));
}

// The next symbol, or -1 for an invalid code. At least 16 bits must be in
// the buffer (need(16) or more).
inline int decode_symbol(BitReader& bits, const Lookahead& look, const HuffTree& tree) {
    uint32_t e = look.entry[bits.peek(kLookBits)];
    if (e & kLeaf) {
        bits.skip(static_cast<int>((e >> 8) & 15));
        return static_cast<int>(e & 255);
    }
    if (e & kInvalid) return -1;
    bits.skip(kLookBits);
    uint32_t node = e >> 16;
    // Codes are at most 16 bits long, so the walk ends within 7 more bits.
    for (;;) {
        uint16_t next = bits.take(1) ? tree.one_branch[node] : tree.zero_branch[node];
        if (next == 0) return -1;
        if (next >= 256) return next - 256;
        node = next;
    }
}


struct Decoder {
    CodecInstance* inst;
    BitReader bits;
    bool v3 = false;  // the x86-64-v3 code runs
    Lookahead looks[2][4];
    MessageCode last_warning = MessageCode::None;
    int16_t dc_pred[4] = {0, 0, 0, 0};
    int32_t eob_run = 0;   // blocks of a refinement run still to come
    int32_t last_run = 0;  // length of the latest end-of-band run
    int64_t visits = 0;
    // Planes written by an earlier scan of this pass, per component: the
    // others still hold the zeros of the set-up.
    uint64_t written[4] = {0, 0, 0, 0};
    BlockBatch batch;
    RowBands bands;
    DecodeCheck check;
    // A scan decoded on its own: what would change the instance goes here.
    ScanEvents* events = nullptr;
    // A sequential scan decoded in parts: the part's units (walk_blocks).
    int32_t first_unit = 0, end_unit = 0;

    explicit Decoder(CodecInstance* i) : inst(i), bits(i->scan_bytes, i->scan_size), check(i) {
        std::memset(batch.values, 0, sizeof batch.values);
    }

    void warn(MessageCode code) {
        if (events) {
            events->add(code, 0);
            return;
        }
        if (last_warning == code && inst->error_level == LEVEL_WARNING) return;
        set_error(inst, LEVEL_WARNING, code);
        last_warning = code;
    }
    void fail(int32_t unit) {
        set_error<MessageCode::DecodeError>(inst, LEVEL_ERROR, inst->scan_count, unit);
    }
    void align() {
        if (events) {
            const int fill = bits.skip_pad_bits(-1);
            if (fill >= 0) events->add(MessageCode::None, fill);
            return;
        }
        note_fill(bits.skip_pad_bits(inst->pad_bit));
    }
    // The fill bits of a byte's end: the first ones met are the file's, any
    // other is a warning.
    void note_fill(int fill) {
        if (inst->pad_bit == 0xFF) {
            inst->pad_bit = static_cast<uint8_t>(fill);
        } else if (fill != inst->pad_bit) {
            warn(MessageCode::Padbits);
            inst->pad_bit = 1;
            check.give_up();
        }
    }
    void reset_interval() {
        dc_pred[0] = dc_pred[1] = dc_pred[2] = dc_pred[3] = 0;
        eob_run = 0;
        last_run = 0;
    }
    // Coding the encoder would not write, in a scan whose bytes the check
    // takes from the input: the whole-file comparison decides.
    void unusual_coding() {
        if (check.direct()) check.give_up();
    }
    // An end-of-band run that starts a block directly after another run
    // that the encoder would rather have lengthened.
    void check_run_start(uint16_t max_eob_run) {
        if (last_run > 0 && last_run < static_cast<int32_t>(max_eob_run) - 1) warn(MessageCode::Inefficient);
    }
};

// Walks the blocks of a scan with fn, aligning the reader at each restart
// and at the end, where the interval state starts afresh.
template <class F>
bool for_each_block(Decoder& d, const ScanLayout& layout, F&& fn, RowBands* bands = nullptr) {
    d.reset_interval();
    return walk_blocks(
        d.inst, layout, bands, true, fn, [&](int32_t unit) { d.fail(unit); },
        [&](bool at_end) {
            const int64_t fill_start = d.bits.consumed();
            // A refinement run that claims blocks beyond the interval.
            if (d.eob_run > 0) d.unusual_coding();
            d.align();
            d.check.boundary(at_end, fill_start);
            if (!at_end) d.reset_interval();
            return true;
        },
        d.first_unit, d.end_unit);
}

// One sequential block (T.81 F.2.2): the DC difference, then the AC values,
// each handed to put(position, value). k ends past the last value coded;
// unusual is set by a symbol the encoder never writes (a zero coded
// explicitly) or a value it cannot code, and last_value is the value put
// last. False for a code that is not in the table or a run past the block.
template <class Put>
inline bool decode_block(BitReader& bits, const Lookahead& dc_look, const HuffTree& dc_tree, const Lookahead& look,
                         const HuffTree& tree, int32_t& diff, int& k, bool& unusual, int32_t& last_value,
                         Put&& put) {
    bits.need(32);
    int s = decode_symbol(bits, dc_look, dc_tree);
    // A DC difference of an 8-bit image has at most 11 bits.
    if (s < 0 || s > 11) return false;
    diff = s ? extend(bits.take(s), s) : 0;
    while (k <= 63) {
        bits.need(32);
        uint32_t f = look.fast[bits.peek(kLookBits)];
        int step;
        int32_t v;
        if (f >> 24) {
            bits.skip(static_cast<int>((f >> 16) & 0xFF));
            step = static_cast<int>(f >> 24);
            v = static_cast<int16_t>(f & 0xFFFF);
        } else {
            int rs = decode_symbol(bits, look, tree);
            if (rs < 0) return false;
            if (rs == 0) break;
            const int r = rs >> 4;
            const int size = rs & 15;
            unusual |= (size == 0 && r != 15) || size > 11;
            v = size ? extend(bits.take(size), size) : 0;
            step = r + 1;
        }
        k += step;
        if (k > 64) return false;
        put(k - 1, v);
        last_value = v;
    }
    return true;
}

bool decode_sequential(Decoder& d, const ScanLayout& layout) {
    CodecInstance* inst = d.inst;
    const Lookahead* dc_look[4];
    const Lookahead* ac_look[4];
    const HuffTree* dc_tree[4];
    const HuffTree* ac_tree[4];
    bool fresh = true;
    for (int i = 0; i < layout.component_count; ++i) {
        int c = layout.comps[i];
        const ComponentRecord& r = inst->components[c];
        dc_look[i] = &d.looks[0][r.dc_table];
        ac_look[i] = &d.looks[1][r.ac_table];
        dc_tree[i] = &inst->huff_trees[0][r.dc_table];
        ac_tree[i] = &inst->huff_trees[1][r.ac_table];
        if (d.written[c]) fresh = false;
        for (int j = 0; j < i; ++j)
            if (layout.comps[j] == c) fresh = false;
    }
    // After the block: the checks of its coding, the DC value from its
    // difference. False when decoding failed.
    auto finish_block = [&](bool decoded, const BitReader& bits, int c, int k, bool unusual, int32_t last_value,
                            int32_t diff, int16_t* dc) {
        if (!decoded) {
            d.bits = bits;
            return false;
        }
        const bool trailing_zero = k > 1 && last_value == 0;
        // d.bits still stands at the block's first bit.
        if ((unusual || trailing_zero) && d.check.direct()) d.check.recode_from(d.bits.consumed(), d.dc_pred);
        d.bits = bits;
        if (trailing_zero) d.warn(MessageCode::Inefficient);
        *dc = to16(diff + d.dc_pred[c]);
        d.dc_pred[c] = *dc;
        return true;
    };
    bool ok;
    if (fresh) {
        // The planes still hold the zeros of the set-up: each value goes
        // straight to its plane, and the runs of zeros are never written.
        int32_t progress = 0;
        ok = for_each_block(d, layout, [&](int i, int c, int32_t pos) {
            int16_t* const* planes = inst->coefficient_planes[c];
            // The reader's state in registers while the block is decoded
            // (the stores into the planes could otherwise reach it, as the
            // compiler sees it).
            BitReader bits = d.bits;
            int k = 1;
            int32_t diff = 0, last_value = 0;
            bool unusual = false;
            const bool decoded = decode_block(bits, *dc_look[i], *dc_tree[i], *ac_look[i], *ac_tree[i], diff, k,
                                              unusual, last_value,
                                              [&](int z, int32_t v) { planes[z][pos] = to16(v); });
            if (!finish_block(decoded, bits, c, k, unusual, last_value, diff, &planes[0][pos])) return false;
            if (d.check.active()) {
                if (!d.check.direct()) {
                    int16_t block[64];
                    for (int z = 0; z < 64; ++z) block[z] = planes[z][pos];
                    d.check.sequential_block(i, c, block);
                } else if (++progress == kBatch) {
                    progress = 0;
                    d.check.progress(d.bits.consumed());
                }
            }
            return true;
        });
    } else {
        BlockBatch& batch = d.batch;
        batch.count = 0;
        // The batch's blocks start out zero and are made zero again after
        // each flush by clearing just their non-zero positions (the runs of
        // zeros are never written).
        std::memset(batch.values, 0, sizeof batch.values);
        auto flush = [&] {
            batch.flush(inst->coefficient_planes, 0, 63, false, true);
            if (d.check.direct()) d.check.progress(d.bits.consumed());
        };
        ok = for_each_block(d, layout, [&](int i, int c, int32_t pos) {
            int16_t* block = batch.values[batch.count];
            BitReader bits = d.bits;
            int k = 1;
            int32_t diff = 0, last_value = 0;
            bool unusual = false;
            const bool decoded = decode_block(bits, *dc_look[i], *dc_tree[i], *ac_look[i], *ac_tree[i], diff, k,
                                              unusual, last_value, [&](int z, int32_t v) { block[z] = to16(v); });
            if (!finish_block(decoded, bits, c, k, unusual, last_value, diff, &block[0])) return false;
            if (d.check.active() && !d.check.direct()) d.check.sequential_block(i, c, block);
            batch.nonzero[batch.count] = nonzero_mask(block);
            batch.comp[batch.count] = c;
            batch.pos[batch.count] = pos;
            batch.end[batch.count] = static_cast<uint8_t>(k);
            if (++batch.count == kBatch) flush();
            return true;
        });
        flush();
    }
    for (int i = 0; i < layout.component_count; ++i) d.written[layout.comps[i]] = ~uint64_t(0);
    return ok;
}

bool decode_dc_first(Decoder& d, const ScanLayout& layout) {
    CodecInstance* inst = d.inst;
    const Lookahead* dc_look[4];
    const HuffTree* dc_tree[4];
    for (int i = 0; i < layout.component_count; ++i) {
        const ComponentRecord& r = inst->components[layout.comps[i]];
        dc_look[i] = &d.looks[0][r.dc_table];
        dc_tree[i] = &inst->huff_trees[0][r.dc_table];
    }
    int al = inst->approx_low;
    BitReader& bits = d.bits;
    return for_each_block(d, layout, [&](int i, int c, int32_t pos) {
        bits.need(32);
        int s = decode_symbol(bits, *dc_look[i], *dc_tree[i]);
        if (s < 0 || s > 11) return false;
        int32_t diff = s ? extend(bits.take(s), s) : 0;
        d.dc_pred[c] = to16(d.dc_pred[c] + diff);
        const int16_t value = scaled(d.dc_pred[c], al);
        inst->coefficient_planes[c][0][pos] = value;
        if (d.check.direct()) {
            // A value the point transform carries out of 16 bits codes
            // differently.
            if ((value >> al) != d.dc_pred[c]) d.check.give_up();
        } else if (d.check.active()) {
            d.check.dc_first_block(i, c, value);
        }
        d.written[c] |= 1;
        return true;
    });
}

bool decode_dc_refine(Decoder& d, const ScanLayout& layout) {
    CodecInstance* inst = d.inst;
    int al = inst->approx_low;
    BitReader& bits = d.bits;
    return for_each_block(d, layout, [&](int, int c, int32_t pos) {
        int16_t* plane = inst->coefficient_planes[c][0];
        plane[pos] = to16(plane[pos] + static_cast<int32_t>(bits.get(1) << al));
        if (d.check.active() && !d.check.direct()) d.check.dc_refine_block(plane[pos]);
        d.written[c] |= 1;
        return true;
    });
}

// What a first AC scan of one component decodes every block with.
struct FirstAcScan {
    const Lookahead& look;
    const HuffTree& tree;
    uint16_t max_eob_run;
    int ss, se, al;
};

// One block's band in a first AC scan: the symbols (runs of zeros ending in
// a value, or a run of sixteen) up to the band's end or to the start of an
// end-of-band run, whose length goes to eob_run (0 for none). end: the end of
// the coded part. With follow, symbol_at is where the latest symbol began.
// unusual is set for a value the encoder cannot code; false where the data
// cannot be decoded.
__attribute__((always_inline)) inline bool decode_first_band(BitReader& bits, const FirstAcScan& scan, int16_t* block,
                                                             bool follow, int64_t& symbol_at, int& end,
                                                             int32_t& eob_run, bool& unusual) {
    int k = scan.ss;
    while (k <= scan.se) {
        bits.need(32);
        if (follow) symbol_at = bits.consumed();
        const int rs = decode_symbol(bits, scan.look, scan.tree);
        if (rs < 0) return false;
        const int zero_run = rs >> 4;
        const int size = rs & 15;
        if (zero_run == 15 || size != 0) {
            const int32_t v = size ? extend(bits.take(size), size) : 0;
            unusual |= size > 11;
            if (k + zero_run > scan.se) return false;
            for (int z = 0; z < zero_run; ++z) block[k++] = 0;
            block[k++] = to16(v);
        } else {
            eob_run = static_cast<int32_t>((1u << zero_run) + bits.get(zero_run));
            break;
        }
    }
    end = k;
    return true;
}

// The coded part ss .. end - 1 of a block, with the point transform, into
// the batch for block position pos; unusual is set for what the encoder
// cannot code.
__attribute__((always_inline)) inline void batch_first_band(Decoder& d, const FirstAcScan& scan, int c, int32_t pos,
                                                            int16_t* block, int end, bool& unusual) {
    BlockBatch& batch = d.batch;
    uint64_t nonzero = 0;
    bool wraps = false;
    for (int z = scan.ss; z < end; ++z) {
        const int16_t v = block[z];
        block[z] = scaled(v, scan.al);
        nonzero |= static_cast<uint64_t>(block[z] != 0) << z;
        wraps |= block[z] == INT16_MIN;
        // The point transform carries it out of 16 bits.
        unusual |= (block[z] >> scan.al) != v;
    }
    // A refinement would carry this value round to positive.
    if (wraps) d.check.give_up();
    batch.nonzero[batch.count] = nonzero;
    batch.comp[batch.count] = c;
    batch.pos[batch.count] = pos;
    batch.end[batch.count] = static_cast<uint8_t>(end);
}

// An end-of-band run of eob_run blocks from the block at pos: the cursor moves
// past the empty blocks that follow it. passed: those blocks; step: what
// follows the run; unusual is set where the run's last block is dropped
// (the scan or the interval ends on it), which the encoder would not write.
// False where the run reaches past the interval or the scan.
__attribute__((always_inline)) inline bool pass_eob_run(const ComponentRecord& r, UnitCursor& cur, int32_t pos,
                                                        int32_t eob_run, int64_t& passed, UnitCursor::Step& step,
                                                        bool& unusual) {
    const int64_t bc = r.block_cols, uc = r.used_block_cols;
    const int64_t br = r.block_rows, ur = r.used_block_rows;
    const int64_t n = eob_run - 1;
    if (cur.restart_interval > 0) {
        if (n > cur.counter) return false;
        cur.counter -= static_cast<int32_t>(n);
    }
    int64_t p = pos + n;
    if (uc != bc) p += ((pos % bc + n) / uc) * (bc - uc);
    if (br != ur && p >= ur * bc) p += (br - ur) * bc;
    if (p > r.block_count) return false;
    // The blocks the run passes over: up to p, and p itself unless the scan
    // or the interval ends there.
    passed = n;
    if (p == r.block_count) {
        step = UnitCursor::END;
        passed = n - 1;
        unusual = true;
    } else {
        cur.row = static_cast<int32_t>(p / bc);
        cur.col = static_cast<int32_t>(p % bc);
        if (cur.restart_interval > 0 && cur.counter == 0) {
            step = UnitCursor::RESTART;
            passed = n - 1;
            unusual = true;
        } else {
            step = cur.advance();
        }
    }
    return true;
}

// First AC scan of one component: runs of empty blocks are skipped at once.
bool decode_ac_first(Decoder& d, const ScanLayout& layout) {
    CodecInstance* inst = d.inst;
    const int c = layout.comps[0];
    const ComponentRecord& r = inst->components[c];
    const FirstAcScan scan{d.looks[1][r.ac_table],
                           inst->huff_trees[1][r.ac_table],
                           inst->huff_codes[1][r.ac_table].max_eob_run,
                           inst->spectral_start,
                           inst->spectral_end,
                           inst->approx_low};
    const int ss = scan.ss, se = scan.se;
    // The reader's state in registers for the scan, given back to the
    // decoder where it aligns (which the scan's end follows). After an
    // error nothing reads it again.
    BitReader bits = d.bits;
    const uint64_t band = (se == 63 ? ~uint64_t(0) : (uint64_t(1) << (se + 1)) - 1) &
                          ~((uint64_t(1) << ss) - 1);
    const bool fresh = (d.written[c] & band) == 0;
    d.written[c] |= band;
    BlockBatch& batch = d.batch;
    batch.count = 0;
    struct Flush {
        BlockBatch& batch;
        int16_t* const (*planes)[64];
        int ss, se;
        bool fresh;
        ~Flush() { batch.flush(planes, ss, se, fresh); }
    } flush_at_exit{batch, inst->coefficient_planes, ss, se, fresh};

    UnitCursor cur;
    cur.start(inst, layout);
    d.reset_interval();
    // Where the scan's bytes come from the input (the check during
    // decoding): where each block and the latest end-of-band run began.
    const bool follow = d.check.direct();
    int64_t run_at = 0, symbol_at = 0;
    // The check's part of a block: where the bytes come from the input, a
    // block the encoder codes differently switches the scan to coding again,
    // from the block's first bit (or from the symbol of the run it should
    // have lengthened, with that run pending); then, or otherwise, the
    // block is coded again.
    auto check_block = [&](const int16_t* block, bool split, int64_t split_at, int32_t split_run, bool unusual,
                           int64_t block_at) {
        if (d.check.direct()) {
            if (split)
                d.check.recode_from(split_at, d.dc_pred, split_run);
            else if (unusual)
                d.check.recode_from(block_at, d.dc_pred, 0);
        }
        if (d.check.active() && !d.check.direct()) d.check.ac_first_block(block);
    };
    for (;;) {
        int16_t* block = batch.values[batch.count];
        for (int z = ss; z <= se; ++z) block[z] = 0;
        const int64_t block_at = follow ? bits.consumed() : 0;
        int end = ss;
        int32_t eob_run = 0;
        // A value the encoder cannot code.
        bool unusual = false;
        if (!decode_first_band(bits, scan, block, follow, symbol_at, end, eob_run, unusual)) {
            d.fail(cur.unit_number());
            return false;
        }
        const int32_t pos = cur.position();
        // The coded part ends with a ZRL: the encoder ends none with one.
        unusual |= end > ss && block[end - 1] == 0;
        if (end > ss) {
            batch_first_band(d, scan, c, pos, block, end, unusual);
            if (++batch.count == kBatch) batch.flush(inst->coefficient_planes, ss, se, fresh);
        }
        // A run that starts an empty block after a run the encoder would
        // have lengthened: the encoder's bits leave that run's symbol out.
        const bool split = eob_run > 0 && end == ss && d.last_run != 0 && d.last_run != scan.max_eob_run;
        const int64_t split_at = run_at;
        const int32_t split_run = d.last_run;
        if (eob_run > 0) {
            if (end == ss) d.check_run_start(scan.max_eob_run);
            d.last_run = eob_run;
            run_at = symbol_at;
        } else {
            d.last_run = 0;
        }

        UnitCursor::Step step;
        if (eob_run > 1) {
            int64_t passed = 0;
            if (!pass_eob_run(r, cur, pos, eob_run, passed, step, unusual)) {
                d.fail(cur.unit_number());
                return false;
            }
            check_block(block, split, split_at, split_run, unusual, block_at);
            if (d.check.active() && !d.check.direct()) d.check.ac_first_empty(passed);
        } else {
            check_block(block, split, split_at, split_run, unusual, block_at);
            step = cur.advance();
        }
        if (follow && (pos & 255) == 0 && d.check.direct()) d.check.progress(bits.consumed());
        if (step == UnitCursor::NEXT) continue;
        d.bits = bits;
        const int64_t fill_start = d.bits.consumed();
        d.align();
        bits = d.bits;
        d.check.boundary(step == UnitCursor::END, fill_start);
        if (step == UnitCursor::END) return true;
        cur.restart();
        d.reset_interval();
    }
}

// Bit k set where block[k] is not zero, for the positions k0 to k1 - 1
// (multiples of 8).
inline uint64_t nonzero_bits(const int16_t* block, int k0, int k1) {
    uint64_t mask = 0;
#if defined(__SSE2__)
    using namespace tarvik;
    const Lanes zero = lanes_zero();
    for (int k = k0; k < k1; k += 8) {
        Lanes z = lanes_equal(load_lanes(block + k), zero);
        uint64_t bits = static_cast<uint32_t>(byte_signs(pack_signed(z, zero))) & 0xFFu;
        mask |= (~bits & 0xFFu) << k;
    }
#else
    for (int k = k0; k < k1; ++k) mask |= static_cast<uint64_t>(block[k] != 0) << k;
#endif
    return mask;
}

// The changes that an AC refinement makes to one block, kept so that a block
// that fails to decode can be put back as it was (the planes keep only whole
// blocks): the positions grown up and down by a correction bit, and those
// that received a new value.
struct RefinedBlock {
    int16_t* values;
    const int16_t plus, minus;  // 1 and -1 at this scan's bit
    uint64_t grown_up = 0, grown_down = 0, placed = 0;

    // A correction bit b at position z: the magnitude grows by b at this
    // scan's bit.
    __attribute__((always_inline)) void correct(BitReader& bits, int z) {
        if (bits.get(1)) {
            if (values[z] > 0) {
                values[z] = to16(values[z] + plus);
                grown_up |= uint64_t(1) << z;
            } else {
                values[z] = to16(values[z] + minus);
                grown_down |= uint64_t(1) << z;
            }
        }
    }
    // A correction bit for each position of the mask, in order.
    __attribute__((always_inline)) void correct_each(BitReader& bits, uint64_t positions) {
        while (positions) {
            correct(bits, tarvik::trailing_zeros(positions));
            positions &= positions - 1;
        }
    }
    void place(int z, int16_t value) {
        values[z] = value;
        placed |= uint64_t(1) << z;
    }
    // Puts the block back as it was; false, for the caller to return.
    bool undo() {
        for (; grown_up; grown_up &= grown_up - 1) {
            const int z = tarvik::trailing_zeros(grown_up);
            values[z] = to16(values[z] - plus);
        }
        for (; grown_down; grown_down &= grown_down - 1) {
            const int z = tarvik::trailing_zeros(grown_down);
            values[z] = to16(values[z] - minus);
        }
        for (; placed; placed &= placed - 1) values[tarvik::trailing_zeros(placed)] = 0;
        return false;
    }
};

// What an AC refinement scan decodes every block with.
struct RefineScan {
    const Lookahead& look;
    const HuffTree& tree;
    uint16_t max_eob_run;
    int ss, se;
    uint64_t band;  // the positions ss .. se
    int16_t plus, minus;
};

// The refinement of one block: within an end-of-band run only the correction
// bits of the positions that were non-zero before this scan; otherwise the
// symbols of the band, each a run of positions that were zero before this
// scan ending with a new value of +-1 (or a run of sixteen, or the start of
// an end-of-band run), with the correction bits of the non-zero positions
// they pass. False (the block as it was) where the data cannot be decoded.
__attribute__((always_inline)) inline bool refine_block(Decoder& d, const RefineScan& scan, int16_t* values, int k0,
                                                        int k1) {
    BitReader& bits = d.bits;
    // Positions whose value before this scan was not zero.
    const uint64_t before = nonzero_bits(values, k0, k1) & scan.band;
    RefinedBlock block{values, scan.plus, scan.minus};
    if (d.eob_run > 0) {
        block.correct_each(bits, before);
        d.eob_run -= 1;
        return true;
    }
    int k = scan.ss;
    bool ended_with_run = false;
    // The last symbol was a ZRL: the encoder ends no block with one.
    bool zero_run_last = false;
    while (k <= scan.se) {
        bits.need(32);
        const int rs = decode_symbol(bits, scan.look, scan.tree);
        if (rs < 0) return block.undo();
        const int zero_run = rs >> 4;
        const int size = rs & 15;
        if (size == 0 && zero_run < 15) {
            const int32_t run = static_cast<int32_t>((1u << zero_run) + bits.get(zero_run));
            if (k == scan.ss) {
                d.check_run_start(scan.max_eob_run);
                // The encoder starts a run with an empty block only after a
                // run that reached its longest.
                if (d.last_run != 0 && d.last_run != scan.max_eob_run) d.unusual_coding();
            }
            if (zero_run_last) d.unusual_coding();
            d.last_run = run;
            block.correct_each(bits, before & ~((uint64_t(1) << k) - 1));
            d.eob_run = run - 1;
            ended_with_run = true;
            break;
        }
        if (size > 1) return block.undo();
        int16_t value = 0;
        if (size == 1) value = bits.get(1) ? scan.plus : scan.minus;
        // The symbol covers zero_run + 1 positions that were zero before
        // this scan (the last one receives the value, if any) and every
        // earlier non-zero position between them, which gets its correction
        // bit. Found on the masks, not position by position, which would
        // take a branch on every one.
        const uint64_t from_k = ~((uint64_t(1) << k) - 1);
        uint64_t zeros = ~before & scan.band & from_k;
#if TARVIK_V3_CODE
        if (d.v3)
            zeros = tarvik::deposit_bits(uint64_t(1) << zero_run, zeros);  // the zero after zero_run others
        else
#endif
            for (int z = 0; z < zero_run && zeros; ++z) zeros &= zeros - 1;
        if (!zeros) return block.undo();
        const int at = tarvik::trailing_zeros(zeros);
        block.correct_each(bits, before & from_k & ((uint64_t(1) << at) - 1));
        if (size == 1) block.place(at, value);
        zero_run_last = size == 0;
        k = at + 1;
    }
    if (!ended_with_run) {
        d.last_run = 0;
        if (zero_run_last) d.unusual_coding();
    }
    return true;
}

// AC refinement of one component (T.81 G.1.2.3). Each block row is worked
// on in a block-major copy; the positions that were non-zero before this
// scan (and so receive a correction bit) are known from a bit mask, and
// every change goes straight into the copy.
bool decode_ac_refine(Decoder& d, const ScanLayout& layout) {
    CodecInstance* inst = d.inst;
    const int c = layout.comps[0];
    const ComponentRecord& r = inst->components[c];
    const int ss = inst->spectral_start;
    const int se = inst->spectral_end;
    RowBands& bands = d.bands;
    if (!bands.start(inst, layout, ss, se)) {
        set_error(inst, LEVEL_ERROR, MessageCode::OutOfMemory);
        return false;
    }
    const uint64_t band = (se == 63 ? ~uint64_t(0) : (uint64_t(1) << (se + 1)) - 1) &
                          ~((uint64_t(1) << ss) - 1);
    d.written[c] |= band;
    const RefineScan scan{d.looks[1][r.ac_table],
                          inst->huff_trees[1][r.ac_table],
                          inst->huff_codes[1][r.ac_table].max_eob_run,
                          ss,
                          se,
                          band,
                          scaled(1, inst->approx_low),
                          scaled(-1, inst->approx_low)};
    bool ok = for_each_block(
        d, layout,
        [&](int, int, int32_t pos) {
            int16_t* values = bands.block(0, pos);
            if (!refine_block(d, scan, values, bands.k0, bands.k1)) return false;
            if (d.check.direct()) {
                if ((pos & 255) == 0) d.check.progress(d.bits.consumed());
            } else if (d.check.active()) {
                d.check.ac_refine_block(values);
            }
            return true;
        },
        &bands);
    bands.store();
    return ok;
}

// The tables a scan codes with: DC and AC, or for a progressive scan the
// DC table of a first DC scan and the AC table of an AC band (Se > 0).
struct ScanTables {
    bool dc, ac;
};
ScanTables scan_tables(const CodecInstance* inst) {
    const bool progressive = inst->coding_mode == 2;
    return {!progressive || (inst->spectral_start == 0 && inst->approx_high == 0),
            !progressive || inst->spectral_end > 0};
}

// Whether every table the scan codes with has been defined.
bool tables_defined(const CodecInstance* inst) {
    const ScanTables needs = scan_tables(inst);
    for (int i = 0; i < inst->scan_component_count; ++i) {
        const ComponentRecord& r = inst->components[inst->scan_components[i]];
        if ((needs.dc && !inst->huff_table_present[0][r.dc_table]) ||
            (needs.ac && !inst->huff_table_present[1][r.ac_table]))
            return false;
    }
    return true;
}

bool tables_present(Decoder& d) {
    CodecInstance* inst = d.inst;
    if (!tables_defined(inst)) {
        set_error<MessageCode::TableMissing>(inst, LEVEL_ERROR, inst->scan_count);
        return false;
    }
    const ScanTables needs = scan_tables(inst);
    bool built[2][4] = {};
    for (int i = 0; i < inst->scan_component_count; ++i) {
        const ComponentRecord& r = inst->components[inst->scan_components[i]];
        if (needs.dc && !built[0][r.dc_table]) {
            build_lookahead(inst->huff_trees[0][r.dc_table], &d.looks[0][r.dc_table]);
            built[0][r.dc_table] = true;
        }
        if (needs.ac && !built[1][r.ac_table]) {
            build_lookahead(inst->huff_trees[1][r.ac_table], &d.looks[1][r.ac_table]);
            built[1][r.ac_table] = true;
        }
    }
    return true;
}

bool decode_scan(Decoder& d) {
    CodecInstance* inst = d.inst;
    if (!tables_present(d)) return false;
    ScanLayout layout;
    plan_scan(inst, &layout);
    d.visits += layout.block_visits;
    if (d.visits > visit_budget(inst)) {
        d.fail(0);
        return false;
    }
    d.check.begin_scan(layout, d.bits.consumed());
    if (inst->coding_mode != 2) return decode_sequential(d, layout);
    if (inst->spectral_end == 0)
        return inst->approx_high == 0 ? decode_dc_first(d, layout) : decode_dc_refine(d, layout);
    // AC bands are coded one component at a time (T.81 G.1.1.1.1).
    if (layout.interleaved) {
        d.fail(0);
        return false;
    }
    return inst->approx_high == 0 ? decode_ac_first(d, layout) : decode_ac_refine(d, layout);
}

// One part of the scans on a reader of its own (scan_scheduler.h), on the
// thread's own instance.
inline bool decode_part(ScanPart& part, CodecInstance* view, bool v3) {
    Decoder d(view);
    d.v3 = v3;
    d.events = &part.events;
    d.bits = BitReader(view->scan_bytes + part.begin, part.end - part.begin);
    std::memcpy(d.written, part.written, sizeof d.written);
    d.first_unit = part.first_unit;
    d.end_unit = part.end_unit;
    if (!decode_scan(d)) return false;
    return !part.events.full && d.bits.consumed() == int64_t(part.end - part.begin) * 8;
}
TARVIK_PROCESSOR_VARIANTS_FLAG(bool, decode_part, (ScanPart& part, CodecInstance* view), decode_part, (part, view))

// Decodes every scan; with check, re-encodes each block as it goes and
// leaves the verdict in the instance. v3: the x86-64-v3 code runs.
inline bool decode_every_scan(CodecInstance* inst, bool check, bool v3) {
    Decoder decoder(inst);
    decoder.v3 = v3;
    Decoder* d = &decoder;
    if (check) d->check.start(inst->scan_count);
    inst->reconstruction_verdict = 0;
    inst->scan_count = 0;
    const bool ok = parse_header_segments(inst, true, [&](uint8_t type) {
        if (type == kDHT) d->check.tables_changed();
        if (type != kSOS) return true;
        if (!decode_scan(*d)) return false;
        inst->scan_count += 1;
        return true;
    });
    if (ok) {
        if (d->bits.overrun() != 0)
            set_error(inst, LEVEL_WARNING, MessageCode::Truncated);
        if (!d->bits.eof()) set_error(inst, LEVEL_WARNING, MessageCode::Surplus);
        d->check.finish();
    }
    return ok;
}

TARVIK_PROCESSOR_VARIANTS_FLAG(bool, decode, (CodecInstance* inst, bool check), decode_every_scan, (inst, check))

bool decode_all_scans(CodecInstance* inst, bool check) {
    // Side by side only where the check, which it leaves to the later stage,
    // runs on a thread of its own: the restart intervals of a sequential
    // file, or from three threads on several scans. (A whole check costs
    // more than the one during decoding: with two threads on two processors
    // the 50 MP progressive photo took 1.06 to 1.24 s side by side against
    // 1.00 to 1.12 s; a 33 MP photo with restart markers 0.49 to 0.59 s
    // against 0.55 to 0.62 s.)
    const bool parts = inst->coding_mode != 2 && inst->input_restart_count > 0;
    const bool scans = inst->scan_count > 1 && inst->body_threads >= 3;
    if (check && (parts || scans) && check_beside(inst)) {
        if (decode_side_by_side(inst)) return true;
    }
    return decode_for(inst)(inst, check);
}

}  // namespace

namespace jpeg_detail {

bool scan_tables_present(const CodecInstance* inst) { return tables_defined(inst); }

bool decode_scan_part(ScanPart& part) {
    // The frame, with the scan's own tables and parameters.
    auto* view = static_cast<CodecInstance*>(std::malloc(sizeof(CodecInstance)));
    if (!view) return false;
    make_thread_instance(view, part.frame);
    part.setting.restore(view);
    const bool ok = decode_part_for(view)(part, view);
    std::free(view);
    return ok;
}

void replay_scan_events(CodecInstance* inst, const ScanEvents* const* events, int count) {
    Decoder replay(inst);
    for (int k = 0; k < count; ++k) {
        const ScanEvents& e = *events[k];
        for (int i = 0; i < e.count; ++i) {
            if (e.list[i].warning != MessageCode::None)
                replay.warn(e.list[i].warning);
            else
                replay.note_fill(e.list[i].fill);
        }
    }
}

}  // namespace jpeg_detail

bool decode_scans(CodecInstance* inst) { return decode_all_scans(inst, true); }

bool decode_scans_without_check(CodecInstance* inst) { return decode_all_scans(inst, false); }
