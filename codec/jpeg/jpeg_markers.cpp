// Marker segments into the header model, and the image set-up: block
// geometry, coefficient planes and the automatic model parameters.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "codec/frame/codec_instance.h"
#include "codec/frame/messages.h"
#include "codec/jpeg/jpeg_internal.h"
#include "codec/jpeg/jpeg_stages.h"

using namespace jpeg_detail;

namespace {

// Planes cost 64 * 2 bytes of coefficients and 5 bytes of statistics per
// block. Frames beyond this total are refused: 4 GiB hold about 32 million
// blocks (two gigapixels at 4:2:0); a 65535 x 65535 frame would need 8.9 GB
// per component.
constexpr uint64_t kMaxPlaneBytes = uint64_t(4) << 30;
// Above this size the scan data must be able to describe the frame: every
// block costs at least one bit of entropy-coded data (its DC code), so a
// frame of millions of blocks with a few bytes of data is not a JPEG image
// but a request for gigabytes of memory.
constexpr uint64_t kPlausibilityBytes = uint64_t(64) << 20;
// 133 bytes per block, which must match what allocate_planes takes: 64 int16_t planes and five
// byte planes. The pad of each plane is not counted, so totals built from it are slightly low.
constexpr uint64_t kBytesPerBlock = 64 * 2 + 5;

bool fail(CodecInstance* inst, MessageCode code) {
    set_error(inst, LEVEL_ERROR, code);
    return false;
}

bool segment_too_short(CodecInstance* inst, uint8_t type) {
    set_error<MessageCode::SegmentSize>(inst, LEVEL_ERROR, type);
    return false;
}

int read16(const uint8_t* p) { return (p[0] << 8) | p[1]; }

bool parse_sof(CodecInstance* inst, uint8_t type, int32_t length, const uint8_t* s) {
    inst->coding_mode = type == 0xC2 ? 2 : 1;
    if (length < 10) return segment_too_short(inst, type);
    if (s[4] != 8) {
        set_error<MessageCode::Precision>(inst, LEVEL_ERROR, s[4]);
        return false;
    }
    inst->height = read16(s + 5);
    inst->width = read16(s + 7);
    inst->component_count = s[9];
    if (inst->width == 0 || inst->height == 0) {
        set_error<MessageCode::Resolution>(inst, LEVEL_ERROR, inst->width, inst->height);
        return false;
    }
    if (inst->component_count > 4) {
        set_error<MessageCode::TooManyComponents>(inst, LEVEL_ERROR, inst->component_count);
        return false;
    }
    if (length < 10 + 3 * inst->component_count) return segment_too_short(inst, type);
    for (int i = 0; i < inst->component_count; ++i) {
        const uint8_t* c = s + 10 + 3 * i;
        ComponentRecord& r = inst->components[i];
        r.component_id = c[0];
        r.sampling_h = c[1] >> 4;
        r.sampling_v = c[1] & 15;
        r.quant_table = c[2] <= 3 ? inst->quant_tables[c[2]] : nullptr;
    }
    return true;
}

// Builds the decoding tree of a table whose code[] and length[] are set.
// Returns false when the tree does not fit the 255 internal nodes, or when a
// code would pass through another code's leaf (over-subscribed counts).
bool build_tree(const HuffCodeTable& t, HuffTree* tree) {
    // Node 0 is the root. No branch ever leads back to it, so 0 in a branch can mean "empty"; the
    // caller must therefore pass a zeroed tree. Values 1 to 255 are internal nodes, 256 + s is the
    // leaf of symbol s.
    int next_free = 1;
    for (int s = 0; s < 256; ++s) {
        int len = t.length[s];
        if (len == 0) continue;
        int node = 0;
        // All bits but the last choose or create internal nodes. For the 3-bit code 110 the two
        // ones descend through one_branch twice, then the final 0 puts the leaf into zero_branch
        // of the node reached.
        for (int bit = len - 1; bit >= 1; --bit) {
            uint16_t* branch = ((t.code[s] >> bit) & 1) ? tree->one_branch : tree->zero_branch;
            if (branch[node] == 0) {
                if (next_free > 255) return false;
                branch[node] = static_cast<uint16_t>(next_free++);
            } else if (branch[node] >= 256) {
                // A shorter code already ends here. Going on would use its leaf value as a node
                // index, beyond the 255 internal nodes.
                return false;
            }
            node = branch[node];
        }
        uint16_t* last = (t.code[s] & 1) ? tree->one_branch : tree->zero_branch;
        last[node] = static_cast<uint16_t>(256 + s);
    }
    return true;
}

bool parse_dht(CodecInstance* inst, int32_t length, const uint8_t* s) {
    constexpr MessageCode kMismatch = MessageCode::DhtSize;
    if (length == 4) return true;
    if (length < 4) return fail(inst, kMismatch);
    int32_t p = 4;
    for (;;) {
        int cls = s[p] >> 4;
        int table = s[p] & 15;
        if (cls > 1 || table > 3) return fail(inst, kMismatch);
        if (p + 17 > length) return fail(inst, kMismatch);
        const uint8_t* counts = s + p + 1;
        int32_t total = 0;
        for (int i = 0; i < 16; ++i) total += counts[i];
        if (p + 17 + total > length) return fail(inst, kMismatch);
        const uint8_t* symbols = s + p + 17;

        HuffCodeTable& t = inst->huff_codes[cls][table];
        HuffTree& tree = inst->huff_trees[cls][table];
        std::memset(t.code, 0, sizeof t.code);
        std::memset(t.length, 0, sizeof t.length);
        std::memset(&tree, 0, sizeof tree);
        // Canonical codes (T.81 C.2): consecutive values within a length,
        // doubled from one length to the next.
        uint32_t code = 0;
        int32_t k = 0;
        for (int len = 1; len <= 16; ++len) {
            for (int i = 0; i < counts[len - 1]; ++i) {
                uint8_t sym = symbols[k++];
                t.length[sym] = static_cast<uint16_t>(len);
                t.code[sym] = static_cast<uint16_t>(code);
                code += 1;
            }
            code *= 2;
        }
        t.max_eob_run = 0;
        for (int n = 14; n >= 0; --n) {
            if (t.length[n * 16] != 0) {
                t.max_eob_run = static_cast<uint16_t>((1u << (n + 1)) - 1);
                break;
            }
        }
        if (!build_tree(t, &tree)) return fail(inst, kMismatch);
        inst->huff_table_present[cls][table] = 1;

        p += 17 + total;
        if (p == length) return true;
        if (p > length) return fail(inst, kMismatch);
    }
}

bool parse_dqt(CodecInstance* inst, int32_t length, const uint8_t* s) {
    constexpr MessageCode kMismatch = MessageCode::DqtSize;
    if (length == 4) return true;
    if (length < 4) return fail(inst, kMismatch);
    int32_t p = 4;
    for (;;) {
        int precision = s[p] >> 4;
        int table = s[p] & 15;
        if (precision > 1 || table > 3) return fail(inst, kMismatch);
        int32_t table_size = precision == 0 ? 65 : 129;
        if (p + table_size > length) return fail(inst, kMismatch);
        uint16_t* q = inst->quant_tables[table];
        for (int i = 0; i < 64; ++i) {
            uint16_t v = precision == 0 ? s[p + 1 + i]
                                        : static_cast<uint16_t>(read16(s + p + 1 + 2 * i));
            q[i] = v;
            if (v == 0) break;  // the rest of the table keeps what it held
        }
        p += table_size;
        if (p == length) return true;
        if (p > length) return fail(inst, kMismatch);
    }
}

bool parse_sos(CodecInstance* inst, int32_t length, const uint8_t* s) {
    if (length < 5) return segment_too_short(inst, kSOS);
    int count = s[4];
    inst->scan_component_count = count;
    if (count > inst->component_count) {
        set_error<MessageCode::ScanComponents>(inst, LEVEL_ERROR, count, inst->component_count);
        return false;
    }
    // T.81 B.2.3: a scan codes 1 to 4 components.
    if (count == 0) return fail(inst, MessageCode::ScanWithoutComponents);
    if (length < 8 + 2 * count) return segment_too_short(inst, kSOS);
    for (int i = 0; i < count; ++i) {
        const uint8_t* c = s + 5 + 2 * i;
        int index = -1;
        for (int j = 0; j < inst->component_count; ++j) {
            if (inst->components[j].component_id == c[0]) {
                index = j;
                break;
            }
        }
        if (index < 0) return fail(inst, MessageCode::ComponentId);
        inst->scan_components[i] = index;
        int dc = c[1] >> 4;
        int ac = c[1] & 15;
        // Checked before storing, so that a record never names a table
        // that does not exist.
        if (dc > 3 || ac > 3) return fail(inst, MessageCode::TableNumber);
        inst->components[index].dc_table = dc;
        inst->components[index].ac_table = ac;
    }
    const uint8_t* p = s + 5 + 2 * count;
    inst->spectral_start = p[0];
    inst->spectral_end = p[1];
    inst->approx_high = p[2] >> 4;
    inst->approx_low = p[2] & 15;
    if (inst->spectral_start > inst->spectral_end || inst->spectral_start > 63 ||
        inst->spectral_end > 63)
        return fail(inst, MessageCode::SpectralSelection);
    if (inst->approx_high > 11 || inst->approx_low > 11)
        return fail(inst, MessageCode::SuccessiveApproximation);
    return true;
}

MessageCode unsupported_sof(uint8_t type) {
    switch (type) {
        case 0xC3: return MessageCode::Sof3;
        case 0xC5: return MessageCode::Sof5;
        case 0xC6: return MessageCode::Sof6;
        case 0xC7: return MessageCode::Sof7;
        case 0xC9: return MessageCode::Sof9;
        case 0xCA: return MessageCode::Sof10;
        case 0xCB: return MessageCode::Sof11;
        case 0xCD: return MessageCode::Sof13;
        case 0xCE: return MessageCode::Sof14;
        case 0xCF: return MessageCode::Sof15;
        default: return MessageCode::None;
    }
}

// Each coefficient plane gets a little more than it needs: planes of equal
// size follow each other at equal distances, and when that distance
// is close to a multiple of a large power of two (planes of 2^n blocks),
// the same coefficient of all 64 planes lands in the same cache sets and the
// block-by-block access slows down threefold. The pad breaks the pattern.
// The pad also gives every plane kPlaneSlackBytes (or more) beyond its last
// block, which the block-major copies rely on.
size_t plane_pad(int k) { return kPlaneSlackBytes + 64 + 64 * static_cast<size_t>(k & 7); }

// The planes of the low frequencies are backed by 2 MB pages where the
// system offers them: a fresh allocation is otherwise faulted in 4 KB at a
// time as decoding first writes it, which costs more than the decoding of
// many of its blocks. Their values are rarely all zero in a page's span; the
// planes of the high frequencies often are, and keep small pages that are
// never made resident while nothing writes them.
constexpr int kDensePlanes = 16;
void advise_large_pages(void* p, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr uintptr_t kLarge = uintptr_t(2) << 20;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kLarge - 1) & ~(kLarge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kLarge - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

// The 64 planes of a component in one allocation, each starting on a
// 64-byte boundary.
bool allocate_planes(CodecInstance* inst, int c) {
    size_t n = static_cast<size_t>(inst->components[c].block_count);
    size_t offset[64];
    size_t total = 0;
    for (int k = 0; k < 64; ++k) {
        offset[k] = total;
        total += (n * sizeof(int16_t) + plane_pad(k) + 63) & ~size_t(63);
    }
    auto* storage = static_cast<uint8_t*>(std::calloc(total + 64, 1));
    if (!storage) return false;
    inst->plane_storage[c] = reinterpret_cast<int16_t*>(storage);
    advise_large_pages(storage, offset[kDensePlanes]);
    uint8_t* base = storage + ((64 - (reinterpret_cast<uintptr_t>(storage) & 63)) & 63);
    for (int k = 0; k < 64; ++k) inst->coefficient_planes[c][k] = reinterpret_cast<int16_t*>(base + offset[k]);
    uint8_t** byte_planes[5] = {&inst->inner_nonzero_counts[c], &inst->top_row_nonzero_counts[c],
                                &inst->left_column_nonzero_counts[c],
                                &inst->inner_last_columns[c], &inst->inner_last_rows[c]};
    for (uint8_t** p : byte_planes) {
        *p = static_cast<uint8_t*>(std::calloc(n, 1));
        if (!*p) return false;
    }
    return true;
}

}  // namespace

namespace jpeg_detail {

void report_damaged_header(CodecInstance* inst, uint8_t type) {
    set_error<MessageCode::SegmentSize>(inst, LEVEL_ERROR, type);
}

// Needs the parameters of the current scan and the geometry from setup_image, whose check for zero
// sampling factors also protects the divisions here.
void plan_scan(const CodecInstance* inst, ScanLayout* layout) {
    int n = inst->scan_component_count;
    layout->component_count = n;
    layout->interleaved = n > 1;
    layout->block_visits = 0;
    for (int i = 0; i < n; ++i) {
        int c = inst->scan_components[i];
        layout->comps[i] = c;
        const ComponentRecord& r = inst->components[c];
        // An interleaved scan codes whole MCUs, padding blocks included; a scan of one component
        // covers only the blocks that hold image samples.
        layout->block_visits += layout->interleaved ? r.block_count : r.used_block_count;
        int bpm = r.blocks_per_mcu;
        layout->blocks_in_mcu[i] = bpm;
        layout->step_h[i] = r.sampling_h;
        // Distance in blocks from one MCU row to the next within the component's plane.
        layout->row_step[i] = r.sampling_v * r.block_cols;
        // Position of each block relative to the first of its MCU. With 2x2 sampling and 100
        // blocks per row, the offsets are 0, 1, 100 and 101. Factors are at most 15, so an MCU has
        // at most 225 blocks per component and the 256 limit cuts nothing off.
        for (int b = 0; b < bpm && b < 256; ++b)
            layout->offsets[i][b] = (b / r.sampling_h) * r.block_cols + b % r.sampling_h;
    }
    if (layout->interleaved) {
        layout->unit_count = inst->mcu_count;
    } else {
        layout->unit_count = inst->components[layout->comps[0]].used_block_count;
    }
}

void prefault_planes(const CodecInstance* inst, int c, bool from_the_end) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    // The dense planes (which take large pages, in one span) and the byte
    // planes, which decoding fills throughout. The other planes keep their
    // pages unmade until a value is written there: made ahead, they gave no
    // faster decoding and a quarter more memory.
    struct Span {
        const void* p;
        size_t bytes;
    } spans[6] = {};
    const size_t n = static_cast<size_t>(inst->components[c].block_count);
    const auto* first = reinterpret_cast<const uint8_t*>(inst->coefficient_planes[c][0]);
    const auto* last = reinterpret_cast<const uint8_t*>(inst->coefficient_planes[c][kDensePlanes]);
    if (!first || !last) return;
    spans[0] = {first, static_cast<size_t>(last - first)};
    const uint8_t* byte_planes[5] = {inst->inner_nonzero_counts[c], inst->top_row_nonzero_counts[c],
                                     inst->left_column_nonzero_counts[c], inst->inner_last_columns[c],
                                     inst->inner_last_rows[c]};
    for (int k = 0; k < 5; ++k) spans[k + 1] = {byte_planes[k], byte_planes[k] ? n : 0};
    constexpr uintptr_t kPage = 4096;
    constexpr uintptr_t kStep = uintptr_t(2) << 20;
    for (const Span& s : spans) {
        const uintptr_t begin = (reinterpret_cast<uintptr_t>(s.p) + kPage - 1) & ~(kPage - 1);
        const uintptr_t end = (reinterpret_cast<uintptr_t>(s.p) + s.bytes) & ~(kPage - 1);
        if (end <= begin) continue;
        // In steps, so that a decoder working on the same component meets
        // the pages already there rather than waiting on the whole range;
        // from the end when it starts at the beginning.
        for (uintptr_t k = 0; k < end - begin; k += kStep) {
            const uintptr_t len = end - begin - k < kStep ? end - begin - k : kStep;
            const uintptr_t at = from_the_end ? end - k - len : begin + k;
            if (madvise(reinterpret_cast<void*>(at), len, MADV_POPULATE_WRITE) != 0) return;
        }
    }
#else
    (void)inst;
    (void)c;
    (void)from_the_end;
#endif
}

int64_t visit_budget(const CodecInstance* inst) {
    int64_t blocks = 0;
    for (int c = 0; c < inst->component_count && c < 4; ++c)
        blocks += inst->components[c].block_count > 0 ? inst->components[c].block_count : 0;
    // 1000 blocks give 64000 + 65536 = 129536. The sum is kept in 64 bits, since 64 times a large
    // block count exceeds 32.
    return 64 * blocks + 65536;
}

}  // namespace jpeg_detail

bool parse_marker_segment(CodecInstance* inst, uint8_t type, int32_t length,
                          const uint8_t* segment) {
    switch (type) {
        case 0xC0:
        case 0xC1:
        case 0xC2: return parse_sof(inst, type, length, segment);
        case 0xC4: return parse_dht(inst, length, segment);
        case 0xDB: return parse_dqt(inst, length, segment);
        case 0xDA: return parse_sos(inst, length, segment);
        case 0xDD:
            if (length < 6) return segment_too_short(inst, type);
            inst->restart_interval = read16(segment + 4);
            return true;
        case 0xFE: return true;
        case 0xD8: return fail(inst, MessageCode::SoiOutOfPlace);
        case 0xD9: return fail(inst, MessageCode::EoiOutOfPlace);
        default: break;
    }
    if (type >= 0xE0 && type <= 0xEF) return true;
    if (type >= 0xD0 && type <= 0xD7) return fail(inst, MessageCode::RstOutOfPlace);
    if (const MessageCode code = unsupported_sof(type); code != MessageCode::None) return fail(inst, code);
    set_error<MessageCode::UnknownMarker>(inst, LEVEL_WARNING, type);
    return true;
}

bool setup_image(CodecInstance* inst) {
    if (!parse_header_segments(inst, false, [](uint8_t) { return true; })) return false;

    if (inst->component_count == 0) return fail(inst, MessageCode::HeaderIncomplete);
    for (int c = 0; c < inst->component_count; ++c) {
        const ComponentRecord& r = inst->components[c];
        if (r.sampling_h <= 0 || r.sampling_v <= 0 || !r.quant_table || r.quant_table[0] == 0 ||
            inst->coding_mode == 0)
            return fail(inst, MessageCode::FrameIncomplete);
    }

    inst->max_sampling_v = 0;
    inst->max_sampling_h = 0;
    for (int c = 0; c < inst->component_count; ++c) {
        if (inst->components[c].sampling_v > inst->max_sampling_v)
            inst->max_sampling_v = inst->components[c].sampling_v;
        if (inst->components[c].sampling_h > inst->max_sampling_h)
            inst->max_sampling_h = inst->components[c].sampling_h;
    }
    inst->mcu_rows = static_cast<int32_t>(std::ceil(static_cast<float>(inst->height) /
                                                    static_cast<float>(8 * inst->max_sampling_v)));
    inst->mcu_cols = static_cast<int32_t>(std::ceil(static_cast<float>(inst->width) /
                                                    static_cast<float>(8 * inst->max_sampling_h)));
    inst->mcu_count = inst->mcu_rows * inst->mcu_cols;

    double recip_v = 1.0 / static_cast<double>(8 * inst->max_sampling_v);
    double recip_h = 1.0 / static_cast<double>(8 * inst->max_sampling_h);
    uint64_t plane_bytes = 0;
    uint64_t used_blocks = 0;
    for (int c = 0; c < inst->component_count; ++c) {
        ComponentRecord& r = inst->components[c];
        r.blocks_per_mcu = r.sampling_h * r.sampling_v;
        r.block_rows = r.sampling_v * inst->mcu_rows;
        r.block_cols = r.sampling_h * inst->mcu_cols;
        r.block_count = r.block_rows * r.block_cols;
        r.used_block_rows = static_cast<int32_t>(
            std::ceil(static_cast<double>(r.sampling_v) * recip_v * inst->height));
        r.used_block_cols = static_cast<int32_t>(
            std::ceil(static_cast<double>(r.sampling_h) * recip_h * inst->width));
        // The used area lies inside the MCU grid; rounding must never move
        // it out (the non-interleaved scans walk it).
        if (r.used_block_rows > r.block_rows) r.used_block_rows = r.block_rows;
        if (r.used_block_cols > r.block_cols) r.used_block_cols = r.block_cols;
        r.used_block_count = r.used_block_rows * r.used_block_cols;
        r.param_class = inst->component_count < 4 ? c : 0;
        plane_bytes += static_cast<uint64_t>(r.block_count) * kBytesPerBlock;
        used_blocks += static_cast<uint64_t>(r.used_block_count);
    }

    bool implausible = plane_bytes > kPlausibilityBytes && inst->scan_bytes &&
                       used_blocks > static_cast<uint64_t>(inst->scan_size) * 8;
    uint64_t budget = kMaxPlaneBytes;
    if (inst->max_plane_bytes > 0 && inst->max_plane_bytes < budget) budget = inst->max_plane_bytes;
    if (plane_bytes > budget || implausible) return fail(inst, MessageCode::OutOfMemory);
    for (int c = 0; c < inst->component_count; ++c) {
        free_component_planes(inst, c);
        if (!allocate_planes(inst, c)) return fail(inst, MessageCode::OutOfMemory);
    }
    return true;
}
