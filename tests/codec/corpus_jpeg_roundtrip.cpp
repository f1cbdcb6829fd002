// The JPEG layer alone over a folder of real files: every file outside
// reject/ must come back byte for byte without a warning (read, decode,
// check, re-encode, write, no compressed format in between); every file
// under reject/ must be refused with a message.
#include <gtest/gtest.h>

#include "test_jpeg_util.h"
#include "test_support.h"

namespace {

using jpeg_test::Bytes;

TEST(JpegCorpus, RoundTripGivesTheInputBackAndRejectsAreRefused) {
    auto files = tarvik_test::corpus_files();
    if (files.empty()) GTEST_SKIP() << "no corpus at " << tarvik_test::corpus_dir();
    int accepted = 0, refused = 0;
    for (const auto& f : files) {
        Bytes input = tarvik_test::read_file(f.path);
        jpeg_test::LayerResult r = jpeg_test::run_layer(input);
        if (f.reject) {
            EXPECT_GE(r.level, 1) << f.name << ": accepted by the JPEG layer";
            EXPECT_FALSE(r.message.empty()) << f.name;
            EXPECT_TRUE(r.output.empty()) << f.name;
            ++refused;
            continue;
        }
        EXPECT_EQ(r.level, 0) << f.name << ": " << r.message;
        EXPECT_TRUE(r.output == input) << f.name << ": rebuilt " << r.output.size() << " bytes of "
                                       << input.size();
        ++accepted;
    }
    RecordProperty("accepted", accepted);
    RecordProperty("refused", refused);
}

}  // namespace
