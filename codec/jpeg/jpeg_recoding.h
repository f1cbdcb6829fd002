// The reconstruction check done during decoding: every block is coded again
// the moment it is decoded, while it is still in the cache, and the bytes the
// writer would make of it are compared with the input as they come.
//
// It answers exactly what the whole-file comparison answers (re-encode every
// scan from the final planes, write the file, compare), so it only decides
// where it can be sure that re-encoding a scan at the time it is decoded
// gives what re-encoding it from the final planes would:
// - every coefficient is first coded by one scan, and later only refined one
//   bit lower at a time (the order T.81 G.1.1.1 prescribes), so that later
//   scans change no bit an earlier scan codes;
// - a fill bit is only needed where the decoder has met one already, and the
//   decoder never meets fill bits of another value;
// - no restart interval codes to nothing, no block fails to code, and no
//   first AC scan leaves a value that a refinement could wrap around.
// Anywhere else it gives up, and check_reconstruction re-encodes the whole
// file as before.
//
// Most scans are not coded again at all. The decoding tree holds exactly the
// one code of each symbol that the encoder writes (a symbol listed twice
// keeps its last code in both), and value bits, DC refinement bits and
// correction bits come out of the planes as they went in. So a sequential
// block that the decoder read without an explicitly coded zero, a trailing
// zero run or a value that cannot be coded codes again to exactly the bits it
// was read from; and so does a refinement scan whose end-of-band runs are
// those the encoder forms (one ends only where the next block has a new
// coefficient, where it reached the table's longest, or with the interval),
// in which no block ends with a ZRL. Such a scan's bytes are the input's own,
// up to the fill bits of each interval, which the writer's value replaces.
// First AC scans are read the same way: where a block is coded otherwise (a
// ZRL that ends it, a run that claims blocks past its interval or scan, a
// value the encoder cannot code) or an empty block starts a run after one the
// encoder would have lengthened, the scan is coded again from that block's
// first bit, or from that run's symbol with the run pending. So is a
// sequential scan from its first block that is not of the kind above; in a
// refinement scan the whole-file comparison decides.
//
// Nothing here is visible outside codec/jpeg.
#pragma once

#include <cstdint>

#include "codec/frame/bit_io.h"
#include "codec/frame/codec_instance.h"
#include "codec/jpeg/jpeg_block_coding.h"
#include "codec/jpeg/jpeg_internal.h"

namespace jpeg_detail {

class DecodeCheck {
public:
    enum Verdict : uint8_t { UNDECIDED = 0, SAME = 1, DIFFERENT = 2 };

    // Re-encoding runs while active() holds.
    bool active() const { return coding; }
    // The scan's bytes are taken from the input as decoded (see above);
    // the decoder codes no block again.
    bool direct() const { return coding && direct_scan; }

    explicit DecodeCheck(CodecInstance* instance) : inst(instance), out(kBufferBytes) {}
    ~DecodeCheck();
    DecodeCheck(const DecodeCheck&) = delete;
    DecodeCheck& operator=(const DecodeCheck&) = delete;

    // Before the first scan; scans: the number of scans the reader found.
    void start(int32_t scans);
    // After a DHT segment: the tables as they now stand (made for coding
    // when a scan first uses them).
    void tables_changed();
    // Before decoding a scan with this layout (the scan parameters are set);
    // bit_position: the decoder's position in scan_bytes.
    void begin_scan(const ScanLayout& layout, int64_t bit_position);
    // At each restart and at the end of the scan, after the decoder aligned;
    // bit_position: where the fill bits began.
    void boundary(bool at_end, int64_t bit_position);
    // Direct scans: the decoder has read up to bit_position.
    void progress(int64_t bit_position) {
        if ((bit_position >> 3) - handed >= static_cast<int64_t>(kHandOnBytes)) hand_on_input(bit_position >> 3);
    }
    // Direct scans: the block starting at bit_position, with the DC
    // predictions preds before it and pending_run blocks of an end-of-band
    // run the encoder has not written yet, is not coded as the encoder
    // codes it; from it on the scan is coded again.
    void recode_from(int64_t bit_position, const int16_t* preds, int32_t pending_run = 0);
    // After the last scan: stores the verdict in the instance.
    void finish();
    // Something the check cannot follow: the whole-file comparison decides.
    void give_up() {
        undecidable = true;
        coding = false;
    }

    // The blocks, in the decoder's order, as they stand after decoding.
    void sequential_block(int i, int c, const int16_t* block) {
        bool coded;
        {
            BitWriter::Unit bits(out);
            coded = code_sequential_block(bits, *dc[i], *ac[i], dc_pred[c], block);
        }
        if (!coded) give_up();
        after_block();
    }
    void dc_first_block(int i, int c, int16_t value) {
        if (!code_dc_first(out, *dc[i], dc_pred[c], value, band.al)) give_up();
        after_block();
    }
    void dc_refine_block(int16_t value) {
        code_dc_refine(out, value, band.al);
        after_block();
    }
    void ac_first_block(const int16_t* block) {
        bool coded;
        {
            BitWriter::Unit bits(out);
            coded = code_ac_first_block(bits, *ac[0], band, eob_run, block);
        }
        if (!coded) give_up();
        after_block();
    }
    // n further blocks that are zero throughout the band.
    void ac_first_empty(int64_t n) {
        if (!code_ac_first_empty(out, *ac[0], eob_run, n)) give_up();
        after_block();
    }
    void ac_refine_block(const int16_t* block) {
        if (!code_ac_refine_block(out, corrections, *ac[0], band, eob_run, block)) give_up();
        after_block();
    }

private:
    // The table of class cls (0 DC, 1 AC) and that index, made from the
    // instance's codes if they changed since.
    const EncodeTable* table(int cls, int index);

    static constexpr size_t kBufferBytes = 64 * 1024;
    static constexpr size_t kHandOnBytes = 32 * 1024;
    enum Kind { SEQUENTIAL, DC_FIRST, DC_REFINE, AC_FIRST, AC_REFINE };

    CodecInstance* inst;
    BitWriter out;
    CorrectionBits corrections;
    CompareSink* compare = nullptr;
    JpegPieceWriter* writer = nullptr;
    EncodeTable tables[2][4];
    // Bit 4 * class + index: that table changed since it was last made from
    // the instance's codes (a small file's scans use two of the eight).
    uint8_t stale_tables = 0;
    const EncodeTable* dc[4] = {};
    const EncodeTable* ac[4] = {};
    AcBandShape band{0, 0, 0};
    Kind kind = SEQUENTIAL;
    int16_t dc_pred[4] = {0, 0, 0, 0};
    int32_t eob_run = 0;
    int64_t since_marker = 0;  // bytes since the scan's start or its last restart marker
    bool coding = false;       // re-encoding goes on
    bool tracking = false;     // the order of the scans is still followed
    bool undecidable = false;
    bool mismatch = false;     // the bytes differ (coding stopped there)
    bool direct_scan = false;  // the current scan's bytes come from the input
    int64_t handed = 0;        // direct scans: scan_bytes handed on up to here
    // Per component and position: the lowest bit that the scans so far have
    // given (0xFF: no scan yet).
    uint8_t lowest_bit[4][64];

    void after_block() {
        if (out.pos >= kHandOnBytes) hand_on();
    }
    void hand_on();
    // Hands on the input's scan bytes up to byte end.
    void hand_on_input(int64_t end);
    // Direct scans at an interval end: the bytes up to the fill bits, and
    // the last byte with the writer's fill bits. False after giving up.
    bool end_direct_interval(int64_t bit_position);
    void reset_interval() {
        dc_pred[0] = dc_pred[1] = dc_pred[2] = dc_pred[3] = 0;
        eob_run = 0;
    }
    // Follows the order of first scans and refinements; false where a scan
    // breaks it.
    bool follow_scan_order(const ScanLayout& layout);
};

}  // namespace jpeg_detail
