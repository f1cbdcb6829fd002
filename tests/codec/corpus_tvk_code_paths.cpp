// Over a folder of JPEG files (TARVIK_CORPUS): compression gives the same
// TVK bytes on every code path — the processor-specific model coder and the
// one for every x86-64 processor, one thread and several — the baseline
// decoder restores what the other wrote, and restoring on one to four
// threads gives the same JPEG.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "codec/frame/codec.h"
#include "codec/frame/codec_instance.h"
#include "codec/frame/processor.h"
#include "codec/tvk/coefficient_coding.h"
#include "test_support.h"

namespace tarvik_test {
inline void PrintTo(const CorpusFile& f, std::ostream* os) { *os << f.name; }
}  // namespace tarvik_test

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr uintmax_t kMaxSize = 500000;  // instrumented builds: the bigger files run in the optimised one
#else
constexpr uintmax_t kMaxSize = UINTMAX_MAX;
#endif

struct Path {
    int threads;
    bool baseline;
    int threshold = 1;  // 2: warnings let through
};

struct Output {
    bool ok = false;
    bool specific = false;  // the processor-specific code served the conversion
    std::string message;
    std::vector<uint8_t> bytes;
};

Output convert_with(const std::vector<uint8_t>& input, Path path) {
    Output r;
    CodecInstance* inst = create_instance();
    set_options(inst, path.threshold, 0);
    set_threads(inst, path.threads);
    set_baseline_code(inst, path.baseline ? 1 : 0);
    r.specific = processor_specific_code(inst);
    setup_streams(inst, input.data(), true, static_cast<int32_t>(input.size()), nullptr, true);
    uint8_t* out = nullptr;
    int32_t size = 0;
    char msg[1024] = {};
    r.ok = convert(inst, &out, &size, msg, sizeof msg);
    r.message = msg;
    if (out) r.bytes.assign(out, out + size);
    std::free(out);
    destroy_instance(inst);
    return r;
}

// Blocks of all components, from the frame header (0 without one).
int64_t block_count(const std::vector<uint8_t>& j) {
    size_t p = 2;
    while (p + 4 <= j.size() && j[p] == 0xFF) {
        const uint8_t code = j[p + 1];
        if ((code == 0xC0 || code == 0xC1 || code == 0xC2) && p + 10 <= j.size()) {
            const int64_t height = 256 * j[p + 5] + j[p + 6], width = 256 * j[p + 7] + j[p + 8];
            const int n = j[p + 9];
            int hmax = 1, vmax = 1;
            for (int i = 0; i < n && p + 12 + 3 * i < j.size(); ++i) {
                hmax = std::max(hmax, j[p + 11 + 3 * i] >> 4);
                vmax = std::max(vmax, j[p + 11 + 3 * i] & 15);
            }
            const int64_t mcus = (height + 8 * vmax - 1) / (8 * vmax) * ((width + 8 * hmax - 1) / (8 * hmax));
            int64_t blocks = 0;
            for (int i = 0; i < n && p + 12 + 3 * i < j.size(); ++i)
                blocks += mcus * (j[p + 11 + 3 * i] >> 4) * (j[p + 11 + 3 * i] & 15);
            return blocks;
        }
        if (code == 0xDA) break;
        p += 2 + 256u * j[p + 2] + j[p + 3];
    }
    return 0;
}

class CorpusCodePaths : public ::testing::TestWithParam<tarvik_test::CorpusFile> {};

TEST_P(CorpusCodePaths, EveryPathGivesTheSameBytes) {
    const tarvik_test::CorpusFile& f = GetParam();
    if (f.reject) GTEST_SKIP() << "refused file";
    if (std::filesystem::file_size(f.path) > kMaxSize) GTEST_SKIP() << "large file: checked by the optimised build";
    const std::vector<uint8_t> jpeg = tarvik_test::read_file(f.path);
    // The two paths furthest apart: the baseline code on one thread against
    // the processor's own code on several (on one for images too small for
    // threads, which code them on one anyway): four threads (three workers
    // beside the coder) for half of the files, two (one worker, the coder
    // running tasks of its own while it would wait) for the others.
    const Output base = convert_with(jpeg, {1, true});
    ASSERT_TRUE(base.ok) << base.message;
    const int threads = block_count(jpeg) >= kMinThreadedBlocks ? (f.name.size() % 2 ? 2 : 4) : 1;
    const Output other = convert_with(jpeg, {threads, false});
    ASSERT_TRUE(other.ok) << other.message;
    if (!other.specific && threads == 1) GTEST_SKIP() << "one code path on this processor for this file";
    EXPECT_TRUE(base.bytes == other.bytes) << threads << " threads against the baseline code";
    if (other.specific) {
        const Output back = convert_with(base.bytes, {1, true});
        ASSERT_TRUE(back.ok) << back.message;
        EXPECT_TRUE(back.bytes == jpeg) << "baseline restore differs";
    }
}

// Restoring on one to four threads gives the same JPEG (the writer beside
// the model decoder from two threads on, for images large enough).
TEST_P(CorpusCodePaths, RestoresAlikeOnOneToFourThreads) {
    const tarvik_test::CorpusFile& f = GetParam();
    if (f.reject) GTEST_SKIP() << "refused file";
    if (std::filesystem::file_size(f.path) > kMaxSize) GTEST_SKIP() << "large file: checked by the optimised build";
    const std::vector<uint8_t> jpeg = tarvik_test::read_file(f.path);
    if (block_count(jpeg) < kMinThreadedBlocks) GTEST_SKIP() << "too small for threads";
    const Output tvk = convert_with(jpeg, {1, false});
    ASSERT_TRUE(tvk.ok) << tvk.message;
    for (int threads = 1; threads <= 4; ++threads) {
        const Output back = convert_with(tvk.bytes, {threads, false});
        ASSERT_TRUE(back.ok) << threads << " threads: " << back.message;
        EXPECT_TRUE(back.bytes == jpeg) << threads << " threads: the restored file differs";
    }
}

// Refused files are refused alike on several threads, where the
// reconstruction check runs beside the later stages, with the same message;
// with warnings let through, what then converts gives the same bytes.
TEST_P(CorpusCodePaths, RefusedFilesAreRefusedAlikeOnSeveralThreads) {
    const tarvik_test::CorpusFile& f = GetParam();
    if (!f.reject) GTEST_SKIP() << "accepted file: see EveryPathGivesTheSameBytes";
    const std::vector<uint8_t> jpeg = tarvik_test::read_file(f.path);
    if (block_count(jpeg) < kMinThreadedBlocks) GTEST_SKIP() << "too small for threads";
    for (int threshold : {1, 2}) {
        const Output one = convert_with(jpeg, {1, false, threshold});
        const Output four = convert_with(jpeg, {4, false, threshold});
        if (threshold == 1) {
            EXPECT_FALSE(one.ok) << "a refused file converted";
        }
        EXPECT_EQ(four.ok, one.ok) << "threshold " << threshold << ": " << four.message;
        if (!one.ok) {
            EXPECT_EQ(four.message, one.message) << "threshold " << threshold;
        }
        EXPECT_TRUE(four.bytes == one.bytes) << "threshold " << threshold;
    }
}

std::string file_test_name(const ::testing::TestParamInfo<tarvik_test::CorpusFile>& info) {
    std::string s = info.param.name;
    for (char& ch : s)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return s + "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(Corpus, CorpusCodePaths, ::testing::ValuesIn(tarvik_test::corpus_files()), file_test_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(CorpusCodePaths);

}  // namespace
