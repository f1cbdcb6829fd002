// Helpers of the JPEG layer tests: running the layer's stages on a memory
// input, and building small JPEG files with hand-made scans.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "codec/frame/codec.h"
#include "codec/frame/codec_instance.h"
#include "codec/jpeg/jpeg_stages.h"

namespace jpeg_test {

using Bytes = std::vector<uint8_t>;

// What the JPEG layer made of an input.
struct LayerResult {
    bool read_ok = false;     // read_jpeg (with set-up) returned true
    bool decoded = false;     // decode_scans ran and returned true
    int32_t level = 0;        // error level after the last stage that ran
    std::string message;      // message after the last stage that ran
    Bytes output;             // what write_jpeg produced (empty when it did not run)
    uint8_t pad_bit = 0xFF;
    int32_t scan_count = 0;
};

// An instance over a memory input, set up as convert would leave it before
// its first stage (two bytes consumed, image buffers reset).
inline CodecInstance* open_memory(const Bytes& input, int32_t threshold = 1) {
    CodecInstance* inst = create_instance();
    set_options(inst, threshold, 0);
    setup_streams(inst, input.data(), true, static_cast<int32_t>(input.size()), nullptr, true);
    reset_instance(inst);
    return inst;
}

inline void close_instance(CodecInstance* inst) {
    reset_instance(inst);
    destroy_instance(inst);
}

// The JPEG-layer round trip: read, decode, (check), re-encode and write into
// memory, each stage only while the error level is below the threshold, as
// the pipeline runs them.
inline LayerResult run_layer(const Bytes& input, bool check = true, int32_t threshold = 1,
                             bool hook_after_decode = false,
                             void (*hook)(CodecInstance*) = nullptr) {
    LayerResult r;
    CodecInstance* inst = open_memory(input, threshold);
    if (inst->file_kind != FILE_KIND_JPEG) {
        r.level = inst->error_level;
        r.message = inst->message;
        close_instance(inst);
        return r;
    }
    auto runs = [&] { return inst->error_level < inst->error_threshold; };
    r.read_ok = read_jpeg(inst);
    if (runs()) r.decoded = decode_scans(inst);
    if (hook_after_decode && hook && runs()) hook(inst);
    if (check && runs()) check_reconstruction(inst);
    r.pad_bit = inst->pad_bit;
    r.scan_count = inst->scan_count;
    if (runs() && encode_scans(inst) && runs() && write_jpeg(inst)) {
        ByteWriter* w = inst->output_stream->writer;
        r.output.assign(w->peek_data(), w->peek_data() + w->get_size());
    }
    r.level = inst->error_level;
    r.message = inst->message;
    close_instance(inst);
    return r;
}

// ---------------------------------------------------------------- crafting

// Bits most significant first; pad() fills the last byte.
struct BitBuilder {
    Bytes bytes;
    uint32_t acc = 0;
    int n = 0;
    void put(uint32_t value, int len) {
        for (int i = len - 1; i >= 0; --i) {
            acc = (acc << 1) | ((value >> i) & 1u);
            if (++n == 8) {
                bytes.push_back(static_cast<uint8_t>(acc));
                acc = 0;
                n = 0;
            }
        }
    }
    void pad(int bit) {
        while (n != 0) put(static_cast<uint32_t>(bit), 1);
    }
    // Pads with the given bits, one value per fill bit (for mixed padding).
    void pad_with(const std::vector<int>& fill) {
        for (size_t i = 0; n != 0 && i < fill.size(); ++i) put(static_cast<uint32_t>(fill[i]), 1);
    }
};

// A Huffman table given as counts per length and symbols (T.81 C.2).
struct Table {
    uint8_t counts[16];
    std::vector<uint8_t> symbols;
    uint32_t code[256] = {};
    int length[256] = {};
    void assign() {
        uint32_t c = 0;
        size_t k = 0;
        for (int len = 1; len <= 16; ++len) {
            for (int i = 0; i < counts[len - 1]; ++i) {
                length[symbols[k]] = len;
                code[symbols[k]] = c++;
                ++k;
            }
            c <<= 1;
        }
    }
};

// The example tables of T.81 K.3 (luminance DC and AC).
inline Table std_dc_table() {
    Table t{{0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}};
    t.assign();
    return t;
}
inline Table std_ac_table() {
    Table t{{0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d},
            {0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51,
             0x61, 0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1,
             0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18,
             0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39,
             0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57,
             0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75,
             0x76, 0x77, 0x78, 0x79, 0x7a, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92,
             0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
             0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
             0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8,
             0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2,
             0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa}};
    t.assign();
    return t;
}
// A table with every run/size symbol a progressive scan needs: the EOB runs
// 0x00 to 0xE0, ZRL, and r/1 and r/2 for every r (8 bits each, 14 + 1 + 32
// symbols; the codes stay short enough to write by hand).
inline Table progressive_ac_table() {
    Table t{};
    std::memset(t.counts, 0, sizeof t.counts);
    for (int n = 0; n <= 14; ++n) t.symbols.push_back(static_cast<uint8_t>(n * 16));
    t.symbols.push_back(0xF0);
    for (int r = 0; r < 15; ++r) {
        t.symbols.push_back(static_cast<uint8_t>(r * 16 + 1));
        t.symbols.push_back(static_cast<uint8_t>(r * 16 + 2));
    }
    t.counts[7] = static_cast<uint8_t>(t.symbols.size());  // all of length 8
    t.assign();
    return t;
}

// Writes a symbol with table t, then the value bits of v (T.81 F.1.2.1).
inline void put_symbol(BitBuilder& b, const Table& t, int symbol) { b.put(t.code[symbol], t.length[symbol]); }
inline int category(int v) {
    int a = v < 0 ? -v : v;
    int c = 0;
    while (a) {
        ++c;
        a >>= 1;
    }
    return c;
}
inline void put_value(BitBuilder& b, int v) {
    int cat = category(v);
    if (cat) b.put(static_cast<uint32_t>(v > 0 ? v : v + (1 << cat) - 1), cat);
}
inline void put_coef(BitBuilder& b, const Table& t, int run, int v) {
    put_symbol(b, t, run * 16 + category(v));
    put_value(b, v);
}

inline void put16(Bytes& out, int v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}
inline void segment(Bytes& out, uint8_t type, const Bytes& payload) {
    out.push_back(0xFF);
    out.push_back(type);
    put16(out, static_cast<int>(payload.size()) + 2);
    out.insert(out.end(), payload.begin(), payload.end());
}
inline Bytes dht(int cls, int id, const Table& t) {
    Bytes p;
    p.reserve(17 + t.symbols.size());
    p.push_back(static_cast<uint8_t>(cls << 4 | id));
    for (int i = 0; i < 16; ++i) p.push_back(t.counts[i]);
    for (uint8_t s : t.symbols) p.push_back(s);
    return p;
}
inline Bytes dqt_flat(int id) {
    Bytes p(65, 1);
    p[0] = static_cast<uint8_t>(id);
    return p;
}
struct Component {
    int id, h, v, q;
};
inline Bytes sof(int width, int height, const std::vector<Component>& comps) {
    Bytes p{8};
    put16(p, height);
    put16(p, width);
    p.push_back(static_cast<uint8_t>(comps.size()));
    for (const Component& c : comps) {
        p.push_back(static_cast<uint8_t>(c.id));
        p.push_back(static_cast<uint8_t>(c.h << 4 | c.v));
        p.push_back(static_cast<uint8_t>(c.q));
    }
    return p;
}
// SOS payload: (component id, dc table, ac table) per component, then Ss, Se, Ah/Al.
inline Bytes sos(const std::vector<std::array<int, 3>>& comps, int ss, int se, int ah, int al) {
    Bytes p{static_cast<uint8_t>(comps.size())};
    for (const auto& c : comps) {
        p.push_back(static_cast<uint8_t>(c[0]));
        p.push_back(static_cast<uint8_t>(c[1] << 4 | c[2]));
    }
    p.push_back(static_cast<uint8_t>(ss));
    p.push_back(static_cast<uint8_t>(se));
    p.push_back(static_cast<uint8_t>(ah << 4 | al));
    return p;
}
// Entropy-coded bytes with 0xFF stuffed.
inline void scan_data(Bytes& out, const Bytes& raw) {
    for (uint8_t b : raw) {
        out.push_back(b);
        if (b == 0xFF) out.push_back(0x00);
    }
}
inline void marker(Bytes& out, uint8_t type) {
    out.push_back(0xFF);
    out.push_back(type);
}

}  // namespace jpeg_test

namespace jpeg_test {

// SOI, a flat quantization table, a frame header and the example tables
// of T.81 K.3 as DC and AC table 0 (and 1, for chroma).
inline Bytes baseline_header(int width, int height, const std::vector<Component>& comps,
                             uint8_t sof_type = 0xC0) {
    Bytes out{0xFF, 0xD8};
    segment(out, 0xDB, dqt_flat(0));
    segment(out, sof_type, sof(width, height, comps));
    Bytes tables = dht(0, 0, std_dc_table());
    Bytes ac = dht(1, 0, std_ac_table());
    tables.insert(tables.end(), ac.begin(), ac.end());
    segment(out, 0xC4, tables);
    return out;
}

// One sequential block: DC difference, (run, value) pairs, then EOB unless
// the last pair reaches position 63.
inline void put_block(BitBuilder& b, int dc_diff, const std::vector<std::pair<int, int>>& ac = {},
                      bool eob = true) {
    static const Table dc = std_dc_table();
    static const Table act = std_ac_table();
    put_symbol(b, dc, category(dc_diff));
    put_value(b, dc_diff);
    for (auto [run, v] : ac) put_coef(b, act, run, v);
    if (eob) put_symbol(b, act, 0x00);
}

// A gray image of w x h pixels whose every block is DC difference d, no AC.
inline Bytes gray_baseline(int w, int h, int blocks, int fill_bit = 1) {
    Bytes out = baseline_header(w, h, {{1, 1, 1, 0}});
    segment(out, 0xDA, sos({{1, 0, 0}}, 0, 63, 0, 0));
    BitBuilder b;
    for (int i = 0; i < blocks; ++i) put_block(b, i == 0 ? 5 : 0);
    b.pad(fill_bit);
    scan_data(out, b.bytes);
    marker(out, 0xD9);
    return out;
}

// A block with a little of everything: a DC difference and a few top-row,
// left-column and inner coefficients, from the generator state x.
inline void put_textured_block(BitBuilder& b, uint32_t& x) {
    x = x * 1103515245u + 12345u;
    const int v1 = static_cast<int>(x >> 28) - 8, v2 = static_cast<int>((x >> 24) & 3) + 1;
    // Zig-zag positions 1 (top row), 2 (left column), 4 (inner), 12 (inner).
    std::vector<std::pair<int, int>> ac{{0, v1 ? v1 : 1}, {0, -v2}, {1, v2}};
    if (x & 0x100) ac.push_back({7, 1});
    put_block(b, static_cast<int>((x >> 16) % 7) - 3, ac);
}

// A gray image of w x h pixels (w and h multiples of 8) of such blocks,
// varying from block to block.
inline Bytes textured_gray_baseline(int w, int h) {
    Bytes out = baseline_header(w, h, {{1, 1, 1, 0}});
    segment(out, 0xDA, sos({{1, 0, 0}}, 0, 63, 0, 0));
    BitBuilder b;
    uint32_t x = 1;
    for (int i = 0; i < (w / 8) * (h / 8); ++i) put_textured_block(b, x);
    b.pad(1);
    scan_data(out, b.bytes);
    marker(out, 0xD9);
    return out;
}

}  // namespace jpeg_test

namespace jpeg_test {

// SOI, flat quantization, SOF2 and the tables: DC 0 from T.81 K.3, AC 0
// the given one.
inline Bytes progressive_header(int width, int height, const std::vector<Component>& comps,
                                const Table& ac) {
    Bytes out{0xFF, 0xD8};
    segment(out, 0xDB, dqt_flat(0));
    segment(out, 0xC2, sof(width, height, comps));
    Bytes tables = dht(0, 0, std_dc_table());
    Bytes a = dht(1, 0, ac);
    tables.insert(tables.end(), a.begin(), a.end());
    segment(out, 0xC4, tables);
    return out;
}

// An end-of-band run of n blocks (1 to 32767) with table t.
inline void put_eob_run(BitBuilder& b, const Table& t, int n) {
    int r = 0;
    while ((2 << r) <= n) ++r;
    put_symbol(b, t, r * 16);
    if (r) b.put(static_cast<uint32_t>(n - (1 << r)), r);
}

// Reads and decodes; the instance stays open for inspection.
struct Decoded {
    CodecInstance* inst;
    bool read_ok = false, decode_ok = false;
    explicit Decoded(const Bytes& input, int32_t threshold = 2) : inst(open_memory(input, threshold)) {
        read_ok = read_jpeg(inst);
        if (read_ok && inst->error_level < inst->error_threshold) decode_ok = decode_scans(inst);
    }
    ~Decoded() { close_instance(inst); }
    Decoded(const Decoded&) = delete;
    Decoded& operator=(const Decoded&) = delete;
    int16_t coef(int c, int k, int pos) const { return inst->coefficient_planes[c][k][pos]; }
    // encode_scans and write_jpeg into the instance's memory output.
    Bytes rebuild() {
        if (!encode_scans(inst) || !write_jpeg(inst)) return {};
        ByteWriter* w = inst->output_stream->writer;
        return Bytes(w->peek_data(), w->peek_data() + w->get_size());
    }
};

}  // namespace jpeg_test

namespace jpeg_test {

// A gray progressive image of 512 x 512 pixels in four scans: the DC values,
// the AC band 1-5, the band 6-63 (one end-of-band run) and a refinement of
// the DC values. Each scan's padding takes its fill bit from fills; extra
// bytes go after the data of scan 1; cut drops the last bytes of scan 1.
inline Bytes gray_progressive(const int (&fills)[4], size_t extra = 0, size_t cut = 0) {
    const Table dc = std_dc_table();
    const Table ac = progressive_ac_table();
    constexpr int kBlocks = 64 * 64;
    Bytes out = progressive_header(512, 512, {{1, 1, 1, 0}}, ac);
    uint32_t x = 3;
    for (int scan = 0; scan < 4; ++scan) {
        BitBuilder b;
        if (scan == 0) {
            segment(out, 0xDA, sos({{1, 0, 0}}, 0, 0, 0, 1));
            int value = 0;
            for (int i = 0; i < kBlocks; ++i) {
                const int next = static_cast<int>((x = x * 1103515245u + 12345u) >> 27) - 16;
                const int diff = next - value;
                value = next;
                put_symbol(b, dc, category(diff));
                put_value(b, diff);
            }
        } else if (scan == 1) {
            segment(out, 0xDA, sos({{1, 0, 0}}, 1, 5, 0, 0));
            for (int i = 0; i < kBlocks; ++i) {
                x = x * 1103515245u + 12345u;
                // Positions 1 and 2 + run; an end of band unless that is 5.
                const int run = static_cast<int>((x >> 16) & 3);
                put_coef(b, ac, 0, (x >> 30) == 0 ? -1 : 1);
                put_coef(b, ac, run, 2);
                if (run < 3) put_eob_run(b, ac, 1);
            }
        } else if (scan == 2) {
            segment(out, 0xDA, sos({{1, 0, 0}}, 6, 63, 0, 0));
            put_eob_run(b, ac, kBlocks);
        } else {
            segment(out, 0xDA, sos({{1, 0, 0}}, 0, 0, 1, 0));
            for (int i = 0; i < kBlocks; ++i) b.put((x = x * 1103515245u + 12345u) >> 31, 1);
        }
        b.pad(fills[scan]);
        if (scan == 1) {
            b.bytes.resize(b.bytes.size() - cut);
            b.bytes.insert(b.bytes.end(), extra, 0x00);
        }
        scan_data(out, b.bytes);
    }
    marker(out, 0xD9);
    return out;
}

// A gray baseline image of 512 x 512 pixels of textured blocks with a
// restart marker every 64 blocks (a block row); extra bytes go after the
// data of interval 7 (where the first of eight parts ends), and the marker
// after interval 20 is left out when drop is set.
inline Bytes gray_restarts(size_t extra = 0, bool drop = false) {
    Bytes out = baseline_header(512, 512, {{1, 1, 1, 0}});
    segment(out, 0xDD, {0, 64});
    segment(out, 0xDA, sos({{1, 0, 0}}, 0, 63, 0, 0));
    BitBuilder b;
    uint32_t x = 5;
    for (int row = 0; row < 64; ++row) {
        for (int i = 0; i < 64; ++i) put_textured_block(b, x);
        b.pad(1);
        if (row == 7) b.bytes.insert(b.bytes.end(), extra, 0x00);
        scan_data(out, b.bytes);
        b.bytes.clear();
        if (row < 63 && !(drop && row == 20)) marker(out, static_cast<uint8_t>(0xD0 + row % 8));
    }
    marker(out, 0xD9);
    return out;
}

}  // namespace jpeg_test
