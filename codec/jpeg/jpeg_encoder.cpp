// Huffman re-encoding of every scan from the coefficient planes, always in
// the one canonical way (T.81 Annex F and G as the usual encoders do it,
// with unlimited buffering of refinement correction bits), recording where
// each scan starts and where each restart interval ends.
#include <cstdlib>
#include <cstring>

#include "codec/frame/bit_io.h"
#include "codec/frame/codec_instance.h"
#include "codec/frame/messages.h"
#include "codec/frame/processor_variants.h"
#include "codec/jpeg/jpeg_block_coding.h"
#include "codec/jpeg/jpeg_internal.h"
#include "codec/jpeg/jpeg_stages.h"

using namespace jpeg_detail;

namespace {


struct Encoder {
    CodecInstance* inst;
    BitWriter out;
    CorrectionBits corrections;
    RowBands bands;
    EncodeTable tables[2][4];
    // Bit 4 * class + index: that table changed since it was last made from
    // the instance's codes (a small file's scans use two of the eight).
    uint8_t stale_tables = 0xFF;
    // Indexed by component number c, while the code tables and bands go by the component's slot i
    // in the scan; the two differ when a scan leaves out or reorders components.
    int16_t dc_pred[4] = {0, 0, 0, 0};
    int32_t eob_run = 0;
    int fill_ones;
    int64_t visits = 0;

    // A pad_bit of 0xFF, which the decoder uses for "no fill bits seen yet", counts as non-zero
    // here and so pads with ones.
    Encoder(CodecInstance* i, size_t initial)
        : inst(i), out(initial), fill_ones(i->pad_bit != 0 ? 1 : 0) {}

    void fail(int32_t unit) {
        set_error<MessageCode::EncodeError>(inst, LEVEL_ERROR, inst->scan_count, unit);
    }
    // The table of class cls (0 DC, 1 AC) and that index, made from the
    // instance's codes if they changed since.
    const EncodeTable* table(int cls, int index) {
        const uint8_t bit = static_cast<uint8_t>(1u << (4 * cls + index));
        if (stale_tables & bit) {
            prepare_table(inst->huff_codes[cls][index], &tables[cls][index]);
            stale_tables = static_cast<uint8_t>(stale_tables & ~bit);
        }
        return &tables[cls][index];
    }
};

// The result arrays of the encoding stage, grown as the scans come.
struct Positions {
    int32_t* scan_starts = nullptr;
    int32_t* restarts = nullptr;
    size_t restart_capacity = 0;
    int32_t restart_count = 0;
    // Frees only what was not handed over: encode_every_scan nulls each pointer it passes to the
    // result, and every early return leaves the cleanup to this.
    ~Positions() {
        std::free(scan_starts);
        std::free(restarts);
    }
    bool grow_scan_starts(int32_t entries) {
        auto* grown = static_cast<int32_t*>(
            std::realloc(scan_starts, static_cast<size_t>(entries) * sizeof(int32_t)));
        // After a failed realloc the old block is still valid and still owned here, so the pointer
        // is replaced only on success.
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
    // Does not grow the array: room for a scan's restarts has to be made before the scan is coded.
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
            // Must come before the padding: the pending run and correction bits belong to this
            // interval, and reset() would otherwise discard the run.
            if (!end_interval()) return false;
            e.out.pad(e.fill_ones);
            if (!at_end) {
                // The index of the interval's last byte, fill bits included: with 120 bytes
                // written so far, 119 is recorded.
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
    ScanTables(Encoder& e, const ScanLayout& layout) {
        for (int i = 0; i < layout.component_count; ++i) {
            const ComponentRecord& r = e.inst->components[layout.comps[i]];
            dc[i] = e.table(0, r.dc_table);
            ac[i] = e.table(1, r.ac_table);
        }
    }
};

bool start_bands(Encoder& e, const ScanLayout& layout, int first, int last) {
    if (e.bands.start(e.inst, layout, first, last)) return true;
    set_error(e.inst, LEVEL_ERROR, MessageCode::OutOfMemory);
    return false;
}

// The end_interval of sequential and DC scans, which hold back no run or correction bits between
// blocks.
bool nothing_pending() { return true; }

// Sequential scans (T.81 F.1.2), interleaved or not.
bool encode_sequential(Encoder& e, Positions& pos, const ScanLayout& layout) {
    const ScanTables tables(e, layout);
    const EncodeTable* const* dc = tables.dc;
    const EncodeTable* const* ac = tables.ac;
    RowBands& bands = e.bands;
    if (!start_bands(e, layout, 0, 63)) return false;
    return for_each_block(e, pos, layout, &bands, [&](int i, int c, int32_t p) {
        BitWriter::Unit bits(e.out);
        return code_sequential_block(bits, *dc[i], *ac[i], e.dc_pred[c], bands.block(i, p));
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
    // Only coefficient 0 is needed, so it is read straight from its plane and no row bands are set
    // up.
    return for_each_block(e, pos, layout, nullptr, [&](int i, int c, int32_t p) {
        return code_dc_first(out, *dc[i], e.dc_pred[c], inst->coefficient_planes[c][0][p], al);
    }, nothing_pending);
}

// Progressive DC refinement: bit Al of each coefficient.
bool encode_dc_refine(Encoder& e, Positions& pos, const ScanLayout& layout) {
    CodecInstance* inst = e.inst;
    BitWriter& out = e.out;
    const int al = inst->approx_low;
    return for_each_block(e, pos, layout, nullptr, [&](int, int c, int32_t p) {
        // Needs neither table nor prediction. With al = 1, a coefficient of 6 (binary 110) gives
        // the bit 1.
        code_dc_refine(out, inst->coefficient_planes[c][0][p], al);
        return true;
    }, nothing_pending);
}

// Progressive AC scans of one component (T.81 G.1.2.2 and G.1.2.3).
bool encode_ac_first(Encoder& e, Positions& pos, const ScanLayout& layout) {
    // The ScanTables object is a temporary, but the reference stays valid because it points into
    // e.tables, which outlives the scan.
    const EncodeTable& t = *ScanTables(e, layout).ac[0];
    const AcBandShape b(e.inst->spectral_start, e.inst->spectral_end, e.inst->approx_low);
    BitWriter& out = e.out;
    RowBands& bands = e.bands;
    auto flush_run = [&] {
        emit_eob_run(out, t, e.eob_run);
        return true;
    };
    if (!start_bands(e, layout, b.ss, b.se)) return false;
    return for_each_block(e, pos, layout, &bands, [&](int, int, int32_t p) {
        BitWriter::Unit bits(e.out);
        return code_ac_first_block(bits, t, b, e.eob_run, bands.block(0, p));
    }, flush_run);
}

bool encode_ac_refine(Encoder& e, Positions& pos, const ScanLayout& layout) {
    const EncodeTable& t = *ScanTables(e, layout).ac[0];
    const AcBandShape b(e.inst->spectral_start, e.inst->spectral_end, e.inst->approx_low);
    BitWriter& out = e.out;
    RowBands& bands = e.bands;
    CorrectionBits& corr = e.corrections;
    auto flush_all = [&] {
        // The run code goes out before the correction bits because the decoder reads the run
        // length first and then corrects the blocks it covers.
        emit_eob_run(out, t, e.eob_run);
        corr.flush(out);
        return !corr.error;
    };
    if (!start_bands(e, layout, b.ss, b.se)) return false;
    return for_each_block(e, pos, layout, &bands, [&](int, int, int32_t p) {
        return code_ac_refine_block(out, corr, t, b, e.eob_run, bands.block(0, p));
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
        // Unit 0 is reported since the scan as a whole is refused before any block is coded.
        e.fail(0);
        return false;
    }
    return inst->approx_high == 0 ? encode_ac_first(e, pos, layout) : encode_ac_refine(e, pos, layout);
}

// Encodes every scan (encode_all_scans).
inline bool encode_every_scan(CodecInstance* inst, EncodedScans* result) {
    size_t initial = inst->scan_size > 0 ? static_cast<size_t>(inst->scan_size) + 65536 : 65536;
    Encoder encoder(inst, initial);
    Encoder* e = &encoder;  // its tables are made as the scans first use them
    Positions pos;
    inst->scan_count = 0;
    inst->restart_position_count = 0;
    if (e->out.error || !pos.grow_scan_starts(1)) {
        set_error(inst, LEVEL_ERROR, MessageCode::OutOfMemory);
        return false;
    }
    pos.scan_starts[0] = 0;
    bool any_restarts = false;
    int64_t budget = visit_budget(inst);

    const bool walked = parse_header_segments(inst, true, [&](uint8_t type) {
        if (type == kDHT) {
            // Tables may be redefined between scans; take them as they
            // stand when a scan uses them.
            e->stale_tables = 0xFF;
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
            set_error(inst, LEVEL_ERROR, MessageCode::OutOfMemory);
            return false;
        }
        pos.scan_starts[inst->scan_count + 1] = 0;
        if (inst->restart_interval > 0) {
            int64_t units = layout.interleaved
                                ? inst->mcu_count
                                : inst->components[layout.comps[0]].block_count;
            int64_t entries = units / inst->restart_interval + pos.restart_count + 1;
            if (!pos.grow_restarts(static_cast<size_t>(entries))) {
                set_error(inst, LEVEL_ERROR, MessageCode::OutOfMemory);
                return false;
            }
            any_restarts = true;
        }
        pos.scan_starts[inst->scan_count] = static_cast<int32_t>(e->out.pos);
        if (!encode_scan(*e, pos, layout)) return false;
        if (e->out.error) {
            set_error(inst, LEVEL_ERROR, MessageCode::OutOfMemory);
            return false;
        }
        inst->scan_count += 1;
        return true;
    });
    if (!walked) return false;

    if (e->out.error) {
        set_error(inst, LEVEL_ERROR, MessageCode::OutOfMemory);
        return false;
    }
    int32_t size = static_cast<int32_t>(e->out.pos);
    pos.scan_starts[inst->scan_count] = size;
    if (any_restarts) {
        if (!pos.grow_restarts(static_cast<size_t>(pos.restart_count) + 1)) {
            set_error(inst, LEVEL_ERROR, MessageCode::OutOfMemory);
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

// One scan at a time, for the writer beside the model decoder.

bool out_of_memory(CodecInstance* inst) {
    set_error(inst, LEVEL_ERROR, MessageCode::OutOfMemory);
    return false;
}

// A first size for the bytes of so many block visits: their share of the
// input's scan bytes, which the container records.
size_t first_capacity(const CodecInstance* inst, int64_t visits) {
    int64_t blocks = 0;
    for (int c = 0; c < inst->component_count; ++c) blocks += inst->components[c].block_count;
    const int64_t guess = inst->scan_size > 0 && blocks > 0 ? inst->scan_size * visits / blocks : 0;
    return static_cast<size_t>(guess > 0 ? guess : 0) + 65536;
}

bool start_restarts(const CodecInstance* inst, Positions& pos, int64_t units) {
    if (inst->restart_interval <= 0) return true;
    return pos.grow_restarts(static_cast<size_t>(units / inst->restart_interval + 1));
}

// Hands the writer's bytes and the positions over to out.
void take_scan(Encoder& e, Positions& pos, CodedScan* out) {
    out->size = e.out.pos;
    out->bytes = e.out.data;
    e.out.data = nullptr;
    out->restarts = pos.restarts;
    pos.restarts = nullptr;
    out->restart_count = pos.restart_count;
}

inline bool code_whole_scan_with(CodecInstance* inst, const EncodeTable (&tables)[2][4], const ScanLayout& layout,
                       CodedScan* out) {
    Encoder e(inst, first_capacity(inst, layout.block_visits));
    std::memcpy(e.tables, tables, sizeof e.tables);
    e.stale_tables = 0;  // made for this scan: the instance's codes may be later ones
    Positions pos;
    const int64_t units = layout.interleaved ? inst->mcu_count : inst->components[layout.comps[0]].block_count;
    if (e.out.error || !start_restarts(inst, pos, units)) return out_of_memory(inst);
    if (!encode_scan(e, pos, layout)) return false;
    if (e.out.error) return out_of_memory(inst);
    take_scan(e, pos, out);
    return true;
}

// Scan component i of an interleaved layout as an interleaved layout of its
// own: the walk goes over the same MCUs (and so the same restart intervals)
// and visits that component's blocks alone.
void part_layout(const ScanLayout& layout, int i, ScanLayout* one) {
    *one = layout;
    one->component_count = 1;
    one->comps[0] = layout.comps[i];
    one->blocks_in_mcu[0] = layout.blocks_in_mcu[i];
    std::memcpy(one->offsets[0], layout.offsets[i], sizeof one->offsets[0]);
    one->step_h[0] = layout.step_h[i];
    one->row_step[0] = layout.row_step[i];
}

inline bool code_part_with(CodecInstance* inst, const EncodeTable (&tables)[2][4], const ScanLayout& layout, int i,
                      ComponentBits* out) {
    ScanLayout one;
    part_layout(layout, i, &one);
    const int64_t visits = static_cast<int64_t>(inst->mcu_count) * layout.blocks_in_mcu[i];
    Encoder e(inst, first_capacity(inst, visits));
    std::memcpy(e.tables, tables, sizeof e.tables);
    e.stale_tables = 0;  // made for this scan: the instance's codes may be later ones
    auto* starts = static_cast<uint32_t*>(std::malloc(static_cast<size_t>(visits + 1) * sizeof(uint32_t)));
    if (!starts || e.out.error) {
        std::free(starts);
        return out_of_memory(inst);
    }
    int64_t k = 0;
    // Bit offsets of 32 bits: a component of more than 512 MB of code is
    // left to the one-thread encoder.
    auto mark = [&] {
        const uint64_t at = static_cast<uint64_t>(e.out.pos) * 8 + static_cast<uint64_t>(e.out.n);
        if (at > UINT32_MAX || k > visits) return false;
        starts[k++] = static_cast<uint32_t>(at);
        return true;
    };
    const ScanTables t(e, one);
    const EncodeTable& dc = *t.dc[0];
    const EncodeTable& ac = *t.ac[0];
    auto fail = [&](int32_t unit) { e.fail(unit); };
    // No fill bits: the splice puts them in; the predictions start afresh
    // at each restart as in the whole scan.
    auto boundary = [&](bool) {
        e.dc_pred[0] = e.dc_pred[1] = e.dc_pred[2] = e.dc_pred[3] = 0;
        return true;
    };
    bool coded;
    if (inst->coding_mode != 2) {
        if (!start_bands(e, one, 0, 63)) {
            std::free(starts);
            return false;
        }
        coded = walk_blocks(inst, one, &e.bands, false, [&](int, int c, int32_t p) {
            if (!mark()) return false;
            BitWriter::Unit bits(e.out);
            return code_sequential_block(bits, dc, ac, e.dc_pred[c], e.bands.block(0, p));
        }, fail, boundary);
    } else if (inst->spectral_end == 0 && inst->approx_high == 0) {
        const int al = inst->approx_low;
        coded = walk_blocks(inst, one, nullptr, false, [&](int, int c, int32_t p) {
            return mark() && code_dc_first(e.out, dc, e.dc_pred[c], inst->coefficient_planes[c][0][p], al);
        }, fail, boundary);
    } else if (inst->spectral_end == 0) {
        const int al = inst->approx_low;
        coded = walk_blocks(inst, one, nullptr, false, [&](int, int c, int32_t p) {
            if (!mark()) return false;
            code_dc_refine(e.out, inst->coefficient_planes[c][0][p], al);
            return true;
        }, fail, boundary);
    } else {
        e.fail(0);
        coded = false;
    }
    // The end of the last block closes the offsets.
    if (!coded || k != visits || !mark()) {
        std::free(starts);
        if (coded) e.fail(0);
        return false;
    }
    // Every bit stored, and zero bytes beyond them for the splice's reads of
    // eight bytes.
    e.out.pad(0);
    uint8_t* tail = e.out.reserve(8);
    if (e.out.error) {
        std::free(starts);
        return out_of_memory(inst);
    }
    std::memset(tail, 0, 8);
    out->bytes = e.out.data;
    e.out.data = nullptr;
    out->starts = starts;
    out->visits = visits;
    return true;
}

// Appends bits a to b - 1 of src (most significant bit first).
inline void copy_bits(BitWriter& out, const uint8_t* src, uint64_t a, uint64_t b) {
    while (a < b) {
        BitWriter::Unit unit(out);
        const uint64_t stop = b - a > 2048 ? a + 2048 : b;
        for (; stop - a >= 32; a += 32)
            unit.put(static_cast<uint32_t>((tarvik::load_big_endian(src + (a >> 3)) << (a & 7)) >> 32), 32);
        if (a < stop) {
            const int len = static_cast<int>(stop - a);
            unit.put(static_cast<uint32_t>((tarvik::load_big_endian(src + (a >> 3)) << (a & 7)) >> (64 - len)), len);
            a = stop;
        }
    }
}

// The MCUs in order, each component's blocks of an MCU in one piece (they
// follow each other in its part); at each restart and at the end the fill
// bits, as for_each_block puts them.
inline bool splice_parts(CodecInstance* inst, const ScanLayout& layout, const ComponentBits* parts, CodedScan* out) {
    const int64_t mcus = inst->mcu_count;
    size_t bytes = 0;
    for (int i = 0; i < layout.component_count; ++i) {
        if (parts[i].visits != mcus * layout.blocks_in_mcu[i]) {
            set_error<MessageCode::EncodeError>(inst, LEVEL_ERROR, inst->scan_count, 0);
            return false;
        }
        bytes += parts[i].starts[parts[i].visits] / 8 + 1;
    }
    Encoder e(inst, bytes + bytes / 16 + 65536);
    Positions pos;
    if (e.out.error || !start_restarts(inst, pos, mcus)) return out_of_memory(inst);
    const int32_t interval = inst->restart_interval;
    int32_t left = interval;
    for (int64_t m = 0; m < mcus; ++m) {
        for (int i = 0; i < layout.component_count; ++i) {
            const int64_t k = m * layout.blocks_in_mcu[i];
            copy_bits(e.out, parts[i].bytes, parts[i].starts[k], parts[i].starts[k + layout.blocks_in_mcu[i]]);
        }
        if (interval > 0 && --left == 0 && m + 1 < mcus) {
            e.out.pad(e.fill_ones);
            pos.add_restart(static_cast<int32_t>(e.out.pos) - 1);
            left = interval;
        }
    }
    e.out.pad(e.fill_ones);
    if (e.out.error) return out_of_memory(inst);
    take_scan(e, pos, out);
    return true;
}

TARVIK_PROCESSOR_VARIANTS(bool, code_whole, (CodecInstance* inst, const EncodeTable (&tables)[2][4],
                                             const ScanLayout& layout, CodedScan* out),
                          code_whole_scan_with(inst, tables, layout, out))
TARVIK_PROCESSOR_VARIANTS(bool, code_part, (CodecInstance* inst, const EncodeTable (&tables)[2][4],
                                            const ScanLayout& layout, int i, ComponentBits* out),
                          code_part_with(inst, tables, layout, i, out))
TARVIK_PROCESSOR_VARIANTS(bool, splice, (CodecInstance* inst, const ScanLayout& layout, const ComponentBits* parts,
                                         CodedScan* out),
                          splice_parts(inst, layout, parts, out))
TARVIK_PROCESSOR_VARIANTS(bool, encode, (CodecInstance* inst, EncodedScans* result), encode_every_scan(inst, result))

}  // namespace

namespace jpeg_detail {

bool encode_all_scans(CodecInstance* inst, EncodedScans* result) {
    return encode_for(inst)(inst, result);
}

bool code_whole_scan(CodecInstance* inst, const EncodeTable (&tables)[2][4], const ScanLayout& layout,
                     CodedScan* out) {
    return code_whole_for(inst)(inst, tables, layout, out);
}

bool code_scan_part(CodecInstance* inst, const EncodeTable (&tables)[2][4], const ScanLayout& layout, int i,
                    ComponentBits* out) {
    return code_part_for(inst)(inst, tables, layout, i, out);
}

bool splice_scan_parts(CodecInstance* inst, const ScanLayout& layout, const ComponentBits* parts, CodedScan* out) {
    return splice_for(inst)(inst, layout, parts, out);
}

}  // namespace jpeg_detail

bool encode_scans(CodecInstance* inst) {
    EncodedScans out;
    if (!encode_all_scans(inst, &out)) return false;
    out.hand_over(inst);
    return true;
}
