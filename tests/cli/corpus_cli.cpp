// The tool over a whole folder of real photos (a mirror of the corpus made of
// links, so nothing is ever written next to the corpus itself): every JPEG
// file outside reject/ is compressed and restored byte for byte, files under
// reject/ leave no output, and the inputs stay as they were.
#include "cli_helpers.h"

#include <gtest/gtest.h>

using namespace cli_test;
using tarvik_test::CorpusFile;
using tarvik_test::read_file;
using tarvik_test::TempDir;

namespace {

TEST(ToolCorpus, FolderRunCompressesAndRestoresEveryPhoto) {
#if !TARVIK_CLI_BATCH
    GTEST_SKIP() << "this build of the tool has no batch form";
#endif
    const std::vector<CorpusFile> files = tarvik_test::corpus_files();
    if (files.empty()) GTEST_SKIP() << "no corpus at " << tarvik_test::corpus_dir();
    TempDir tmp;
    const fs::path photos = tmp / "photos";
    for (const CorpusFile& f : files) {
        fs::create_directories((photos / f.name).parent_path());
        fs::create_symlink(fs::absolute(f.path), photos / f.name);
    }

    const Outcome c = Tarvik({"-j", "4", "photos"}, tmp.path());
    ASSERT_TRUE(c.status == 0 || c.status == 1) << c.err;
    // Exit 1 exactly when some file was reported as failed.
    EXPECT_EQ(c.status == 1, Contains(c.err, "tarvik: ")) << c.err;

    const Outcome d = Tarvik({"-j", "4", "--decompress", "photos_compressed"}, tmp.path());
    ASSERT_EQ(d.status, 0) << d.err;

    for (const CorpusFile& f : files) {
        SCOPED_TRACE(f.name);
        // Names come back exactly: ".tvk" appended, and removed again.
        const fs::path tvk = tmp / "photos_compressed" / (f.name + ".tvk");
        const fs::path jpg = tmp / "photos_compressed_uncompressed" / f.name;
        if (f.reject) {
            EXPECT_FALSE(fs::exists(tvk));
            continue;
        }
        ASSERT_TRUE(fs::is_regular_file(tvk)) << c.err;
        EXPECT_TRUE(read_file(jpg) == read_file(f.path)) << "restored file differs";
    }
    // The links still lead to the untouched corpus files.
    for (const CorpusFile& f : files) EXPECT_TRUE(fs::is_symlink(photos / f.name)) << f.name;
}

}  // namespace
