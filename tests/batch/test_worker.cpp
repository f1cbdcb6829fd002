// The worker: conversion with and without verification, output folders,
// warnings, clean-up after failures, message texts.
#include "batch/worker_thread.h"
#include "batch/worker_thread_manager.h"
#include "codec/frame/codec.h"

#include "batch_helpers.h"
#include "sample_jpeg.h"
#include "codec_memory.h"
#include "fault_support.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <tuple>

#include "message_text.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#endif

using namespace batch_test;
using tarvik_test::read_file;
using tarvik_test::TempDir;
using tarvik_test::write_file;

namespace {

// A run's options, with the workers and the overwrite answer the tests vary.
struct TestRun : RunOptions {
    unsigned workers = 2;
    bool mayReplace = true;  // as after the window's "Yes" or the tool's -f
};

std::vector<Result> RunJobs(const std::vector<std::pair<fs::path, fs::path>>& jobs, const TestRun& o) {
    TVWorkerThreadManager m;
    m.SetWorkerCount(o.workers);
    m.SetOptions(o);
    for (const auto& j : jobs) m.AddJob(j.first, j.second, o.mayReplace);
    m.Start();
    return RunToEnd(m);
}

Result RunOne(const fs::path& in, const fs::path& out, const TestRun& o) {
    auto r = RunJobs({{in, out}}, o);
    EXPECT_EQ(r.size(), 1u);
    return r.empty() ? Result{} : r[0];
}

// Searching backwards from position 0 can only match at the very start, so the rest of the string
// is not scanned.
bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// --- failures need nothing of the codec beyond its frame ---------------------

struct FailureCase {
    const char* name;
    std::vector<uint8_t> input;  // empty vector with missing = true: no input file
    // Kept apart from the input bytes, because an empty vector also describes a file that exists
    // and is empty.
    bool missing;
    bool verify;
    const char* message;  // expected text, or nullptr when any message will do
};

TEST(Worker, FailedJobLeavesNoOutputAndTheInputAlone) {
    const std::vector<uint8_t> junk = {'X', 'Y', 'Z', 1, 2, 3};
    const std::vector<uint8_t> fakeJpeg = {0xFF, 0xD8, 0xFF, 0x00, 'j', 'u', 'n', 'k'};
    const FailureCase cases[] = {
        {"unknown kind", junk, false, false, messages::kUnknownFiletype},
        {"unknown kind, verify", junk, false, true, messages::kUnknownFiletype},
        {"damaged JPEG", fakeJpeg, false, false, nullptr},
        {"damaged JPEG, verify", fakeJpeg, false, true, nullptr},
        {"missing input", {}, true, false, messages::kInputOpen},
        {"missing input, verify", {}, true, true, "Input file could not be opened"},
        {"empty input", {}, false, false, messages::kUnknownFiletype},
        {"empty input, verify", {}, false, true, messages::kUnknownFiletype},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path in = dir / "in.jpg", out = dir / "out.tvk";
        if (!c.missing) write_file(in, c.input);
        write_file(out, {'o', 'l', 'd'});  // an older output: nothing replaces it, so it stays
        TestRun o;
        o.verify = c.verify;
        const Result r = RunOne(in, out, o);
        EXPECT_FALSE(r.ok);
        if (c.message) {
            EXPECT_EQ(r.message, c.message);
        }
        EXPECT_FALSE(r.message.empty());
        EXPECT_EQ(read_file(out), std::vector<uint8_t>({'o', 'l', 'd'}));
        EXPECT_EQ(tarvik_test::folder_names(dir.path()).size(), c.missing ? 1u : 2u) << "no temporary file left";
        if (!c.missing) {
            EXPECT_EQ(read_file(in), c.input);
        }
    }
}

// --- successful conversions ---------------------------------------------------

TEST(Worker, VerifiedAndPlainConversionsWriteTheSameBytes) {
    TempDir dir;
    const auto jpeg = tarvik_test::sample_jpeg();
    write_file(dir / "a.jpg", jpeg);
    std::vector<uint8_t> expected;
    ASSERT_TRUE(tarvik_test::codec_convert(jpeg, expected));

    for (bool verify : {false, true}) {
        SCOPED_TRACE(verify ? "verify" : "plain");
        const fs::path out = dir / (verify ? "v.tvk" : "p.tvk");
        TestRun o;
        o.verify = verify;
        const Result r = RunOne(dir / "a.jpg", out, o);
        ASSERT_TRUE(r.ok) << r.message;
        EXPECT_EQ(read_file(out), expected);
        // The plain path's message names the file, the verified one the
        // memory output that was checked.
        EXPECT_TRUE(StartsWith(r.message, "Compressed to ")) << r.message;
        EXPECT_NE(r.message.find(verify ? std::string(messages::kTvkInMemory) : out.string()), std::string::npos)
            << r.message;

        // And back: the restored file is the input, byte for byte.
        const fs::path back = dir / (verify ? "v.jpg" : "p.jpg");
        const Result rb = RunOne(out, back, o);
        ASSERT_TRUE(rb.ok) << rb.message;
        EXPECT_TRUE(StartsWith(rb.message, "Decompressed to ")) << rb.message;
        EXPECT_EQ(read_file(back), jpeg);
    }
    EXPECT_EQ(read_file(dir / "a.jpg"), jpeg);
}

TEST(Worker, VerificationRefusesAResultThatDoesNotRestoreTheInput) {
    TempDir dir;
    // A TVK file with bytes after its end: restoring it and compressing the
    // result again cannot give those bytes back.
    std::vector<uint8_t> tvk;
    ASSERT_TRUE(tarvik_test::codec_convert(tarvik_test::sample_jpeg(), tvk));
    tvk.insert(tvk.end(), {'t', 'a', 'i', 'l'});
    write_file(dir / "tail.tvk", tvk);
    std::vector<uint8_t> restored;
    ASSERT_TRUE(tarvik_test::codec_convert(tvk, restored)) << "the bytes after the end are not read";
    TestRun o;
    o.verify = true;
    const Result r = RunOne(dir / "tail.tvk", dir / "tail.jpg", o);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "Verify failed");
    EXPECT_FALSE(fs::exists(dir / "tail.jpg"));

    // Metadata dropped on the way: the restored file is not the input either.
    o.discardMetadata = true;
    write_file(dir / "a.jpg", tarvik_test::sample_jpeg());  // carries a JFIF APP0 segment
    const Result m = RunOne(dir / "a.jpg", dir / "a.tvk", o);
    EXPECT_FALSE(m.ok);
    EXPECT_EQ(m.message, "Verify failed");
    EXPECT_FALSE(fs::exists(dir / "a.tvk"));
}

TEST(Worker, IgnoringWarningsDecidesWhetherAWarnedFileConverts) {
    TempDir dir;
    const auto warned = tarvik_test::sample_jpeg_with_warning();
    write_file(dir / "w.jpg", warned);
    for (bool verify : {false, true}) {
        for (bool ignore : {false, true}) {
            SCOPED_TRACE(std::string(verify ? "verify" : "plain") + (ignore ? ", ignore warnings" : ""));
            const fs::path out = dir / "w.tvk";
            write_file(out, {'o', 'l', 'd'});
            TestRun o;
            o.verify = verify;
            o.ignoreWarnings = ignore;
            const Result r = RunOne(dir / "w.jpg", out, o);
            if (ignore) {
                ASSERT_TRUE(r.ok) << r.message;
                EXPECT_TRUE(StartsWith(r.message, "Compressed to ")) << r.message;
                std::vector<uint8_t> back;
                ASSERT_TRUE(tarvik_test::codec_convert(read_file(out), back, 2));
                EXPECT_EQ(back, warned);
            } else {
                EXPECT_FALSE(r.ok);
                EXPECT_EQ(r.message, tarvik_test::message_text(messages::kUnknownMarker, 0xF0));
                EXPECT_EQ(read_file(out), std::vector<uint8_t>({'o', 'l', 'd'}));
            }
        }
    }
}

TEST(Worker, OutputThatCannotBeWrittenFails) {
    TempDir dir;
    write_file(dir / "a.jpg", tarvik_test::sample_jpeg());
    write_file(dir / "file", {'x'});
    // The output's folder is a plain file: no one, not even root, can create it.
    const fs::path out = dir / "file" / "a.tvk";
    for (bool verify : {false, true}) {
        TestRun o;
        o.verify = verify;
        const Result r = RunOne(dir / "a.jpg", out, o);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message, verify ? "Output file could not be opened for writing" : messages::kOutputOpen);
    }
}

TEST(Worker, MissingOutputFoldersAreMadeWhenAsked) {
    TempDir dir;
    write_file(dir / "a.jpg", tarvik_test::sample_jpeg());
    const fs::path deep = dir / "one" / "two" / "three" / "a.tvk";
    TestRun o;
    EXPECT_FALSE(RunOne(dir / "a.jpg", deep, o).ok);  // off: the folder is not made
    EXPECT_FALSE(fs::exists(dir / "one"));
    o.createOutputFolders = true;
    for (bool verify : {false, true}) {
        o.verify = verify;
        const Result r = RunOne(dir / "a.jpg", deep, o);
        EXPECT_TRUE(r.ok) << r.message;
        EXPECT_TRUE(fs::is_regular_file(deep));
        fs::remove_all(dir / "one");
    }
}

TEST(Worker, ManyWorkersShareOneMissingFolder) {
    TempDir dir;
    std::vector<std::pair<fs::path, fs::path>> jobs;
    for (int i = 0; i < 32; ++i) {
        const fs::path in = dir / ("in" + std::to_string(i) + ".jpg");
        write_file(in, tarvik_test::sample_jpeg());
        jobs.push_back({in, dir / "new" / "deeper" / ("out" + std::to_string(i) + ".tvk")});
    }
    TestRun o;
    o.createOutputFolders = true;
    o.workers = 8;
    const auto results = RunJobs(jobs, o);
    ASSERT_EQ(results.size(), jobs.size());
    for (const Result& r : results) EXPECT_TRUE(r.ok) << r.input << ": " << r.message;
    for (const auto& j : jobs) EXPECT_TRUE(fs::is_regular_file(j.second)) << j.second;
}

TEST(Worker, LongOutputPathMessageIsCutToFit) {
    TempDir dir;
    write_file(dir / "a.jpg", tarvik_test::sample_jpeg());
    fs::path folder = dir.path();
    for (int i = 0; i < 6; ++i) folder /= std::string(200, static_cast<char>('a' + i));
    fs::create_directories(folder);
    const fs::path out = folder / (std::string(200, 'z') + ".tvk");
    ASSERT_GT(out.string().size(), 1300u);
    const Result r = RunOne(dir / "a.jpg", out, TestRun{});
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_TRUE(StartsWith(r.message, "Compressed to " + dir.path().string()));
    EXPECT_LE(r.message.size(), 1023u);
}

TEST(Worker, RunsOnItsOwnThreadWithoutAManager) {
    // The worker's conversion step is usable directly (the tool's single-file
    // form does so); it honours the same options.
    TempDir dir;
    write_file(dir / "a.jpg", tarvik_test::sample_jpeg());
    TVWorkerThread worker;
    worker.SetOptions({.verify = true, .createOutputFolders = true});
    std::string message;
    EXPECT_TRUE(worker.ConvertOne(dir / "a.jpg", dir / "x" / "a.tvk", message)) << message;
    EXPECT_TRUE(fs::is_regular_file(dir / "x" / "a.tvk"));
}

}  // namespace

// --- whole outputs or none ------------------------------------------------------

namespace {

#ifndef _WIN32

// The disk fills within the last buffer: the job fails with the codec's
// text and nothing is left, both ways, with and without verification.
TEST(WorkerOutput, FullDiskAtTheEndFailsTheJob) {
    TempDir dir;
    const tarvik_test::FullDiskInputs inputs(dir.path());
    const size_t tvkSize = inputs.tvk.size(), jpegSize = inputs.jpeg.size();
    int n = 0;
    for (bool verify : {false, true}) {
        for (const auto& [input, output, size] :
             {std::tuple{"in.jpg", "out.tvk", tvkSize}, std::tuple{"in.tvk", "out.jpg", jpegSize}}) {
            SCOPED_TRACE(std::string(input) + (verify ? ", verify" : ""));
            tarvik_test::ScratchTmpfs disk(dir / ("disk" + std::to_string(n++)), size / 4096 * 4096);
            if (!disk.ok()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
            TestRun o;
            o.verify = verify;
            const Result r = RunOne(dir / input, disk.path() / output, o);
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.message, "write error, possibly drive is full");
            EXPECT_TRUE(tarvik_test::folder_names(disk.path()).empty());
        }
    }
}

// Without the user's yes an output never replaces a file, also one that
// appeared after the job was queued; with it, it does.
TEST(WorkerOutput, ExistingFileIsReplacedOnlyWhenAllowed) {
    TempDir dir;
    write_file(dir / "a.jpg", tarvik_test::sample_jpeg());
    for (bool verify : {false, true}) {
        for (bool mayReplace : {false, true}) {
            SCOPED_TRACE(std::string(verify ? "verify" : "plain") + (mayReplace ? ", may replace" : ""));
            write_file(dir / "a.tvk", {'o', 'l', 'd'});
            TestRun o;
            o.verify = verify;
            o.mayReplace = mayReplace;
            const Result r = RunOne(dir / "a.jpg", dir / "a.tvk", o);
            EXPECT_EQ(r.ok, mayReplace) << r.message;
            if (mayReplace) {
                std::vector<uint8_t> back;
                ASSERT_TRUE(tarvik_test::codec_convert(read_file(dir / "a.tvk"), back));
                EXPECT_EQ(back, tarvik_test::sample_jpeg());
            } else {
                EXPECT_EQ(r.message, "output file exists");
                EXPECT_EQ(read_file(dir / "a.tvk"), std::vector<uint8_t>({'o', 'l', 'd'}));
            }
            EXPECT_EQ(tarvik_test::folder_names(dir.path()).size(), 2u);
        }
    }
}

TEST(WorkerOutput, OutputsKeepTheInputsTimeAndPermissions) {
    TempDir dir;
    write_file(dir / "a.jpg", tarvik_test::sample_jpeg());
    ASSERT_TRUE(tarvik_test::give_photo_attributes(dir / "a.jpg"));
    for (bool verify : {false, true}) {
        TestRun o;
        o.verify = verify;
        const std::string tag = verify ? "v" : "p";
        ASSERT_TRUE(RunOne(dir / "a.jpg", dir / (tag + ".tvk"), o).ok);
        ASSERT_TRUE(RunOne(dir / (tag + ".tvk"), dir / (tag + ".jpg"), o).ok);
        for (const std::string& name : {tag + ".tvk", tag + ".jpg"})
            EXPECT_TRUE(tarvik_test::has_photo_attributes(dir / name)) << name;
    }
}

// A name that is not valid UTF-8 reaches its file, and its output gets the
// same bytes, whatever the locale.
TEST(WorkerOutput, NamesAreTakenByteForByte) {
    TempDir dir;
    write_file(dir / "caf\xe9.jpg", tarvik_test::sample_jpeg());
    for (bool verify : {false, true}) {
        fs::remove(dir / "caf\xe9.tvk");
        TestRun o;
        o.verify = verify;
        const Result r = RunOne(dir / "caf\xe9.jpg", dir / "caf\xe9.tvk", o);
        EXPECT_TRUE(r.ok) << r.message;
        EXPECT_TRUE(fs::is_regular_file(dir / "caf\xe9.tvk")) << verify;
    }
}

#endif  // _WIN32

// With warnings ignored a result carries the warning's text beside its
// success; a clean file carries none.
TEST(WorkerOutput, ResultsCarryTheWarningPassedOver) {
    TempDir dir;
    write_file(dir / "w.jpg", tarvik_test::sample_jpeg_with_warning());
    write_file(dir / "ok.jpg", tarvik_test::sample_jpeg());
    for (bool verify : {false, true}) {
        TestRun o;
        o.verify = verify;
        o.ignoreWarnings = true;
        const std::string tag = verify ? "v" : "p";
        const Result warned = RunOne(dir / "w.jpg", dir / (tag + "w.tvk"), o);
        const Result clean = RunOne(dir / "ok.jpg", dir / (tag + "ok.tvk"), o);
        EXPECT_TRUE(warned.ok) << warned.message;
        EXPECT_EQ(warned.warning, "unknown marker found: FF F0") << tag;
        EXPECT_TRUE(clean.ok) << clean.message;
        EXPECT_EQ(clean.warning, "") << tag;
    }
}

}  // namespace
