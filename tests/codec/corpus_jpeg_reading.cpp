// Every file of the corpus (and the fuzz inputs that once failed) gets one
// answer whether the reader takes it from memory or reads it from a file in
// pieces, and where the watch of callers that read files whole settles, the
// bytes up to there are refused with the whole file's message.
#include <gtest/gtest.h>

#include "jpeg_reading_roads.h"

namespace {

using namespace reading_roads;

void expect_one_answer(const fs::path& scratch, const Bytes& input, const std::string& name, int* settled) {
    const Answer whole = from_memory(input, 1);
    const Answer file = from_file(scratch, input, 1);
    EXPECT_EQ(file.ok, whole.ok) << name << ": " << file.message << " / " << whole.message;
    EXPECT_EQ(file.message, whole.message) << name;
    EXPECT_EQ(file.level, whole.level) << name;
    EXPECT_TRUE(file.output == whole.output) << name;
    if (const size_t at = settle_point(input)) {
        ++*settled;
        EXPECT_FALSE(whole.ok) << name;
        const Answer cut = from_memory(Bytes(input.begin(), input.begin() + static_cast<long>(at)), 1);
        EXPECT_EQ(cut.message, whole.message) << name << ", cut at " << at;
    }
}

TEST(JpegCorpusReading, FileAndMemoryAndTheStoppedReadGiveOneAnswer) {
    auto files = tarvik_test::corpus_files();
    if (files.empty()) GTEST_SKIP() << "no corpus at " << tarvik_test::corpus_dir();
    for (const auto& f : tarvik_test::folder_files(TARVIK_FUZZ_REGRESS)) files.push_back(f);
    tarvik_test::TempDir scratch;
    int settled = 0;
    for (const auto& f : files) expect_one_answer(scratch.path(), tarvik_test::read_file(f.path), f.name, &settled);
    EXPECT_GT(files.size(), 90u);
    RecordProperty("settled", settled);
}

}  // namespace
