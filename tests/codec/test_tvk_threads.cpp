// Compression on several threads gives the TVK bytes of one thread, also for
// the images where some of the tasks have nothing to code: components with
// no coefficients but DC, an image with none at all, several components of
// which only one has coefficients, and an image just too small for threads.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "codec/frame/codec.h"
#include "codec/frame/trace.h"
#include "codec/tvk/coefficient_coding.h"
#include "codec/jpeg/jpeg_stages.h"
#include "test_jpeg_util.h"
#include "test_support.h"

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

// Three components of 512 x 512 pixels, one sequential scan each.
Bytes colour_in_three_scans() {
    Bytes out = baseline_header(512, 512, {{1, 1, 1, 0}, {2, 1, 1, 0}, {3, 1, 1, 0}});
    uint32_t x = 9;
    for (int c = 1; c <= 3; ++c) {
        segment(out, 0xDA, sos({{c, 0, 0}}, 0, 63, 0, 0));
        BitBuilder b;
        for (int i = 0; i < 64 * 64; ++i) put_textured_block(b, x);
        b.pad(1);
        scan_data(out, b.bytes);
    }
    marker(out, 0xD9);
    return out;
}

// A file's scans, and the restart intervals of a sequential scan, decode
// side by side on several threads; the result is the one
// thread's in every case, also where that path hands the file back to the
// one-thread decoder: fill bits that change from scan to scan (a warning),
// bytes a scan or an interval leaves over, a scan cut short, a restart
// marker missing.
TEST(ThreadedCompression, ScansSideBySide) {
    struct Case {
        const char* name;
        Bytes jpeg;
    } cases[] = {
        {"four scans", gray_progressive({1, 1, 1, 1})},
        {"fill bits 0 from the third scan on", gray_progressive({1, 1, 0, 0})},
        {"bytes left over after the second scan", gray_progressive({1, 1, 1, 1}, 5)},
        {"the second scan cut short", gray_progressive({1, 1, 1, 1}, 0, 40)},
        {"a sequential scan with restart intervals", gray_restarts()},
        {"bytes left over in an interval", gray_restarts(3)},
        {"a restart marker left out", gray_restarts(0, true)},
        {"three sequential scans", colour_in_three_scans()},
    };
    {
        // The reader finds where each scan's data begins, and the end.
        Decoded d(cases[0].jpeg);
        ASSERT_TRUE(d.decode_ok) << d.inst->message;
        ASSERT_EQ(d.inst->scan_count, 4);
        ASSERT_NE(d.inst->scan_starts, nullptr);
        const int32_t* starts = d.inst->scan_starts;
        EXPECT_EQ(starts[0], 0);
        EXPECT_EQ(starts[3] - starts[2], 3) << "one end-of-band run of 4096 blocks";
        EXPECT_LT(starts[1], starts[2]);
        EXPECT_EQ(starts[4], d.inst->scan_size);
        EXPECT_EQ(starts[4] - starts[3], 512) << "one bit per block";
    }
    std::string one_message, many_message;
    ASSERT_FALSE(compress(cases[0].jpeg, 1, &one_message).empty()) << one_message;
    for (const Case& k : cases) {
        for (int threshold : {1, 2}) {
            ConversionOptions options;
            options.threshold = threshold;
            auto run = [&](int threads, std::string* message) {
                options.threads = threads;
                uint8_t* out = nullptr;
                int32_t size = 0;
                char text[256] = {};
                ConversionStatus status{};
                const bool ok = convert_memory(k.jpeg.data(), k.jpeg.size(), options, &out, &size, text,
                                               sizeof text, &status);
                Bytes tvk;
                if (out) tvk.assign(out, out + size);
                std::free(out);
                // The level and the text of the last warning or error.
                *message = std::string(ok ? "converted" : "refused") + ", level " + std::to_string(status.level) +
                           ": " + status.detail;
                return tvk;
            };
            const Bytes one = run(1, &one_message);
            for (int threads : {2, 4}) {
                const Bytes many = run(threads, &many_message);
                EXPECT_EQ(many_message, one_message) << k.name << ", threshold " << threshold << ", " << threads;
                EXPECT_TRUE(many == one) << k.name << ", threshold " << threshold << ", " << threads << " threads";
            }
        }
    }
}

// The trace lines of a conversion reach the sink the program installed, and
// the codec writes nothing itself, whatever the environment says.
std::mutex g_trace_lock;
std::vector<std::string> g_trace_lines;
void keep_trace_line(const char* line) {
    std::lock_guard<std::mutex> hold(g_trace_lock);
    g_trace_lines.emplace_back(line);
}

TEST(ThreadedCompression, TraceLinesGoOnlyToTheInstalledSink) {
    const Bytes jpeg = textured_gray_baseline(512, 512);
    std::string message;
    tarvik_test::set_environment("TARVIK_TRACE", "1");
    testing::internal::CaptureStderr();
    const Bytes untraced = compress(jpeg, 4, &message);
    trace::set_sink(keep_trace_line);
    const Bytes traced = compress(jpeg, 4, &message);
    trace::set_sink(nullptr);
    const Bytes after = compress(jpeg, 4, &message);
    const std::string written = testing::internal::GetCapturedStderr();
    tarvik_test::set_environment("TARVIK_TRACE", nullptr);
    EXPECT_EQ(written, "") << "the codec printed by itself";
    ASSERT_FALSE(untraced.empty()) << message;
    EXPECT_EQ(traced, untraced);
    EXPECT_EQ(after, untraced);

    std::lock_guard<std::mutex> hold(g_trace_lock);
    bool stage = false, task = false;
    for (const std::string& line : g_trace_lines) {
        EXPECT_EQ(line.rfind("trace ", 0), 0u) << line;
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        EXPECT_NE(line.find(" s  thread "), std::string::npos) << line;
        stage = stage || line.rfind("trace stage ", 0) == 0;
        task = task || line.rfind("trace task ", 0) == 0;
    }
    EXPECT_TRUE(stage) << "no stage line";
    EXPECT_TRUE(task) << "no line for a task of the threads";
    const size_t count = g_trace_lines.size();
    g_trace_lines.clear();
    EXPECT_GT(count, 0u);
}

}  // namespace
