// The whole codec over a folder of JPEG files (TARVIK_CORPUS): every file
// outside reject/ compresses and restores byte for byte, from files and from
// memory; discarding metadata keeps the image data; files under reject/ are
// refused with a message and leave no output; compressing is repeatable; and
// damaged TVK data ends in an error, never a crash.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "codec/frame/codec.h"
#include "test_support.h"

namespace tarvik_test {
// Test parameters print as their corpus names.
inline void PrintTo(const CorpusFile& f, std::ostream* os) { *os << f.name; }
}  // namespace tarvik_test

namespace {


using tarvik_test::CorpusFile;
using tarvik_test::TempDir;

struct Result {
    bool ok = false;
    std::string message;
    std::vector<uint8_t> bytes;
};

Result convert_memory(const std::vector<uint8_t>& input, int threshold = 1, uint8_t discard = 0) {
    Result r;
    uint8_t* out = nullptr;
    int32_t size = 0;
    char msg[1024] = {};
    r.ok = ::convert_memory(input.empty() ? nullptr : input.data(), input.size(), {.threshold = threshold, .discard = discard}, &out, &size,
                            msg, sizeof msg);
    r.message = msg;
    if (out) {
        r.bytes.assign(out, out + size);
        std::free(out);
    }
    return r;
}

// Everything between SOI and the end of the last scan except the metadata
// segments: the segments kept when metadata is discarded, and the scan data.
std::vector<uint8_t> image_data(const std::vector<uint8_t>& jpeg) {
    std::vector<uint8_t> out;
    size_t p = 2;
    while (p + 4 <= jpeg.size() && jpeg[p] == 0xFF) {
        uint8_t code = jpeg[p + 1];
        if (code == 0xD9) break;
        size_t len = 256u * jpeg[p + 2] + jpeg[p + 3];
        size_t end = p + 2 + len;
        bool keep = code == 0xC0 || code == 0xC1 || code == 0xC2 || code == 0xC4 || code == 0xDA ||
                    code == 0xDB || code == 0xDD;
        if (keep) out.insert(out.end(), jpeg.begin() + static_cast<long>(p), jpeg.begin() + static_cast<long>(std::min(end, jpeg.size())));
        p = end;
        if (code == 0xDA) {
            // Entropy-coded data up to the next marker that is not RST or a stuffed 0xFF.
            while (p + 1 < jpeg.size()) {
                if (jpeg[p] == 0xFF && jpeg[p + 1] != 0x00 && (jpeg[p + 1] < 0xD0 || jpeg[p + 1] > 0xD7)) break;
                out.push_back(jpeg[p++]);
            }
        }
    }
    return out;
}

bool has_metadata(const std::vector<uint8_t>& jpeg) {
    size_t p = 2;
    while (p + 4 <= jpeg.size() && jpeg[p] == 0xFF) {
        uint8_t code = jpeg[p + 1];
        if ((code >= 0xE0 && code <= 0xEF) || code == 0xFE) return true;
        if (code == 0xDA || code == 0xD9) return false;
        p += 2 + 256u * jpeg[p + 2] + jpeg[p + 3];
    }
    return false;
}

class CorpusTvk : public ::testing::Test {
protected:
    void SetUp() override {
        files_ = tarvik_test::corpus_files();
        if (files_.empty()) GTEST_SKIP() << "no corpus at " << tarvik_test::corpus_dir();
    }
    std::vector<CorpusFile> files_;
};

// Memory to memory both ways, one test per file so that the runner can
// spread them; the compressed form starts "JS" 0x19 and compressing twice
// gives the same bytes.
class CorpusTvkFile : public ::testing::TestWithParam<CorpusFile> {};

TEST_P(CorpusTvkFile, RestoresByteForByteFromMemory) {
    const CorpusFile& f = GetParam();
    if (tarvik_test::kInstrumented && std::filesystem::file_size(f.path) > tarvik_test::kInstrumentedMaxSize)
        GTEST_SKIP() << "large file: checked by the optimised build";
    std::vector<uint8_t> jpeg = tarvik_test::read_file(f.path);
    Result c = convert_memory(jpeg);
    if (f.reject) {
        EXPECT_FALSE(c.ok);
        EXPECT_TRUE(c.bytes.empty());
        EXPECT_FALSE(c.message.empty());
        return;
    }
    ASSERT_TRUE(c.ok) << c.message;
    ASSERT_GE(c.bytes.size(), 4u);
    EXPECT_EQ(c.bytes[0], 0x4A);
    EXPECT_EQ(c.bytes[1], 0x53);
    EXPECT_EQ(c.bytes[2], 0x19);
    EXPECT_EQ(c.message.rfind("Compressed to TVK in memory (", 0), 0u) << c.message;
    Result d = convert_memory(c.bytes);
    ASSERT_TRUE(d.ok) << d.message;
    EXPECT_TRUE(d.bytes == jpeg) << "restored JPEG differs";
    if (jpeg.size() < 300000) {
        Result again = convert_memory(jpeg);
        EXPECT_TRUE(again.bytes == c.bytes) << "second compression differs";
    }
}

std::string file_test_name(const ::testing::TestParamInfo<CorpusFile>& info) {
    std::string name;
    for (char ch : info.param.name) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name + "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(Corpus, CorpusTvkFile, ::testing::ValuesIn(tarvik_test::corpus_files()), file_test_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(CorpusTvkFile);

// File to file, for the smaller files (every file went through memory above).
TEST_F(CorpusTvk, FilesRoundTripThroughTheFileInterface) {
    TempDir dir;
    for (const CorpusFile& f : files_) {
        if (f.reject || std::filesystem::file_size(f.path) > 400000) continue;
        SCOPED_TRACE(f.name);
        std::string tvk = (dir / "out.tvk").string();
        std::string back = (dir / "back.jpg").string();
        char msg[1024];
        CodecInstance* inst = create_instance();
        ASSERT_TRUE(convert_files(inst, f.path.string().c_str(), tvk.c_str(), msg, sizeof msg)) << msg;
        EXPECT_EQ(std::string(msg).rfind("Compressed to " + tvk, 0), 0u) << msg;
        ASSERT_TRUE(convert_files(inst, tvk.c_str(), back.c_str(), msg, sizeof msg)) << msg;
        destroy_instance(inst);
        EXPECT_TRUE(tarvik_test::read_file(back) == tarvik_test::read_file(f.path));
    }
}

TEST_F(CorpusTvk, DiscardingMetadataKeepsTheImageData) {
    int with_metadata = 0;
    for (const CorpusFile& f : files_) {
        if (f.reject || std::filesystem::file_size(f.path) > 400000) continue;
        SCOPED_TRACE(f.name);
        std::vector<uint8_t> jpeg = tarvik_test::read_file(f.path);
        Result c = convert_memory(jpeg, 1, 1);
        ASSERT_TRUE(c.ok) << c.message;
        Result d = convert_memory(c.bytes, 1, 0);
        ASSERT_TRUE(d.ok) << d.message;
        EXPECT_FALSE(has_metadata(d.bytes));
        EXPECT_TRUE(image_data(d.bytes) == image_data(jpeg));
        if (has_metadata(jpeg)) {
            ++with_metadata;
            EXPECT_LE(c.bytes.size(), convert_memory(jpeg).bytes.size());
        }
    }
    EXPECT_GT(with_metadata, 0);
}

// With the integrity check, a file whose metadata is discarded is tagged
// (unless it converts only with a warning) and restores, its tag checked,
// to what the plain form without metadata restores to.
TEST_F(CorpusTvk, MetadataDiscardedOutputsCarryTheTagOfTheShortenedJpeg) {
    int tagged = 0, shortened = 0;
    for (const CorpusFile& f : files_) {
        if (f.reject) continue;
        if (tarvik_test::kInstrumented && std::filesystem::file_size(f.path) > tarvik_test::kInstrumentedMaxSize)
            continue;
        SCOPED_TRACE(f.name);
        const std::vector<uint8_t> jpeg = tarvik_test::read_file(f.path);
        for (int threshold : {1, 2}) {
            uint8_t* out = nullptr;
            int32_t size = 0;
            char msg[1024] = {};
            ConversionStatus status{};
            const bool ok = ::convert_memory(jpeg.data(), jpeg.size(),
                                             {.threshold = threshold, .discard = 1, .integrity_check = true}, &out,
                                             &size, msg, sizeof msg, &status);
            const std::vector<uint8_t> withTag = ok ? std::vector<uint8_t>(out, out + size) : std::vector<uint8_t>();
            std::free(out);
            const Result plain = convert_memory(jpeg, threshold, 1);
            ASSERT_EQ(ok, plain.ok) << msg;
            if (!ok) continue;  // a warning: threshold 2 is next
            const Result expected = convert_memory(plain.bytes);
            ASSERT_TRUE(expected.ok) << expected.message;
            EXPECT_EQ(status.tag, status.level == 0 ? INTEGRITY_TAG_WRITTEN : INTEGRITY_TAG_PLAIN_WARNING);
            EXPECT_EQ(has_integrity_tag(withTag.data(), withTag.size()), status.tag == INTEGRITY_TAG_WRITTEN);
            if (status.tag != INTEGRITY_TAG_WRITTEN) {
                EXPECT_TRUE(withTag == plain.bytes);
                break;
            }
            ++tagged;
            if (expected.bytes.size() < jpeg.size()) ++shortened;
            const Result back = convert_memory(withTag);
            ASSERT_TRUE(back.ok) << back.message;
            EXPECT_TRUE(back.bytes == expected.bytes);
            break;
        }
    }
    EXPECT_GT(shortened, 0);
    RecordProperty("tagged", tagged);
}

TEST_F(CorpusTvk, RejectedFilesLeaveNoOutput) {
    TempDir dir;
    for (const CorpusFile& f : files_) {
        if (!f.reject) continue;
        SCOPED_TRACE(f.name);
        std::string out = (dir / "out.tvk").string();
        char msg[1024] = {};
        CodecInstance* inst = create_instance();
        EXPECT_FALSE(convert_files(inst, f.path.string().c_str(), out.c_str(), msg, sizeof msg));
        destroy_instance(inst);
        EXPECT_NE(msg[0], '\0');
        // An unknown kind leaves the empty output file the set-up created;
        // a detected JPEG that fails leaves none.
        std::error_code ec;
        if (std::filesystem::exists(out, ec)) {
            EXPECT_EQ(std::filesystem::file_size(out), 0u);
        }
        std::filesystem::remove(out, ec);
    }
}

// Truncated and altered TVK files end in an error or in some JPEG, never in
// a crash, a hang or a runaway allocation (the sanitizer build watches).
TEST_F(CorpusTvk, DamagedTvkDataFailsCleanly) {
    std::mt19937 rng(12345);
    int files = 0;
    for (const CorpusFile& f : files_) {
        if (f.reject || std::filesystem::file_size(f.path) > 120000) continue;
        if (++files > 12) break;
        SCOPED_TRACE(f.name);
        Result c = convert_memory(tarvik_test::read_file(f.path));
        ASSERT_TRUE(c.ok);
        for (int round = 0; round < 6; ++round) {
            std::vector<uint8_t> bad = c.bytes;
            if (round < 3) {
                bad.resize(3 + rng() % (bad.size() - 3));
            } else {
                for (int k = 0; k < 4; ++k) bad[3 + rng() % (bad.size() - 3)] ^= static_cast<uint8_t>(1 + rng() % 255);
            }
            Result d = convert_memory(bad);
            if (!d.ok) {
                EXPECT_FALSE(d.message.empty());
            }
        }
        // A file cut to its first quarter is far past its end long before
        // its last piece: it must be reported.
        std::vector<uint8_t> cut(c.bytes.begin(), c.bytes.begin() + static_cast<long>(c.bytes.size() / 4));
        if (cut.size() > 200) {
            Result d = convert_memory(cut);
            EXPECT_FALSE(d.ok);
        }
    }
}

}  // namespace
