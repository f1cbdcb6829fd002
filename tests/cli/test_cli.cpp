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

// Runs the built tool through Tarvik, giving it arguments, a working directory and sometimes a
// file as standard input, then checks the returned status, the two captured output streams and the
// files left behind. The tests work in a TempDir of their own, so relative operands resolve there
// and the order of tests does not matter. Reference TVK bytes come from ToolTvk or straight from
// the codec, and round trips feed them or the tool's own output back in. Tests that convert
// several operands or a folder begin with REQUIRE_BATCH. The trace test also changes the process
// environment and has to restore it.
const std::vector<uint8_t> kJunk = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'h', 'o', 't', 'o'};
// Captured output is a std::string, so file bytes are brought to the same type for comparison. The
// iterator range keeps zero bytes, at which a C string would end.
std::string Bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// --- usage --------------------------------------------------------------------

TEST(Tool, UsageErrorsExitWithTwo) {
    TempDir dir;
    write_file(dir / "a.jpg", tarvik_test::sample_jpeg());
    // (No operand at all reads standard input when it is not a terminal:
    // Conventions.StandardInputWithoutOperand.)
    const std::vector<std::vector<std::string>> cases = {
        {"--no-such-option", "a.jpg"},
        {"-j", "0", "a.jpg"},
        {"-j", "many", "a.jpg"},
        {"a.jpg", "b.jpg", "-o", "c.tvk"},
        {"-", "a.jpg"},
        {"--verify", "-m", "a.jpg"},
        {"--check", "--no-check", "a.jpg"},
        {"-k", "--rm", "a.jpg"},
    };
    // Status 2 is kept for bad arguments; a conversion that fails or is refused gives 1 in the
    // tests below. b.jpg is never created, so the case with two inputs and one -o must be rejected
    // for its arguments, not for the absent file.
    for (const auto& args : cases) {
        std::string shown;
        for (const auto& a : args) shown += a + " ";
        const Outcome o = Tarvik(args, dir.path());
        EXPECT_EQ(o.status, 2) << shown << "\n" << o.err;
        EXPECT_FALSE(o.err.empty()) << shown;
    }
    // Checked once after the loop, this covers all the rejected runs together: a.jpg.tvk is the
    // name a.jpg would convert to by default.
    EXPECT_EQ(read_file(dir / "a.jpg"), tarvik_test::sample_jpeg());
    EXPECT_FALSE(fs::exists(dir / "a.jpg.tvk"));
}

TEST(Tool, VersionAndHelp) {
    TempDir dir;
    Outcome v = Tarvik({"--version"}, dir.path());
    EXPECT_EQ(v.status, 0);
    // Comparing with version_string() keeps the test valid when the version changes. Both texts
    // are expected on standard output, not on standard error.
    EXPECT_TRUE(Contains(v.out, version_string())) << v.out;
    Outcome h = Tarvik({"--help"}, dir.path());
    EXPECT_EQ(h.status, 0);
    EXPECT_TRUE(Contains(h.out, "Usage")) << h.out;
}

// --- standard input and output ------------------------------------------------

TEST(Tool, FailedStreamConversionWritesNothingToStandardOutput) {
    TempDir dir;
    // The third input is an empty stream, which must count as a failure and not as an empty
    // success. Its type is spelled out because all elements of the braced list must have one type.
    for (const auto& input : {kJunk, kBrokenJpeg, std::vector<uint8_t>{}}) {
        write_file(dir / "in", input);
        const Outcome o = Tarvik({"-"}, dir.path(), dir / "in");
        EXPECT_NE(o.status, 0);
        // Bytes already sent down a pipe cannot be taken back, so a failed run must not have sent
        // any.
        EXPECT_TRUE(o.out.empty()) << o.out.size() << " bytes on standard output";
        EXPECT_TRUE(Contains(o.err, "tarvik: ")) << o.err;
    }
    // The loop left the empty input in this file, so the junk is written again before its specific
    // message is checked.
    write_file(dir / "in", kJunk);
    EXPECT_TRUE(Contains(Tarvik({"-"}, dir.path(), dir / "in").err, messages::kUnknownFiletype));
}

TEST(Tool, StreamRoundTrip) {
    TempDir dir;
    const auto jpeg = tarvik_test::sample_jpeg();
    write_file(dir / "in.jpg", jpeg);
    const Outcome c = Tarvik({"-"}, dir.path(), dir / "in.jpg");
    ASSERT_EQ(c.status, 0) << c.err;
    const std::vector<uint8_t> expected = ToolTvk(jpeg);  // tagged, no name of its own to record
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(c.out, Bytes(expected));
    // The reference bytes are stored, not c.out, so restoring is tested on known input even if the
    // comparison above failed.
    write_file(dir / "in.tvk", expected);
    for (const char* verify : {"", "--verify"}) {
        std::vector<std::string> args{"-"};
        // An entry without characters adds no argument; otherwise the tool would receive an empty
        // operand.
        if (*verify) args.push_back(verify);
        const Outcome d = Tarvik(args, dir.path(), dir / "in.tvk");
        ASSERT_EQ(d.status, 0) << d.err;
        EXPECT_EQ(d.out, Bytes(jpeg));
    }
    // Standard input to a named file, and a named file to standard output.
    EXPECT_EQ(Tarvik({"-", "-o", "named.tvk"}, dir.path(), dir / "in.jpg").status, 0);
    // The result equals the stream form byte for byte, so the name given with -o is not recorded
    // in the file.
    EXPECT_EQ(read_file(dir / "named.tvk"), expected);
    const Outcome f = Tarvik({"named.tvk", "-o", "-"}, dir.path());
    EXPECT_EQ(f.status, 0) << f.err;
    EXPECT_EQ(f.out, Bytes(jpeg));
}

TEST(Tool, WarningsStopAConversionUnlessIgnored) {
    TempDir dir;
    write_file(dir / "w.jpg", tarvik_test::sample_jpeg_with_warning());
    const Outcome strict = Tarvik({"-"}, dir.path(), dir / "w.jpg");
    EXPECT_NE(strict.status, 0);
    EXPECT_TRUE(strict.out.empty());
    // The marker value is filled into the message template, so the warning has to name the marker
    // that was found.
    EXPECT_TRUE(Contains(strict.err, tarvik_test::message_text(messages::kUnknownMarker, 0xF0))) << strict.err;
    const Outcome lenient = Tarvik({"-w", "-"}, dir.path(), dir / "w.jpg");
    EXPECT_EQ(lenient.status, 0) << lenient.err;
    // Only the two leading bytes of a TVK file are checked. substr(0, 2) cannot throw even on
    // empty output, because position 0 is valid there; the comparison just fails.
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
        // The output name is shared by both passes and the missing-file run below, so a leftover
        // would also disturb the cases that follow.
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
    write_file(dir / "out.tvk", {'o', 'l', 'd'});
    const Outcome o = Tarvik({"in.jpg", "-o", "out.tvk"}, dir.path());
    // The arguments are valid, so refusing to replace a file gives 1 and not the usage status 2.
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(Contains(o.err, "out.tvk")) << o.err;
    EXPECT_EQ(read_file(dir / "out.tvk"), (std::vector<uint8_t>{'o', 'l', 'd'}));

    // Not even -f lets the output be the input itself.
    for (const char* self : {"in.jpg", "./in.jpg"}) {
        // The second spelling differs from the input operand as text but names the same file, so
        // comparing the two strings would not be enough to protect the input.
        const Outcome s = Tarvik({"-f", "in.jpg", "-o", self}, dir.path());
        EXPECT_NE(s.status, 0) << self;
        EXPECT_EQ(read_file(dir / "in.jpg"), jpeg) << self;
    }
}

TEST(Tool, SingleFileConvertsAndForceReplaces) {
    TempDir dir;
    const auto jpeg = tarvik_test::sample_jpeg();
    const std::vector<uint8_t> expected = ToolTvk(jpeg);  // -o: no name record
    ASSERT_FALSE(expected.empty());
    write_file(dir / "in.jpg", jpeg);
    Outcome o = Tarvik({"in.jpg", "-o", "out.tvk"}, dir.path());
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(read_file(dir / "out.tvk"), expected);
    // Different bytes are put back first. Without this the file would already equal the expected
    // result, and a forced run that wrote nothing would pass.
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
    REQUIRE_BATCH();
    TempDir dir;
    const auto jpeg = tarvik_test::sample_jpeg();
    const fs::path photos = dir / "photos";
    fs::create_directories(photos / "2013" / "summer");
    write_file(photos / "a.jpg", jpeg);
    write_file(photos / "2013" / "b.jpeg", jpeg);
    write_file(photos / "2013" / "summer" / "c.JPG", jpeg);
    // The text file must be passed over, not counted as a failure: the summary below expects 3
    // converted and 0 failed from four files.
    write_file(photos / "2013" / "notes.txt", kJunk);
    // Taken after the last write and before the first run, so any later difference comes from the
    // tool.
    const auto before = Snapshot(photos);

    Outcome o = Tarvik({"-j", "3", "photos"}, dir.path());
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(Contains(o.err, "3 converted, 0 failed")) << o.err;
    const fs::path out = dir / "photos_compressed";
    for (const char* f : {"a.jpg.tvk", "2013/b.jpeg.tvk", "2013/summer/c.JPG.tvk"})
        EXPECT_TRUE(fs::is_regular_file(out / f)) << f;
    EXPECT_FALSE(fs::exists(out / "2013" / "notes.txt.tvk"));
    EXPECT_EQ(Snapshot(photos), before);

    // And back, into the mirror of the mirror.
    o = Tarvik({"-q", "--decompress", "--verify", "photos_compressed"}, dir.path());
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(o.err.empty()) << o.err;  // -q: nothing but failures
    // Each run appends its suffix to the folder name it was given: photos becomes
    // photos_compressed, and that becomes photos_compressed_uncompressed.
    const fs::path back = dir / "photos_compressed_uncompressed";
    for (const char* f : {"a.jpg", "2013/b.jpeg", "2013/summer/c.JPG"}) EXPECT_EQ(read_file(back / f), jpeg) << f;
}

TEST(Tool, FailedFileIsReportedAndLeavesNoOutput) {
    REQUIRE_BATCH();
    TempDir dir;
    const fs::path photos = dir / "photos";
    fs::create_directories(photos);
    // A good file next to the broken one shows that one failure does not stop the rest of the
    // folder.
    write_file(photos / "good.jpg", tarvik_test::sample_jpeg());
    write_file(photos / "bad.jpg", kBrokenJpeg);
    const auto before = Snapshot(photos);
    const Outcome o = Tarvik({"photos"}, dir.path());
    EXPECT_EQ(o.status, 1);
    // Named as given: relative.
    EXPECT_TRUE(Contains(o.err, "tarvik: photos/bad.jpg: ")) << o.err;
    EXPECT_TRUE(Contains(o.err, "; output photos_compressed/bad.jpg.tvk")) << o.err;
    // The absolute scratch path must not show up in messages when the operand was relative.
    EXPECT_FALSE(Contains(o.err, dir.path().string())) << o.err;
    EXPECT_TRUE(Contains(o.err, "1 converted, 1 failed")) << o.err;
    EXPECT_FALSE(fs::exists(dir / "photos_compressed" / "bad.jpg.tvk"));
    EXPECT_TRUE(fs::is_regular_file(dir / "photos_compressed" / "good.jpg.tvk"));
    EXPECT_EQ(Snapshot(photos), before);
}

TEST(Tool, ExistingOutputIsSkippedUnlessForced) {
    REQUIRE_BATCH();
    TempDir dir;
    write_file(dir / "a.jpg", tarvik_test::sample_jpeg());
    write_file(dir / "b.jpg", tarvik_test::sample_jpeg());
    write_file(dir / "a.jpg.tvk", {'o', 'l', 'd'});
    Outcome o = Tarvik({"a.jpg", "b.jpg"}, dir.path());
    // A skipped file alone makes the status 1, although nothing failed.
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(Contains(o.err, "a.jpg.tvk")) << o.err;
    EXPECT_TRUE(Contains(o.err, "1 converted, 0 failed, 1 skipped")) << o.err;
    EXPECT_EQ(read_file(dir / "a.jpg.tvk"), (std::vector<uint8_t>{'o', 'l', 'd'}));
    EXPECT_TRUE(fs::is_regular_file(dir / "b.jpg.tvk"));

    fs::remove(dir / "b.jpg.tvk");
    o = Tarvik({"-f", "a.jpg", "b.jpg"}, dir.path());
    EXPECT_EQ(o.status, 0) << o.err;
    const auto replaced = read_file(dir / "a.jpg.tvk");
    // Stops the test before the two index accesses below if the file is too short for them.
    ASSERT_GE(replaced.size(), 2u);
    EXPECT_EQ(replaced[0], 'J');
    EXPECT_EQ(replaced[1], 'S');
}

TEST(Tool, OutputsNeverLandOnInputsOrOnEachOther) {
    REQUIRE_BATCH();
    TempDir dir;
    const auto jpeg = tarvik_test::sample_jpeg();
    // A JPEG file named like the output of another input (a JPEG file
    // itself), the same input twice, and two TVK files that restore to one
    // name: twin.tvk without a name record and twin.jpg.tvk with one.
    write_file(dir / "odd.jpg", jpeg);
    // The content decides the direction: despite its name this is a JPEG, so it converts to
    // odd.jpg.tvk.tvk.
    write_file(dir / "odd.jpg.tvk", jpeg);
    std::vector<uint8_t> plainTvk;
    ASSERT_TRUE(tarvik_test::codec_convert(jpeg, plainTvk));
    write_file(dir / "twin.tvk", plainTvk);
    write_file(dir / "twin.jpg.tvk", ToolTvk(jpeg, true));
    const auto before = Snapshot(dir.path());
    // Even with -f, three of the five operands are skipped: odd.jpg because its output is an
    // input, twin.tvk because twin.jpg is taken, and ./odd.jpg.tvk because it repeats an operand.
    // That leaves odd.jpg.tvk and twin.jpg.tvk as the 2 converted.
    const Outcome o =
        Tarvik({"-f", "odd.jpg", "odd.jpg.tvk", "twin.jpg.tvk", "twin.tvk", "./odd.jpg.tvk"}, dir.path());
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(Contains(o.err, "2 converted, 0 failed, 3 skipped")) << o.err;
    EXPECT_TRUE(Contains(o.err, "odd.jpg: the output is an input file; skipped; output odd.jpg.tvk")) << o.err;
    // The larger file goes first; the second one to want twin.jpg is named.
    EXPECT_TRUE(Contains(o.err, "twin.tvk: the output is already the output of another file; skipped; output twin.jpg"))
        << o.err;
    // Walks only the names that existed before the run, so new outputs are allowed but no input
    // may change.
    for (const auto& [name, bytes] : before) EXPECT_EQ(Slurp(dir / name), bytes) << name;
    EXPECT_EQ(read_file(dir / "twin.jpg"), jpeg);
    EXPECT_EQ(read_file(dir / "odd.jpg.tvk.tvk"), ToolTvk(jpeg, true));
}

TEST(Tool, OutputDirCollectsPlainFiles) {
    REQUIRE_BATCH();
    TempDir dir;
    const auto jpeg = tarvik_test::sample_jpeg();
    fs::create_directories(dir / "in");
    write_file(dir / "in" / "a.jpg", jpeg);
    write_file(dir / "in" / "b.jpg", jpeg);
    // Neither level of the output folder exists yet, so the tool has to create both. Only the file
    // name is carried over: in/a.jpg becomes out/deeper/a.jpg.tvk, without the in part.
    const Outcome o = Tarvik({"--output-dir", "out/deeper", "in/a.jpg", "in/b.jpg"}, dir.path());
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(fs::is_regular_file(dir / "out" / "deeper" / "a.jpg.tvk"));
    EXPECT_TRUE(fs::is_regular_file(dir / "out" / "deeper" / "b.jpg.tvk"));
    EXPECT_FALSE(fs::exists(dir / "in" / "a.jpg.tvk"));
}

TEST(Tool, FileOfNeitherKindIsReported) {
    REQUIRE_BATCH();
    TempDir dir;
    write_file(dir / "notes.jpg", kJunk);
    const Outcome o = Tarvik({"notes.jpg", "missing.jpg"}, dir.path());
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(Contains(o.err, "notes.jpg: filetype of input stream is unknown")) << o.err;
    // Only the name is checked here, which leaves the wording of the reason open.
    EXPECT_TRUE(Contains(o.err, "missing.jpg: ")) << o.err;
    EXPECT_FALSE(fs::exists(dir / "notes.jpg.tvk"));
}

// TARVIK_TRACE=1 gives the codec's timestamps on standard error, one line
// per stage; unset or "0" gives none.
TEST(Tool, TraceLinesOnlyWhenAsked) {
    TempDir dir;
    write_file(dir / "in.jpg", tarvik_test::sample_jpeg());
    struct Case {
        const char* value;  // null: unset
        bool lines;
    } cases[] = {{nullptr, false}, {"0", false}, {"1", true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.value ? k.value : "unset");
        tarvik_test::set_environment("TARVIK_TRACE", k.value);
        const Outcome o = Tarvik({"-f", "in.jpg", "-o", "in.tvk"}, dir.path());
        // Cleared before the ASSERT below, since a failing ASSERT returns at once and would leave
        // the variable set for later tests. The -f above is needed because in.tvk exists from the
        // second pass on.
        tarvik_test::set_environment("TARVIK_TRACE", nullptr);
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(Contains(o.err, "trace stage "), k.lines) << o.err;
        if (k.lines) {
            // rfind with position 0 can match only at the start, so this means that the error
            // output begins with a trace line.
            EXPECT_EQ(o.err.rfind("trace ", 0), 0u) << o.err;
            EXPECT_EQ(o.err.back(), '\n');
            EXPECT_FALSE(Contains(o.err, "\n\n")) << o.err;
        }
    }
}

}  // namespace

