// The reconstruction check beside the later stages of a compression on
// several threads: whatever the check and those stages find, the outcome
// (success, level, message, TVK bytes) is that of one thread, where the
// check runs in its place before them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "codec/frame/codec.h"
#include "codec/tvk/coefficient_coding.h"
#include "message_text.h"
#include "test_jpeg_util.h"

namespace {

using namespace jpeg_test;

// A gray 512 x 512 image (4096 blocks, enough for the threads), optionally
// with an unknown marker segment (a warning while reading), fill bits 1
// then 0 (the check's warning), and a DC of 2052 where the flat table
// allows 1024 (an error of the range check, which runs after the check).
Bytes image(bool unknown_marker, bool mixed_fill, bool out_of_range) {
    Bytes out = baseline_header(512, 512, {{1, 1, 1, 0}});
    if (unknown_marker) segment(out, 0xF1, {7});
    segment(out, 0xDA, sos({{1, 0, 0}}, 0, 63, 0, 0));
    BitBuilder b;
    for (int i = 0; i < 4096; ++i) put_block(b, i == 0 ? 5 : i == 1 && out_of_range ? 2047 : 0);
    if (mixed_fill)
        b.pad_with({1, 0, 1, 0, 1, 0, 1});
    else
        b.pad(1);
    scan_data(out, b.bytes);
    marker(out, 0xD9);
    return out;
}

struct Outcome {
    bool ok;
    ConversionStatus status;
    Bytes tvk;
};

Outcome compress(const Bytes& jpeg, int threshold, int threads) {
    ConversionOptions options;
    options.threshold = threshold;
    options.threads = threads;
    Outcome o{};
    uint8_t* out = nullptr;
    int32_t size = 0;
    char message[256];
    o.ok = convert_memory(jpeg.data(), jpeg.size(), options, &out, &size, message, sizeof message, &o.status);
    if (out) o.tvk.assign(out, out + size);
    std::free(out);
    return o;
}

TEST(ConcurrentCheck, VerdictAsIfTheCheckRanInItsPlace) {
    ASSERT_GE(4096, kMinThreadedBlocks) << "the image must be large enough for the threads";
    const std::string inefficient = messages::kInefficient;
    const std::string unknown = tarvik_test::message_text(messages::kUnknownMarker, 0xF1);
    const std::string range = tarvik_test::message_text(messages::kValueRange, 0, 0, 2052, 1024);
    struct Case {
        const char* name;
        bool unknown_marker, mixed_fill, out_of_range;
        int threshold;
        bool ok;
        int level;
        const std::string* detail;  // none: empty
    } cases[] = {
        {"reproducible", false, false, false, 1, true, 0, nullptr},
        {"check warns, stops", false, true, false, 1, false, 1, &inefficient},
        {"check warns, let through", false, true, false, 2, true, 1, &inefficient},
        {"check warns before a later error, stops", false, true, true, 1, false, 1, &inefficient},
        {"later error after a warning let through", false, true, true, 2, false, 2, &range},
        {"later error alone", false, false, true, 2, false, 2, &range},
        {"earlier warning, check passes", true, false, false, 2, true, 1, &unknown},
        {"earlier warning, check warns", true, true, false, 2, true, 1, &inefficient},
    };
    for (const Case& k : cases) {
        const Bytes jpeg = image(k.unknown_marker, k.mixed_fill, k.out_of_range);
        const Outcome one = compress(jpeg, k.threshold, 1);
        EXPECT_EQ(one.ok, k.ok) << k.name << ": " << one.status.detail;
        EXPECT_EQ(one.status.level, k.level) << k.name;
        EXPECT_EQ(std::string(one.status.detail), k.detail ? *k.detail : std::string()) << k.name;
        for (int threads : {2, 4}) {
            const Outcome many = compress(jpeg, k.threshold, threads);
            EXPECT_EQ(many.ok, one.ok) << k.name << ", " << threads << " threads: " << many.status.detail;
            EXPECT_EQ(many.status.level, one.status.level) << k.name << ", " << threads << " threads";
            EXPECT_STREQ(many.status.detail, one.status.detail) << k.name << ", " << threads << " threads";
            EXPECT_TRUE(many.tvk == one.tvk) << k.name << ", " << threads << " threads";
        }
        EXPECT_EQ(one.tvk.empty(), !k.ok) << k.name;
    }
}

}  // namespace
