// Restoring on several threads gives the JPEG of one thread: the writer
// beside the model decoder codes each component as the decoder finishes it
// (a scan of one component whole, an interleaved scan as one part per
// component, spliced in MCU order), and that must come out byte for byte as
// the one-thread encoder writes it, for every kind of scan and sampling.
// The files are made with cjpeg from a textured picture just above the size
// at which a restore takes threads, with partial MCUs at the right and bottom.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "codec/frame/codec.h"
#include "codec/frame/trace.h"
#include "codec/tvk/coefficient_coding.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

constexpr int kWidth = 647, kHeight = 517;

// Smooth gradients with noise on top: every block has AC coefficients, some
// large enough for long codes.
void write_picture(const fs::path& path, bool gray) {
    std::ofstream out(path, std::ios::binary);
    out << (gray ? "P5\n" : "P6\n") << kWidth << ' ' << kHeight << "\n255\n";
    uint32_t x = 12345;
    for (int row = 0; row < kHeight; ++row) {
        for (int col = 0; col < kWidth; ++col) {
            for (int ch = 0; ch < (gray ? 1 : 3); ++ch) {
                x = x * 1664525u + 1013904223u;
                const int noise = static_cast<int>(x >> 27) - 16;
                int v = (row * (ch + 1) + col * (3 - ch)) / 5 % 256 + noise;
                if ((row / 37 + col / 53) % 3 == 0) v = 255 - v;
                out.put(static_cast<char>(v < 0 ? 0 : v > 255 ? 255 : v));
            }
        }
    }
}

std::string quote(const fs::path& p) { return "'" + p.string() + "'"; }

struct Converted {
    bool ok = false;
    std::string message;
    Bytes bytes;
};

Converted convert(const Bytes& input, int threads) {
    ConversionOptions options;
    options.threads = threads;
    uint8_t* out = nullptr;
    int32_t size = 0;
    char text[256] = {};
    Converted r;
    r.ok = convert_memory(input.data(), input.size(), options, &out, &size, text, sizeof text);
    r.message = text;
    if (out) r.bytes.assign(out, out + size);
    std::free(out);
    return r;
}

std::mutex g_lock;
int g_beside = 0;       // restores whose scans the writer beside coded
int g_not_used = 0;     // ... and those it handed back to the one-thread encoder
void count_writer(const char* line) {
    const std::string s = line;
    if (s.find("encode_scans (beside)") == std::string::npos) return;
    std::lock_guard<std::mutex> hold(g_lock);
    if (s.find("not used") != std::string::npos)
        ++g_not_used;
    else
        ++g_beside;
}

struct Case {
    const char* name;
    const char* options;  // cjpeg's
    bool gray;
    const char* scans;    // a scan script, or null
};

TEST(ThreadedRestore, SameBytesAsOneThreadForEveryKindOfScan) {
    ASSERT_LE(kMinThreadedBlocks, (kWidth / 8) * (kHeight / 8)) << "the pictures must be large enough for threads";
    tarvik_test::TempDir dir;
    write_picture(dir / "colour.ppm", false);
    write_picture(dir / "gray.pgm", true);
    const Case cases[] = {
        {"4:2:0, one interleaved scan", "-quality 90 -sample 2x2,1x1,1x1", false, nullptr},
        {"4:4:4, one interleaved scan", "-quality 95 -sample 1x1,1x1,1x1", false, nullptr},
        {"4:2:2, optimised tables", "-quality 85 -sample 2x1,1x1,1x1 -optimize", false, nullptr},
        {"grayscale", "-quality 90 -grayscale", false, nullptr},
        {"gray source, one component", "-quality 75", true, nullptr},
        {"restart every 5 MCUs (not dividing the MCU count)", "-quality 90 -restart 5B", false, nullptr},
        {"restart every MCU, 4:4:4", "-quality 80 -restart 1B -sample 1x1,1x1,1x1", false, nullptr},
        {"progressive 4:2:0 (interleaved DC first and refinement scans)", "-quality 90 -progressive", false,
         nullptr},
        {"progressive, tables before every scan", "-quality 88 -progressive -optimize", false, nullptr},
        {"progressive with restarts every 3 MCUs", "-quality 85 -progressive -restart 3B", false, nullptr},
        {"progressive grayscale", "-quality 90 -progressive -grayscale", false, nullptr},
        {"three sequential scans, one per component", "-quality 90", false, "0;\n1;\n2;\n"},
        {"two components interleaved, then the third", "-quality 90 -sample 1x1,1x1,1x1", false, "0,1;\n2;\n"},
        {"the first component last", "-quality 90 -restart 2B", false, "1,2;\n0;\n"},
    };
    trace::set_sink(count_writer);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::string command = "cjpeg " + std::string(k.options);
        if (k.scans) {
            std::ofstream(dir / "scans.txt") << k.scans;
            command += " -scans " + quote(dir / "scans.txt");
        }
        command += " -outfile " + quote(dir / "case.jpg") + " " + quote(dir / (k.gray ? "gray.pgm" : "colour.ppm")) +
                   " 2>/dev/null";
        if (std::system(command.c_str()) != 0) {
            trace::set_sink(nullptr);
            GTEST_SKIP() << "cjpeg is missing or refused: " << command;
        }
        const Bytes jpeg = tarvik_test::read_file(dir / "case.jpg");
        const Converted tvk = convert(jpeg, 1);
        ASSERT_TRUE(tvk.ok) << tvk.message;
        for (int threads = 1; threads <= 4; ++threads) {
            {
                std::lock_guard<std::mutex> hold(g_lock);
                g_beside = g_not_used = 0;
            }
            const Converted back = convert(tvk.bytes, threads);
            ASSERT_TRUE(back.ok) << threads << " threads: " << back.message;
            EXPECT_TRUE(back.bytes == jpeg) << threads << " threads: the restored file differs";
            std::lock_guard<std::mutex> hold(g_lock);
            // Not a timing: whether the concurrent form served the restore.
            EXPECT_EQ(g_beside, threads > 1 ? 1 : 0) << threads << " threads";
            EXPECT_EQ(g_not_used, 0) << threads << " threads";
        }
    }
    trace::set_sink(nullptr);
}

// A TVK file cut short fails on several threads as on one, with the same
// message, while the writer beside waits for a component that never comes.
TEST(ThreadedRestore, DamagedFileFailsAlike) {
    tarvik_test::TempDir dir;
    write_picture(dir / "colour.ppm", false);
    const std::string command =
        "cjpeg -quality 90 -outfile " + quote(dir / "a.jpg") + " " + quote(dir / "colour.ppm") + " 2>/dev/null";
    if (std::system(command.c_str()) != 0) GTEST_SKIP() << "cjpeg is missing";
    const Converted tvk = convert(tarvik_test::read_file(dir / "a.jpg"), 1);
    ASSERT_TRUE(tvk.ok) << tvk.message;
    // Cut inside the first component and inside the last one.
    for (size_t keep : {tvk.bytes.size() / 3, tvk.bytes.size() * 9 / 10}) {
        const Bytes cut(tvk.bytes.begin(), tvk.bytes.begin() + static_cast<std::ptrdiff_t>(keep));
        const Converted one = convert(cut, 1);
        ASSERT_FALSE(one.ok) << keep << " bytes: a file cut short restored";
        for (int threads : {2, 4}) {
            const Converted many = convert(cut, threads);
            EXPECT_FALSE(many.ok) << keep << " bytes, " << threads << " threads";
            EXPECT_EQ(many.message, one.message) << keep << " bytes, " << threads << " threads";
            EXPECT_TRUE(many.bytes.empty()) << keep << " bytes, " << threads << " threads";
        }
    }
}

}  // namespace
