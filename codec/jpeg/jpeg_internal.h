// Pieces shared by the files of the JPEG layer: the walk over the stored
// marker segments, the order in which a scan visits its units (T.81 A.2),
// the work bound of a header, the block-major copies of the planes, and
// the encoder entry used by both the decompression stage and the
// reconstruction check.
//
// Nothing here is visible outside codec/jpeg.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "codec/frame/builtins.h"
#include "codec/frame/codec_instance.h"
#include "codec/jpeg/jpeg_stages.h"

namespace jpeg_detail {

constexpr uint8_t kSOS = 0xDA;
constexpr uint8_t kDHT = 0xC4;
constexpr uint8_t kDRI = 0xDD;
constexpr uint8_t kEOI = 0xD9;
constexpr uint8_t kCOM = 0xFE;

// Walks the segments of header_bytes: 0xFF, type, two length bytes
// (counting themselves and the payload), payload.
struct SegmentWalker {
    const uint8_t* data;
    int32_t size;
    int32_t pos = 0;

    SegmentWalker(const uint8_t* d, int32_t n) : data(d), size(d ? n : 0) {}

    // 1 with the next segment (length counts the whole segment), 0 at the
    // end, -1 when a segment does not fit in what is left (a damaged header;
    // the reader itself never stores one).
    int next(uint8_t* type, int32_t* length, const uint8_t** segment) {
        if (pos >= size) return 0;
        if (size - pos < 4) {
            *type = size - pos >= 2 ? data[pos + 1] : 0;
            return -1;
        }
        *type = data[pos + 1];
        int32_t len = ((data[pos + 2] << 8) | data[pos + 3]) + 2;
        if (len < 4 || len > size - pos) return -1;
        *length = len;
        *segment = data + pos;
        pos += len;
        return 1;
    }
};

// Reports a header that ends inside a segment.
void report_damaged_header(CodecInstance* inst, uint8_t type);

// Walks header_bytes in file order and hands one group of segments to the
// marker parser: the table and scan segments (DHT, SOS, DRI) when
// tables_and_scans is set - the coders meet them as they go, so tables
// redefined between scans apply from the next scan on - and every other
// segment otherwise (image set-up). after_parse(type) runs after each parsed
// segment and stops the walk by returning false. False after a damaged
// header, a parser error or a stop.
template <typename AfterParse>
bool parse_header_segments(CodecInstance* inst, bool tables_and_scans, AfterParse&& after_parse) {
    SegmentWalker walk(inst->header_bytes, inst->header_size);
    uint8_t type = 0;
    int32_t length = 0;
    const uint8_t* segment = nullptr;
    for (;;) {
        int got = walk.next(&type, &length, &segment);
        if (got == 0) return true;
        if (got < 0) {
            report_damaged_header(inst, type);
            return false;
        }
        const bool table_or_scan = type == kDHT || type == kSOS || type == kDRI;
        if (table_or_scan != tables_and_scans) continue;
        if (!parse_marker_segment(inst, type, length, segment)) return false;
        if (!after_parse(type)) return false;
    }
}

// A scan's parameters as its SOS (and the DRI before it) set them: each
// component's choice of tables, the scan's components, its band and
// successive approximation, the restart interval.
struct ScanParameters {
    int32_t dc_table[4], ac_table[4];
    int32_t scan_component_count, scan_components[4];
    int32_t spectral_start, spectral_end, approx_high, approx_low;
    int32_t restart_interval;

    void save(const CodecInstance* inst) {
        for (int c = 0; c < 4; ++c) {
            dc_table[c] = inst->components[c].dc_table;
            ac_table[c] = inst->components[c].ac_table;
            scan_components[c] = inst->scan_components[c];
        }
        scan_component_count = inst->scan_component_count;
        spectral_start = inst->spectral_start;
        spectral_end = inst->spectral_end;
        approx_high = inst->approx_high;
        approx_low = inst->approx_low;
        restart_interval = inst->restart_interval;
    }
    void restore(CodecInstance* inst) const {
        for (int c = 0; c < 4; ++c) {
            inst->components[c].dc_table = dc_table[c];
            inst->components[c].ac_table = ac_table[c];
            inst->scan_components[c] = scan_components[c];
        }
        inst->scan_component_count = scan_component_count;
        inst->spectral_start = spectral_start;
        inst->spectral_end = spectral_end;
        inst->approx_high = approx_high;
        inst->approx_low = approx_low;
        inst->restart_interval = restart_interval;
    }
};

// What the walk over the table and scan segments (DHT, SOS, DRI) changes in
// an instance: the Huffman tables and the scan's parameters, with the number
// of the scan and the restart positions a coding pass counts. The
// reconstruction check puts it back after its encoding pass, so that the
// later stages see the instance as decoding left it; the scan scheduler
// takes each scan's setting at its SOS for the thread that decodes it.
struct ScanSetting {
    HuffCodeTable codes[2][4];
    HuffTree trees[2][4];
    uint8_t present[2][4];
    ScanParameters scan;
    int32_t scan_count, restart_position_count;

    void save(const CodecInstance* inst) {
        std::memcpy(codes, inst->huff_codes, sizeof codes);
        std::memcpy(trees, inst->huff_trees, sizeof trees);
        std::memcpy(present, inst->huff_table_present, sizeof present);
        scan.save(inst);
        scan_count = inst->scan_count;
        restart_position_count = inst->restart_position_count;
    }
    void restore(CodecInstance* inst) const {
        std::memcpy(inst->huff_codes, codes, sizeof codes);
        std::memcpy(inst->huff_trees, trees, sizeof trees);
        std::memcpy(inst->huff_table_present, present, sizeof present);
        scan.restore(inst);
        inst->scan_count = scan_count;
        inst->restart_position_count = restart_position_count;
    }
};

// Everything a scan needs to know about its units, from the current scan
// parameters and the frame geometry.
struct ScanLayout {
    bool interleaved;            // several components: units are MCUs
    int32_t component_count;     // scan components
    int32_t comps[4];            // component indexes
    int32_t unit_count;          // MCUs, or the used blocks of the one component
    int64_t block_visits;        // blocks the scan visits
    // Interleaved scans: block offsets inside an MCU, per scan component.
    int32_t blocks_in_mcu[4];
    int32_t offsets[4][256];     // (b / sampling_h) * block_cols + b % sampling_h
    int32_t step_h[4];           // sampling_h: columns per MCU
    int32_t row_step[4];         // sampling_v * block_cols: planes entries per MCU row
};

void plan_scan(const CodecInstance* inst, ScanLayout* layout);

// Visits the units of one scan in order and counts restart intervals.
// Non-interleaved scans walk the used block area row by row; interleaved
// scans walk the MCUs.
struct UnitCursor {
    enum Step { NEXT = 0, RESTART = 1, END = 2 };

    bool interleaved = false;
    int32_t mcu = 0, mcu_count = 0, mcu_cols = 0, mcu_col = 0, mcu_row = 0;
    int32_t row = 0, col = 0, used_rows = 0, used_cols = 0, block_cols = 0;
    int32_t restart_interval = 0, counter = 0;

    void start(const CodecInstance* inst, const ScanLayout& layout) {
        interleaved = layout.interleaved;
        mcu = mcu_col = mcu_row = 0;
        mcu_count = inst->mcu_count;
        mcu_cols = inst->mcu_cols;
        row = col = 0;
        if (!interleaved) {
            const ComponentRecord& r = inst->components[layout.comps[0]];
            used_rows = r.used_block_rows;
            used_cols = r.used_block_cols;
            block_cols = r.block_cols;
        }
        restart_interval = inst->restart_interval;
        counter = restart_interval;
    }
    // Moves to unit u of the scan (the first of a restart interval).
    void seek(int32_t u) {
        if (interleaved) {
            mcu = u;
            mcu_col = u % mcu_cols;
            mcu_row = u / mcu_cols;
        } else {
            row = u / used_cols;
            col = u % used_cols;
        }
    }
    // The units walked so far.
    int32_t units_before() const { return interleaved ? mcu : row * used_cols + col; }
    int32_t position() const { return row * block_cols + col; }
    // The number that error messages give: the MCU, or the block position.
    int32_t unit_number() const { return interleaved ? mcu : position(); }

    // Moves past the current unit. The end of the scan takes precedence
    // over a restart.
    Step advance() {
        bool end;
        if (interleaved) {
            ++mcu;
            if (++mcu_col == mcu_cols) {
                mcu_col = 0;
                ++mcu_row;
            }
            end = mcu >= mcu_count;
        } else {
            if (++col == used_cols) {
                col = 0;
                ++row;
            }
            end = row >= used_rows;
        }
        if (restart_interval > 0) {
            int32_t before = counter--;
            if (end) return END;
            return before == 1 ? RESTART : NEXT;
        }
        return end ? END : NEXT;
    }
    void restart() { counter = restart_interval; }
};

// The planes are 64 separate allocations per component, and large ones all
// start at the same offset within a page: touching coefficient k of one
// block in all 64 planes at once makes every access fall into the same cache
// set. Blocks are therefore moved between the planes and a small local
// buffer in groups, one plane at a time.
constexpr int kBatch = 32;

#if defined(__SSE2__)
// Transposes the 8 x 8 matrix of 16-bit values in r[0..7] in place.
inline void transpose8x8(tarvik::Lanes r[8]) {
    using namespace tarvik;
    Lanes a0 = interleave_low16(r[0], r[1]), a1 = interleave_high16(r[0], r[1]);
    Lanes a2 = interleave_low16(r[2], r[3]), a3 = interleave_high16(r[2], r[3]);
    Lanes a4 = interleave_low16(r[4], r[5]), a5 = interleave_high16(r[4], r[5]);
    Lanes a6 = interleave_low16(r[6], r[7]), a7 = interleave_high16(r[6], r[7]);
    Lanes b0 = interleave_low32(a0, a2), b1 = interleave_high32(a0, a2);
    Lanes b2 = interleave_low32(a1, a3), b3 = interleave_high32(a1, a3);
    Lanes b4 = interleave_low32(a4, a6), b5 = interleave_high32(a4, a6);
    Lanes b6 = interleave_low32(a5, a7), b7 = interleave_high32(a5, a7);
    r[0] = interleave_low64(b0, b4);
    r[1] = interleave_high64(b0, b4);
    r[2] = interleave_low64(b1, b5);
    r[3] = interleave_high64(b1, b5);
    r[4] = interleave_low64(b2, b6);
    r[5] = interleave_high64(b2, b6);
    r[6] = interleave_low64(b3, b7);
    r[7] = interleave_high64(b3, b7);
}
#endif

// Copies n blocks (n a multiple of 8) from the planes into block-major
// order: dst[b * 64 + k] = plane[k][start + b] for the planes k0 to k1 - 1
// (k0 and k1 multiples of 8). Each plane is read front to back, which the
// memory system streams; 8 x 8 tiles are transposed in registers.
inline void planes_to_blocks(int16_t* const* planes, int32_t start, int32_t n, int k0, int k1,
                             int16_t* dst) {
#if defined(__SSE2__)
    using namespace tarvik;
    for (int k = k0; k < k1; k += 8) {
        const int16_t* p[8];
        for (int j = 0; j < 8; ++j) p[j] = planes[k + j] + start;
        for (int32_t b = 0; b < n; b += 8) {
            Lanes r[8];
            for (int j = 0; j < 8; ++j) r[j] = load_lanes(p[j] + b);
            transpose8x8(r);
            int16_t* d = dst + static_cast<size_t>(b) * 64 + k;
            for (int j = 0; j < 8; ++j) store_lanes(d + 64 * j, r[j]);
        }
    }
#else
    for (int k = k0; k < k1; ++k) {
        const int16_t* p = planes[k] + start;
        for (int32_t b = 0; b < n; ++b) dst[static_cast<size_t>(b) * 64 + k] = p[b];
    }
#endif
}

// The reverse copy: plane[k][start + b] = src[b * 64 + k].
inline void blocks_to_planes(const int16_t* src, int32_t start, int32_t n, int k0, int k1,
                             int16_t* const* planes) {
#if defined(__SSE2__)
    using namespace tarvik;
    for (int k = k0; k < k1; k += 8) {
        int16_t* p[8];
        for (int j = 0; j < 8; ++j) p[j] = planes[k + j] + start;
        for (int32_t b = 0; b < n; b += 8) {
            Lanes r[8];
            const int16_t* s = src + static_cast<size_t>(b) * 64 + k;
            for (int j = 0; j < 8; ++j) r[j] = load_lanes(s + 64 * j);
            transpose8x8(r);
            for (int j = 0; j < 8; ++j) store_lanes(p[j] + b, r[j]);
        }
    }
#else
    for (int k = k0; k < k1; ++k) {
        int16_t* p = planes[k] + start;
        for (int32_t b = 0; b < n; ++b) p[b] = src[static_cast<size_t>(b) * 64 + k];
    }
#endif
}

// Block-major copies, for each component of a scan, of the blocks of the
// current unit row: the sampling_v block rows of an MCU row (interleaved
// scans), or the used part of one block row (single-component scans).
// Coding visits the blocks of a row in an order that jumps between rows
// and components; the copy turns that into reads of one small buffer, while
// the planes themselves are read in order.
struct RowBands {
    int16_t* buf[4] = {nullptr, nullptr, nullptr, nullptr};
    int32_t base[4] = {0, 0, 0, 0};  // plane index of each band's first block
    int32_t length[4] = {0, 0, 0, 0};
    int32_t count = 0;
    int k0 = 0, k1 = 64;             // planes copied, rounded out to multiples of 8
    int32_t row = -1;                // unit row now held
    int16_t* const (*planes)[64] = nullptr;
    const int32_t* comps = nullptr;
    int32_t stride[4] = {0, 0, 0, 0};  // plane entries per unit row

    RowBands() = default;
    RowBands(const RowBands&) = delete;
    RowBands& operator=(const RowBands&) = delete;
    ~RowBands() { release(); }
    void release() {
        for (int16_t*& b : buf) {
            std::free(b);
            b = nullptr;
        }
    }
    // Sets up the bands of a scan for the planes first to last; false when
    // memory runs out.
    bool start(const CodecInstance* inst, const ScanLayout& layout, int first, int last) {
        release();
        planes = inst->coefficient_planes;
        comps = layout.comps;
        count = layout.component_count;
        k0 = first & ~7;
        k1 = (last | 7) + 1;
        row = -1;
        for (int i = 0; i < count; ++i) {
            const ComponentRecord& r = inst->components[comps[i]];
            int32_t n = layout.interleaved ? r.sampling_v * r.block_cols : r.used_block_cols;
            stride[i] = layout.interleaved ? r.sampling_v * r.block_cols : r.block_cols;
            length[i] = (n + 7) & ~7;
            // The rounding reads at most 7 values past a band, inside the
            // plane's slack.
            buf[i] = static_cast<int16_t*>(std::malloc(static_cast<size_t>(length[i]) * 128));
            if (!buf[i]) return false;
        }
        return true;
    }
    // Writes the row held back into the planes (after changing it). The
    // values copied beyond a band's blocks go back unchanged.
    void store() const {
        if (row < 0) return;
        for (int i = 0; i < count; ++i)
            blocks_to_planes(buf[i], base[i], length[i], k0, k1, planes[comps[i]]);
    }
    // Makes unit row r (MCU row, or block row) available; with write_back,
    // the row held before is stored first.
    void load(int32_t r, bool write_back = false) {
        if (r == row) return;
        if (write_back) store();
        row = r;
        for (int i = 0; i < count; ++i) {
            base[i] = r * stride[i];
            planes_to_blocks(planes[comps[i]], base[i], length[i], k0, k1, buf[i]);
        }
    }
    // The block at plane position pos of scan component i, within the row held.
    int16_t* block(int i, int32_t pos) const {
        return buf[i] + static_cast<size_t>(pos - base[i]) * 64;
    }
};

// Runs block(scan component index, component, block position) over every
// block of a scan in order; the decoder and the encoder both walk scans
// with it. With bands, each unit's row is loaded into them first (with
// write_back, the row held before is stored). At each restart and at the
// end of the scan, boundary(at_end) runs; a block or a boundary that
// returns false ends the walk after fail(number of the unit).
// A part of a scan, whole restart intervals: its units first_unit to
// end_unit - 1 (end_unit 0: to the end of the scan), whose last boundary
// counts as the end.
template <class Block, class Fail, class Boundary>
bool walk_blocks(const CodecInstance* inst, const ScanLayout& layout, RowBands* bands, bool write_back,
                 Block&& block, Fail&& fail, Boundary&& boundary, int32_t first_unit = 0, int32_t end_unit = 0) {
    UnitCursor cur;
    cur.start(inst, layout);
    if (first_unit > 0) cur.seek(first_unit);
    for (;;) {
        if (bands) bands->load(layout.interleaved ? cur.mcu_row : cur.row, write_back);
        if (layout.interleaved) {
            for (int i = 0; i < layout.component_count; ++i) {
                int32_t base = cur.mcu_row * layout.row_step[i] + cur.mcu_col * layout.step_h[i];
                const int32_t* off = layout.offsets[i];
                for (int b = 0; b < layout.blocks_in_mcu[i]; ++b) {
                    if (!block(i, layout.comps[i], base + off[b])) {
                        fail(cur.unit_number());
                        return false;
                    }
                }
            }
        } else if (!block(0, layout.comps[0], cur.position())) {
            fail(cur.unit_number());
            return false;
        }
        UnitCursor::Step step = cur.advance();
        if (step == UnitCursor::NEXT) continue;
        const bool at_end = step == UnitCursor::END || cur.units_before() == end_unit;
        if (!boundary(at_end)) {
            fail(cur.unit_number());
            return false;
        }
        if (at_end) return true;
        cur.restart();
    }
}

// Decoded blocks waiting to be written, one plane at a time.
struct BlockBatch {
    int count = 0;
    int32_t comp[kBatch];
    int32_t pos[kBatch];
    uint8_t end[kBatch];      // positions first .. end - 1 are written
    uint64_t nonzero[kBatch]; // bit k: values[.][k] is not zero
    int16_t values[kBatch][64];

    // Writes positions first to end - 1 of every block. When the planes of
    // the band still hold the zeros of the set-up (fresh), only the non-zero
    // values need storing: planes that stay zero are never touched.
    // With clear, the non-zero values of the blocks are set back to zero.
    void flush(int16_t* const (*planes)[64], int first, int last, bool fresh, bool clear = false) {
        if (fresh) {
            for (int j = 0; j < count; ++j) {
                uint64_t m = nonzero[j];
                int16_t* const* p = planes[comp[j]];
                int16_t* v = values[j];
                while (m) {
                    int k = tarvik::trailing_zeros(m);
                    m &= m - 1;
                    p[k][pos[j]] = v[k];
                    if (clear) v[k] = 0;
                }
            }
        } else {
            for (int k = first; k <= last; ++k)
                for (int j = 0; j < count; ++j)
                    if (k < end[j]) planes[comp[j]][k][pos[j]] = values[j][k];
            if (clear)
                for (int j = 0; j < count; ++j)
                    for (uint64_t m = nonzero[j]; m; m &= m - 1) values[j][tarvik::trailing_zeros(m)] = 0;
        }
        count = 0;
    }
};

// Upper bound on the block visits of all scans of one image. A real JPEG
// visits every block a few times (once per scan that covers it); a header
// with thousands of scans over a large frame would otherwise cost hours of
// decoding, or gigabytes of restart offsets, for a file of a few kilobytes.
int64_t visit_budget(const CodecInstance* inst);

// Makes the pages of component c's planes that decoding writes resident
// (zeroed, writable) ahead of it, where the system can do so without
// touching their contents: the writer beside the model decoder does so
// before the decoder reaches them. Nothing else changes.
void prefault_planes(const CodecInstance* inst, int c, bool from_the_end);

// Result of encoding every scan: the fields encode_scans stores.
struct EncodedScans {
    uint8_t* scan_bytes = nullptr;
    int32_t scan_size = 0;
    int32_t* scan_starts = nullptr;
    int32_t scan_count = 0;
    int32_t* restart_positions = nullptr;
    int32_t restart_position_count = 0;
    void release() {
        std::free(scan_bytes);
        std::free(scan_starts);
        std::free(restart_positions);
        scan_bytes = nullptr;
        scan_starts = nullptr;
        restart_positions = nullptr;
    }
    // Puts these scans into the instance in place of the ones it holds
    // (which are freed), and keeps nothing.
    void hand_over(CodecInstance* inst) {
        std::free(inst->scan_bytes);
        std::free(inst->scan_starts);
        std::free(inst->restart_positions);
        inst->scan_bytes = scan_bytes;
        inst->scan_size = scan_size;
        inst->scan_starts = scan_starts;
        inst->scan_count = scan_count;
        inst->restart_positions = restart_positions;
        inst->restart_position_count = restart_position_count;
        scan_bytes = nullptr;
        scan_starts = nullptr;
        restart_positions = nullptr;
    }
};

// Encodes every scan of header_bytes from the planes. On failure the
// message is set (level 2) and out holds nothing.
bool encode_all_scans(CodecInstance* inst, EncodedScans* out);

// The scans coded one at a time, apart from each other, for the writer that
// runs beside the model decoder: a scan of one component whole, and an
// interleaved scan (sequential, or progressive DC) as one bit string per
// scan component, block by block, spliced in MCU order once every
// component's string is there. Each runs on an instance whose scan fields
// (scan parameters, restart interval, the components' table numbers) are
// those of the scan, with tables the encoder's tables as they stood at it.
// They fail (the message set) where encode_all_scans would, or when memory
// runs out.
struct CodedScan {
    uint8_t* bytes = nullptr;       // the scan's bytes, fill bits included
    size_t size = 0;
    int32_t* restarts = nullptr;    // last byte of each interval but the last
    int32_t restart_count = 0;
    void release() {
        std::free(bytes);
        std::free(restarts);
        bytes = nullptr;
        restarts = nullptr;
        size = 0;
        restart_count = 0;
    }
};
struct ComponentBits {
    uint8_t* bytes = nullptr;       // the bits of every block, without fill bits
    uint32_t* starts = nullptr;     // the first bit of each block visit, and the end
    int64_t visits = 0;
    void release() {
        std::free(bytes);
        std::free(starts);
        bytes = nullptr;
        starts = nullptr;
        visits = 0;
    }
};
struct EncodeTable;
bool code_whole_scan(CodecInstance* inst, const EncodeTable (&tables)[2][4], const ScanLayout& layout,
                     CodedScan* out);
// Scan component i of an interleaved scan.
bool code_scan_part(CodecInstance* inst, const EncodeTable (&tables)[2][4], const ScanLayout& layout, int i,
                    ComponentBits* out);
bool splice_scan_parts(CodecInstance* inst, const ScanLayout& layout, const ComponentBits* parts, CodedScan* out);

// Where write_jpeg_pieces sends the bytes.
struct ByteSink {
    virtual ~ByteSink() = default;
    virtual void put(const uint8_t* data, size_t n) = 0;
};

constexpr size_t kStaging = 256 * 1024;

// Collects small pieces and passes them on in large blocks.
struct Staging {
    ByteSink* sink;
    uint8_t* buf;
    size_t used = 0;
    uint8_t fallback[512];

    explicit Staging(ByteSink* s) : sink(s) {
        buf = static_cast<uint8_t*>(std::malloc(kStaging));
    }
    ~Staging() {
        flush();
        std::free(buf);
    }
    size_t capacity() const { return buf ? kStaging : sizeof fallback; }
    uint8_t* data() { return buf ? buf : fallback; }
    void flush() {
        if (used) sink->put(data(), used);
        used = 0;
    }
    void put(const uint8_t* p, size_t n) {
        if (n >= capacity()) {
            flush();
            sink->put(p, n);
            return;
        }
        if (used + n > capacity()) flush();
        std::memcpy(data() + used, p, n);
        used += n;
    }
    void put2(uint8_t a, uint8_t b) {
        if (used + 2 > capacity()) flush();
        data()[used++] = a;
        data()[used++] = b;
    }
    // Entropy-coded bytes: each 0xFF is followed by a stuffed 0x00.
    void put_stuffed(const uint8_t* p, size_t n) {
        const uint8_t* end = p + n;
        while (p < end) {
            const void* ff = std::memchr(p, 0xFF, static_cast<size_t>(end - p));
            if (!ff) {
                put(p, static_cast<size_t>(end - p));
                return;
            }
            const uint8_t* at = static_cast<const uint8_t*>(ff);
            put(p, static_cast<size_t>(at - p));
            put2(0xFF, 0x00);
            p = at + 1;
        }
    }
};

// Compares what would be written with the input.
struct CompareSink : ByteSink {
    const uint8_t* expected;
    size_t size;
    size_t offset = 0;
    bool differs = false;
    CompareSink(const uint8_t* e, size_t n) : expected(e), size(n) {}
    void put(const uint8_t* data, size_t n) override {
        if (differs) return;
        if (n > size - offset || std::memcmp(expected + offset, data, n) != 0) {
            differs = true;
            return;
        }
        offset += n;
    }
    bool same() const { return !differs && offset == size; }
};

// Writes the JPEG stream piece by piece, in file order: SOI (at once), then
// for each scan the header up to the end of its SOS segment (next_scan),
// its entropy-coded data with byte stuffing (scan_data) and restart markers
// (restart_marker), its surplus restart markers (end_scan), and last the
// rest of the header, EOI and the trailing bytes (finish). scans: the number
// of scans that restart_extras describes.
class JpegPieceWriter {
public:
    JpegPieceWriter(const CodecInstance* inst, int32_t scans, ByteSink* sink);
    JpegPieceWriter(const JpegPieceWriter&) = delete;
    JpegPieceWriter& operator=(const JpegPieceWriter&) = delete;
    // False when no SOS segment is left.
    bool next_scan();
    int32_t scan_index() const { return scan; }
    void scan_data(const uint8_t* p, size_t n) { out.put_stuffed(p, n); }
    void restart_marker() {
        out.put2(0xFF, static_cast<uint8_t>(0xD0 + (markers & 7)));
        ++markers;
    }
    // with_data: the scan's data was written (its surplus markers follow).
    void end_scan(bool with_data);
    void finish();

private:
    const CodecInstance* inst;
    const uint8_t* header;
    int32_t header_size;
    int32_t scan_total;
    Staging out;
    SegmentWalker walk;
    int32_t h = 0;        // header bytes written
    int32_t scan = 0;     // scans begun before the current one
    int32_t markers = 0;  // restart markers of the current scan
};

// Emits SOI, the header with each scan's stuffed data, restart markers and
// surplus restart markers, EOI and the trailing bytes.
void write_jpeg_pieces(const CodecInstance* inst, const EncodedScans& scans, ByteSink* sink);

}  // namespace jpeg_detail
