// The scans of a file decoded side by side: the scheduler, and what it
// needs of the Huffman decoder (jpeg_decoder.cpp).
//
// A compression on several threads, whose check runs beside the later
// stages, decodes a file's scans side by side, and a sequential scan in
// parts of whole restart intervals: each part on a reader of its own over
// its own bytes, with the scan's setting as the header walk left it at its
// SOS, once the parts of earlier scans that share a plane with it are done.
// What a part would change in the instance (its warnings, the fill bits it
// meets) is played back in order, so that the instance ends as the serial
// pass leaves it. The serial pass decodes the file instead, on cleared
// planes, whenever that is not certain: a part that fails or does not end
// exactly where the next one's bytes begin (the serial pass would read on
// into them, or start the next part early).
//
// Nothing here is visible outside codec/jpeg.
#pragma once

#include <cstdint>

#include "codec/frame/codec_instance.h"
#include "codec/frame/messages.h"
#include "codec/jpeg/jpeg_internal.h"

namespace jpeg_detail {

// What decoding a scan on its own would change in the instance, in order:
// the warnings it gives and the fill bits it meets (one entry for a run of
// equal fills, which change nothing after the first). Full: too many to
// keep, the scan is decoded again with the others in order.
struct ScanEvents {
    struct Event {
        MessageCode warning;  // or None, for a fill
        int fill;
    };
    static constexpr int kMost = 32;
    Event list[kMost];
    int count = 0;
    bool full = false;
    void add(MessageCode warning, int fill) {
        const bool is_fill = warning == MessageCode::None;
        if (is_fill && count > 0 && list[count - 1].warning == MessageCode::None && list[count - 1].fill == fill)
            return;
        if (count == kMost) {
            full = true;
            return;
        }
        list[count++] = Event{warning, fill};
    }
};


// One part of the scans, decoded on a thread of its own: a whole scan, or
// some whole restart intervals of a sequential scan.
// What the thread needs is its own: the thread decodes on an instance of its
// own over the frame (make_thread_instance) with the scan's setting put in.
struct ScanPart {
    const CodecInstance* frame;  // the instance being decoded: read only while the parts run
    ScanSetting setting;    // the tables and scan parameters as the header walk left them at the SOS
    ScanEvents events;
    int32_t begin, end;     // its bytes in scan_bytes
    int32_t first_unit, end_unit;  // a part of a sequential scan: its restart intervals' units
    uint64_t written[4];    // as the serial pass has them when it begins the scan
};

// The scheduler (scan_scheduler.cpp): decodes the parts of inst's scans side
// by side on up to its threads; false when the serial pass is to decode the
// file (the instance and the planes are then as they were before).
bool decode_side_by_side(CodecInstance* inst);

// Of the decoder (jpeg_decoder.cpp):
// Whether every table the current scan codes with has been defined.
bool scan_tables_present(const CodecInstance* inst);
// Decodes one part on its own reader, its changes to the instance into its
// events; true when it decoded and ended exactly at the end of its bytes.
bool decode_scan_part(ScanPart& part);
// Plays the parts' events back into inst, in order, as the serial pass
// would have raised them.
void replay_scan_events(CodecInstance* inst, const ScanEvents* const* events, int count);

}  // namespace jpeg_detail
