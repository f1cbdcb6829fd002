// Compression on several threads gives the TVK bytes of one thread, also for
// the images where some of the tasks have nothing to code: components with
// no coefficients but DC, an image with none at all, several components of
// which only one has coefficients, and an image just too small for threads.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "codec/frame/codec.h"
#include "codec/tvk/coefficient_coding.h"
#include "test_jpeg_util.h"

namespace {

using namespace jpeg_test;

// Three components of one block per unit each (w and h multiples of 8): the
// first textured as in textured_gray_baseline, the other two with DC only.
Bytes colour_with_flat_chroma(int w, int h) {
    Bytes out = baseline_header(w, h, {{1, 1, 1, 0}, {2, 1, 1, 0}, {3, 1, 1, 0}});
    segment(out, 0xDA, sos({{1, 0, 0}, {2, 0, 0}, {3, 0, 0}}, 0, 63, 0, 0));
    BitBuilder b;
    uint32_t x = 7;
    for (int i = 0; i < (w / 8) * (h / 8); ++i) {
        put_textured_block(b, x);
        put_block(b, i == 0 ? 2 : 0);
        put_block(b, i == 0 ? -2 : 0);
    }
    b.pad(1);
    scan_data(out, b.bytes);
    marker(out, 0xD9);
    return out;
}

Bytes compress(const Bytes& jpeg, int threads, std::string* message) {
    ConversionOptions options;
    options.threads = threads;
    uint8_t* out = nullptr;
    int32_t size = 0;
    char text[256] = {};
    ConversionStatus status{};
    const bool ok = convert_memory(jpeg.data(), jpeg.size(), options, &out, &size, text, sizeof text, &status);
    Bytes tvk;
    if (out) tvk.assign(out, out + size);
    std::free(out);
    *message = ok ? "" : text;
    return tvk;
}

TEST(ThreadedCompression, SameBytesAsOneThread) {
    ASSERT_EQ(64 * 64, kMinThreadedBlocks) << "the sizes below straddle the threshold";
    struct Case {
        const char* name;
        Bytes jpeg;
    } cases[] = {
        {"textured gray", textured_gray_baseline(512, 512)},
        {"textured gray, one block row short of threads", textured_gray_baseline(512, 504)},
        {"gray without coefficients but DC", gray_baseline(512, 512, 4096)},
        {"textured luma, flat chroma", colour_with_flat_chroma(512, 512)},
        {"textured luma, flat chroma, fewer blocks than threads want", colour_with_flat_chroma(232, 96)},
    };
    for (const Case& k : cases) {
        std::string message;
        const Bytes one = compress(k.jpeg, 1, &message);
        ASSERT_FALSE(one.empty()) << k.name << ": " << message;
        for (int threads : {2, 3, 4, 8}) {
            const Bytes many = compress(k.jpeg, threads, &message);
            EXPECT_TRUE(many == one) << k.name << ", " << threads << " threads: " << message;
        }
    }
}

}  // namespace
