// The tarvik tool, run as a user runs it: usage errors and exit status,
// standard input and output, single files, folders, existing outputs,
// failures that leave nothing behind, inputs that never change.
#include "cli_helpers.h"
#include "codec_memory.h"
#include "sample_jpeg.h"

#include "codec/frame/codec.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include "message_text.h"

using namespace cli_test;
using tarvik_test::read_file;
using tarvik_test::TempDir;
using tarvik_test::write_file;

namespace {

// Begins with neither the FF D8 of a JPEG nor the JS that the tests expect at the front of
// compressed output, so it is turned down by type. kBrokenJpeg does begin with FF D8 and fails
// later, which is why the failure tests run both.
const std::vector<uint8_t> kJunk = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'h', 'o', 't', 'o'};
// Outcome holds output as a string, the codec and read_file give byte vectors. Building from the
// iterator pair keeps zero bytes, so comparisons cover the full length.
std::string Bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// --- usage --------------------------------------------------------------------

TEST(Tool, UsageErrorsExitWithTwo) {
    TempDir dir;
    write_file(dir / "a.jpg", tarvik_test::sample_jpeg());
    // Each row holds one usage mistake. b.jpg is never created, so its row must get status 2 from
    // the argument check, before a missing file could turn it into an ordinary failure with status
    // 1.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--no-such-option", "a.jpg"},
        {"-j", "0", "a.jpg"},
        {"-j", "many", "a.jpg"},
        {"a.jpg", "b.jpg", "-o", "c.tvk"},
        {"-", "a.jpg"},
        {"-o", "c.tvk"},
        {"--verify", "-m", "a.jpg"},
    };
    for (const auto& args : cases) {
        std::string shown;
        for (const auto& a : args) shown += a + " ";
        const Outcome o = Tarvik(args, dir.path());
        EXPECT_EQ(o.status, 2) << shown << "\n" << o.err;
        EXPECT_FALSE(o.err.empty()) << shown;
    }
    // a.jpg is a valid photo, so a row that started converting in spite of its bad arguments could
    // leave a.tvk behind.
    EXPECT_EQ(read_file(dir / "a.jpg"), tarvik_test::sample_jpeg());
    EXPECT_FALSE(fs::exists(dir / "a.tvk"));
}

TEST(Tool, VersionAndHelp) {
    TempDir dir;
    Outcome v = Tarvik({"--version"}, dir.path());
    EXPECT_EQ(v.status, 0);
    // The expected text comes from version_string() instead of a literal, so a new version needs
    // no edit here.
    EXPECT_TRUE(Contains(v.out, version_string())) << v.out;
    Outcome h = Tarvik({"--help"}, dir.path());
    EXPECT_EQ(h.status, 0);
    EXPECT_TRUE(Contains(h.out, "Usage")) << h.out;
}

// --- standard input and output ------------------------------------------------

TEST(Tool, FailedStreamConversionWritesNothingToStandardOutput) {
    TempDir dir;
    // Wrong type, right type but damaged, and no bytes at all. The last element spells out its
    // type because auto cannot deduce a list holding a bare {}.
    for (const auto& input : {kJunk, kBrokenJpeg, std::vector<uint8_t>{}}) {
        write_file(dir / "in", input);
        const Outcome o = Tarvik({"-"}, dir.path(), dir / "in");
        EXPECT_NE(o.status, 0);
        // Whoever reads the pipe could not tell a partial result from a whole one, so a failure
        // must write no bytes. The message gives the size because the data may be binary.
        EXPECT_TRUE(o.out.empty()) << o.out.size() << " bytes on standard output";
        EXPECT_TRUE(Contains(o.err, "tarvik: ")) << o.err;
    }
    // The loop ended with the empty input in this file, so the junk has to be written again before
    // its message is checked.
    write_file(dir / "in", kJunk);
    EXPECT_TRUE(Contains(Tarvik({"-"}, dir.path(), dir / "in").err, messages::kUnknownFiletype));
}

TEST(Tool, StreamRoundTrip) {
    TempDir dir;
    const auto jpeg = tarvik_test::sample_jpeg();
    write_file(dir / "in.jpg", jpeg);
    const Outcome c = Tarvik({"-"}, dir.path(), dir / "in.jpg");
    ASSERT_EQ(c.status, 0) << c.err;
    // The codec is called in this process to get the reference, so the tool must match it byte for
    // byte and not merely produce something that restores.
    std::vector<uint8_t> expected;
    ASSERT_TRUE(tarvik_test::codec_convert(jpeg, expected));
    EXPECT_EQ(c.out, Bytes(expected));
    write_file(dir / "in.tvk", expected);
    for (const char* verify : {"", "--verify"}) {
        std::vector<std::string> args{"-"};
        // The option is added only when it has characters: Quote turns even an empty string into
        // '', which the tool would receive as an argument of its own.
        if (*verify) args.push_back(verify);
        const Outcome d = Tarvik(args, dir.path(), dir / "in.tvk");
        ASSERT_EQ(d.status, 0) << d.err;
        EXPECT_EQ(d.out, Bytes(jpeg));
    }
    // Standard input to a named file, and a named file to standard output.
    EXPECT_EQ(Tarvik({"-", "-o", "named.tvk"}, dir.path(), dir / "in.jpg").status, 0);
    EXPECT_EQ(read_file(dir / "named.tvk"), expected);
    // Reads the file written by the run just above, so a failure there shows up here too.
    const Outcome f = Tarvik({"named.tvk", "-o", "-"}, dir.path());
    EXPECT_EQ(f.status, 0) << f.err;
    EXPECT_EQ(f.out, Bytes(jpeg));
}

TEST(Tool, WarningsStopAConversionUnlessIgnored) {
    TempDir dir;
    write_file(dir / "w.jpg", tarvik_test::sample_jpeg_with_warning());
    // Both runs read the same file and differ only in -w, so the change in status comes from that
    // option.
    const Outcome strict = Tarvik({"-"}, dir.path(), dir / "w.jpg");
    EXPECT_NE(strict.status, 0);
    EXPECT_TRUE(strict.out.empty());
    EXPECT_TRUE(Contains(strict.err, tarvik_test::message_text(messages::kUnknownMarker, 0xF0))) << strict.err;
    const Outcome lenient = Tarvik({"-w", "-"}, dir.path(), dir / "w.jpg");
    EXPECT_EQ(lenient.status, 0) << lenient.err;
    // Checks just the two leading bytes of the compressed format. On empty output substr(0, 2)
    // gives an empty string and does not throw, so the test fails with a readable message.
    EXPECT_EQ(lenient.out.substr(0, 2), "JS");
}

// --- one file, output named ---------------------------------------------------

TEST(Tool, SingleFileFailureLeavesNoOutput) {
    TempDir dir;
    for (const auto& input : {kJunk, kBrokenJpeg}) {
        write_file(dir / "in.jpg", input);
        const Outcome o = Tarvik({"in.jpg", "-o", "out.tvk"}, dir.path());
        EXPECT_NE(o.status, 0);
        EXPECT_FALSE(o.err.empty());
        EXPECT_FALSE(fs::exists(dir / "out.tvk"));
        EXPECT_EQ(read_file(dir / "in.jpg"), input);
    }
    const Outcome missing = Tarvik({"nothing.jpg", "-o", "out.tvk"}, dir.path());
    EXPECT_NE(missing.status, 0);
    EXPECT_FALSE(fs::exists(dir / "out.tvk"));
}

TEST(Tool, SingleFileNeverReplacesWithoutForce) {
    TempDir dir;
    const auto jpeg = tarvik_test::sample_jpeg();
    write_file(dir / "in.jpg", jpeg);
    // Three bytes that no conversion would produce, so replacing, truncating or removing the file
    // all show in the comparison below.
    write_file(dir / "out.tvk", {'o', 'l', 'd'});
    const Outcome o = Tarvik({"in.jpg", "-o", "out.tvk"}, dir.path());
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(Contains(o.err, "out.tvk")) << o.err;
    EXPECT_EQ(read_file(dir / "out.tvk"), (std::vector<uint8_t>{'o', 'l', 'd'}));

    // Not even -f lets the output be the input itself.
    for (const char* self : {"in.jpg", "./in.jpg"}) {
        // The second spelling differs as text but names the same file, so comparing the two
        // arguments as strings would not be enough to protect the input.
        const Outcome s = Tarvik({"-f", "in.jpg", "-o", self}, dir.path());
        EXPECT_NE(s.status, 0) << self;
        EXPECT_EQ(read_file(dir / "in.jpg"), jpeg) << self;
    }
}

TEST(Tool, SingleFileConvertsAndForceReplaces) {
    TempDir dir;
    const auto jpeg = tarvik_test::sample_jpeg();
    std::vector<uint8_t> expected;
    ASSERT_TRUE(tarvik_test::codec_convert(jpeg, expected));
    write_file(dir / "in.jpg", jpeg);
    Outcome o = Tarvik({"in.jpg", "-o", "out.tvk"}, dir.path());
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(read_file(dir / "out.tvk"), expected);
    // Puts the marker back so that the forced run has to write. Otherwise the correct output of
    // the first run would satisfy the check.
    write_file(dir / "out.tvk", {'o', 'l', 'd'});
    o = Tarvik({"-f", "--verify", "in.jpg", "-o", "out.tvk"}, dir.path());
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(read_file(dir / "out.tvk"), expected);
    o = Tarvik({"out.tvk", "-o", "back.jpg"}, dir.path());
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(read_file(dir / "back.jpg"), jpeg);
    EXPECT_EQ(read_file(dir / "in.jpg"), jpeg);
}

// --- many files and folders -----------------------------------------------------

TEST(Tool, FolderRunMirrorsTheTree) {
    // GTEST_SKIP returns from the function it stands in, so this must be in the test body itself,
    // ahead of the setup.
    REQUIRE_BATCH();
    TempDir dir;
    const auto jpeg = tarvik_test::sample_jpeg();
    const fs::path photos = dir / "photos";
    fs::create_directories(photos / "2013" / "summer");
    write_file(photos / "a.jpg", jpeg);
    write_file(photos / "2013" / "b.jpeg", jpeg);
    write_file(photos / "2013" / "summer" / "c.JPG", jpeg);
    write_file(photos / "2013" / "notes.txt", kJunk);
    // Holds names as well as bytes, so a stray output among the inputs would also make the later
    // comparison fail.
    const auto before = Snapshot(photos);

    Outcome o = Tarvik({"-j", "3", "photos"}, dir.path());
    ASSERT_EQ(o.status, 0) << o.err;
    // Four files are in the tree but three are counted: notes.txt is passed over, not reported as
    // a failure.
    EXPECT_TRUE(Contains(o.err, "3 converted, 0 failed")) << o.err;
    const fs::path out = dir / "photos_compressed";
    for (const char* f : {"a.tvk", "2013/b.tvk", "2013/summer/c.tvk"})
        EXPECT_TRUE(fs::is_regular_file(out / f)) << f;
    EXPECT_FALSE(fs::exists(out / "2013" / "notes.tvk"));
    EXPECT_EQ(Snapshot(photos), before);

    // And back, into the mirror of the mirror.
    o = Tarvik({"-q", "--decompress", "--verify", "photos_compressed"}, dir.path());
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(o.err.empty()) << o.err;  // -q: nothing but failures
    const fs::path back = dir / "photos_compressed_uncompressed";
    // The original extension is not kept: b.jpeg becomes b.tvk and then b.jpg, and c.JPG comes
    // back as c.jpg. Only the bytes are the same.
    for (const char* f : {"a.jpg", "2013/b.jpg", "2013/summer/c.jpg"}) EXPECT_EQ(read_file(back / f), jpeg) << f;
}

TEST(Tool, FailedFileIsReportedAndLeavesNoOutput) {
    REQUIRE_BATCH();
    TempDir dir;
    const fs::path photos = dir / "photos";
    fs::create_directories(photos);
    write_file(photos / "good.jpg", tarvik_test::sample_jpeg());
    write_file(photos / "bad.jpg", kBrokenJpeg);
    const auto before = Snapshot(photos);
    const Outcome o = Tarvik({"photos"}, dir.path());
    EXPECT_EQ(o.status, 1);
    // The tool was given the relative name photos, but the report must contain the path built from
    // the scratch folder.
    EXPECT_TRUE(Contains(o.err, (photos / "bad.jpg").string() + ": ")) << o.err;
    EXPECT_TRUE(Contains(o.err, "1 converted, 1 failed")) << o.err;
    EXPECT_FALSE(fs::exists(dir / "photos_compressed" / "bad.tvk"));
    EXPECT_TRUE(fs::is_regular_file(dir / "photos_compressed" / "good.tvk"));
    EXPECT_EQ(Snapshot(photos), before);
}

TEST(Tool, ExistingOutputIsSkippedUnlessForced) {
    REQUIRE_BATCH();
    TempDir dir;
    write_file(dir / "a.jpg", tarvik_test::sample_jpeg());
    write_file(dir / "b.jpg", tarvik_test::sample_jpeg());
    write_file(dir / "a.tvk", {'o', 'l', 'd'});
    Outcome o = Tarvik({"a.jpg", "b.jpg"}, dir.path());
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(Contains(o.err, "a.tvk")) << o.err;
    // A skipped file is counted apart from failures, yet the exit status is still 1, so a script
    // notices that a.jpg was not converted.
    EXPECT_TRUE(Contains(o.err, "1 converted, 0 failed, 1 skipped")) << o.err;
    EXPECT_EQ(read_file(dir / "a.tvk"), (std::vector<uint8_t>{'o', 'l', 'd'}));
    EXPECT_TRUE(fs::is_regular_file(dir / "b.tvk"));

    fs::remove(dir / "b.tvk");
    o = Tarvik({"-f", "a.jpg", "b.jpg"}, dir.path());
    EXPECT_EQ(o.status, 0) << o.err;
    const auto replaced = read_file(dir / "a.tvk");
    // Guards the two index reads below, which would run past the end of an empty or one-byte file.
    ASSERT_GE(replaced.size(), 2u);
    EXPECT_EQ(replaced[0], 'J');
    EXPECT_EQ(replaced[1], 'S');
}

TEST(Tool, OutputsNeverLandOnInputsOrOnEachOther) {
    REQUIRE_BATCH();
    TempDir dir;
    const auto jpeg = tarvik_test::sample_jpeg();
    // A JPEG file named like its own output, and two inputs with one output name.
    write_file(dir / "odd.tvk", jpeg);
    write_file(dir / "twin.jpg", jpeg);
    write_file(dir / "twin.jpeg", jpeg);
    // Of four inputs one converts. odd.tvk would be its own output, twin.jpg and twin.jpeg both
    // lead to twin.tvk, and ./twin.jpg repeats an input, which leaves 1 converted and 3 skipped.
    // Passing -f shows that force does not lift these rules.
    const Outcome o = Tarvik({"-f", "odd.tvk", "twin.jpg", "twin.jpeg", "./twin.jpg"}, dir.path());
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(Contains(o.err, "1 converted, 0 failed, 3 skipped")) << o.err;
    EXPECT_EQ(read_file(dir / "odd.tvk"), jpeg);
    EXPECT_EQ(read_file(dir / "twin.jpg"), jpeg);
    EXPECT_EQ(read_file(dir / "twin.jpeg"), jpeg);
}

TEST(Tool, OutputDirCollectsPlainFiles) {
    REQUIRE_BATCH();
    TempDir dir;
    const auto jpeg = tarvik_test::sample_jpeg();
    fs::create_directories(dir / "in");
    write_file(dir / "in" / "a.jpg", jpeg);
    write_file(dir / "in" / "b.jpg", jpeg);
    // Neither out nor out/deeper exists yet, so the tool has to create both levels. The outputs
    // land directly in there, without the in folder of their inputs.
    const Outcome o = Tarvik({"--output-dir", "out/deeper", "in/a.jpg", "in/b.jpg"}, dir.path());
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(fs::is_regular_file(dir / "out" / "deeper" / "a.tvk"));
    EXPECT_TRUE(fs::is_regular_file(dir / "out" / "deeper" / "b.tvk"));
    EXPECT_FALSE(fs::exists(dir / "in" / "a.tvk"));
}

TEST(Tool, FileOfNeitherKindIsReported) {
    REQUIRE_BATCH();
    TempDir dir;
    write_file(dir / "notes.jpg", kJunk);
    // notes.jpg has a photo's extension, so it is refused for its content. missing.jpg is never
    // written, and its own message shows that the run went on after the first failure.
    const Outcome o = Tarvik({"notes.jpg", "missing.jpg"}, dir.path());
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(Contains(o.err, "notes.jpg: filetype of input stream is unknown")) << o.err;
    EXPECT_TRUE(Contains(o.err, "missing.jpg: ")) << o.err;
    EXPECT_FALSE(fs::exists(dir / "notes.tvk"));
}

}  // namespace
