// The reconstruction check done during decoding (jpeg_recoding.h): the
// scan-level steps; the block-level ones are inline.
#include <cstring>
#include <new>

#include "codec/frame/codec_instance.h"
#include "codec/jpeg/jpeg_recoding.h"

namespace jpeg_detail {

DecodeCheck::~DecodeCheck() {
    delete writer;
    delete compare;
}

void DecodeCheck::start(int32_t scans) {
    size_t input_size;
    const uint8_t* input = jpeg_input(inst, &input_size);
    if (!input || out.error) return;
    compare = new (std::nothrow) CompareSink(input, input_size);
    if (!compare) return;
    writer = new (std::nothrow) JpegPieceWriter(inst, scans, compare);
    if (!writer) return;
    std::memset(lowest_bit, 0xFF, sizeof lowest_bit);
    coding = tracking = true;
    tables_changed();
}

void DecodeCheck::tables_changed() {
    if (!coding) return;
    stale_tables = 0xFF;
}

const EncodeTable* DecodeCheck::table(int cls, int index) {
    const uint8_t bit = static_cast<uint8_t>(1u << (4 * cls + index));
    if (stale_tables & bit) {
        prepare_table(inst->huff_codes[cls][index], &tables[cls][index]);
        stale_tables = static_cast<uint8_t>(stale_tables & ~bit);
    }
    return &tables[cls][index];
}

bool DecodeCheck::follow_scan_order(const ScanLayout& layout) {
    if (layout.component_count == 0) return false;
    if (inst->coding_mode != 2) {
        // A sequential scan codes its components whole, once.
        for (int i = 0; i < layout.component_count; ++i) {
            uint8_t* lowest = lowest_bit[layout.comps[i]];
            for (int k = 0; k < 64; ++k)
                if (lowest[k] != 0xFF) return false;
            std::memset(lowest, 0, 64);
        }
        return true;
    }
    const int ss = inst->spectral_start, se = inst->spectral_end, al = inst->approx_low;
    const bool first = inst->approx_high == 0;
    for (int i = 0; i < layout.component_count; ++i) {
        uint8_t* lowest = lowest_bit[layout.comps[i]];
        for (int k = ss; k <= se; ++k) {
            if (lowest[k] != (first ? 0xFF : al + 1)) return false;
            lowest[k] = static_cast<uint8_t>(al);
        }
    }
    return true;
}

void DecodeCheck::begin_scan(const ScanLayout& layout, int64_t bit_position) {
    if (!tracking) return;
    if (!follow_scan_order(layout)) {
        give_up();
        tracking = false;
        return;
    }
    if (!coding) return;
    if (!writer->next_scan()) {
        give_up();
        return;
    }
    if (inst->coding_mode != 2)
        kind = SEQUENTIAL;
    else if (inst->spectral_end == 0)
        kind = inst->approx_high == 0 ? DC_FIRST : DC_REFINE;
    else
        kind = inst->approx_high == 0 ? AC_FIRST : AC_REFINE;
    for (int i = 0; i < layout.component_count; ++i) {
        const ComponentRecord& r = inst->components[layout.comps[i]];
        dc[i] = table(0, r.dc_table);
        ac[i] = table(1, r.ac_table);
    }
    band = AcBandShape(inst->spectral_start, inst->spectral_end, inst->approx_low);
    reset_interval();
    since_marker = 0;
    direct_scan = (bit_position & 7) == 0 &&
                  bit_position <= static_cast<int64_t>(inst->scan_size) * 8;
    handed = bit_position >> 3;
}

void DecodeCheck::hand_on_input(int64_t end) {
    if (end > inst->scan_size) end = inst->scan_size;
    if (end <= handed) return;
    writer->scan_data(inst->scan_bytes + handed, static_cast<size_t>(end - handed));
    since_marker += end - handed;
    handed = end;
}

void DecodeCheck::recode_from(int64_t bit_position, const int16_t* preds, int32_t pending_run) {
    if (!direct()) return;
    if (bit_position > static_cast<int64_t>(inst->scan_size) * 8) {
        give_up();
        return;
    }
    // The writer's bits so far are the input's: the whole bytes go on, the
    // bits of the block's first byte before it start the coder's output.
    const int64_t full = bit_position >> 3;
    const int rem = static_cast<int>(bit_position & 7);
    hand_on_input(full);
    if (rem) out.put(static_cast<uint32_t>(inst->scan_bytes[full] >> (8 - rem)), rem);
    std::memcpy(dc_pred, preds, sizeof dc_pred);
    eob_run = pending_run;
    direct_scan = false;
}

bool DecodeCheck::end_direct_interval(int64_t bit_position) {
    // Bits past the end of the data came from nowhere.
    if (bit_position > static_cast<int64_t>(inst->scan_size) * 8) {
        give_up();
        return false;
    }
    const int64_t full = bit_position >> 3;
    const int rem = static_cast<int>(bit_position & 7);
    hand_on_input(full);
    if (rem) {
        // Fill bits where the decoder found none: as below.
        if (inst->pad_bit == 0xFF) {
            give_up();
            return false;
        }
        const auto keep = static_cast<uint8_t>(0xFF << (8 - rem));
        const auto byte = static_cast<uint8_t>((inst->scan_bytes[full] & keep) |
                                               (inst->pad_bit != 0 ? static_cast<uint8_t>(~keep) : 0));
        writer->scan_data(&byte, 1);
        since_marker += 1;
        handed = full + 1;
    }
    return true;
}

void DecodeCheck::hand_on() {
    writer->scan_data(out.data, out.pos);
    since_marker += static_cast<int64_t>(out.pos);
    out.pos = 0;
}

void DecodeCheck::boundary(bool at_end, int64_t bit_position) {
    // A conversion that stops here runs no check.
    if (inst->error_level >= inst->error_threshold) give_up();
    if (!coding) return;
    if (direct_scan) {
        if (!end_direct_interval(bit_position)) return;
    } else {
        if (kind == AC_FIRST || kind == AC_REFINE) emit_eob_run(out, *ac[0], eob_run);
        if (kind == AC_REFINE) corrections.flush(out);
        // Fill bits where the decoder found none: the writer would use a
        // value not known yet.
        if ((out.n & 7) != 0 && inst->pad_bit == 0xFF) {
            give_up();
            return;
        }
        out.pad(inst->pad_bit != 0 ? 1 : 0);
        if (out.error || corrections.error) {
            give_up();
            return;
        }
        hand_on();
    }
    if (at_end) {
        writer->end_scan(true);
    } else {
        // An interval of no bytes moves the writer's later markers.
        if (since_marker == 0) {
            give_up();
            return;
        }
        writer->restart_marker();
        since_marker = 0;
        reset_interval();
    }
    // Once the bytes differ, only the order of the later scans matters:
    // where it holds, the whole file would differ at the same byte.
    if (compare->differs) {
        mismatch = true;
        coding = false;
    }
}

void DecodeCheck::finish() {
    uint8_t verdict = UNDECIDED;
    if (tracking && !undecidable) {
        if (mismatch) {
            verdict = DIFFERENT;
        } else if (coding) {
            writer->finish();
            verdict = compare->same() ? SAME : DIFFERENT;
        }
    }
    coding = tracking = false;
    inst->reconstruction_verdict = verdict;
}

}  // namespace jpeg_detail
