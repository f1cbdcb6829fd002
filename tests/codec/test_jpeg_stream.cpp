// Reading a JPEG stream into its pieces, Huffman decoding with its checks,
// and writing the stream back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "test_jpeg_util.h"
#include "message_text.h"

namespace {

using namespace jpeg_test;

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A gray image of `blocks` blocks of 8 x 8 in one row, every block DC
// difference 0 without AC (6 bits each); with a restart interval, each
// interval padded with `fill` and followed by its marker.
Bytes gray_row(int blocks, int interval = 0, int fill = 1, int rst_at_end = 0) {
    Bytes out = baseline_header(8 * blocks, 8, {{1, 1, 1, 0}});
    if (interval) segment(out, 0xDD, {static_cast<uint8_t>(interval >> 8), static_cast<uint8_t>(interval)});
    segment(out, 0xDA, sos({{1, 0, 0}}, 0, 63, 0, 0));
    BitBuilder b;
    int rst = 0;
    for (int i = 0; i < blocks; ++i) {
        put_block(b, 0);
        if (interval && (i + 1) % interval == 0 && i + 1 < blocks) {
            b.pad(fill);
            scan_data(out, b.bytes);
            b.bytes.clear();
            marker(out, static_cast<uint8_t>(0xD0 + (rst++ & 7)));
        }
    }
    b.pad(fill);
    scan_data(out, b.bytes);
    for (int i = 0; i < rst_at_end; ++i) marker(out, static_cast<uint8_t>(0xD0 + (rst++ & 7)));
    marker(out, 0xD9);
    return out;
}

TEST(JpegRead, TrailingBytesAndWhatIsStored) {
    Bytes plain = gray_row(4);
    {
        Decoded d(plain);
        ASSERT_TRUE(d.decode_ok) << d.inst->message;
        EXPECT_EQ(d.inst->trailing_size, 0);
        EXPECT_EQ(d.inst->trailing_bytes, nullptr);
        EXPECT_EQ(d.inst->jpeg_size, static_cast<int32_t>(plain.size()));
        EXPECT_EQ(d.inst->scan_count, 1);
        EXPECT_EQ(d.inst->scan_size, 3);  // 4 blocks of 6 bits
        EXPECT_EQ(d.inst->restart_extras, nullptr);
    }
    Bytes tail(100);
    for (size_t i = 0; i < tail.size(); ++i) tail[i] = static_cast<uint8_t>(i * 37 + 1);
    Bytes with_tail = cat(plain, tail);
    Decoded d(with_tail);
    ASSERT_TRUE(d.decode_ok);
    ASSERT_EQ(d.inst->trailing_size, 100);
    EXPECT_EQ(0, std::memcmp(d.inst->trailing_bytes, tail.data(), 100));
    EXPECT_EQ(d.rebuild(), with_tail);
}

TEST(JpegRead, RestartMarkersAreDroppedAndSurplusOnesCounted) {
    Bytes file = gray_row(8, 2);
    Decoded d(file);
    ASSERT_TRUE(d.decode_ok) << d.inst->message;
    EXPECT_EQ(d.inst->error_level, 0);
    EXPECT_EQ(d.inst->scan_size, 8);  // two bytes per interval, no markers
    EXPECT_EQ(d.inst->restart_extras, nullptr);
    EXPECT_EQ(d.rebuild(), file);

    // Two scans (one component each); one restart marker after the data of
    // the first.
    Bytes two = baseline_header(16, 8, {{1, 1, 1, 0}, {2, 1, 1, 0}});
    segment(two, 0xDD, {0, 1});
    for (int s = 0; s < 2; ++s) {
        segment(two, 0xDA, sos({{s + 1, 0, 0}}, 0, 63, 0, 0));
        BitBuilder b;
        put_block(b, 0);
        b.pad(1);
        scan_data(two, b.bytes);
        marker(two, 0xD0);
        b.bytes.clear();
        put_block(b, 0);
        b.pad(1);
        scan_data(two, b.bytes);
        if (s == 0) marker(two, 0xD1);
    }
    marker(two, 0xD9);
    Decoded e(two);
    ASSERT_TRUE(e.decode_ok) << e.inst->message;
    ASSERT_NE(e.inst->restart_extras, nullptr);
    EXPECT_EQ(e.inst->restart_extras[0], 1);
    EXPECT_EQ(e.inst->restart_extras[1], 0);
    EXPECT_EQ(e.rebuild(), two);
}

TEST(JpegRead, FailuresAndWarnings) {
    Bytes good = gray_row(4);
    struct Case {
        const char* name;
        Bytes input;
        int32_t threshold;
        int level;
        std::string message;
    };
    Bytes no_eoi(good.begin(), good.end() - 2);
    Bytes mid_scan(good.begin(), good.end() - 3);
    Bytes garbage{0xFF, 0xD8, 0x12, 0x34, 0x56, 0x78};
    Bytes only_markers{0xFF, 0xD8, 0xFF, 0xD9};
    Bytes tiny_length{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01, 0xFF, 0xD9};
    // Fill bytes before EOI are not skipped: the second 0xFF is a marker type.
    Bytes ff_fill(good.begin(), good.end() - 2);
    for (uint8_t b : {0xFF, 0xFF, 0xD9}) ff_fill.push_back(b);
    // A wrong restart number ends the data; the marker is then a segment.
    Bytes wrong_rst = gray_row(4, 2);
    for (size_t i = 0; i + 1 < wrong_rst.size(); ++i)
        if (wrong_rst[i] == 0xFF && wrong_rst[i + 1] == 0xD0) wrong_rst[i + 1] = 0xD3;
    // Three hundred restart markers after the data.
    Bytes severe = gray_row(2, 1, 1, 300);
    // A comment two bytes longer than its length field says.
    Bytes com = baseline_header(32, 8, {{1, 1, 1, 0}});
    com.insert(com.end(), {0xFF, 0xFE, 0x00, 0x04, 'a', 'b', 'c', 'd'});
    Bytes rest(good.begin() + static_cast<long>(baseline_header(32, 8, {{1, 1, 1, 0}}).size()), good.end());
    com = cat(com, rest);
    // A header segment whose length runs past the data.
    Bytes long_app{0xFF, 0xD8, 0xFF, 0xE1, 0x40, 0x00, 1, 2, 3};

    std::vector<Case> cases = {
        {"no EOI", no_eoi, 1, 2, messages::kUnexpectedEnd},
        {"cut in the scan", mid_scan, 1, 2, messages::kUnexpectedEnd},
        {"garbage after SOI", garbage, 1, 2, tarvik_test::message_text(messages::kSegmentSize, 0x0)},
        {"no segments", only_markers, 1, 2, messages::kUnexpectedEnd},
        {"length below 2", tiny_length, 1, 2, messages::kUnexpectedEnd},
        {"FF fill before EOI", ff_fill, 1, 2, messages::kUnexpectedEnd},
        {"wrong restart number", wrong_rst, 1, 2, messages::kUnexpectedEnd},
        {"segment past the end", long_app, 1, 2, messages::kUnexpectedEnd},
        {"300 restart markers", severe, 1, 1, tarvik_test::message_text(messages::kRstAbuse, 300)},
        {"short comment", com, 1, 1, tarvik_test::message_text(messages::kSegmentSize, 0xFE)},
    };
    for (const Case& c : cases) {
        CodecInstance* inst = open_memory(c.input, c.threshold);
        bool ok = read_jpeg(inst);
        EXPECT_EQ(inst->error_level, c.level) << c.name;
        EXPECT_EQ(inst->message, c.message) << c.name;
        EXPECT_EQ(ok, c.level < 2) << c.name;
        if (std::string(c.name) == "300 restart markers") {
            EXPECT_EQ(inst->restart_extras[0], 255);
        }
        close_instance(inst);
    }
    // The short comment converts when warnings are ignored, without the two bytes.
    LayerResult r = run_layer(com, true, 2);
    EXPECT_EQ(r.level, 1);
    Bytes expected = com;
    auto at = std::search(expected.begin(), expected.end(), std::begin("abcd"), std::begin("abcd") + 4);
    expected.erase(at + 2, at + 4);
    EXPECT_EQ(r.output, expected);
}

TEST(JpegDecode, CleanBaselineAndPadBits) {
    // 4 blocks of 6 bits end on a byte boundary: no fill bits are seen.
    Decoded aligned(gray_row(4));
    ASSERT_TRUE(aligned.decode_ok);
    EXPECT_EQ(aligned.inst->error_level, 0);
    EXPECT_EQ(aligned.inst->pad_bit, 0xFF);
    for (int fill : {0, 1}) {
        Decoded d(gray_row(3, 0, fill));
        ASSERT_TRUE(d.decode_ok);
        EXPECT_EQ(d.inst->error_level, 0);
        EXPECT_EQ(d.inst->pad_bit, fill);
        EXPECT_EQ(d.rebuild(), gray_row(3, 0, fill));
    }
    // 1-bits in one interval, 0-bits in the next.
    Bytes mixed = baseline_header(16, 8, {{1, 1, 1, 0}});
    segment(mixed, 0xDD, {0, 1});
    segment(mixed, 0xDA, sos({{1, 0, 0}}, 0, 63, 0, 0));
    BitBuilder b;
    put_block(b, 0);
    b.pad(1);
    scan_data(mixed, b.bytes);
    marker(mixed, 0xD0);
    b.bytes.clear();
    put_block(b, 0);
    b.pad(0);
    scan_data(mixed, b.bytes);
    marker(mixed, 0xD9);
    Decoded d(mixed);
    ASSERT_TRUE(d.decode_ok);
    EXPECT_EQ(d.inst->error_level, 1);
    EXPECT_STREQ(d.inst->message, messages::kPadbits);
    EXPECT_EQ(d.inst->pad_bit, 1);
}

// A gray baseline image of `blocks` blocks whose scan is the given bits.
Bytes gray_with_scan(int blocks, const BitBuilder& bits, const Bytes& header = {}) {
    Bytes out = header.empty() ? baseline_header(8 * blocks, 8, {{1, 1, 1, 0}}) : header;
    segment(out, 0xDA, sos({{1, 0, 0}}, 0, 63, 0, 0));
    scan_data(out, bits.bytes);
    marker(out, 0xD9);
    return out;
}

TEST(JpegDecode, DecodingOutcomes) {
    Table ac = std_ac_table();
    struct Case {
        const char* name;
        Bytes input;
        bool decoded;
        int level;
        std::string message;
    };
    std::vector<Case> cases;
    {
        BitBuilder b;  // ZRL + EOB at the end of a block
        put_block(b, 0, {{0, 3}}, false);
        put_symbol(b, ac, 0xF0);
        put_symbol(b, ac, 0x00);
        b.pad(1);
        cases.push_back({"ZRL before EOB", gray_with_scan(1, b), true, 1,
                         messages::kInefficient});
    }
    {
        BitBuilder b;  // 63 coefficients, the last one coded as ZRL reaching it
        std::vector<std::pair<int, int>> coefs(47, {0, 1});
        put_block(b, 0, coefs, false);
        put_symbol(b, ac, 0xF0);  // positions 48 to 63: fifteen zeros and a zero
        b.pad(1);
        cases.push_back({"ZRL to position 63", gray_with_scan(1, b), true, 1,
                         messages::kInefficient});
    }
    {
        BitBuilder b;
        for (int i = 0; i < 3; ++i) put_block(b, 0);
        b.put(0xFFFF, 16);  // not a code of the luminance AC table after the DC code
        b.pad(1);
        BitBuilder c;
        for (int i = 0; i < 3; ++i) put_block(c, 0);
        put_symbol(c, std_dc_table(), 0);
        c.put(0xFFFF, 16);
        c.pad(1);
        cases.push_back({"invalid code", gray_with_scan(5, c), false, 2, tarvik_test::message_text(messages::kDecodeError, 0, 3)});
    }
    {
        BitBuilder b;
        for (int i = 0; i < 4; ++i) put_block(b, 0);
        Bytes file = gray_with_scan(4, b);
        file.insert(file.end() - 2, {0x12, 0x34});  // after the data
        cases.push_back({"surplus data", file, true, 1, messages::kSurplus});
    }
    {
        BitBuilder b;
        put_block(b, 0);
        b.pad(1);  // one byte for eight blocks
        cases.push_back({"truncated", gray_with_scan(8, b), true, 1, messages::kTruncated});
    }
    {
        BitBuilder b;
        put_block(b, 0);
        b.pad(1);
        Bytes h{0xFF, 0xD8};
        segment(h, 0xDB, dqt_flat(0));
        segment(h, 0xC0, sof(8, 8, {{1, 1, 1, 0}}));
        segment(h, 0xC4, dht(0, 0, std_dc_table()));
        cases.push_back({"AC table missing", gray_with_scan(1, b, h), false, 2, tarvik_test::message_text(messages::kTableMissing, 0)});
    }
    {
        // A DC table that lists category 12: no 8-bit image has such a difference.
        Table dc12{{0, 1, 5, 1, 1, 1, 1, 1, 1, 1}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}};
        dc12.assign();
        Bytes h{0xFF, 0xD8};
        segment(h, 0xDB, dqt_flat(0));
        segment(h, 0xC0, sof(8, 8, {{1, 1, 1, 0}}));
        Bytes t = cat(dht(0, 0, dc12), dht(1, 0, ac));
        segment(h, 0xC4, t);
        BitBuilder b;
        put_symbol(b, dc12, 12);
        b.put(0xABC, 12);
        put_symbol(b, ac, 0);
        b.pad(1);
        cases.push_back({"DC category 12", gray_with_scan(1, b, h), false, 2, tarvik_test::message_text(messages::kDecodeError, 0, 0)});
    }
    for (const Case& c : cases) {
        Decoded d(c.input, 1);
        ASSERT_TRUE(d.read_ok) << c.name << ": " << d.inst->message;
        EXPECT_EQ(d.decode_ok, c.decoded) << c.name;
        EXPECT_EQ(d.inst->error_level, c.level) << c.name;
        EXPECT_EQ(d.inst->message, c.message) << c.name;
    }
}

TEST(JpegDecode, FillUpBlocksOf17x17) {
    // 4:2:0, 17 x 17: luminance has 4 x 4 blocks of which 3 x 3 hold image.
    std::vector<Component> comps = {{1, 2, 2, 0}, {2, 1, 1, 0}, {3, 1, 1, 0}};
    for (bool interleaved : {false, true}) {
        Bytes file = baseline_header(17, 17, comps);
        BitBuilder b;
        int coded = 0;
        if (interleaved) {
            segment(file, 0xDA, sos({{1, 0, 0}, {2, 0, 0}, {3, 0, 0}}, 0, 63, 0, 0));
            for (int m = 0; m < 4; ++m)
                for (int i = 0; i < 6; ++i) put_block(b, i < 4 ? ++coded : 0);
        } else {
            segment(file, 0xDA, sos({{1, 0, 0}}, 0, 63, 0, 0));
            for (int i = 0; i < 9; ++i) put_block(b, 1);  // DC 1, 2, ..., 9
            b.pad(1);
            scan_data(file, b.bytes);
            b.bytes.clear();
            segment(file, 0xDA, sos({{2, 0, 0}}, 0, 63, 0, 0));
            for (int i = 0; i < 4; ++i) put_block(b, 0);
            b.pad(1);
            scan_data(file, b.bytes);
            b.bytes.clear();
            segment(file, 0xDA, sos({{3, 0, 0}}, 0, 63, 0, 0));
            for (int i = 0; i < 4; ++i) put_block(b, 0);
        }
        b.pad(1);
        scan_data(file, b.bytes);
        marker(file, 0xD9);
        Decoded d(file, 1);
        ASSERT_TRUE(d.decode_ok) << d.inst->message;
        EXPECT_EQ(d.inst->error_level, 0) << d.inst->message;
        const ComponentRecord& y = d.inst->components[0];
        ASSERT_EQ(y.block_count, 16);
        if (interleaved) {
            // MCU m holds the 2 x 2 blocks at rows 2(m/2), columns 2(m%2);
            // DC values accumulate the differences 1, 2, 3, ...
            int expect[16] = {1, 3, 11, 21, 6, 10, 36, 55, 45, 78, 136, 171, 105, 136, 210, 253};
            int acc = 0, n = 0;
            int order[16];
            for (int m = 0; m < 4; ++m)
                for (int b2 = 0; b2 < 4; ++b2) order[n++] = (2 * (m / 2) + b2 / 2) * 4 + 2 * (m % 2) + b2 % 2;
            for (int i = 0; i < 16; ++i) {
                acc += i + 1;
                expect[order[i]] = acc;
            }
            for (int p = 0; p < 16; ++p) EXPECT_EQ(d.coef(0, 0, p), expect[p]) << p;
        } else {
            for (int p = 0; p < 16; ++p) {
                bool image = p % 4 < 3 && p / 4 < 3;
                int rank = (p / 4) * 3 + p % 4 + 1;  // 1-based order of the coded blocks
                EXPECT_EQ(d.coef(0, 0, p), image ? rank : 0) << p;
            }
        }
        EXPECT_EQ(d.rebuild(), file);
    }
}

TEST(JpegDecode, EndOfBandRunsThatTheEncoderWouldHaveJoined) {
    Table ac = progressive_ac_table();
    auto scan_of = [&](int w, int h, const std::vector<int>& runs) {
        Bytes file = progressive_header(w, h, {{1, 1, 1, 0}}, ac);
        segment(file, 0xDA, sos({{1, 0, 0}}, 1, 63, 0, 0));
        BitBuilder b;
        for (int n : runs) put_eob_run(b, ac, n);
        b.pad(1);
        scan_data(file, b.bytes);
        marker(file, 0xD9);
        return file;
    };
    // A run of 5, then one of 3 starting at the first position of the next block.
    Decoded d(scan_of(64, 8, {5, 3}), 1);
    ASSERT_TRUE(d.decode_ok);
    EXPECT_EQ(d.inst->error_level, 1);
    EXPECT_STREQ(d.inst->message, messages::kInefficient);
    // A run of 32767 (the longest) followed by a run of 3 is what the encoder writes.
    Decoded e(scan_of(8 * 3277, 80, {32767, 3}), 1);
    ASSERT_TRUE(e.decode_ok) << e.inst->message;
    EXPECT_EQ(e.inst->error_level, 0) << e.inst->message;
    EXPECT_EQ(e.inst->components[0].used_block_count, 32767 + 3);
    // A run longer than the blocks left fails.
    Decoded f(scan_of(64, 8, {10}), 1);
    EXPECT_FALSE(f.decode_ok);
    EXPECT_STREQ(f.inst->message, tarvik_test::message_text(messages::kDecodeError, 0, 0).c_str());
}

// Encodes hand-set planes with a header of the instance and reads the
// result back: every plane value must come back and the bytes must be the
// encoder's canonical ones.
struct FromPlanes {
    CodecInstance* inst;
    Bytes jpeg;
    FromPlanes(const Bytes& header_file, void (*fill)(CodecInstance*), uint8_t pad_bit = 0xFF) {
        // Read the header file (with an empty-scan placeholder) for its set-up.
        inst = open_memory(header_file, 2);
        EXPECT_TRUE(read_jpeg(inst)) << inst->message;
        fill(inst);
        inst->pad_bit = pad_bit;
        std::free(inst->restart_extras);
        inst->restart_extras = nullptr;
        inst->output_stream->writer->clear();
        EXPECT_TRUE(encode_scans(inst)) << inst->message;
        EXPECT_TRUE(write_jpeg(inst)) << inst->message;
        ByteWriter* w = inst->output_stream->writer;
        jpeg.assign(w->peek_data(), w->peek_data() + w->get_size());
    }
    ~FromPlanes() { close_instance(inst); }
};

// The header of a file with the given scans, each with one byte of data.
Bytes header_with_scans(Bytes file, const std::vector<Bytes>& scans) {
    for (const Bytes& s : scans) {
        segment(file, 0xDA, s);
        file.push_back(0x00);
    }
    marker(file, 0xD9);
    return file;
}

std::vector<std::pair<int, int>> restart_markers(const Bytes& jpeg) {
    std::vector<std::pair<int, int>> out;  // (scan number, marker number)
    int scan = -1;
    for (size_t i = 0; i + 1 < jpeg.size(); ++i) {
        if (jpeg[i] != 0xFF) continue;
        if (jpeg[i + 1] == 0xDA) ++scan;
        if (jpeg[i + 1] >= 0xD0 && jpeg[i + 1] <= 0xD7) out.push_back({scan, jpeg[i + 1] - 0xD0});
    }
    return out;
}

TEST(JpegWrite, RestartMarkersAreNumberedPerScan) {
    // 10 MCUs, a restart after each, two scans.
    Bytes h = baseline_header(80, 8, {{1, 1, 1, 0}, {2, 1, 1, 0}});
    segment(h, 0xDD, {0, 1});
    Bytes file = header_with_scans(h, {sos({{1, 0, 0}}, 0, 63, 0, 0), sos({{2, 0, 0}}, 0, 63, 0, 0)});
    FromPlanes p(file, [](CodecInstance*) {});
    auto markers = restart_markers(p.jpeg);
    ASSERT_EQ(markers.size(), 18u);
    for (int i = 0; i < 18; ++i) {
        EXPECT_EQ(markers[i].first, i / 9);
        EXPECT_EQ(markers[i].second, (i % 9) % 8);
    }
    EXPECT_EQ(p.inst->restart_position_count, 18);
    LayerResult back = run_layer(p.jpeg);
    EXPECT_EQ(back.level, 0) << back.message;
    EXPECT_EQ(back.output, p.jpeg);
}

TEST(JpegWrite, StuffingAroundRestartMarkersExtrasTrailingAndLateSegments) {
    CodecInstance* inst = create_instance();
    reset_instance(inst);
    setup_streams(inst, "\xFF\xD8", true, 2, nullptr, true);
    Bytes header;
    segment(header, 0xE0, {'J', 'F'});
    segment(header, 0xDA, sos({}, 0, 63, 0, 0));
    segment(header, 0xFE, {'x'});  // after the last scan
    inst->header_size = static_cast<int32_t>(header.size());
    inst->header_bytes = static_cast<uint8_t*>(std::malloc(header.size()));
    std::memcpy(inst->header_bytes, header.data(), header.size());
    const uint8_t scan[] = {0x12, 0xFF, 0x34, 0xFF};
    inst->scan_size = 4;
    inst->scan_bytes = static_cast<uint8_t*>(std::malloc(4));
    std::memcpy(inst->scan_bytes, scan, 4);
    inst->scan_count = 1;
    inst->scan_starts = static_cast<int32_t*>(std::malloc(2 * sizeof(int32_t)));
    inst->scan_starts[0] = 0;
    inst->scan_starts[1] = 4;
    inst->restart_position_count = 1;
    inst->restart_positions = static_cast<int32_t*>(std::malloc(2 * sizeof(int32_t)));
    inst->restart_positions[0] = 1;  // the interval ends with the byte 0xFF
    inst->restart_positions[1] = 4;
    inst->restart_extras = static_cast<uint8_t*>(std::calloc(1, 1));
    inst->restart_extras[0] = 2;
    inst->trailing_size = 3;
    inst->trailing_bytes = static_cast<uint8_t*>(std::malloc(3));
    std::memcpy(inst->trailing_bytes, "end", 3);
    ASSERT_TRUE(write_jpeg(inst));
    Bytes expected{0xFF, 0xD8};
    Bytes sos_end(header.begin(), header.end() - 5);
    expected = cat(expected, sos_end);
    expected = cat(expected, {0x12, 0xFF, 0x00, 0xFF, 0xD0, 0x34, 0xFF, 0x00, 0xFF, 0xD1, 0xFF, 0xD2});
    expected = cat(expected, {0xFF, 0xFE, 0x00, 0x03, 'x', 0xFF, 0xD9, 'e', 'n', 'd'});
    ByteWriter* w = inst->output_stream->writer;
    EXPECT_EQ(Bytes(w->peek_data(), w->peek_data() + w->get_size()), expected);
    EXPECT_EQ(inst->jpeg_size, static_cast<int32_t>(expected.size()));
    close_instance(inst);
}

TEST(JpegWrite, FillBitsFollowPadBit) {
    // Three blocks of 6 bits: 18 bits, 6 fill bits in the last byte.
    Bytes file = header_with_scans(baseline_header(24, 8, {{1, 1, 1, 0}}), {sos({{1, 0, 0}}, 0, 63, 0, 0)});
    for (uint8_t pad : {uint8_t(0), uint8_t(1), uint8_t(0xFF)}) {
        FromPlanes p(file, [](CodecInstance*) {}, pad);
        EXPECT_EQ(p.inst->scan_size, 3);
        EXPECT_EQ(p.inst->scan_bytes[2] & 0x3F, pad == 0 ? 0 : 0x3F) << int(pad);
    }
}

// Planes of a progressive 8 x 1 block image whose band 1..5 holds, for
// refinement at Al = 0, values of magnitude 2 or 3 (correction bits only).
void corrections_only(CodecInstance* inst) {
    for (int p = 0; p < inst->components[0].block_count; ++p)
        for (int k = 1; k <= 5; ++k) inst->coefficient_planes[0][k][p] = static_cast<int16_t>((p + k) % 2 ? 3 : -2);
}

TEST(JpegWrite, RefinementCorrectionBitsAreBufferedForTheWholeRun) {
    Table ac = progressive_ac_table();
    Bytes h = progressive_header(4096, 8, {{1, 1, 1, 0}}, ac);
    Bytes file = header_with_scans(h, {sos({{1, 0, 0}}, 0, 0, 0, 0), sos({{1, 0, 0}}, 1, 5, 0, 1),
                                       sos({{1, 0, 0}}, 1, 5, 1, 0)});
    FromPlanes p(file, corrections_only);
    // The refinement scan is one run of 512 blocks (0x90 and 9 bits) and
    // 5 correction bits per block: 17 + 2560 bits, 323 bytes.
    EXPECT_EQ(p.inst->scan_starts[3] - p.inst->scan_starts[2], (17 + 2560 + 7) / 8);
    Decoded back(p.jpeg, 1);
    ASSERT_TRUE(back.decode_ok) << back.inst->message;
    EXPECT_EQ(back.inst->error_level, 0) << back.inst->message;
    for (int pos = 0; pos < 512; ++pos)
        for (int k = 1; k <= 5; ++k) ASSERT_EQ(back.coef(0, k, pos), p.inst->coefficient_planes[0][k][pos]);
    EXPECT_EQ(back.rebuild(), p.jpeg);
}

// Planes with blocks from empty to full (block p: each position non-zero
// with probability (p % 9) / 8), values drawn from -limit to limit, DC
// from -1000 to 1000; the extremes are planted in the first blocks. Both
// signs, every category, runs of up to 62 zeros (ZRL), and in refinement
// scans new coefficients behind any mix of earlier ones.
void random_planes(CodecInstance* inst, int limit) {
    std::mt19937 rng(20261220u + static_cast<unsigned>(limit));
    const int n = inst->components[0].block_count;
    for (int p = 0; p < n; ++p) {
        std::bernoulli_distribution used((p % 9) / 8.0);
        std::uniform_int_distribution<int> value(-limit, limit);
        inst->coefficient_planes[0][0][p] = static_cast<int16_t>(std::uniform_int_distribution<int>(-1000, 1000)(rng));
        for (int k = 1; k < 64; ++k) inst->coefficient_planes[0][k][p] = used(rng) ? static_cast<int16_t>(value(rng)) : 0;
    }
    int16_t* const* planes = inst->coefficient_planes[0];
    planes[63][0] = static_cast<int16_t>(-limit);
    planes[1][1] = static_cast<int16_t>(limit);
    planes[62][2] = 1;
    planes[2][3] = -1;
    // Block 4: 40 earlier coefficients (magnitude 2 or 3), 17 zeros, a new
    // 1: a refinement scan sends 40 correction bits at the ZRL.
    for (int k = 1; k < 64; ++k) planes[k][4] = static_cast<int16_t>(k <= 40 ? (k % 2 ? 2 : -3) : 0);
    planes[58][4] = 1;
}
void sequential_planes(CodecInstance* inst) { random_planes(inst, 1023); }
void progressive_planes(CodecInstance* inst) { random_planes(inst, 3); }

// Encoded from the planes, decoded again: every coefficient comes back,
// without a warning, and the rebuild gives the same bytes. Catches a
// value, sign or position that the encoder and the decoder get wrong in
// different ways.
TEST(JpegWrite, RandomPlanesComeBackThroughEveryScanKind) {
    struct Case {
        const char* name;
        Bytes file;
        void (*fill)(CodecInstance*);
    };
    // The progressive table with 15/1 and 15/2 too, which runs of 15
    // zeros before a value need.
    Table ac = progressive_ac_table();
    ac.symbols.push_back(0xF1);
    ac.symbols.push_back(0xF2);
    ac.counts[7] = static_cast<uint8_t>(ac.symbols.size());
    ac.assign();
    const std::vector<Case> cases = {
        {"sequential", header_with_scans(baseline_header(128, 64, {{1, 1, 1, 0}}), {sos({{1, 0, 0}}, 0, 63, 0, 0)}),
         sequential_planes},
        // DC, AC first at Al = 1 (magnitudes 0 and 1), AC refinement.
        {"progressive with refinement",
         header_with_scans(progressive_header(128, 64, {{1, 1, 1, 0}}, ac),
                           {sos({{1, 0, 0}}, 0, 0, 0, 0), sos({{1, 0, 0}}, 1, 63, 0, 1), sos({{1, 0, 0}}, 1, 63, 1, 0)}),
         progressive_planes},
    };
    for (const Case& c : cases) {
        FromPlanes p(c.file, c.fill);
        ASSERT_FALSE(p.jpeg.empty()) << c.name;
        Decoded back(p.jpeg, 1);
        ASSERT_TRUE(back.decode_ok) << c.name << ": " << back.inst->message;
        EXPECT_EQ(back.inst->error_level, 0) << c.name << ": " << back.inst->message;
        int wrong = 0;
        for (int pos = 0; pos < back.inst->components[0].block_count; ++pos)
            for (int k = 0; k < 64; ++k)
                if (back.coef(0, k, pos) != p.inst->coefficient_planes[0][k][pos]) ++wrong;
        EXPECT_EQ(wrong, 0) << c.name;
        EXPECT_EQ(back.rebuild(), p.jpeg) << c.name;
    }
}

TEST(JpegWrite, ValuesOutsideTheCodableRangeFail) {
    Bytes file = gray_row(2);
    Decoded d(file, 1);
    ASSERT_TRUE(d.decode_ok);
    d.inst->coefficient_planes[0][5][1] = 2048;
    EXPECT_FALSE(encode_scans(d.inst));
    EXPECT_STREQ(d.inst->message, tarvik_test::message_text(messages::kEncodeError, 0, 1).c_str());
}

}  // namespace
