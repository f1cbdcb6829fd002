// The tool when things go wrong around the files: full disks, missing
// memory, signals, two runs at once, failures next to existing files,
// unreadable entries and odd names, warnings, and the attributes outputs take.
// Each case is one a user met; every final name must afterwards be absent or
// hold a complete output.

#include "codec/frame/output_file.h"

#include "cli_helpers.h"
#include "codec_memory.h"
#include "fault_support.h"
#include "sample_jpeg.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <random>
#include <set>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace cli_test;
using tarvik_test::folder_names;
using tarvik_test::read_file;
using tarvik_test::ScratchTmpfs;
using tarvik_test::TempDir;
using tarvik_test::write_file;

namespace {

#ifndef _WIN32

// Every file below root that is not a temporary output, relative names.
std::vector<std::string> FinalFiles(const fs::path& root) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file() && !is_temporary_output_name(e.path().filename().c_str()))
            names.push_back(fs::relative(e.path(), root).string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> TemporaryFiles(const fs::path& root) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (is_temporary_output_name(e.path().filename().c_str())) names.push_back(e.path().string());
    return names;
}

// Inputs that take a while each (about 0.1 s): incompressible comment bytes.
struct Photos {
    std::vector<std::vector<uint8_t>> jpegs;
    Photos(const fs::path& folder, int count, size_t padding) {
        fs::create_directories(folder);
        for (int i = 0; i < count; ++i) {
            std::vector<uint8_t> j = tarvik_test::padded_jpeg(tarvik_test::sample_jpeg(), padding + 97 * i);
            write_file(folder / ("p" + std::to_string(i) + ".jpg"), j);
            jpegs.push_back(std::move(j));
        }
    }
};

// Every output under outRoot restores its input exactly. Names in `checked`
// were found complete before and are not restored again.
void ExpectCompleteOutputs(const fs::path& outRoot, const Photos& photos, const std::string& where,
                           std::set<std::string>* checked = nullptr) {
    if (!fs::exists(outRoot)) return;
    for (const std::string& name : FinalFiles(outRoot)) {
        if (checked && !checked->insert(name).second) continue;
        const int i = std::stoi(name.substr(1));
        std::vector<uint8_t> back;
        EXPECT_TRUE(tarvik_test::codec_convert(read_file(outRoot / name), back)) << where << ": " << name;
        EXPECT_EQ(back, photos.jpegs[static_cast<size_t>(i)]) << where << ": " << name << " is not complete";
    }
}

// A running tarvik: standard output and error go to files.
struct Child {
    pid_t pid = -1;
    fs::path err;
    int status = -1;      // exit status once waited for
    int signal = 0;       // or the signal that ended it

    Child(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& errFile) : err(errFile) {
        pid = ::fork();
        if (pid == 0) {
            if (::chdir(cwd.c_str()) != 0) std::_Exit(126);
            const int in = ::open("/dev/null", O_RDONLY);
            const int out = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            std::vector<char*> argv;
            std::string binary = TARVIK_BINARY;
            argv.push_back(binary.data());
            std::vector<std::string> copy = args;
            for (std::string& a : copy) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(binary.c_str(), argv.data());
            std::_Exit(127);
        }
    }
    // Waits at most `seconds`; false (and the child killed) when it did not end.
    bool Wait(int seconds = 120) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            int raw = 0;
            const pid_t r = ::waitpid(pid, &raw, WNOHANG);
            if (r == pid) {
                if (WIFEXITED(raw)) status = WEXITSTATUS(raw);
                if (WIFSIGNALED(raw)) signal = WTERMSIG(raw);
                return true;
            }
            if (std::chrono::steady_clock::now() > end) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &raw, 0);
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    std::string Err() const { return Slurp(err); }
};

// Until some file below root satisfies pred (at most 20 s).
template <typename P>
bool WaitForFile(const fs::path& root, P pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (pred(it->path())) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// --- a full disk ----------------------------------------------------------------

// The disk fills within the last buffer of the output: the file fails, and
// nothing is left on the disk, in both directions and on every output path
// of the tool (worker with and without verification, the stream form).
TEST(ToolFaults, FullDiskAtTheEndFailsTheFile) {
    TempDir dir;
    const tarvik_test::FullDiskInputs inputs(dir.path());
    const std::vector<uint8_t>& jpeg = inputs.jpeg;
    const std::vector<uint8_t>& tvk = inputs.tvk;
    struct Case {
        const char* input;
        const char* output;
        size_t outputSize;
        std::vector<std::string> options;
    } cases[] = {
        {"in.jpg", "out.tvk", tvk.size(), {}},
        {"in.jpg", "out.tvk", tvk.size(), {"--verify"}},
        {"in.tvk", "out.jpg", jpeg.size(), {}},
        {"in.tvk", "out.jpg", jpeg.size(), {"--verify"}},
        {"-", "out.jpg", jpeg.size(), {}},  // standard input, read in memory
    };
    int n = 0;
    for (const Case& c : cases) {
        ASSERT_NE(c.outputSize % 4096, 0u);
        ScratchTmpfs disk(dir / ("disk" + std::to_string(n++)), c.outputSize / 4096 * 4096);
        if (!disk.ok()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {c.input, "-o", (disk.path() / c.output).string()});
        const Outcome o = Tarvik(args, dir.path(), std::string(c.input) == "-" ? dir / "in.tvk" : fs::path());
        const std::string where = std::string(c.input) + " " + (c.options.empty() ? "" : c.options[0]);
        EXPECT_EQ(o.status, 1) << where << "\n" << o.err;
        EXPECT_TRUE(Contains(o.err, "write error, possibly drive is full")) << where << "\n" << o.err;
        EXPECT_TRUE(folder_names(disk.path()).empty()) << where;
    }
}

// --- out of memory --------------------------------------------------------------

// Runs under address-space limits from too small to start up to enough for
// the first files: every run ends by itself with 0 or 1 (no hang, no
// crash), and leaves no partial output and no temporary file.
TEST(ToolFaults, ShortMemoryEndsTheRunCleanly) {
    REQUIRE_BATCH();
    TempDir dir;
    const Photos photos(dir / "in", 6, 100000);
    int failedRuns = 0, fineRuns = 0;
    // From too little to start, through the limits where workers, their
    // arenas and their conversions run short in turn, to enough.
    for (int mb : {20, 80, 110, 140, 170, 260, 800}) {
        fs::remove_all(dir / "in_compressed");
        const std::string cmd = "cd " + Quote(dir.path().string()) + " && ulimit -v " + std::to_string(mb * 1024) +
                                " && exec timeout -s KILL 60 " + Quote(TARVIK_BINARY) +
                                " -q -j 15 in </dev/null >/dev/null 2>" + Quote((dir / "err").string());
        const int raw = std::system(cmd.c_str());
        const std::string where = std::to_string(mb) + " MB: " + Slurp(dir / "err");
        ASSERT_TRUE(WIFEXITED(raw)) << where;
        const int status = WEXITSTATUS(raw);
        EXPECT_TRUE(status == 0 || status == 1) << "status " << status << " at " << where;
        if (status == 1) ++failedRuns;
        if (status == 0) ++fineRuns;
        if (fs::exists(dir / "in_compressed")) {
            EXPECT_TRUE(TemporaryFiles(dir / "in_compressed").empty()) << where;
            ExpectCompleteOutputs(dir / "in_compressed", photos, where);
        }
    }
    EXPECT_GT(fineRuns, 0) << "no limit was large enough: the sweep shows nothing";
}

// --- signals --------------------------------------------------------------------

// A second interrupt, SIGTERM or SIGHUP during a folder run: the program
// ends with 128 + the signal, removes the outputs it was writing, and every
// output it finished is complete.
TEST(ToolFaults, SignalsEndTheRunWithoutPartialOutputs) {
    REQUIRE_BATCH();
    struct Case {
        std::vector<int> signals;
        int status;
    } cases[] = {{{SIGINT}, 130}, {{SIGINT, SIGINT}, 130}, {{SIGTERM}, 143}, {{SIGHUP}, 129}};
    for (const Case& c : cases) {
        TempDir dir;
        const Photos photos(dir / "in", 24, 400000);
        Child run({"-j", "3", "in"}, dir.path(), dir / "err");
        const fs::path outRoot = dir / "in_compressed";
        // Once an output is being written, the run is in the middle of files.
        ASSERT_TRUE(WaitForFile(dir.path(), [](const fs::path& p) {
            return is_temporary_output_name(p.filename().c_str());
        }));
        for (int s : c.signals) {
            ::kill(run.pid, s);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(run.Wait()) << "the run did not end";
        const std::string where = "signal " + std::to_string(c.signals[0]) + ": " + run.Err();
        EXPECT_EQ(run.status, c.status) << where;
        EXPECT_TRUE(TemporaryFiles(dir.path()).empty()) << where;
        ExpectCompleteOutputs(outRoot, photos, where);
        EXPECT_LT(FinalFiles(outRoot).size(), photos.jpegs.size()) << "the signal came too late to show anything";
    }
}

// The first Ctrl-C during -t: the file in progress is finished, the rest are
// dropped and named as such, and the status is 130.
TEST(ToolFaults, InterruptedTestEndsWith130) {
    TempDir dir;
    const Photos photos(dir / "jpegs", 24, 300000);
    std::vector<std::string> args = {"-t", "-v", "-j", "1"};
    for (size_t i = 0; i < photos.jpegs.size(); ++i) {
        std::vector<uint8_t> tvk;
        ASSERT_TRUE(tarvik_test::codec_convert(photos.jpegs[i], tvk));
        const std::string name = "p" + std::to_string(i) + ".tvk";
        write_file(dir / name, tvk);
        args.push_back(name);
    }
    Child run(args, dir.path(), dir / "err");
    // Once the first file is through, the run is in the middle of them.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!Contains(run.Err(), ": OK") && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ::kill(run.pid, SIGINT);
    ASSERT_TRUE(run.Wait()) << "the run did not end";
    EXPECT_EQ(run.status, 130) << run.Err();
    EXPECT_TRUE(Contains(run.Err(), "tarvik: interrupted; ")) << run.Err();
    EXPECT_TRUE(Contains(run.Err(), " not looked at")) << run.Err();
}

// SIGKILL at random moments of folder runs: a final name is either absent
// or a complete output; what is left over has the temporary files' name,
// and the next run neither takes those for inputs or outputs nor skips a
// file because of them.
TEST(ToolFaults, KilledRunsLeaveNoPartialOutputUnderAFinalName) {
    REQUIRE_BATCH();
    TempDir dir;
    const Photos photos(dir / "in", 16, 150000);
    const fs::path outRoot = dir / "in_compressed";
    std::mt19937 random(std::random_device{}());
    std::set<std::string> checked;
    for (int round = 0; round < 6; ++round) {
        Child run({"-j", "4", "in"}, dir.path(), dir / "err");
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 400)(random)));
        ::kill(run.pid, SIGKILL);
        ASSERT_TRUE(run.Wait());
        ExpectCompleteOutputs(outRoot, photos, "round " + std::to_string(round), &checked);
    }
    // The next run finishes the rest; the existing outputs are skipped.
    const size_t done = fs::exists(outRoot) ? FinalFiles(outRoot).size() : 0;
    const Outcome o = Tarvik({"in"}, dir.path());
    EXPECT_TRUE(Contains(o.err, std::to_string(photos.jpegs.size() - done) + " converted, 0 failed")) << o.err;
    EXPECT_EQ(FinalFiles(outRoot).size(), photos.jpegs.size());
    ExpectCompleteOutputs(outRoot, photos, "after the last run");
    // Temporary files left by the kills are named as such, never taken for
    // files of the run; --clean-temp removes them.
    std::istringstream lines(o.err);
    for (std::string line; std::getline(lines, line);)
        if (Contains(line, ".tarvik-")) {
            EXPECT_TRUE(Contains(line, ": temporary file left by an earlier run (--clean-temp removes it)")) << line;
        }
    const size_t left = TemporaryFiles(dir.path()).size();
    const Outcome clean = Tarvik({"--skip-existing", "--clean-temp", "in"}, dir.path());
    EXPECT_EQ(clean.status, 0) << clean.err;
    EXPECT_TRUE(TemporaryFiles(dir.path()).empty()) << clean.err;
    if (left) {
        EXPECT_TRUE(Contains(clean.err, std::to_string(left) + " temporary file")) << clean.err;
    }
}

// --- two runs into one folder ------------------------------------------------------

// Without -f two runs at once never overwrite each other: every output is
// written once, by one of them, and is complete.
TEST(ToolFaults, TwoRunsIntoOneFolderNeverOverwriteEachOther) {
    REQUIRE_BATCH();
    TempDir dir;
    const Photos photos(dir / "in", 24, 60000);
    Child a({"-j", "3", "in"}, dir.path(), dir / "err-a");
    Child b({"-j", "3", "in"}, dir.path(), dir / "err-b");
    ASSERT_TRUE(a.Wait());
    ASSERT_TRUE(b.Wait());
    const std::string errA = a.Err(), errB = b.Err();
    auto converted = [](const std::string& err) {
        const size_t at = err.rfind(" converted, ");
        size_t start = at;
        while (start > 0 && std::isdigit(static_cast<unsigned char>(err[start - 1]))) --start;
        return at == std::string::npos ? -1 : std::stoi(err.substr(start, at - start));
    };
    EXPECT_EQ(converted(errA) + converted(errB), static_cast<int>(photos.jpegs.size())) << errA << "\n" << errB;
    // Whoever found a file already written says so and does not pass for a clean run.
    if (converted(errA) < static_cast<int>(photos.jpegs.size())) {
        EXPECT_EQ(a.status, 1) << errA;
    }
    if (converted(errB) < static_cast<int>(photos.jpegs.size())) {
        EXPECT_EQ(b.status, 1) << errB;
    }
    EXPECT_EQ(FinalFiles(dir / "in_compressed").size(), photos.jpegs.size());
    EXPECT_TRUE(TemporaryFiles(dir.path()).empty());
    ExpectCompleteOutputs(dir / "in_compressed", photos, "two runs");
}

// --- what a failure leaves ------------------------------------------------------

// A failed file removes nothing that the run did not make: not a device
// node named as the output, not an existing output.
TEST(ToolFaults, FailureKeepsWhatWasThere) {
    TempDir dir;
    write_file(dir / "in.jpg", tarvik_test::sample_jpeg());
    write_file(dir / "broken.jpg", kBrokenJpeg);
    const fs::path full = dir / "full";
    const bool devices = ::mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0;
    struct Case {
        std::vector<std::string> args;
        const char* message;  // in the error output
    } cases[] = {
        {{"-f", "in.jpg", "-o", "full"}, "write error, possibly drive is full"},
        {{"-f", "--verify", "in.jpg", "-o", "full"}, "write error, possibly drive is full"},
        {{"-f", "in.jpg", "-o", "-"}, nullptr},  // standard output is /dev/null here
        {{"-f", "broken.jpg", "-o", "old.tvk"}, nullptr},
        {{"-f", "--verify", "broken.jpg", "-o", "old.tvk"}, nullptr},
    };
    for (const Case& c : cases) {
        std::string where;
        for (const std::string& a : c.args) where += a + " ";
        if (c.args.back() == "full" && !devices) continue;  // needs root; the rest still runs
        write_file(dir / "old.tvk", {'o', 'l', 'd'});
        const Outcome o = Tarvik(c.args, dir.path());
        if (c.args.back() == "-") {
            EXPECT_EQ(o.status, 0) << where << o.err;
            continue;
        }
        EXPECT_EQ(o.status, 1) << where << o.err;
        if (c.message) {
            EXPECT_TRUE(Contains(o.err, c.message)) << where << o.err;
        }
        struct stat st {};
        if (devices) {
            ASSERT_EQ(::lstat(full.c_str(), &st), 0) << where << ": the device node was removed";
            EXPECT_TRUE(S_ISCHR(st.st_mode)) << where;
        }
        EXPECT_EQ(read_file(dir / "old.tvk"), (std::vector<uint8_t>{'o', 'l', 'd'})) << where;
        EXPECT_TRUE(TemporaryFiles(dir.path()).empty()) << where;
    }
}

// --- nothing skipped in silence -------------------------------------------------

// A folder with a name that is not valid UTF-8, a file and a folder that
// cannot be read, and a dangling link: the odd name converts, the others are
// named with their reason and counted, and the run does not pass for clean.
// Root reads everything, so under root the tool runs as "nobody".
TEST(ToolFaults, FolderRunReportsWhatItCannotRead) {
    REQUIRE_BATCH();
    TempDir dir;
    const auto jpeg = tarvik_test::sample_jpeg();
    const fs::path in = dir / "in";
    fs::create_directories(in / "locked");
    write_file(in / "caf\xe9.jpg", jpeg);
    write_file(in / "secret.jpg", jpeg);
    write_file(in / "locked" / "inside.jpg", jpeg);
    fs::create_symlink(dir / "nowhere.jpg", in / "dangling.jpg");
    fs::permissions(in / "secret.jpg", fs::perms::none);
    fs::permissions(in / "locked", fs::perms::none);

    std::vector<std::string> command;
    if (::geteuid() == 0) {
        // The scratch folder is the test's own: let "nobody" work in it.
        fs::permissions(dir.path(), fs::perms::all);
        fs::permissions(in, fs::perms::all);
        fs::copy_file(TARVIK_BINARY, dir / "tarvik");
        command = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", (dir / "tarvik").string()};
    } else {
        command = {TARVIK_BINARY};
    }
    std::string cmd = "cd " + Quote(dir.path().string()) + " && LC_ALL=C.UTF-8 timeout 120";
    for (const std::string& a : command) cmd += " " + Quote(a);
    cmd += " in </dev/null >/dev/null 2>" + Quote((dir / "err").string());
    const int raw = std::system(cmd.c_str());
    const std::string err = Slurp(dir / "err");
    fs::permissions(in / "locked", fs::perms::owner_all);
    ASSERT_TRUE(WIFEXITED(raw)) << err;
    EXPECT_EQ(WEXITSTATUS(raw), 1) << err;
    EXPECT_TRUE(Contains(err, "secret.jpg: cannot be read: Permission denied")) << err;
    EXPECT_TRUE(Contains(err, "locked: cannot be read: Permission denied")) << err;
    EXPECT_TRUE(Contains(err, "dangling.jpg: cannot be read: No such file or directory")) << err;
    EXPECT_TRUE(Contains(err, "1 converted, 0 failed, 3 unreadable")) << err;
    const fs::path odd = dir / "in_compressed" / "caf\xe9.jpg.tvk";
    ASSERT_TRUE(fs::is_regular_file(odd)) << err;
    std::vector<uint8_t> back;
    ASSERT_TRUE(tarvik_test::codec_convert(read_file(odd), back));
    EXPECT_EQ(back, jpeg);
}

// The same name given on the command line, under a locale where it is not
// valid: converted, and its output named byte for byte.
TEST(ToolFaults, NamesInvalidInTheLocaleConvert) {
    REQUIRE_BATCH();
    TempDir dir;
    write_file(dir / "caf\xe9.jpg", tarvik_test::sample_jpeg());
    const std::string cmd = "cd " + Quote(dir.path().string()) + " && LC_ALL=C.UTF-8 timeout 120 " +
                            Quote(TARVIK_BINARY) + " " + Quote("caf\xe9.jpg") + " </dev/null 2>" +
                            Quote((dir / "err").string());
    const int raw = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << Slurp(dir / "err");
    EXPECT_TRUE(fs::is_regular_file(dir / "caf\xe9.jpg.tvk")) << Slurp(dir / "err");
}

// --- warnings -----------------------------------------------------------------------

TEST(ToolFaults, WarningsAreShownWithTheirText) {
    REQUIRE_BATCH();
    TempDir dir;
    write_file(dir / "w.jpg", tarvik_test::sample_jpeg_with_warning());
    write_file(dir / "ok.jpg", tarvik_test::sample_jpeg());
    for (bool verify : {false, true}) {
        fs::remove(dir / "w.jpg.tvk");
        fs::remove(dir / "ok.jpg.tvk");
        std::vector<std::string> args = {"-w", "w.jpg", "ok.jpg"};
        if (verify) args.insert(args.begin(), "--verify");
        const Outcome o = Tarvik(args, dir.path());
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_TRUE(Contains(o.err, "w.jpg: warning: unknown marker found: FF F0")) << o.err;
        EXPECT_FALSE(Contains(o.err, "ok.jpg: warning")) << o.err;
        EXPECT_TRUE(Contains(o.err, "2 converted, 0 failed, 1 with warnings")) << o.err;
    }
}

// --- attributes ---------------------------------------------------------------------

// An output takes its input's modification time and permission bits, both
// ways, on each output path.
TEST(ToolFaults, OutputsKeepTheInputsTimeAndPermissions) {
    TempDir dir;
    write_file(dir / "photo.jpg", tarvik_test::sample_jpeg());
    ASSERT_TRUE(tarvik_test::give_photo_attributes(dir / "photo.jpg"));
    for (const char* option : {"", "--verify"}) {
        for (const auto& step : {std::pair{"photo.jpg", "photo.tvk"}, std::pair{"photo.tvk", "back.jpg"}}) {
            std::vector<std::string> args = {"-f", step.first, "-o", step.second};
            if (*option) args.insert(args.begin(), option);
            const Outcome o = Tarvik(args, dir.path());
            ASSERT_EQ(o.status, 0) << o.err;
            EXPECT_TRUE(tarvik_test::has_photo_attributes(dir / step.second)) << option << " " << step.second;
        }
    }
    EXPECT_EQ(read_file(dir / "back.jpg"), tarvik_test::sample_jpeg());
}

#endif  // _WIN32

}  // namespace
