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
    int16_t dc_pred[4] = {0, 0, 0, 0};
    int32_t eob_run = 0;
    int fill_ones;
    int64_t visits = 0;

    Encoder(CodecInstance* i, size_t initial)
        : inst(i), out(initial), fill_ones(i->pad_bit != 0 ? 1 : 0) {}

    void fail(int32_t unit) {
        set_error<MessageCode::EncodeError>(inst, LEVEL_ERROR, inst->scan_count, unit);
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
    set_error(e.inst, LEVEL_ERROR, MessageCode::OutOfMemory);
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
        code_dc_refine(out, inst->coefficient_planes[c][0][p], al);
        return true;
    }, nothing_pending);
}

// Progressive AC scans of one component (T.81 G.1.2.2 and G.1.2.3).
bool encode_ac_first(Encoder& e, Positions& pos, const ScanLayout& layout) {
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
        e.fail(0);
        return false;
    }
    return inst->approx_high == 0 ? encode_ac_first(e, pos, layout) : encode_ac_refine(e, pos, layout);
}

// Encodes every scan (encode_all_scans).
inline bool encode_every_scan(CodecInstance* inst, EncodedScans* result) {
    size_t initial = inst->scan_size > 0 ? static_cast<size_t>(inst->scan_size) + 65536 : 65536;
    Encoder encoder(inst, initial);
    Encoder* e = &encoder;
    prepare_tables(inst, e->tables);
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
            // Tables may be redefined between scans; take them as they stand.
            prepare_tables(inst, e->tables);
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

TARVIK_PROCESSOR_VARIANTS(bool, encode, (CodecInstance* inst, EncodedScans* result), encode_every_scan(inst, result))

}  // namespace

namespace jpeg_detail {

bool encode_all_scans(CodecInstance* inst, EncodedScans* result) {
    return encode_for(inst)(inst, result);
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
