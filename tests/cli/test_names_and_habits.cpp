// What the tool keeps as it was: names that come back exactly (".tvk"
// appended and recorded in the tag), inputs that --rm removes only when they
// are still what was read, damaged files that never restore to other bytes,
// and the habits of its family (-k, standard input, devices, folders with
// nothing to do, temporary files of killed runs, links to folders,
// completion, the manual page).
#include "cli_helpers.h"
#include "codec_memory.h"
#include "fault_support.h"
#include "sample_jpeg.h"

#include "codec/frame/codec.h"
#include "codec/frame/output_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <tuple>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace cli_test;
using tarvik_test::read_file;
using tarvik_test::TempDir;
using tarvik_test::write_file;

namespace {

#ifndef _WIN32

// A photo that differs from the sample in its bytes (and size).
std::vector<uint8_t> OtherPhoto() { return tarvik_test::padded_jpeg(tarvik_test::sample_jpeg(), 3000); }

std::vector<uint8_t> PlainTvk(const std::vector<uint8_t>& jpeg) {
    std::vector<uint8_t> tvk;
    EXPECT_TRUE(tarvik_test::codec_convert(jpeg, tvk));
    return tvk;
}

// Runs a shell command line in dir (bash, at most 120 s); its exit status.
int Shell(const fs::path& dir, const std::string& line) {
    const std::string cmd = "cd " + Quote(dir.string()) + " && timeout 120 bash -c " + Quote(line);
    const int raw = std::system(cmd.c_str());
    return raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// The names of the round trip: camera names, other JPEG suffixes, none at
// all, a suffix after the JPEG one, a space.
const std::vector<std::string> kNames = {"IMG_0001.JPG", "a.jpeg", "a.jpg", "noext", "u.jpg.bak", "my photo.JPE"};

// --- names -----------------------------------------------------------------------

// Every name comes back exactly with its bytes, one file at a time, as a
// folder, and through --output-dir.
TEST(Names, ComeBackExactly) {
    REQUIRE_BATCH();
    TempDir dir;
    std::map<std::string, std::vector<uint8_t>> photos;
    for (size_t i = 0; i < kNames.size(); ++i)
        photos[kNames[i]] = tarvik_test::padded_jpeg(tarvik_test::sample_jpeg(), 40 * i);

    // One file at a time: NAME -> NAME.tvk -> NAME.
    fs::create_directories(dir / "one");
    for (const auto& [name, bytes] : photos) {
        write_file(dir / "one" / name, bytes);
        const Outcome c = Tarvik({"--rm", name}, dir / "one");
        ASSERT_EQ(c.status, 0) << name << c.err;
        ASSERT_TRUE(fs::is_regular_file(dir / "one" / (name + ".tvk"))) << name;
        EXPECT_FALSE(fs::exists(dir / "one" / name)) << name;
        const Outcome d = Tarvik({"--rm", name + ".tvk"}, dir / "one");
        ASSERT_EQ(d.status, 0) << name << d.err;
        EXPECT_EQ(read_file(dir / "one" / name), bytes) << name;
    }
    EXPECT_EQ(Snapshot(dir / "one").size(), photos.size());

    // As a folder (a.jpg and a.jpeg side by side no longer share an
    // output), and back; and the same under --output-dir.
    fs::create_directories(dir / "tree" / "sub");
    for (const auto& [name, bytes] : photos) write_file(dir / "tree" / "sub" / name, bytes);
    const auto before = Snapshot(dir / "tree");
    for (const bool outputDir : {false, true}) {
        const fs::path packed = outputDir ? dir / "packed" / "tree" : dir / "tree_compressed";
        const fs::path back = outputDir ? dir / "back" / "tree" : dir / "tree_compressed_uncompressed";
        const Outcome c = outputDir ? Tarvik({"--output-dir", "packed", "tree"}, dir.path()) : Tarvik({"tree"}, dir.path());
        ASSERT_EQ(c.status, 0) << c.err;
        for (const auto& [name, bytes] : photos)
            EXPECT_TRUE(fs::is_regular_file(packed / "sub" / (name + ".tvk"))) << name;
        const Outcome d = outputDir ? Tarvik({"-d", "--output-dir", "back", "packed/tree"}, dir.path())
                                    : Tarvik({"-d", "tree_compressed"}, dir.path());
        ASSERT_EQ(d.status, 0) << d.err;
        EXPECT_EQ(Snapshot(back), before) << "output-dir " << outputDir;
    }
}

// A file without the name record (--no-check, the window's files, earlier
// versions) restores by the plain rule: a JPEG suffix under ".tvk" is kept,
// otherwise ".jpg" is added, and -v says when it was.
TEST(Names, WithoutTheRecordARestoredNameMayGainJpg) {
    REQUIRE_BATCH();
    TempDir dir;
    const auto jpeg = tarvik_test::sample_jpeg();
    const std::vector<std::tuple<std::string, std::string, bool>> cases = {
        {"IMG_0001.JPG", "IMG_0001.JPG", false},
        {"a.jpeg", "a.jpeg", false},
        {"my photo.JPE", "my photo.JPE", false},
        {"noext", "noext.jpg", true},
        {"u.jpg.bak", "u.jpg.bak.jpg", true},
    };
    for (const auto& [name, restored, gained] : cases) {
        write_file(dir / name, jpeg);
        ASSERT_EQ(Tarvik({"--no-check", "--rm", name}, dir.path()).status, 0) << name;
        const auto tvk = read_file(dir / (name + ".tvk"));
        EXPECT_EQ(tvk, PlainTvk(jpeg)) << name;
        const Outcome d = Tarvik({"-v", name + ".tvk"}, dir.path());
        ASSERT_EQ(d.status, 0) << name << d.err;
        EXPECT_EQ(read_file(dir / restored), jpeg) << name;
        EXPECT_EQ(Contains(d.err, "no name record: \".jpg\" added"), gained) << name << d.err;
        // The same in a folder run.
        fs::create_directories(dir / "f");
        fs::rename(dir / (name + ".tvk"), dir / "f" / (name + ".tvk"));
        const Outcome w = Tarvik({"-d", "-v", "f"}, dir.path());
        ASSERT_EQ(w.status, 0) << name << w.err;
        EXPECT_EQ(read_file(dir / "f_uncompressed" / restored), jpeg) << name;
        EXPECT_EQ(Contains(w.err, "no name record: \".jpg\" added"), gained) << name << w.err;
        fs::remove_all(dir / "f");
        fs::remove_all(dir / "f_uncompressed");
        fs::remove(dir / restored);
    }
}

// Two inputs of one run that want one output: the second fails, named, and
// nothing is overwritten; in a folder too.
TEST(Names, TwoInputsForOneOutputFailTheSecond) {
    REQUIRE_BATCH();
    TempDir dir;
    const auto jpeg = tarvik_test::sample_jpeg();
    const auto other = OtherPhoto();
    fs::create_directories(dir / "x");
    fs::create_directories(dir / "y");
    write_file(dir / "x" / "a.jpg", jpeg);
    write_file(dir / "y" / "a.jpg", other);
    const Outcome o = Tarvik({"-j", "1", "--output-dir", "out", "x/a.jpg", "y/a.jpg"}, dir.path());
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_TRUE(Contains(o.err, "the output is already the output of another file; skipped; output out/a.jpg.tvk"))
        << o.err;
    EXPECT_TRUE(Contains(o.err, "1 converted, 0 failed, 1 skipped")) << o.err;
    // The larger file goes first and keeps its output.
    std::vector<uint8_t> back;
    ASSERT_TRUE(tarvik_test::codec_convert(read_file(dir / "out" / "a.jpg.tvk"), back));
    EXPECT_EQ(back, other);

    // Restoring a folder that holds x.tvk (no record) and x.jpg.tvk (record):
    // both want x.jpg.
    fs::create_directories(dir / "t");
    write_file(dir / "t" / "x.tvk", PlainTvk(jpeg));
    write_file(dir / "t" / "x.jpg.tvk", ToolTvk(other, true));
    const Outcome d = Tarvik({"-d", "-j", "1", "t"}, dir.path());
    EXPECT_EQ(d.status, 1) << d.err;
    EXPECT_TRUE(Contains(d.err, "the output is already the output of another file; skipped; output t_uncompressed/x.jpg"))
        << d.err;
    const auto restored = read_file(dir / "t_uncompressed" / "x.jpg");
    EXPECT_TRUE(restored == jpeg || restored == other);
}

// --- --rm --------------------------------------------------------------------------

// An input replaced while --rm converts it (in place, or by a rename onto its
// name) is kept and reported, and its output holds what was read. A test
// hook holds the worker after it has read the input, so the replacement
// lands in between, every time.
TEST(Remove, KeepsAnInputReplacedWhileItConverts) {
    const auto jpeg = tarvik_test::sample_jpeg();
    const auto other = OtherPhoto();
    struct Case {
        const char* name;
        const char* change;  // shell, in the folder, while the worker waits
        bool kept;
    };
    const std::vector<Case> cases = {
        {"in place", "cat other.jpg > p.jpg", true},
        {"by rename", "cp other.jpg t.jpg && mv t.jpg p.jpg", true},
        {"touched", "touch -d '2001-01-01' p.jpg", true},
        {"left alone", "true", false},
    };
    for (const Case& c : cases) {
        for (const bool namedOutput : {false, true}) {
            if (!namedOutput && !TARVIK_CLI_BATCH) continue;  // a build without the batch form takes IN -o OUT only
            TempDir dir;
            write_file(dir / "p.jpg", jpeg);
            write_file(dir / "other.jpg", other);
            const std::string args = namedOutput ? "-q --rm p.jpg -o p.tvk" : "-q --rm p.jpg";
            const std::string out = namedOutput ? "p.tvk" : "p.jpg.tvk";
            const std::string line = "mkfifo hook || exit 9; { TARVIK_TEST_AFTER_READ=hook " + Quote(TARVIK_BINARY) + " " +
                                     args + " 2>err; echo $? >status; } & read -r _ <hook; " + c.change +
                                     "; echo go >hook; wait";
            const std::string where = std::string(c.name) + (namedOutput ? " -o" : "");
            ASSERT_EQ(Shell(dir.path(), line), 0) << where;
            const std::string err = Slurp(dir / "err");
            EXPECT_EQ(Slurp(dir / "status"), c.kept ? "1\n" : "0\n") << where << err;
            std::vector<uint8_t> back;
            ASSERT_TRUE(tarvik_test::codec_convert(read_file(dir / out), back)) << where;
            EXPECT_EQ(back, jpeg) << where;  // the output holds what was read
            if (c.kept) {
                EXPECT_TRUE(Contains(err, "tarvik: p.jpg: changed while converting; kept")) << where << err;
                ASSERT_TRUE(fs::exists(dir / "p.jpg")) << where;
                if (std::string(c.name) != "touched") {
                    EXPECT_EQ(read_file(dir / "p.jpg"), other) << where;
                }
            } else {
                EXPECT_FALSE(fs::exists(dir / "p.jpg")) << where << err;
                EXPECT_TRUE(err.empty()) << where << err;
            }
        }
    }
}

// --- integrity ---------------------------------------------------------------------------

// Every single-bit flip in the first and the last 64 bytes of a default
// output: restoring gives the original or fails, never other bytes with
// success. All flips go through one folder run.
TEST(Integrity, SingleBitFlipsNeverRestoreOtherBytes) {
    REQUIRE_BATCH();
    TempDir dir;
    const auto jpeg = tarvik_test::sample_jpeg();
    const auto tvk = ToolTvk(jpeg, true);
    ASSERT_GT(tvk.size(), 128u);
    fs::create_directories(dir / "flips");
    std::vector<size_t> positions;
    for (size_t i = 0; i < 64; ++i) positions.push_back(i);
    for (size_t i = tvk.size() - 64; i < tvk.size(); ++i) positions.push_back(i);
    int n = 0;
    for (const size_t at : positions)
        for (int bit = 0; bit < 8; ++bit) {
            auto flipped = tvk;
            flipped[at] ^= static_cast<uint8_t>(1u << bit);
            char name[32];
            std::snprintf(name, sizeof name, "f%04d.tvk", n++);
            write_file(dir / "flips" / name, flipped);
        }
    const Outcome o = Tarvik({"-q", "-d", "flips"}, dir.path());
    EXPECT_NE(o.status, 0);  // most fail
    int restored = 0, other = 0;
    for (const auto& e : fs::directory_iterator(dir / "flips_uncompressed")) {
        ++restored;
        if (read_file(e.path()) != jpeg) ++other;
    }
    std::printf("%d flips: %d restored the original, %d restored other bytes\n", n, restored - other, other);
    EXPECT_EQ(other, 0);
}

// --no-check writes the plain codec output, byte for byte (the golden bytes);
// the default output is the tagged one, with the record where the tool made
// the name.
TEST(Integrity, NoCheckWritesThePlainFormat) {
    TempDir dir;
    const auto jpeg = tarvik_test::sample_jpeg();
    write_file(dir / "a.jpg", jpeg);
    const Outcome plain = Tarvik({"--no-check", "-c", "a.jpg"}, dir.path());
    ASSERT_EQ(plain.status, 0) << plain.err;
    const auto codec = PlainTvk(jpeg);
    EXPECT_EQ(plain.out, std::string(codec.begin(), codec.end()));
    const Outcome tagged = Tarvik({"-c", "a.jpg"}, dir.path());
    ASSERT_EQ(tagged.status, 0) << tagged.err;
    EXPECT_NE(tagged.out, plain.out);
    EXPECT_TRUE(has_integrity_tag(reinterpret_cast<const uint8_t*>(tagged.out.data()), tagged.out.size()));
#if TARVIK_CLI_BATCH
    ASSERT_EQ(Tarvik({"--no-check", "a.jpg", "-o", "b.tvk"}, dir.path()).status, 0);
    EXPECT_EQ(read_file(dir / "b.tvk"), PlainTvk(jpeg));
#endif
}

// Where the tag cannot describe the result (a warning passed over), the
// output is plain and -v says why; -m outputs are tagged. Never a usage error.
TEST(Integrity, PlainOutputsAreNamedByVerbose) {
    REQUIRE_BATCH();
    TempDir dir;
    write_file(dir / "w.jpg", tarvik_test::sample_jpeg_with_warning());
    const Outcome o = Tarvik({"-v", "-w", "w.jpg"}, dir.path());
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(Contains(o.err, "plain output, no integrity tag (converted with a warning)")) << o.err;
    const auto tvk = read_file(dir / "w.jpg.tvk");
    EXPECT_FALSE(has_integrity_tag(tvk.data(), tvk.size()));
    write_file(dir / "m.jpg", tarvik_test::sample_jpeg());
    const Outcome m = Tarvik({"-v", "-m", "m.jpg"}, dir.path());
    ASSERT_EQ(m.status, 0) << m.err;
    // -m outputs are tagged too, with the size of the shortened JPEG.
    const auto mt = read_file(dir / "m.jpg.tvk");
    IntegrityFacts facts{};
    ASSERT_EQ(read_integrity_facts(mt.data(), mt.size(), &facts), INTEGRITY_TAGGED) << m.err;
    EXPECT_LE(facts.jpeg_size, tarvik_test::sample_jpeg().size());
    EXPECT_FALSE(Contains(m.err, "plain output")) << m.err;
    const Outcome back = Tarvik({"-c", "m.jpg.tvk"}, dir.path());
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(back.out.size(), facts.jpeg_size);
}

// --- habits -----------------------------------------------------------------------------

TEST(Habits, KeepStandardInputAndDevices) {
    TempDir dir;
    const auto jpeg = tarvik_test::sample_jpeg();
    write_file(dir / "a.jpg", jpeg);
    // Without a file operand, standard input (not a terminal) goes to standard output.
    const Outcome piped = Tarvik({}, dir.path(), dir / "a.jpg");
    ASSERT_EQ(piped.status, 0) << piped.err;
    const auto expected = ToolTvk(jpeg);
    EXPECT_EQ(piped.out, std::string(expected.begin(), expected.end()));
    // From a terminal there is nothing to read: a usage error.
    EXPECT_EQ(TarvikOnTerminal({}, dir.path(), 0).first, 2);
    // A character device takes the output without -f, and stays a device.
    for (const auto& args : std::vector<std::vector<std::string>>{{"a.jpg", "-o", "/dev/null"},
                                                                 {"-v", "a.jpg", "-o", "/dev/null"}}) {
        const Outcome o = Tarvik(args, dir.path());
        EXPECT_EQ(o.status, 0) << o.err;
        struct stat st {};
        ASSERT_EQ(::stat("/dev/null", &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
    }
#if TARVIK_CLI_BATCH
    // -k and --keep: the default, accepted.
    for (const char* keep : {"-k", "--keep"}) {
        fs::remove(dir / "a.jpg.tvk");
        const Outcome o = Tarvik({keep, "a.jpg"}, dir.path());
        EXPECT_EQ(o.status, 0) << keep << o.err;
        EXPECT_EQ(read_file(dir / "a.jpg"), jpeg) << keep;
        EXPECT_TRUE(fs::is_regular_file(dir / "a.jpg.tvk")) << keep;
    }
#endif
}

// A folder with no file of the run's direction says what is there instead
// and fails the run.
TEST(Habits, AFolderWithNothingToDoSaysSo) {
    REQUIRE_BATCH();
    TempDir dir;
    const auto jpeg = tarvik_test::sample_jpeg();
    fs::create_directories(dir / "tvks" / "deeper");
    fs::create_directories(dir / "jpegs");
    fs::create_directories(dir / "empty");
    write_file(dir / "tvks" / "a.tvk", PlainTvk(jpeg));
    write_file(dir / "tvks" / "deeper" / "b.tvk", PlainTvk(jpeg));
    write_file(dir / "jpegs" / "c.jpg", jpeg);
    const std::vector<std::tuple<std::vector<std::string>, std::string>> cases = {
        {{"tvks"}, "tarvik: no JPEG files in tvks; 2 TVK files there: use -d"},
        {{"-d", "jpegs"}, "tarvik: no TVK files in jpegs; 1 JPEG file there: use -z"},
        {{"empty"}, "tarvik: no JPEG files in empty\n"},
    };
    for (const auto& [args, says] : cases) {
        const Outcome o = Tarvik(args, dir.path());
        EXPECT_EQ(o.status, 1) << o.err;
        EXPECT_TRUE(Contains(o.err, says)) << o.err;
    }
    EXPECT_FALSE(fs::exists(dir / "tvks_compressed" / "a.tvk.tvk"));
}

// Folder walks keep off links to folders (no loop, no leaving the tree);
// links to files are converted as files.
TEST(Habits, WalksDoNotFollowLinksToFolders) {
    REQUIRE_BATCH();
    TempDir dir;
    const auto jpeg = tarvik_test::sample_jpeg();
    fs::create_directories(dir / "in" / "sub");
    fs::create_directories(dir / "outside");
    write_file(dir / "in" / "sub" / "x.jpg", jpeg);
    write_file(dir / "outside" / "y.jpg", jpeg);
    fs::create_directory_symlink(dir / "outside", dir / "in" / "away");
    fs::create_directory_symlink("..", dir / "in" / "sub" / "loop");
    fs::create_symlink(dir / "outside" / "y.jpg", dir / "in" / "link.jpg");
    const Outcome o = Tarvik({"in"}, dir.path());
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(Contains(o.err, "2 converted, 0 failed")) << o.err;
    EXPECT_TRUE(fs::is_regular_file(dir / "in_compressed" / "sub" / "x.jpg.tvk"));
    EXPECT_TRUE(fs::is_regular_file(dir / "in_compressed" / "link.jpg.tvk"));
    EXPECT_FALSE(fs::exists(dir / "in_compressed" / "away"));
    EXPECT_FALSE(fs::exists(dir / "in_compressed" / "sub" / "loop"));
}

// Temporary files that an earlier run left in a destination folder are named
// in the summary and removed only with --clean-temp, and then only those
// that no live run holds (a lock on the file).
TEST(Habits, TemporaryFilesOfEarlierRunsAreNamedAndCleanedOnRequest) {
    REQUIRE_BATCH();
    TempDir dir;
    write_file(dir / "a.jpg", tarvik_test::sample_jpeg());
    const std::string stale = ".a.jpg.tvk.tarvik-abc123.tmp", held = ".b.jpg.tvk.tarvik-def456.tmp";
    ASSERT_TRUE(is_temporary_output_name(stale.c_str()) && is_temporary_output_name(held.c_str()));
    write_file(dir / stale, {'J', 'S'});
    write_file(dir / held, {'J', 'S'});
    // A live writer: holds a lock on its file as a run does.
    ASSERT_EQ(Shell(dir.path(), "python3 -c 'import fcntl, sys, time\n"
                                "f = open(sys.argv[1], \"r+\"); fcntl.lockf(f, fcntl.LOCK_EX)\n"
                                "open(\"ready\", \"w\").close(); time.sleep(120)' " +
                                    held + " >/dev/null 2>&1 & echo $! >writer; "
                                           "for i in $(seq 200); do [ -e ready ] && break; sleep 0.05; done; [ -e ready ]"),
              0);
    const Outcome named = Tarvik({"a.jpg"}, dir.path());
    EXPECT_EQ(named.status, 0) << named.err;
    EXPECT_TRUE(Contains(named.err, "tarvik: " + stale + ": temporary file left by an earlier run (--clean-temp removes it)"))
        << named.err;
    EXPECT_FALSE(Contains(named.err, held)) << named.err;
    EXPECT_TRUE(fs::exists(dir / stale));
    const Outcome clean = Tarvik({"-f", "--clean-temp", "a.jpg"}, dir.path());
    EXPECT_EQ(clean.status, 0) << clean.err;
    EXPECT_TRUE(Contains(clean.err, "1 temporary file of earlier runs removed")) << clean.err;
    EXPECT_FALSE(fs::exists(dir / stale));
    EXPECT_TRUE(fs::exists(dir / held));
    Shell(dir.path(), "kill $(cat writer)");
}

// bash completion offers JPEG and TVK files and folders, each name whole.
TEST(Habits, CompletionKeepsNamesWholeAndOffersPhotos) {
    TempDir dir;
    for (const char* f : {"my photo.JPE", "a.jpg", "b.jpg.tvk", "notes.txt", "noext"}) write_file(dir / f, {'x'});
    fs::create_directories(dir / "sub folder");
    const std::string script = std::string(TARVIK_SOURCE_DIR) + "/data/completion/tarvik.bash";
    auto complete = [&](const std::string& word) {
        const std::string line = "source " + Quote(script) + "; COMP_WORDS=(tarvik " + Quote(word) +
                                 "); COMP_CWORD=1; _tarvik 2>/dev/null; printf '%s\\n' \"${COMPREPLY[@]}\" >offered";
        EXPECT_EQ(Shell(dir.path(), line), 0);
        std::set<std::string> offered;
        std::istringstream lines(Slurp(dir / "offered"));
        for (std::string l; std::getline(lines, l);)
            if (!l.empty()) offered.insert(l);
        return offered;
    };
    EXPECT_EQ(complete(""), (std::set<std::string>{"my photo.JPE", "a.jpg", "b.jpg.tvk", "sub folder"}));
    EXPECT_EQ(complete("my"), (std::set<std::string>{"my photo.JPE"}));
    EXPECT_EQ(complete("--no-c"), (std::set<std::string>{"--no-check"}));
    if (std::system("command -v zsh >/dev/null 2>&1") == 0) {
        const std::string zsh = std::string(TARVIK_SOURCE_DIR) + "/data/completion/_tarvik";
        EXPECT_EQ(std::system(("zsh -n " + Quote(zsh)).c_str()), 0);
    }
}

// The manual page names every option of --help and every exit status.
TEST(Habits, ManualListsEveryOptionAndExitStatus) {
    TempDir dir;
    const Outcome help = Tarvik({"--help"}, dir.path());
    ASSERT_EQ(help.status, 0);
    std::string page = Slurp(std::string(TARVIK_SOURCE_DIR) + "/data/man/tarvik.1");
    // groff writes a minus as "\-".
    for (size_t at; (at = page.find("\\-")) != std::string::npos;) page.replace(at, 2, "-");
    std::istringstream words(help.out);
    int options = 0;
    for (std::string w; words >> w;) {
        for (std::string::size_type comma; (comma = w.find(',')) != std::string::npos;) w[comma] = ' ';
        std::istringstream parts(w);
        for (std::string o; parts >> o;) {
            if (o.size() < 2 || o[0] != '-' || o == "-" || o.find_first_of(".:)") != std::string::npos) continue;
            ++options;
            EXPECT_TRUE(Contains(page, o)) << "the manual page lacks " << o;
        }
    }
    EXPECT_GT(options, 30);
    for (const char* status : {".B 0", ".B 1", ".B 2", ".B 130", "128+"})
        EXPECT_TRUE(Contains(page, status)) << status;
    EXPECT_TRUE(Contains(page, "do not follow symbolic links to folders"));
}

#endif  // _WIN32

}  // namespace
