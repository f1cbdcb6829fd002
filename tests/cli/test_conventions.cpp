// The tool's options as its family (zstd, xz, gzip) has them: a direction
// for every input, -c, -t, -l, -v, -V, --rm, --files-from and -0,
// --output-dir for folders, named unknown options, failure lines that name
// the input, the output and the system's reason, and reruns that redo only
// what is missing.
#include "cli_helpers.h"
#include "codec_memory.h"
#include "sample_jpeg.h"

#include "codec/frame/codec.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <tuple>

using namespace cli_test;
using tarvik_test::read_file;
using tarvik_test::TempDir;
using tarvik_test::write_file;

namespace {

// The range constructor takes every byte, zeros included, so binary output can be compared whole
// with the string an Outcome holds.
std::string Bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Converts through the codec directly, not through the tool, so the result has no integrity tag:
// -l shows it with check "no" and record "-". Use ToolTvk where the bytes must equal what the tool
// writes. A function that returns a value cannot use ASSERT_TRUE, so a failed conversion is
// reported here and the test goes on with whatever tvk holds.
std::vector<uint8_t> SampleTvk() {
    std::vector<uint8_t> tvk;
    EXPECT_TRUE(tarvik_test::codec_convert(tarvik_test::sample_jpeg(), tvk));
    return tvk;
}

// Puts a space after each argument, the last one too, so that a message streamed straight after it
// does not run into it.
std::string Shown(const std::vector<std::string>& args) {
    std::string s;
    for (const auto& a : args) s += a + " ";
    return s;
}

// --- direction ------------------------------------------------------------------

TEST(Conventions, DirectionAppliesToEveryInput) {
    TempDir dir;
    const auto jpeg = tarvik_test::sample_jpeg();
    const auto tvk = SampleTvk();
    // One run of the tool and what it must leave behind. The two nullable fields switch off their
    // part of the check: no stdinName means no input on standard input, no written means no file
    // is asked for.
    struct Case {
        std::vector<std::string> args;
        const char* stdinName;  // or nullptr
        int status;
        const char* says;       // part of standard error
        const char* written;    // an output that must exist afterwards, or nullptr
    };
    const std::vector<Case> cases = {
        {{"-d", "a.jpg", "-o", "x.tvk"}, nullptr, 1, "not a TVK file", nullptr},
        {{"--decompress", "a.jpg", "-o", "x.tvk"}, nullptr, 1, "not a TVK file", nullptr},
        {{"-z", "b.tvk", "-o", "x.jpg"}, nullptr, 1, "already a TVK file", nullptr},
        {{"--compress", "-"}, "b.tvk", 1, "already a TVK file", nullptr},
        {{"-d", "-"}, "a.jpg", 1, "not a TVK file", nullptr},
        {{"-z", "a.jpg", "-o", "x.tvk"}, nullptr, 0, "", "x.tvk"},
        {{"-d", "b.tvk", "-o", "x.jpg"}, nullptr, 0, "", "x.jpg"},
        {{"a.jpg", "-o", "y.tvk"}, nullptr, 0, "", "y.tvk"},
        {{"b.tvk", "-o", "y.jpg"}, nullptr, 0, "", "y.jpg"},
    };
    for (const Case& c : cases) {
        // Starts each case without outputs, since a file left by an earlier case would pass for
        // this one's in the existence checks below.
        for (const char* f : {"x.tvk", "x.jpg", "y.tvk", "y.jpg"}) fs::remove(dir / f);
        write_file(dir / "a.jpg", jpeg);
        write_file(dir / "b.tvk", tvk);
        // A name from the table becomes a full path here, while the arguments stay relative to the
        // folder the tool runs in.
        const Outcome o = Tarvik(c.args, dir.path(), c.stdinName ? dir / c.stdinName : fs::path());
        EXPECT_EQ(o.status, c.status) << Shown(c.args) << o.err;
        EXPECT_TRUE(Contains(o.err, c.says)) << Shown(c.args) << o.err;
        // A refusal must come before any output. The cases that read standard input name no output
        // file, so for them it is the empty standard output that shows this.
        if (c.status != 0) {
            EXPECT_TRUE(o.out.empty()) << Shown(c.args);
            for (const char* f : {"x.tvk", "x.jpg"}) EXPECT_FALSE(fs::exists(dir / f)) << Shown(c.args) << f;
        }
        if (c.written) {
            EXPECT_TRUE(fs::is_regular_file(dir / c.written)) << Shown(c.args);
        }
    }
}

// One -d over two kinds of input: b.tvk is restored although a.jpg before it fails, and that
// single failure is enough to make the status of the whole run 1.
TEST(Conventions, DirectionInABatchFailsOnlyTheFilesOfTheOtherKind) {
    REQUIRE_BATCH();
    TempDir dir;
    write_file(dir / "a.jpg", tarvik_test::sample_jpeg());
    write_file(dir / "b.tvk", SampleTvk());
    const Outcome o = Tarvik({"-d", "a.jpg", "b.tvk"}, dir.path());
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_TRUE(Contains(o.err, "a.jpg: not a TVK file")) << o.err;
    EXPECT_TRUE(Contains(o.err, "1 converted, 1 failed")) << o.err;
    // This is the name the tool gives a.jpg when it compresses it. Its absence shows that -d did
    // not fall back to the direction that suits the file.
    EXPECT_FALSE(fs::exists(dir / "a.jpg.tvk"));
    EXPECT_EQ(read_file(dir / "b.jpg"), tarvik_test::sample_jpeg());
}

// --- usage ------------------------------------------------------------------------

TEST(Conventions, UnknownOptionsAndBadCombinationsAreNamed) {
    TempDir dir;
    // The input is there and valid, so a complaint can only be about the options, not about a file
    // that could not be read.
    write_file(dir / "a.jpg", tarvik_test::sample_jpeg());
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--bogus"}, "unknown option --bogus"},
        {{"--bogus", "a.jpg"}, "unknown option --bogus"},
        {{"-z", "-d", "a.jpg"}, "-z and -d"},
        {{"-t", "-l", "a.jpg"}, "-t and -l"},
        {{"-c", "a.jpg", "a.jpg"}, "-c takes exactly one input"},
        {{"-c", "-o", "x", "a.jpg"}, "-c excludes -o"},
        {{"--rm", "-m", "a.jpg"}, "--rm and -m"},
        {{"--rm", "-c", "a.jpg"}, "--rm needs named input and output files"},
        {{"--check", "--no-check", "a.jpg"}, "--check and --no-check"},
        {{"-k", "--rm", "a.jpg"}, "-k and --rm"},
        {{"-0", "a.jpg"}, "-0 goes with --files-from"},
        {{"-t", "-o", "x", "a.jpg"}, "writes no output"},
    };
    for (const auto& [args, says] : cases) {
        const Outcome o = Tarvik(args, dir.path());
        // Status 2 is for a command line the tool does not accept; a run that starts and fails
        // gives 1, as in the other tests.
        EXPECT_EQ(o.status, 2) << Shown(args) << o.err;
        EXPECT_TRUE(Contains(o.err, says)) << Shown(args) << o.err;
    }
    // Counts the folder's entries once after all cases: only a.jpg may be left. An "x" from one of
    // the -o cases, or an a.jpg.tvk, would make it 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(Conventions, ShortVersionFlag) {
    TempDir dir;
    const Outcome v = Tarvik({"-V"}, dir.path());
    EXPECT_EQ(v.status, 0);
    // The expected text comes from the codec's own version_string(), so the test needs no change
    // when the version does.
    EXPECT_TRUE(Contains(v.out, version_string())) << v.out;
}

// --- -c and terminals ---------------------------------------------------------------

TEST(Conventions, StdoutWritesTheResultAndLeavesNoFile) {
    TempDir dir;
    const auto jpeg = tarvik_test::sample_jpeg();
    const auto tvk = SampleTvk();
    write_file(dir / "a.jpg", jpeg);
    write_file(dir / "b.tvk", tvk);
    // For the JPEG the expected bytes are the tool's tagged form without a name record, because
    // with -c the tool makes up no file name. The codec's plain SampleTvk() would not match. For
    // the TVK file it is the original JPEG, byte for byte.
    for (const auto& [flag, input, expected] :
         std::vector<std::tuple<std::string, std::string, std::vector<uint8_t>>>{
             {"-c", "a.jpg", ToolTvk(jpeg)}, {"--stdout", "b.tvk", jpeg}}) {
        const Outcome o = Tarvik({flag, input}, dir.path());
        EXPECT_EQ(o.status, 0) << flag << o.err;
        EXPECT_EQ(o.out, Bytes(expected)) << flag << " " << input;
    }
    // These are the names the tool would choose for the two inputs without -c.
    EXPECT_FALSE(fs::exists(dir / "a.jpg.tvk"));
    EXPECT_FALSE(fs::exists(dir / "b.jpg"));
}

TEST(Conventions, TvkDataGoesToATerminalOnlyWithForce) {
    TempDir dir;
    write_file(dir / "a.jpg", tarvik_test::sample_jpeg());
    // The pair is the exit status and what arrived at the terminal. Checking both matters: a run
    // that failed only after sending some data would still give status 1.
    const auto [refused, none] = TarvikOnTerminal({"-c", "a.jpg"}, dir.path());
    EXPECT_EQ(refused, 1);
    EXPECT_TRUE(none.empty()) << none.size() << " bytes reached the terminal";
    const auto [forced, data] = TarvikOnTerminal({"-f", "-c", "a.jpg"}, dir.path());
    EXPECT_EQ(forced, 0);
    EXPECT_TRUE(Contains(data, "JS")) << data.size();
}

// --- -t and -l ----------------------------------------------------------------------

TEST(Conventions, TestRestoresInMemoryAndWritesNothing) {
    TempDir dir;
    auto tvk = SampleTvk();
    write_file(dir / "good.tvk", tvk);
    auto damaged = tvk;
    // Keeps the first half, so the file still starts as a TVK file and the damage lies in data
    // that ends too soon, unlike photo.jpg and notes.txt, which are of another kind from the first
    // byte.
    damaged.resize(damaged.size() / 2);
    write_file(dir / "cut.tvk", damaged);
    write_file(dir / "photo.jpg", tarvik_test::sample_jpeg());
    write_file(dir / "notes.txt", {'h', 'i'});
    // Taken after the last input is written and compared at the very end, so it covers the failing
    // runs and the one with several workers as well.
    const auto before = Snapshot(dir.path());
    const std::vector<std::tuple<std::vector<std::string>, int, std::string>> cases = {
        {{"-t", "good.tvk"}, 0, "1 tested, 0 failed"},
        {{"-t", "-v", "good.tvk"}, 0, "good.tvk: OK"},
        {{"-t", "cut.tvk"}, 1, "cut.tvk: "},
        {{"-t", "photo.jpg"}, 1, "photo.jpg: not a TVK file"},
        {{"-t", "notes.txt"}, 1, "notes.txt: filetype of input stream is unknown"},
        {{"-t", "missing.tvk"}, 1, "missing.tvk: Input file could not be opened: No such file"},
        {{"-t", "-"}, 0, "1 tested, 0 failed"},
    };
    for (const auto& [args, status, says] : cases) {
        // good.tvk is offered as standard input to every case, but only the "-" case names
        // standard input as its input.
        const Outcome o = Tarvik(args, dir.path(), dir / "good.tvk");
        EXPECT_EQ(o.status, status) << Shown(args) << o.err;
        EXPECT_TRUE(Contains(o.err, says)) << Shown(args) << o.err;
        EXPECT_TRUE(o.out.empty()) << Shown(args);
    }
    // Several files on several workers: the lines keep the order of the files.
    const Outcome many = Tarvik({"-t", "-v", "-j", "3", "good.tvk", "cut.tvk", "photo.jpg", "good.tvk"}, dir.path());
    EXPECT_EQ(many.status, 1);
    // good.tvk is given first and last, so find gives its first OK line and rfind its last. With
    // only one such line a and d would be equal and the chain below would fail. A line that is
    // missing gives npos, the largest size_t, which breaks the chain too.
    const size_t a = many.err.find("good.tvk: OK"), b = many.err.find("cut.tvk: "),
                 c = many.err.find("photo.jpg: "), d = many.err.rfind("good.tvk: OK");
    EXPECT_TRUE(a < b && b < c && c < d && d != std::string::npos) << many.err;
    // "tested" counts only the files that passed: of the four, good.tvk passes twice, while
    // cut.tvk and photo.jpg fail.
    EXPECT_TRUE(Contains(many.err, "2 tested, 2 failed")) << many.err;
    EXPECT_EQ(Snapshot(dir.path()), before);
}

TEST(Conventions, ListShowsKindGeometryCodingSizesAndSaving) {
    TempDir dir;
    const auto jpeg = tarvik_test::sample_jpeg();
    const auto tvk = SampleTvk();
    write_file(dir / "a.jpg", jpeg);
    fs::create_directories(dir / "sub");
    write_file(dir / "sub" / "b.tvk", tvk);
    // One file and one folder: the folder is searched, and its file is listed under the path
    // sub/b.tvk. The rows follow the order of the arguments, which the reading of first and second
    // relies on.
    const Outcome o = Tarvik({"-l", "a.jpg", "sub"}, dir.path());
    ASSERT_EQ(o.status, 0) << o.err;
    std::istringstream lines(o.out);
    std::string header, first, second;
    std::getline(lines, header);
    std::getline(lines, first);
    std::getline(lines, second);
    EXPECT_TRUE(Contains(header, "kind") && Contains(header, "saving")) << header;
    // The share of the JPEG's size that the TVK file saves, rounded to one decimal as the tool
    // prints it. With 800 bytes for a JPEG of 1000 it would be 100 * (1 - 0.8), shown as 20.0%.
    const std::string saving = [&] {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.1f%%", 100.0 * (1.0 - double(tvk.size()) / double(jpeg.size())));
        return std::string(buf);
    }();
    // The JPEG row is checked for its own size only; the TVK row must also show the restored size
    // and the saving.
    for (const auto& [line, kind, sizes] :
         std::vector<std::tuple<std::string, std::string, std::vector<std::string>>>{
             {first, "JPEG", {std::to_string(jpeg.size())}},
             {second, "TVK", {std::to_string(tvk.size()), std::to_string(jpeg.size()), saving}}}) {
        std::istringstream words(line);
        std::vector<std::string> w{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
        // An assertion, because the fixed positions below would read past the end of a shorter
        // row. Splitting at white space works here since neither name has a space.
        ASSERT_GE(w.size(), 9u) << line;
        EXPECT_EQ(w[0], kind) << line;
        EXPECT_EQ(w[1], "48x32") << line;
        EXPECT_EQ(w[2], "3") << line;
        EXPECT_EQ(w[3], "2x2,1x1,1x1") << line;
        EXPECT_EQ(w[4], "sequential") << line;
        // The spaces around s make it match a whole column: without them 123 would also be found
        // in 1234.
        for (const std::string& s : sizes) EXPECT_TRUE(Contains(line, " " + s + " ")) << line << " lacks " << s;
        EXPECT_EQ(w.back(), kind == "JPEG" ? "a.jpg" : (fs::path("sub") / "b.tvk").string()) << line;
    }
    for (const char* in : {"a.jpg", "sub/b.tvk"}) {
        // From standard input there is no name to show, so the row has "(standard input)" in its
        // place, and both kinds must be told apart by their content alone.
        const Outcome piped = Tarvik({"-l", "-q", "-"}, dir.path(), dir / in);
        EXPECT_EQ(piped.status, 0) << in << piped.err;
        EXPECT_TRUE(Contains(piped.out, "48x32") && Contains(piped.out, "(standard input)")) << in << piped.out;
    }
}

TEST(Conventions, ListTellsProgressiveFromSequential) {
    TempDir dir;
    write_file(dir / "a.jpg", tarvik_test::sample_jpeg());
    const std::string cmd = "cd " + Quote(dir.path().string()) + " && jpegtran -progressive a.jpg > p.jpg 2>/dev/null";
    // The order matters: file_size throws if p.jpg does not exist, but it is reached only when the
    // command succeeded, and then the shell's redirection has created the file.
    if (std::system(cmd.c_str()) != 0 || fs::file_size(dir / "p.jpg") == 0) GTEST_SKIP() << "jpegtran is missing";
    const Outcome o = Tarvik({"-l", "p.jpg"}, dir.path());
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(Contains(o.out, "progressive")) << o.out;
}

// --- -v, --rm, --files-from ---------------------------------------------------------

TEST(Conventions, VerboseGivesALinePerFile) {
    REQUIRE_BATCH();
    TempDir dir;
    for (const char* f : {"a.jpg", "b.jpg", "c.jpg"}) write_file(dir / f, tarvik_test::sample_jpeg());
    const Outcome quiet = Tarvik({"a.jpg", "b.jpg", "c.jpg"}, dir.path());
    EXPECT_FALSE(Contains(quiet.err, "a.jpg")) << quiet.err;
    // Without -f an existing output is not replaced and counts against the run, so the verbose run
    // would not end with status 0 if these stayed.
    for (const char* f : {"a.jpg.tvk", "b.jpg.tvk", "c.jpg.tvk"}) fs::remove(dir / f);
    const Outcome o = Tarvik({"-v", "a.jpg", "b.jpg", "c.jpg"}, dir.path());
    ASSERT_EQ(o.status, 0) << o.err;
    // Named as given, relative.
    for (const char* f : {"a", "b", "c"})
        EXPECT_TRUE(Contains(o.err, std::string(f) + ".jpg -> " + f + ".jpg.tvk: ")) << o.err;
    // The tool must not turn the names into absolute paths: the folder it ran in appears nowhere
    // in its messages.
    EXPECT_FALSE(Contains(o.err, dir.path().string())) << o.err;
}

TEST(Conventions, RemoveTakesOnlyInputsWhoseOutputWasWritten) {
    REQUIRE_BATCH();
    TempDir dir;
    const auto jpeg = tarvik_test::sample_jpeg();
    write_file(dir / "good.jpg", jpeg);
    // Starts as a JPEG does, with FF D8, but the FF 00 after it is no marker, so the conversion
    // fails and the input must stay.
    write_file(dir / "bad.jpg", {0xFF, 0xD8, 0xFF, 0x00, 'x'});
    write_file(dir / "kept.jpg", jpeg);
    write_file(dir / "kept.jpg.tvk", {'o', 'l', 'd'});  // skipped without -f: its input stays
    const Outcome o = Tarvik({"--rm", "good.jpg", "bad.jpg", "kept.jpg"}, dir.path());
    // One good file does not hide the other two: bad.jpg fails, and kept.jpg has an output in its
    // way.
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_FALSE(fs::exists(dir / "good.jpg"));
    // The second argument asks for the name record, which the tool adds here because it made the
    // name good.jpg.tvk itself.
    EXPECT_EQ(read_file(dir / "good.jpg.tvk"), ToolTvk(jpeg, true));
    EXPECT_EQ(read_file(dir / "bad.jpg"), (std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0x00, 'x'}));
    EXPECT_EQ(read_file(dir / "kept.jpg"), jpeg);

    // And back, one file with -o.
    const Outcome back = Tarvik({"--rm", "good.jpg.tvk", "-o", "again.jpg"}, dir.path());
    EXPECT_EQ(back.status, 0) << back.err;
    // --rm works in this direction too, and for a name given with -o: the TVK file goes once
    // again.jpg is written.
    EXPECT_FALSE(fs::exists(dir / "good.jpg.tvk"));
    EXPECT_EQ(read_file(dir / "again.jpg"), jpeg);
}

TEST(Conventions, FilesFromReadsNamesByLineOrByNul) {
    REQUIRE_BATCH();
    TempDir dir;
    const auto jpeg = tarvik_test::sample_jpeg();
    write_file(dir / "one.jpg", jpeg);
    write_file(dir / "with space.jpg", jpeg);
    // A name that a list by line cannot carry, as it would be split in two. Only the list with NUL
    // between the names can hold it.
    write_file(dir / "new\nline.jpg", jpeg);
    // The second newline makes an empty line. It must be passed over: taken as a name, it would be
    // an input that cannot be opened, and the run below expects status 0.
    write_file(dir / "lines.txt", std::vector<uint8_t>{'o', 'n', 'e', '.', 'j', 'p', 'g', '\n', '\n'});
    {
        // The NUL is added as a single character because a literal such as "a\0b" would end at its
        // first NUL when turned into a string. The first operand must be a std::string for the
        // additions to join text.
        std::string list = std::string("with space.jpg") + '\0' + "new\nline.jpg" + '\0';
        write_file(dir / "nul.txt", std::vector<uint8_t>(list.begin(), list.end()));
    }
    Outcome o = Tarvik({"--files-from", "lines.txt"}, dir.path());
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(fs::is_regular_file(dir / "one.jpg.tvk"));
    o = Tarvik({"-0", "--files-from", "nul.txt"}, dir.path());
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(fs::is_regular_file(dir / "with space.jpg.tvk"));
    EXPECT_TRUE(fs::is_regular_file(dir / "new\nline.jpg.tvk"));
    o = Tarvik({"--files-from", "-"}, dir.path(), dir / "lines.txt");
    EXPECT_EQ(o.status, 1) << o.err;  // one.jpg.tvk is there now
    // The name of the existing output in the message shows that the list did arrive through
    // standard input.
    EXPECT_TRUE(Contains(o.err, "one.jpg.tvk")) << o.err;
    o = Tarvik({"--files-from", "absent.txt"}, dir.path());
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(Contains(o.err, "absent.txt: the list of files could not be opened: No such file")) << o.err;
}

// --- where outputs go -----------------------------------------------------------------

TEST(Conventions, OutputDirMirrorsAFolderUnderIt) {
    REQUIRE_BATCH();
    TempDir dir;
    const auto jpeg = tarvik_test::sample_jpeg();
    fs::create_directories(dir / "photos" / "2013");
    write_file(dir / "photos" / "a.jpg", jpeg);
    write_file(dir / "photos" / "2013" / "b.jpg", jpeg);
    Outcome o = Tarvik({"--output-dir", "packed", "photos"}, dir.path());
    ASSERT_EQ(o.status, 0) << o.err;
    // The folder's own name is kept under the output folder, so the outputs of several input
    // folders do not mix.
    EXPECT_TRUE(fs::is_regular_file(dir / "packed" / "photos" / "a.jpg.tvk"));
    EXPECT_TRUE(fs::is_regular_file(dir / "packed" / "photos" / "2013" / "b.jpg.tvk"));
    // This is where the outputs of a folder go without --output-dir.
    EXPECT_FALSE(fs::exists(dir / "photos_compressed"));
    // Only the last part of packed/photos is kept, so the files land in restored/photos and not in
    // restored/packed/photos.
    o = Tarvik({"-d", "--output-dir", "restored", "packed/photos"}, dir.path());
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(read_file(dir / "restored" / "photos" / "2013" / "b.jpg"), jpeg);
}

TEST(Conventions, OutputIntoAMissingFolderIsAnError) {
    TempDir dir;
    write_file(dir / "a.jpg", tarvik_test::sample_jpeg());
    // The first two lack one and two levels of folders. The third uses the file a.jpg as a folder,
    // for which the system gives the other reason, "Not a directory".
    for (const char* out : {"missing/a.tvk", "missing/deeper/a.tvk", "a.jpg/a.tvk"}) {
        const Outcome o = Tarvik({"a.jpg", "-o", out}, dir.path());
        EXPECT_EQ(o.status, 1) << out;
        EXPECT_TRUE(Contains(o.err, "a.jpg: ")) << o.err;
        EXPECT_TRUE(Contains(o.err, std::string("output ")) && Contains(o.err, out)) << o.err;
        EXPECT_TRUE(Contains(o.err, "No such file or directory") || Contains(o.err, "Not a directory")) << o.err;
    }
    // For -o the tool does not create folders, while --output-dir above made "packed" itself.
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(Conventions, WriteFailureNamesInputOutputAndReason) {
    REQUIRE_BATCH();
    TempDir dir;
    write_file(dir / "a.jpg", tarvik_test::sample_jpeg());
    write_file(dir / "blocker", {'x'});  // a file where the output folder should be
    // The failure must read the same with and without --verify.
    for (const char* verify : {"", "--verify"}) {
        std::vector<std::string> args{"--output-dir", "blocker/out", "a.jpg"};
        // The flag is added only when there is one: an empty string in args would be an argument
        // of its own.
        if (*verify) args.insert(args.begin(), verify);
        const Outcome o = Tarvik(args, dir.path());
        EXPECT_EQ(o.status, 1) << Shown(args);
        EXPECT_TRUE(Contains(o.err, "tarvik: a.jpg: ")) << o.err;
        // The whole output path is named, with the file name the tool made, although the path
        // already fails at its first part, blocker.
        EXPECT_TRUE(Contains(o.err, "output blocker/out/a.jpg.tvk: Not a directory")) << o.err;
    }
}

// --- reruns -----------------------------------------------------------------------------

TEST(Conventions, SkipExistingRedoesOnlyWhatIsMissing) {
    REQUIRE_BATCH();
    TempDir dir;
    const auto jpeg = tarvik_test::sample_jpeg();
    fs::create_directories(dir / "photos");
    for (const char* f : {"a.jpg", "b.jpg", "c.jpg"}) write_file(dir / "photos" / f, jpeg);
    // Fills photos_compressed with all three outputs, the state that the reruns below start from.
    ASSERT_EQ(Tarvik({"photos"}, dir.path()).status, 0);
    const fs::path out = dir / "photos_compressed";
    fs::remove(out / "b.jpg.tvk");
    write_file(out / "c.jpg.tvk", {'m', 'i', 'n', 'e'});  // not replaced: it is there
    const Outcome plain = Tarvik({"photos"}, dir.path());
    EXPECT_EQ(plain.status, 1) << plain.err;  // without the option an existing output is a skip
    // The plain run may have made this file again. It has to be missing once more for the next run
    // to have exactly one file to convert.
    fs::remove(out / "b.jpg.tvk");
    const Outcome o = Tarvik({"--skip-existing", "photos"}, dir.path());
    EXPECT_EQ(o.status, 0) << o.err;
    // b.jpg is converted, a.jpg and c.jpg are already there. With the option those two are no
    // failure, hence status 0 where the plain run gave 1.
    EXPECT_TRUE(Contains(o.err, "1 converted, 0 failed, 2 already there")) << o.err;
    EXPECT_EQ(read_file(out / "b.jpg.tvk"), ToolTvk(jpeg, true));
    // The four bytes are no TVK file, so this also shows that an output counts as present by its
    // existence, not by its content.
    EXPECT_EQ(read_file(out / "c.jpg.tvk"), (std::vector<uint8_t>{'m', 'i', 'n', 'e'}));
}

// --- --check ----------------------------------------------------------------------------

TEST(Conventions, CheckIsWrittenListedAndEnforced) {
    TempDir dir;
    const auto jpeg = tarvik_test::sample_jpeg();
    write_file(dir / "a.jpg", jpeg);
    // Tagged by default, --check or not; the name record only where the
    // tool made the name (a.jpg -> a.jpg.tvk), not for -o or -c.
    struct Writer {
        std::vector<std::string> args;
        const char* output;  // nullptr: standard output
        bool record;
    };
    std::vector<Writer> writers = {{{"a.jpg", "-o", "a.tvk"}, "a.tvk", false},
                                   {{"--check", "a.jpg", "-o", "a.tvk"}, "a.tvk", false},
                                   {{"--check", "--verify", "-c", "a.jpg"}, nullptr, false}};
#if TARVIK_CLI_BATCH
    // Left out of a build without the batch form. The last two of these name no output, which is
    // what makes the tool choose a.jpg.tvk and store the record.
    writers.push_back({{"--verify", "a.jpg", "-o", "a.tvk"}, "a.tvk", false});
    writers.push_back({{"a.jpg"}, "a.jpg.tvk", true});
    writers.push_back({{"--check", "--verify", "a.jpg"}, "a.jpg.tvk", true});
#endif
    const std::vector<uint8_t> tagged = ToolTvk(jpeg);
    for (const Writer& w : writers) {
        // Several writers share these two names. An output left by the one before would be in the
        // way, or be read as this one's result.
        fs::remove(dir / "a.tvk");
        fs::remove(dir / "a.jpg.tvk");
        const Outcome o = Tarvik(w.args, dir.path());
        ASSERT_EQ(o.status, 0) << Shown(w.args) << o.err;
        const auto got = w.output ? read_file(dir / w.output) : std::vector<uint8_t>(o.out.begin(), o.out.end());
        IntegrityFacts facts{};
        // Asserted, since the fields of facts are looked at only after the tag has been read.
        ASSERT_EQ(read_integrity_facts(got.data(), got.size(), &facts), INTEGRITY_TAGGED) << Shown(w.args);
        EXPECT_EQ(facts.version, 2) << Shown(w.args);
        EXPECT_EQ(facts.name_record, w.record) << Shown(w.args);
        EXPECT_EQ(facts.jpeg_size, jpeg.size()) << Shown(w.args);
        // Equality of the whole file goes further than the facts: --check and --verify must not
        // change a single byte of what is written.
        EXPECT_EQ(got, ToolTvk(jpeg, w.record)) << Shown(w.args);
    }
    write_file(dir / "a.tvk", tagged);
    write_file(dir / "named.jpg.tvk", ToolTvk(jpeg, true));
    write_file(dir / "plain.tvk", SampleTvk());
    // -l tells the tag's version, the name record and the restored size.
    Outcome l = Tarvik({"-l", "a.tvk", "named.jpg.tvk", "plain.tvk"}, dir.path());
    EXPECT_EQ(l.status, 0) << l.err;
    {
        std::istringstream lines(l.out);
        std::string line;
        std::getline(lines, line);  // header
        // The rows in the order of the arguments: a.tvk has a tag without a name, named.jpg.tvk
        // one with a name, and plain.tvk has no tag, so it has no record to speak of and shows
        // "-".
        for (const auto& [check, record] :
             std::vector<std::pair<std::string, std::string>>{{"v2", "no"}, {"v2", "yes"}, {"no", "-"}}) {
            ASSERT_TRUE(std::getline(lines, line)) << l.out;
            std::istringstream words(line);
            std::vector<std::string> w{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
            ASSERT_GE(w.size(), 9u) << line;
            const size_t n = w.size();  // counted from the end: name, record, check, saving, original
            // Expected for plain.tvk as well, so the restored size must be known without a tag.
            EXPECT_EQ(w[n - 5], std::to_string(jpeg.size())) << line;  // the restored size
            EXPECT_EQ(w[n - 3], check) << line;
            EXPECT_EQ(w[n - 2], record) << line;
        }
    }

    // A spoilt hash is caught by the tag's own checksum; a spoilt tag block
    // is a damaged tag, never a plain file.
    auto badHash = tagged;
    // XOR with a nonzero value changes the byte whatever it holds, so the damage is certain.
    // Setting a fixed value could happen to leave it as it was.
    badHash[12] ^= 0x40;  // a byte of the stored hash
    auto badMagic = tagged;
    badMagic[4] ^= 0x01;  // "TVKC" spoilt
    for (const auto& bad : {badHash, badMagic}) {
        write_file(dir / "bad.tvk", bad);
        // Each way of reading a TVK file has to notice the damage: test, list, conversion to a
        // file, to standard output, and with verification.
        for (const auto& args : std::vector<std::vector<std::string>>{{"-t", "bad.tvk"},
                                                                     {"-l", "bad.tvk"},
                                                                     {"bad.tvk", "-o", "bad.jpg"},
                                                                     {"-c", "bad.tvk"},
                                                                     {"--verify", "bad.tvk", "-o", "bad.jpg"}}) {
            const Outcome o = Tarvik(args, dir.path());
            EXPECT_EQ(o.status, 1) << Shown(args);
            EXPECT_TRUE(Contains(o.err, "damaged integrity tag")) << Shown(args) << o.err;
            EXPECT_FALSE(fs::exists(dir / "bad.jpg")) << Shown(args);
            // A list writes its result to standard output, so -l is left out here. For the others,
            // restored data there would mean that output began before the tag was checked.
            if (args[0] != "-l") {
                EXPECT_TRUE(o.out.empty()) << Shown(args);
            }
        }
    }
    // The counterpart to the damaged copies: the same bytes unchanged are accepted and give back
    // the exact JPEG, so the refusals above come from the flipped bits alone.
    const Outcome good = Tarvik({"a.tvk", "-o", "back.jpg"}, dir.path());
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_EQ(read_file(dir / "back.jpg"), jpeg);
}

}  // namespace
