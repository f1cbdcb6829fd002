// Marker segments into the header model, and the image set-up.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "test_jpeg_util.h"
#include "codec/tvk/tvk_stages.h"
#include "message_text.h"

namespace {

using namespace jpeg_test;

// Drives the marker parser and the image set-up directly on a codec instance, then reads the
// fields and messages they leave there. One fixture feeds single segments to the parser; the other
// stores a complete header in the instance and runs set-up once, in its constructor. State builds
// up inside an instance: a scan header is checked against the frame parsed before it, and a later
// table definition overlays an earlier one. Table-driven cases therefore take a new instance each,
// so that no refusal or table reaches the next case.
struct Fresh {
    CodecInstance* inst;
    Fresh() : inst(create_instance()) { reset_instance(inst); }
    ~Fresh() {
        reset_instance(inst);
        destroy_instance(inst);
    }
    // Parses one whole segment (0xFF, type, length, payload).
    bool parse(const Bytes& seg) {
        // The size counts the two marker bytes as well as the length field and payload, and the
        // pointer is to the 0xFF. seg must hold at least those two bytes, since the type is read
        // from seg[1].
        return parse_marker_segment(inst, seg[1], static_cast<int32_t>(seg.size()), seg.data());
    }
    bool parse(uint8_t type, const Bytes& payload) {
        Bytes seg;
        segment(seg, type, payload);
        return parse(seg);
    }
};

// Builds a segment whose length field is chosen freely, for payloads that do not fill what they
// announce. declared counts the whole segment with its marker, so the field holds two less: 7 is
// written as 5. It must be at least 4, or the resize would cut into the length field itself.
Bytes with_length(uint8_t type, const Bytes& payload, int declared) {
    Bytes seg{0xFF, type};
    put16(seg, declared - 2);
    seg.insert(seg.end(), payload.begin(), payload.end());
    // Also cuts a payload that is too long: the one-component frame header takes 4 + 9 = 13 bytes
    // and is trimmed to 12, losing the last byte of its component. Buffer and declared length stay
    // equal, so the parser is given a size it can rely on.
    seg.resize(static_cast<size_t>(declared), 0);  // what the length claims
    return seg;
}

// One segment, complete with marker and length, and its expected outcome. Level 0 is silent
// acceptance, 1 a warning with the segment still accepted, 2 a refusal.
struct Case {
    const char* name;
    Bytes segment;
    bool accepted;
    int level;
    std::string message;
};

TEST(JpegMarkers, SegmentsAreAcceptedOrRefusedWithTheirMessage) {
    Table dc = std_dc_table();
    Bytes dht_one = dht(0, 1, dc);
    Bytes seg;
    // Wraps a payload with a length that matches it, so a case built this way fails for its
    // content and not for its length field.
    auto whole = [](uint8_t type, const Bytes& payload) {
        Bytes s;
        segment(s, type, payload);
        return s;
    };
    Bytes good_sof = sof(16, 16, {{1, 1, 1, 0}});
    Bytes sof12 = good_sof;
    // The first payload byte of a frame header is the sample precision.
    sof12[0] = 12;
    Bytes wide0 = sof(0, 16, {{1, 1, 1, 0}});
    Bytes five = sof(16, 16, {{1, 1, 1, 0}, {2, 1, 1, 0}, {3, 1, 1, 0}, {4, 1, 1, 0}, {5, 1, 1, 0}});
    Bytes dht_bad_class = dht_one;
    // The high half of this byte is the class, 0 or 1, and the low half the table number, 0 to 3.
    // 0x21 spoils the class alone, 0x04 below the number alone.
    dht_bad_class[0] = 0x21;
    Bytes dht_bad_id = dht_one;
    dht_bad_id[0] = 0x04;
    Bytes dht_cut = dht_one;
    // Shortened before it is wrapped, so the segment length is right for what is left and only the
    // code counts promise one symbol more.
    dht_cut.pop_back();  // the symbol list ends past the segment
    Bytes dqt_bad = dqt_flat(0);
    // The high half gives the value width: 0 for 8 bits, 1 for 16 bits. 2 has no meaning.
    dqt_bad[0] = 0x20;
    Bytes dqt_cut = dqt_flat(0);
    dqt_cut.pop_back();

    // Three groups follow the first tables: frame types the codec does not handle and markers out
    // of place are refused with their own message, while unknown types pass with a warning. A DHT
    // or DQT segment with no table in it is accepted. The sof3 case reuses the valid frame
    // payload, so the type alone causes its refusal.
    std::vector<Case> cases = {
        {"sof0", whole(0xC0, good_sof), true, 0, ""},
        {"sof1 12 bit", whole(0xC1, sof12), false, 2, tarvik_test::message_text(messages::kPrecision, 12)},
        {"sof width 0", whole(0xC0, wide0), false, 2, tarvik_test::message_text(messages::kResolution, 0, 16)},
        {"sof 5 components", whole(0xC2, five), false, 2, tarvik_test::message_text(messages::kTooManyComponents, 5)},
        {"sof shorter than its components", with_length(0xC0, good_sof, 12), false, 2,
         tarvik_test::message_text(messages::kSegmentSize, 0xC0)},
        {"sof shorter than its fields", with_length(0xC0, {8, 0}, 6), false, 2,
         tarvik_test::message_text(messages::kSegmentSize, 0xC0)},
        {"dht empty", {0xFF, 0xC4, 0x00, 0x02}, true, 0, ""},
        {"dht class 2", whole(0xC4, dht_bad_class), false, 2, messages::kDhtSize},
        {"dht table 4", whole(0xC4, dht_bad_id), false, 2, messages::kDhtSize},
        {"dht symbols cut", whole(0xC4, dht_cut), false, 2, messages::kDhtSize},
        {"dht counts cut", whole(0xC4, {0x00, 1, 2, 3}), false, 2, messages::kDhtSize},
        {"dqt empty", {0xFF, 0xDB, 0x00, 0x02}, true, 0, ""},
        {"dqt precision 2", whole(0xDB, dqt_bad), false, 2, messages::kDqtSize},
        {"dqt cut", whole(0xDB, dqt_cut), false, 2, messages::kDqtSize},
        {"dri", whole(0xDD, {0x01, 0x02}), true, 0, ""},
        {"dri short", with_length(0xDD, {0x01}, 5), false, 2, tarvik_test::message_text(messages::kSegmentSize, 0xDD)},
        {"app5", whole(0xE5, {1, 2, 3}), true, 0, ""},
        {"com", whole(0xFE, {}), true, 0, ""},
        {"sof3", whole(0xC3, good_sof), false, 2, messages::kSof3},
        {"sof5", whole(0xC5, {}), false, 2, messages::kSof5},
        {"sof6", whole(0xC6, {}), false, 2, messages::kSof6},
        {"sof7", whole(0xC7, {}), false, 2, messages::kSof7},
        {"sof9", whole(0xC9, {}), false, 2, messages::kSof9},
        {"sof10", whole(0xCA, {}), false, 2, messages::kSof10},
        {"sof11", whole(0xCB, {}), false, 2, messages::kSof11},
        {"sof13", whole(0xCD, {}), false, 2, messages::kSof13},
        {"sof14", whole(0xCE, {}), false, 2, messages::kSof14},
        {"sof15", whole(0xCF, {}), false, 2, messages::kSof15},
        {"rst3", whole(0xD3, {}), false, 2, messages::kRstOutOfPlace},
        {"soi", whole(0xD8, {}), false, 2, messages::kSoiOutOfPlace},
        {"eoi", whole(0xD9, {}), false, 2, messages::kEoiOutOfPlace},
        {"jpg", whole(0xC8, {}), true, 1, tarvik_test::message_text(messages::kUnknownMarker, 0xC8)},
        {"dac", whole(0xCC, {}), true, 1, tarvik_test::message_text(messages::kUnknownMarker, 0xCC)},
        {"dnl", whole(0xDC, {0, 16}), true, 1, tarvik_test::message_text(messages::kUnknownMarker, 0xDC)},
        {"jpg13", whole(0xFD, {}), true, 1, tarvik_test::message_text(messages::kUnknownMarker, 0xFD)},
        {"type 0x01", whole(0x01, {}), true, 1, tarvik_test::message_text(messages::kUnknownMarker, 0x1)},
        {"type 0xFF", whole(0xFF, {}), true, 1, tarvik_test::message_text(messages::kUnknownMarker, 0xFF)},
    };
    for (const Case& c : cases) {
        Fresh f;
        EXPECT_EQ(f.parse(c.segment), c.accepted) << c.name;
        EXPECT_EQ(f.inst->error_level, c.level) << c.name;
        // A silent acceptance has no message to compare.
        if (c.level) {
            // The expected side is a std::string, so this compares text; where both sides are C
            // strings the tests use EXPECT_STREQ.
            EXPECT_EQ(f.inst->message, c.message) << c.name;
        }
    }
}

TEST(JpegMarkers, ScanHeaderChecks) {
    struct ScanCase {
        const char* name;
        Bytes payload;
        std::string message;  // empty: accepted
    };
    // Most cases sit right at a limit: table number 4 of 0 to 3, spectral end 64 of 0 to 63, and
    // approximation 12, with 11 in both fields accepted as the counterpart.
    std::vector<ScanCase> cases = {
        {"two of one", sos({{1, 0, 0}, {1, 0, 0}}, 0, 63, 0, 0), tarvik_test::message_text(messages::kScanComponents, 2, 1)},
        {"unknown id", sos({{9, 0, 0}}, 0, 63, 0, 0), messages::kComponentId},
        {"dc table 4", sos({{1, 4, 0}}, 0, 63, 0, 0), messages::kTableNumber},
        {"ac table 5", sos({{1, 0, 5}}, 0, 63, 0, 0), messages::kTableNumber},
        {"ss above se", sos({{1, 0, 0}}, 5, 4, 0, 0), messages::kSpectralSelection},
        {"se 64", sos({{1, 0, 0}}, 1, 64, 0, 0), messages::kSpectralSelection},
        {"ah 12", sos({{1, 0, 0}}, 0, 0, 12, 0), messages::kSuccessiveApproximation},
        {"al 12", sos({{1, 0, 0}}, 0, 0, 0, 12), messages::kSuccessiveApproximation},
        {"al 11", sos({{1, 0, 0}}, 1, 5, 11, 11), ""},
        {"no components", sos({}, 0, 63, 0, 0), messages::kScanWithoutComponents},
    };
    for (const ScanCase& c : cases) {
        Fresh f;
        // The frame has to be there first: the scan's component count and identifiers are checked
        // against it. This one has a single component with identifier 1.
        ASSERT_TRUE(f.parse(0xC2, sof(8, 8, {{1, 1, 1, 0}})));
        EXPECT_EQ(f.parse(0xDA, c.payload), c.message.empty()) << c.name;
        if (!c.message.empty()) {
            EXPECT_EQ(f.inst->message, c.message) << c.name;
        }
    }
    // A scan header shorter than its component list is not read past its end.
    Fresh f;
    ASSERT_TRUE(f.parse(0xC0, sof(8, 8, {{1, 1, 1, 0}, {2, 1, 1, 0}})));
    // The payload announces two components, which the frame allows, but holds only the first. The
    // refusal must therefore come from the size check and not from the component count.
    Bytes cut = with_length(0xDA, {2, 1, 0x00}, 7);
    EXPECT_FALSE(f.parse(cut));
    EXPECT_STREQ(f.inst->message, tarvik_test::message_text(messages::kSegmentSize, 0xDA).c_str());

    Fresh g;
    // Identifiers 7 and 9 differ from the indices 0 and 1, and the scan names them in reverse, so
    // mixing up identifier, frame index and scan position shows in the checks below.
    ASSERT_TRUE(g.parse(0xC0, sof(8, 8, {{7, 1, 1, 0}, {9, 2, 2, 0}})));
    ASSERT_TRUE(g.parse(0xDA, sos({{9, 1, 2}, {7, 3, 0}}, 1, 5, 2, 1)));
    EXPECT_EQ(g.inst->scan_component_count, 2);
    // scan_components holds frame indices in scan order: identifier 9 is frame component 1.
    EXPECT_EQ(g.inst->scan_components[0], 1);
    EXPECT_EQ(g.inst->scan_components[1], 0);
    // The table numbers are stored with the frame's component, not by scan position: {9, 1, 2}
    // sets components[1] and {7, 3, 0} sets components[0].
    EXPECT_EQ(g.inst->components[1].dc_table, 1);
    EXPECT_EQ(g.inst->components[1].ac_table, 2);
    EXPECT_EQ(g.inst->components[0].dc_table, 3);
    EXPECT_EQ(g.inst->spectral_start, 1);
    EXPECT_EQ(g.inst->spectral_end, 5);
    EXPECT_EQ(g.inst->approx_high, 2);
    EXPECT_EQ(g.inst->approx_low, 1);
}

TEST(JpegMarkers, HuffmanTablesCodesTreesAndEobRuns) {
    Fresh f;
    // DC 0, DC 1, AC 0, AC 1 in one segment.
    Table two{{2}, {0x00, 0xE0}};  // two codes of length 1
    // The four tables are joined into one payload, so the parser has to go on to the next table
    // until the segment is used up.
    Bytes payload = dht(0, 0, std_dc_table());
    for (Bytes part : {dht(0, 1, two), dht(1, 0, std_ac_table()), dht(1, 1, progressive_ac_table())})
        payload.insert(payload.end(), part.begin(), part.end());
    ASSERT_TRUE(f.parse(0xC4, payload));
    for (int cls = 0; cls < 2; ++cls)
        for (int t = 0; t < 2; ++t) EXPECT_TRUE(f.inst->huff_table_present[cls][t]);
    EXPECT_FALSE(f.inst->huff_table_present[1][2]);

    const HuffCodeTable& dc = f.inst->huff_codes[0][0];
    // Codes are assigned in order of length. Symbol 0 takes 00; the next, one bit longer, is (0 +
    // 1) shifted left, 010. The last, symbol 11, has nine bits: eight ones and a zero, 0x1FE.
    EXPECT_EQ(dc.length[0], 2);
    EXPECT_EQ(dc.code[0], 0);
    EXPECT_EQ(dc.length[1], 3);
    EXPECT_EQ(dc.code[1], 2);  // 010
    EXPECT_EQ(dc.length[11], 9);
    EXPECT_EQ(dc.code[11], 0x1FE);
    // Length 0 marks a symbol the table does not list.
    EXPECT_EQ(dc.length[12], 0);

    // Codes of length 1 only: the root holds both leaves.
    const HuffTree& tree = f.inst->huff_trees[0][1];
    // Entry 0 is the root, and a leaf is stored as 256 plus its symbol.
    EXPECT_EQ(tree.zero_branch[0], 256 + 0x00);
    EXPECT_EQ(tree.one_branch[0], 256 + 0xE0);

    // Symbol 0xE0 stands for runs from 2^14 up, with 14 extra bits: 16384 + 16383 = 32767.
    EXPECT_EQ(f.inst->huff_codes[1][1].max_eob_run, 32767);  // 0xE0 present
    EXPECT_EQ(f.inst->huff_codes[1][0].max_eob_run, 1);      // only 0x00
    // 0x01 is a coefficient symbol, so a table without any end-of-block symbol has a longest run
    // of 0.
    Table none{{0, 1}, {0x01}};
    ASSERT_TRUE(f.parse(0xC4, dht(1, 2, none)));
    EXPECT_EQ(f.inst->huff_codes[1][2].max_eob_run, 0);
    // 0x10 carries one extra bit and covers runs of 2 and 3, hence the 3 expected below.
    Table upto3{{0, 3}, {0x00, 0x10, 0x01}};
    ASSERT_TRUE(f.parse(0xC4, dht(1, 3, upto3)));
    EXPECT_EQ(f.inst->huff_codes[1][3].max_eob_run, 3);

    // A symbol listed twice keeps its last code.
    Table twice{{0, 3}, {0x05, 0x06, 0x05}};
    ASSERT_TRUE(f.parse(0xC4, dht(0, 2, twice)));
    // The three codes of length 2 are 00, 01 and 10; symbol 5 owns the first and the third, and
    // the third, 2, stays.
    EXPECT_EQ(f.inst->huff_codes[0][2].code[5], 2);
}

TEST(JpegMarkers, TablesWhoseTreeCannotBeBuiltAreRefused) {
    // 255 codes of length 16 need more than 255 internal nodes.
    Table deep{};
    std::memset(deep.counts, 0, sizeof deep.counts);
    // These codes share their first eight bits, which takes 8 nodes, and spreading out over the
    // other eight takes 255 more: 263 in all.
    deep.counts[15] = 255;
    for (int s = 0; s < 255; ++s) deep.symbols.push_back(static_cast<uint8_t>(s));
    // Three codes of length 1 do not exist: the third would pass through a leaf.
    Table over{{3, 1}, {1, 2, 3, 4}};
    for (const Table& t : {deep, over}) {
        Fresh f;
        EXPECT_FALSE(f.parse(0xC4, dht(0, 0, t)));
        EXPECT_STREQ(f.inst->message, messages::kDhtSize);
    }
    // The deepest complete table a JPEG can use (lengths up to 16) still fits.
    Table full{};
    std::memset(full.counts, 0, sizeof full.counts);
    // One code at each length up to 15 and two at 16 make a chain of 16 internal nodes with both
    // branches of each in use, for 17 symbols.
    for (int len = 1; len <= 15; ++len) full.counts[len - 1] = 1;
    full.counts[15] = 2;
    for (int s = 0; s < 17; ++s) full.symbols.push_back(static_cast<uint8_t>(s));
    Fresh g;
    EXPECT_TRUE(g.parse(0xC4, dht(1, 0, full)));
}

// A zero value is stored and ends the copy, so the entries after it keep what an earlier
// definition gave them. The parser must still step over the full 64 values, or the second table in
// the segment would be read from the wrong place.
TEST(JpegMarkers, QuantizationTableCopyStopsAfterAZero) {
    Fresh f;
    Bytes first{0x02};
    for (int i = 0; i < 64; ++i) first.push_back(static_cast<uint8_t>(i + 10));
    ASSERT_TRUE(f.parse(0xDB, first));
    Bytes second{0x02, 7, 8, 0};
    // One byte for width and number plus 64 values. None of the 99s may appear in the stored
    // table.
    second.resize(65, 99);
    Bytes wide{0x13};  // 16-bit table 3 after it, in the same segment
    for (int i = 0; i < 64; ++i) put16(wide, 1000 + i);
    second.insert(second.end(), wide.begin(), wide.end());
    ASSERT_TRUE(f.parse(0xDB, second));
    const uint16_t* q = f.inst->quant_tables[2];
    EXPECT_EQ(q[0], 7);
    EXPECT_EQ(q[1], 8);
    EXPECT_EQ(q[2], 0);
    // Entry i of the first definition was i + 10, so entry 3 is 13 and entry 63 is 73.
    EXPECT_EQ(q[3], 13);  // kept from the first definition
    EXPECT_EQ(q[63], 73);
    // 1000 + 63: the 16-bit table was found behind the one whose copy stopped early.
    EXPECT_EQ(f.inst->quant_tables[3][63], 1063);
}

// Runs set-up over a header made of the given segments.
struct SetUpImage {
    CodecInstance* inst = create_instance();
    // What setup_image returned. The instance stays readable after a refusal, so tests can look at
    // its message and planes.
    bool ok;
    explicit SetUpImage(const Bytes& header) {
        // Comes before the fields are filled, so that it cannot undo them.
        reset_instance(inst);
        // The instance gets a heap copy of its own, because the tests mostly pass a temporary that
        // is gone after the constructor.
        inst->header_bytes = static_cast<uint8_t*>(std::malloc(header.size()));
        std::memcpy(inst->header_bytes, header.data(), header.size());
        inst->header_size = static_cast<int32_t>(header.size());
        ok = setup_image(inst);
    }
    ~SetUpImage() {
        reset_instance(inst);
        destroy_instance(inst);
    }
};

// A minimal header of quantization table 0 and the frame, with neither a start marker nor a scan
// header. Components must name table 0 to pass set-up, as no other table is defined.
Bytes frame(int w, int h, const std::vector<Component>& comps, uint8_t type = 0xC0) {
    Bytes out;
    segment(out, 0xDB, dqt_flat(0));
    segment(out, type, sof(w, h, comps));
    return out;
}

TEST(JpegSetup, Geometry) {
    {
        SetUpImage s(frame(1, 1, {{1, 1, 1, 0}}));
        ASSERT_TRUE(s.ok) << s.inst->message;
        // A single pixel still takes a whole block and a whole MCU.
        EXPECT_EQ(s.inst->mcu_count, 1);
        EXPECT_EQ(s.inst->components[0].block_count, 1);
        EXPECT_EQ(s.inst->components[0].used_block_count, 1);
        EXPECT_EQ(s.inst->coding_mode, 1);
    }
    {
        SetUpImage s(frame(17, 17, {{1, 2, 2, 0}, {2, 1, 1, 0}, {3, 1, 1, 0}}, 0xC2));
        ASSERT_TRUE(s.ok) << s.inst->message;
        EXPECT_EQ(s.inst->coding_mode, 2);
        // Factors of 2 make the MCU 16 pixels wide and high, so 17 pixels need two each way. The
        // first component then has a grid of 4 x 4 blocks, of which 17 / 8 rounded up, 3 x 3, hold
        // image content.
        EXPECT_EQ(s.inst->mcu_rows, 2);
        EXPECT_EQ(s.inst->mcu_cols, 2);
        const ComponentRecord& y = s.inst->components[0];
        EXPECT_EQ(y.block_rows, 4);
        EXPECT_EQ(y.block_cols, 4);
        EXPECT_EQ(y.used_block_rows, 3);
        EXPECT_EQ(y.used_block_cols, 3);
        EXPECT_EQ(y.blocks_per_mcu, 4);
        for (int c = 1; c < 3; ++c) {
            EXPECT_EQ(s.inst->components[c].block_rows, 2);
            // At half resolution 17 pixels become 8.5, which still reaches into a second block.
            EXPECT_EQ(s.inst->components[c].used_block_cols, 2);
            EXPECT_EQ(s.inst->components[c].param_class, c);
        }
        // There is one plane for each component and coefficient position; the fourth component
        // does not exist here, so its planes stay null.
        for (int k = 0; k < 64; ++k) ASSERT_NE(s.inst->coefficient_planes[0][k], nullptr);
        EXPECT_NE(s.inst->inner_last_rows[2], nullptr);
        EXPECT_EQ(s.inst->coefficient_planes[3][0], nullptr);
    }
    {
        // Four components: every one is of parameter class 0.
        SetUpImage s(frame(64, 64, {{1, 1, 1, 0}, {2, 1, 1, 0}, {3, 1, 1, 0}, {4, 1, 1, 0}}));
        ASSERT_TRUE(s.ok);
        for (int c = 0; c < 4; ++c) EXPECT_EQ(s.inst->components[c].param_class, 0);
    }
    {
        // The used area, rounded up in double precision, can come out one
        // block larger than the MCU grid: factor 3 of 5 at 40 lines gives
        // 3 x (1/40) x 40 = 3.0000000000000004, rounded up to 4 rows of a
        // grid of 3. The used rows must stay inside the grid.
        SetUpImage s(frame(8, 40, {{1, 1, 5, 0}, {2, 1, 3, 0}}));
        ASSERT_TRUE(s.ok);
        // The largest vertical factor, 5, makes the MCU 40 lines high, so the image is one MCU row
        // and this component has 3 block rows.
        EXPECT_EQ(s.inst->components[1].block_rows, 3);
        EXPECT_LE(s.inst->components[1].used_block_rows, 3);
    }
}

TEST(JpegSetup, IncompleteHeadersAndAbsurdFrames) {
    {
        Bytes h;
        // With no frame header at all the message is a different one from that for a frame whose
        // values cannot be used.
        segment(h, 0xDB, dqt_flat(0));
        SetUpImage s(h);
        EXPECT_FALSE(s.ok);
        EXPECT_STREQ(s.inst->message, messages::kHeaderIncomplete);
    }
    // In turn: horizontal factor 0, vertical factor 0, a table number past 3, and a table that is
    // valid by number but has not been defined.
    for (Component bad : {Component{1, 0, 1, 0}, Component{1, 1, 0, 0}, Component{1, 1, 1, 4},
                          Component{1, 1, 1, 1}}) {
        SetUpImage s(frame(8, 8, {bad}));  // table 1 was never defined: its first entry is 0
        EXPECT_FALSE(s.ok);
        EXPECT_STREQ(s.inst->message, messages::kFrameIncomplete);
    }
    {
        Bytes h;
        Bytes q = dqt_flat(0);
        // q[0] is the width and number byte. A first value of 0 is what an undefined table looks
        // like, so a table defined this way is refused just the same.
        q[1] = 0;  // first value 0
        segment(h, 0xDB, q);
        segment(h, 0xC0, sof(8, 8, {{1, 1, 1, 0}}));
        SetUpImage s(h);
        EXPECT_FALSE(s.ok);
        EXPECT_STREQ(s.inst->message, messages::kFrameIncomplete);
    }
    {
        // 65535 x 65535 would need 8.9 GB of planes: refused before any allocation.
        SetUpImage s(frame(65535, 65535, {{1, 1, 1, 0}}));
        EXPECT_FALSE(s.ok);
        EXPECT_STREQ(s.inst->message, messages::kOutOfMemory);
        // The null plane shows that the refusal came before the allocation and was not a failed
        // one.
        EXPECT_EQ(s.inst->coefficient_planes[0][0], nullptr);
    }
    {
        // A large frame with next to no scan data is refused the same way.
        Bytes h = frame(8192, 8192, {{1, 1, 1, 0}});
        // Built by hand because the fixture runs set-up in its constructor and has no way to
        // supply scan data first.
        CodecInstance* inst = create_instance();
        reset_instance(inst);
        inst->header_bytes = static_cast<uint8_t*>(std::malloc(h.size()));
        std::memcpy(inst->header_bytes, h.data(), h.size());
        inst->header_size = static_cast<int32_t>(h.size());
        inst->scan_bytes = static_cast<uint8_t*>(std::calloc(100, 1));
        // The frame has 1024 x 1024 blocks, while 100 bytes hold 800 bits, less than one bit for
        // each thousand blocks.
        inst->scan_size = 100;
        // EXPECT and not ASSERT here: a failed ASSERT would leave the test before the instance is
        // released below.
        EXPECT_FALSE(setup_image(inst));
        EXPECT_STREQ(inst->message, messages::kOutOfMemory);
        reset_instance(inst);
        destroy_instance(inst);
    }
    {
        // A header that ends inside a segment.
        Bytes h = frame(8, 8, {{1, 1, 1, 0}});
        h.push_back(0xFF);
        h.push_back(0xE1);
        // One of the two length bytes is missing, so there is no length to read; the message still
        // names the type, 0xE1.
        h.push_back(0x00);
        SetUpImage s(h);
        EXPECT_FALSE(s.ok);
        EXPECT_STREQ(s.inst->message, tarvik_test::message_text(messages::kSegmentSize, 0xE1).c_str());
    }
}

TEST(JpegSetup, UnknownMarkerWarnsAndSetUpGoesOn) {
    Bytes h = frame(16, 8, {{1, 1, 1, 0}});
    // Placed after the frame, so the block count checked at the end shows that set-up went on past
    // the warning.
    segment(h, 0xF3, {1, 2});
    SetUpImage s(h);
    EXPECT_TRUE(s.ok);
    EXPECT_EQ(s.inst->error_level, 1);
    EXPECT_STREQ(s.inst->message, tarvik_test::message_text(messages::kUnknownMarker, 0xF3).c_str());
    EXPECT_EQ(s.inst->components[0].block_count, 2);
}

TEST(JpegSetup, ModelParametersFollowTheBlockCount) {
    // 4 blocks here against 256 x 256 = 65536 in the next image; size is the only difference
    // between the two.
    SetUpImage small(frame(16, 16, {{1, 1, 1, 0}}));
    SetUpImage big(frame(2048, 2048, {{1, 1, 1, 0}}));
    ASSERT_TRUE(small.ok && big.ok);
    // Set-up gives the TVK layer the block counts it derives them from.
    derive_auto_model_params(small.inst);
    // The derivation is a separate call that must follow a successful set-up, since the block
    // counts come from there.
    derive_auto_model_params(big.inst);
    EXPECT_EQ(small.inst->noise_thresholds[0], 4);
    EXPECT_EQ(big.inst->noise_thresholds[0], 6);  // 65536 blocks, class 0
}

}  // namespace
