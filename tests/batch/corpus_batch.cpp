// A run over the whole corpus with several workers: one result per job,
// files under reject/ refused without output, every other file compressed to
// the same bytes with and without verification and restored byte for byte.
#include "batch/worker_thread_manager.h"

#include "batch_helpers.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <map>

using namespace batch_test;
using tarvik_test::CorpusFile;
using tarvik_test::read_file;
using tarvik_test::TempDir;

namespace {

struct Job {
    fs::path in, out;
};

// Each call uses a manager of its own and returns only after RunToEnd has drained every result and
// called Finish. The map is keyed by input path, so callers need not care in which order the
// workers finish.
std::map<std::string, Result> RunBatch(const std::vector<Job>& jobs, bool verify) {
    TVWorkerThreadManager m;
    m.SetWorkerCount(4);
    m.SetOptions({.verify = verify, .createOutputFolders = true});  // outputs mirror the corpus folders
    for (const Job& j : jobs) m.AddJob(j.in, j.out);
    m.Start();
    // Ten minutes for the whole batch; past that RunToEnd ends the test program with exit code 3.
    const auto results = RunToEnd(m, 600000);
    std::map<std::string, Result> byInput;
    for (const Result& r : results) {
        // emplace keeps the first result and returns false for a repeated input, so a job reported
        // twice fails here.
        EXPECT_TRUE(byInput.emplace(r.input, r).second) << "two results for " << r.input;
    }
    EXPECT_EQ(results.size(), jobs.size());
    return byInput;
}

TEST(BatchCorpus, SeveralWorkersConvertTheCorpusExactly) {
    const std::vector<CorpusFile> files = tarvik_test::corpus_files();
    if (files.empty()) GTEST_SKIP() << "no corpus at " << tarvik_test::corpus_dir();
    TempDir tmp;
    std::vector<Job> plain, verified;
    for (const CorpusFile& f : files) {
        // Only the last extension is replaced: "a/b.jpg" becomes "a/b.tvk". Names in one folder
        // must differ before that extension, or two jobs would share an output.
        fs::path rel = fs::path(f.name).replace_extension("tvk");
        plain.push_back({f.path, tmp / "plain" / rel});
        verified.push_back({f.path, tmp / "verified" / rel});
    }

    const auto plainResults = RunBatch(plain, false);
    const auto verifiedResults = RunBatch(verified, true);

    std::vector<Job> restore;
    // files, plain and verified were filled in one loop, so index i means the same corpus file in
    // all three.
    for (size_t i = 0; i < files.size(); ++i) {
        const CorpusFile& f = files[i];
        SCOPED_TRACE(f.name);
        const auto p = plainResults.find(plain[i].in.string());
        const auto v = verifiedResults.find(verified[i].in.string());
        // ASSERT leaves the test here, before an end iterator could be dereferenced below.
        ASSERT_NE(p, plainResults.end());
        ASSERT_NE(v, verifiedResults.end());
        EXPECT_EQ(p->second.output, plain[i].out.string());
        if (f.reject) {
            EXPECT_FALSE(p->second.ok);
            EXPECT_FALSE(v->second.ok);
            EXPECT_FALSE(p->second.message.empty());
            EXPECT_FALSE(fs::exists(plain[i].out));
            EXPECT_FALSE(fs::exists(verified[i].out));
            continue;
        }
        ASSERT_TRUE(p->second.ok) << p->second.message;
        ASSERT_TRUE(v->second.ok) << v->second.message;
        // Verification checks the bytes; it must not change them.
        EXPECT_EQ(read_file(plain[i].out), read_file(verified[i].out));
        // The full corpus name, extension included, is kept under "restored" so that the original
        // can be found from the output path alone.
        restore.push_back({plain[i].out, tmp / "restored" / fs::path(f.name)});
    }

    const auto restored = RunBatch(restore, false);
    for (const Job& j : restore) {
        SCOPED_TRACE(j.in.string());
        const auto r = restored.find(j.in.string());
        ASSERT_NE(r, restored.end());
        ASSERT_TRUE(r->second.ok) << r->second.message;
        // For example, "restored/a/b.jpg" gives "a/b.jpg", which is then looked up in the corpus
        // folder.
        const fs::path original = tarvik_test::corpus_dir() / fs::relative(j.out, tmp / "restored");
        // Comparing inside EXPECT_TRUE keeps the file contents out of the failure message.
        EXPECT_TRUE(read_file(j.out) == read_file(original)) << "restored file differs from " << original;
    }
}

}  // namespace
