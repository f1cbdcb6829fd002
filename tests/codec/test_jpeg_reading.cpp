// Reading a JPEG stream as the marker walk needs it. A file input is read in
// pieces; callers that read an input whole first stop at the first bad
// marker (JpegReadWatch). Either way every input must get the answer that
// reading it whole from memory gives: the same refusal and message, or the
// same output.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "codec/frame/messages.h"
#include "jpeg_reading_roads.h"
#include "message_text.h"
#include "test_jpeg_util.h"
#include "test_support.h"

namespace {

using namespace jpeg_test;
using namespace reading_roads;
using tarvik_test::TempDir;
namespace fs = std::filesystem;

// Whether the watch settles when fed in pieces of the given size.
bool settles_in_pieces(const Bytes& input, size_t piece) {
    JpegReadWatch watch;
    for (size_t at = 0; at < input.size(); at += piece)
        if (!watch.feed(input.data() + at, std::min(piece, input.size() - at))) return true;
    return watch.settled();
}

// One input through every road: from memory whole, from a file in pieces,
// and cut where the watch settles. Returns where it settled (0: never).
size_t expect_one_answer(const fs::path& dir, const Bytes& input, const std::string& what) {
    const size_t settled = settle_point(input);
    for (size_t piece : {size_t{3}, size_t{4096}, input.size() + 1})
        EXPECT_EQ(settles_in_pieces(input, piece), settled != 0) << what << ", pieces of " << piece;
    for (int32_t threshold : {1, 2}) {
        const Answer whole = from_memory(input, threshold);
        const Answer file = from_file(dir, input, threshold);
        const std::string where = what + ", threshold " + std::to_string(threshold);
        EXPECT_EQ(file.ok, whole.ok) << where << ": " << file.message << " / " << whole.message;
        EXPECT_EQ(file.message, whole.message) << where;
        EXPECT_EQ(file.level, whole.level) << where;
        EXPECT_EQ(file.output, whole.output) << where;
        if (settled) {
            EXPECT_FALSE(whole.ok) << where << ": the watch settled at " << settled << " on an accepted input";
            const Answer cut = from_memory(Bytes(input.begin(), input.begin() + static_cast<long>(settled)), threshold);
            EXPECT_FALSE(cut.ok) << where;
            EXPECT_EQ(cut.message, whole.message) << where << ", cut at " << settled;
        }
    }
    return settled;
}

// A small baseline file with a restart interval, a comment and trailing
// bytes.
Bytes small_sample() {
    Bytes file = baseline_header(16, 16, {{1, 1, 1, 0}});
    segment(file, 0xDD, {0, 2});
    segment(file, 0xFE, {'c', 'o', 'm'});
    segment(file, 0xDA, sos({{1, 0, 0}}, 0, 63, 0, 0));
    for (int m = 0; m < 2; ++m) {
        BitBuilder b;
        put_block(b, m + 1, {{0, 1}, {2, -1}});
        put_block(b, 0);
        b.pad(1);
        scan_data(file, b.bytes);
        if (m == 0) marker(file, 0xD0);
    }
    marker(file, 0xD9);
    file.push_back('t');
    return file;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const Bytes kApp0 = {0xFF, 0xE0, 0x00, 0x06, 'J', 'F', 'I', 'F'};

TEST(JpegReading, ABrokenHeaderIsRefusedAtItsFirstBadMarker) {
    TempDir dir;
    const Bytes sample = small_sample();
    const Bytes header = baseline_header(16, 16, {{1, 1, 1, 0}});
    Bytes short_comment = header;  // a comment whose length field is two bytes short
    segment(short_comment, 0xFE, {'a', 'b', 'c', 'd'});
    short_comment[short_comment.size() - 5] -= 2;
    Bytes wrong_restart = baseline_header(16, 16, {{1, 1, 1, 0}});
    segment(wrong_restart, 0xDD, {0, 1});
    segment(wrong_restart, 0xDA, sos({{1, 0, 0}}, 0, 63, 0, 0));
    wrong_restart = wrong_restart + Bytes{0x12, 0x34, 0xFF, 0xD3, 0x00, 0x01};
    const Bytes zeros(3 << 20, 0x00);  // more than a piece of the file reader
    const Bytes noise = [] {
        Bytes n(3 << 20);
        std::mt19937 rng(7);
        for (uint8_t& b : n) b = static_cast<uint8_t>(rng());
        return n;
    }();
    struct Case {
        const char* name;
        Bytes input;
        bool settles;         // decided by the bytes up to the bad marker
        std::string message;  // the refusal at threshold 1 (empty: converts)
    };
    Bytes scan_of_zeros = header;
    segment(scan_of_zeros, 0xDA, sos({{1, 0, 0}}, 0, 63, 0, 0));
    Bytes comment_then_marker = short_comment;  // the two bytes lost are "cd"
    comment_then_marker.insert(comment_then_marker.end(), sample.begin() + static_cast<long>(header.size()), sample.end());
    const Case cases[] = {
        // The file of issue 20: an APP0 marker and then nothing but zeros.
        {"length field 0", Bytes{0xFF, 0xD8, 0xFF, 0xE0} + zeros, true, messages::kUnexpectedEnd},
        {"length field 1", Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01} + noise, true, messages::kUnexpectedEnd},
        {"no marker after SOI", Bytes{0xFF, 0xD8, 0x00, 0x00} + noise, true,
         tarvik_test::message_text(messages::kSegmentSize, 0)},
        {"no marker after a segment", Bytes{0xFF, 0xD8} + kApp0 + zeros, true,
         tarvik_test::message_text(messages::kSegmentSize, 0xE0)},
        {"no marker after the tables", header + Bytes{0x12, 0x34} + noise, true,
         tarvik_test::message_text(messages::kSegmentSize, 0xC4)},
        {"EOI right after SOI", Bytes{0xFF, 0xD8, 0xFF, 0xD9} + noise, true, messages::kUnexpectedEnd},
        {"EOI before any scan", header + Bytes{0xFF, 0xD9} + noise, true, messages::kUnexpectedEnd},
        {"short comment, no marker after it", short_comment + Bytes{0x00, 0x00} + zeros, true,
         tarvik_test::message_text(messages::kSegmentSize, 0xFE)},
        {"wrong restart marker, then a length of 1", wrong_restart + zeros, true, messages::kUnexpectedEnd},
        // Decided only by what follows: read on.
        {"scan data of zeros to the end", scan_of_zeros + zeros, false, messages::kUnexpectedEnd},
        {"a marker cut after its first byte", Bytes{0xFF, 0xD8} + kApp0 + Bytes{0x00}, false,
         messages::kUnexpectedEnd},
        {"short comment, then the rest of the file", comment_then_marker, false,
         tarvik_test::message_text(messages::kSegmentSize, 0xFE)},
        {"a whole file and megabytes after it", sample + noise, false, ""},
        {"restart intervals and megabytes after them", gray_restarts() + zeros, false, ""},
        {"a TVK stream", Bytes{'J', 'S', 0x00} + zeros, false, messages::kVersionMissing},
        {"other bytes", Bytes{0x89, 'P', 'N', 'G'} + zeros, false, ""},
    };
    for (const Case& c : cases) {
        const size_t settled = expect_one_answer(dir.path(), c.input, c.name);
        EXPECT_EQ(settled != 0, c.settles) << c.name;
        // Settled within the bytes shown above, long before the end.
        if (c.settles) {
            EXPECT_LT(settled, c.input.size() - (1u << 20)) << c.name;
        }
        const Answer a = from_memory(c.input, 1);
        if (!c.message.empty()) {
            EXPECT_EQ(a.message, c.message) << c.name;
        }
    }
}

// Damage anywhere in a small file, and every cut of it: the roads agree.
TEST(JpegReading, EveryRoadGivesTheAnswerOfTheWholeInput) {
    TempDir dir;
    const Bytes sample = small_sample();
    int settled = 0;
    for (size_t n = 2; n <= sample.size(); ++n)
        settled += expect_one_answer(dir.path(), Bytes(sample.begin(), sample.begin() + static_cast<long>(n)),
                                     "cut at " + std::to_string(n)) != 0;
    for (size_t i = 2; i < sample.size(); ++i) {
        for (uint8_t v : {uint8_t(0x00), uint8_t(0xFF), static_cast<uint8_t>(sample[i] ^ 0x5A)}) {
            Bytes m = sample;
            m[i] = v;
            settled += expect_one_answer(dir.path(), m, "byte " + std::to_string(i)) != 0;
        }
    }
    std::mt19937 rng(20270104);
    for (int n = 0; n < 300; ++n) {
        Bytes m = sample;
        for (int e = 1 + static_cast<int>(rng() % 3); e > 0 && m.size() > 4; --e) {
            const size_t at = 2 + rng() % (m.size() - 2);
            if (rng() % 2)
                m.erase(m.begin() + static_cast<long>(at));
            else
                m.insert(m.begin() + static_cast<long>(at), static_cast<uint8_t>(rng() % 2 ? 0xFF : rng()));
        }
        settled += expect_one_answer(dir.path(), m, "mutation " + std::to_string(n)) != 0;
    }
    // The sweep met refusals settled early, or it shows nothing about them.
    EXPECT_GT(settled, 20);
}

}  // namespace
