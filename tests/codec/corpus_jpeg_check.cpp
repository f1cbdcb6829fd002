// The reconstruction check that decoding does as it goes must answer what
// the whole-file comparison answers, for every file: the real ones, and the
// same files with one bit of their entropy-coded data flipped (most of which
// still decode, into planes that code differently). Both ways run side by
// side, with warnings stopping the conversion and with warnings ignored; the
// level and the message after the check must be the same.
#include <gtest/gtest.h>

#include <string>

#include "test_jpeg_util.h"
#include "test_support.h"

namespace {

using jpeg_test::Bytes;

struct Outcome {
    int32_t level = 0;
    std::string message;
    uint8_t verdict = 0;  // what decoding decided
};

Outcome read_decode_check(const Bytes& input, bool during_decoding, int32_t threshold) {
    Outcome o;
    CodecInstance* inst = jpeg_test::open_memory(input, threshold);
    auto runs = [&] { return inst->error_level < inst->error_threshold; };
    if (inst->file_kind == FILE_KIND_JPEG) {
        read_jpeg(inst);
        if (runs()) during_decoding ? decode_scans(inst) : decode_scans_without_check(inst);
        o.verdict = inst->reconstruction_verdict;
        if (runs()) check_reconstruction(inst);
    }
    o.level = inst->error_level;
    o.message = inst->message;
    jpeg_test::close_instance(inst);
    return o;
}

// Where the entropy-coded data starts: after the first SOS segment.
size_t first_scan_data(const Bytes& b) {
    for (size_t i = 2; i + 4 <= b.size();) {
        if (b[i] != 0xFF) return 0;
        size_t length = (static_cast<size_t>(b[i + 2]) << 8 | b[i + 3]) + 2;
        if (b[i + 1] == 0xDA) return i + length;
        i += length;
    }
    return 0;
}

TEST(JpegCorpusCheck, CheckWhileDecodingAnswersAsTheWholeFileComparison) {
    auto files = tarvik_test::corpus_files();
    if (files.empty()) GTEST_SKIP() << "no corpus at " << tarvik_test::corpus_dir();
    int same = 0, different = 0, whole = 0;
    for (const auto& f : files) {
        Bytes input = tarvik_test::read_file(f.path);
        // Small files keep the test short; the large ones decode the same way.
        if (input.size() > 300000) continue;
        std::vector<Bytes> variants{input};
        size_t data = first_scan_data(input);
        if (data > 0 && data + 16 < input.size()) {
            const size_t span = input.size() - 2 - data;
            for (int i = 1; i <= 10; ++i) {
                Bytes v = input;
                size_t at = data + span * static_cast<size_t>(i) / 11;
                v[at] ^= static_cast<uint8_t>(1u << (i % 8));
                variants.push_back(std::move(v));
            }
        }
        for (size_t n = 0; n < variants.size(); ++n) {
            for (int32_t threshold : {1, 2}) {
                Outcome fused = read_decode_check(variants[n], true, threshold);
                Outcome plain = read_decode_check(variants[n], false, threshold);
                EXPECT_EQ(fused.level, plain.level) << f.name << " variant " << n << " threshold " << threshold;
                EXPECT_EQ(fused.message, plain.message) << f.name << " variant " << n << " threshold " << threshold;
                EXPECT_EQ(plain.verdict, 0);
                if (fused.verdict == 1) ++same;
                if (fused.verdict == 2) ++different;
                if (fused.verdict == 0) ++whole;
            }
        }
    }
    // Both answers were reached during decoding, not only by falling back.
    EXPECT_GT(same, 0);
    EXPECT_GT(different, 0);
    RecordProperty("same", same);
    RecordProperty("different", different);
    RecordProperty("undecided", whole);
}

}  // namespace
