// Speed of the JPEG layer: the round trip read, decode, re-encode, write
// (no compressed format in between) over a folder of JPEG files, in MB/s of
// JPEG input, next to `jpegtran -copy all` over the same files in the same
// run (which does the same work: decode the coefficients, write them
// again). Also the cost of the reconstruction check that compression runs
// (mostly inside decoding, which codes each block again as it goes: the
// difference of the two round trips), and the time of each stage.
//
//   bench_jpeg [folder] [--repeat N] [--no-jpegtran]
//
// Without a folder: the corpus (TARVIK_CORPUS or the default), without its
// reject/ folder. Files the layer refuses are left out of both timings.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codec/frame/codec.h"
#include "codec/frame/codec_instance.h"
#include "codec/jpeg/jpeg_stages.h"

#if defined(__unix__) || defined(__APPLE__)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
// Drives the codec's JPEG stages one by one on files held in memory and adds up the time of each.
// main first puts every candidate through an untimed, checked round trip and keeps those whose
// output equals the input; the timed passes rely on this and ignore the return value. Each repeat
// then runs the whole list without the check and again with it, and the fastest pass of each kind
// is reported. Where processes can be spawned, jpegtran is timed over the same list and compared
// with those passes.
extern char** environ;
#define HAVE_SPAWN 1
#endif

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Input {
    fs::path path;
    std::vector<uint8_t> bytes;
};

// The values index the time arrays, and STAGES, being last, is their length. A new stage goes
// before it and needs a name at the same position in kStageNames.
enum Stage { READ, DECODE, CHECK, ENCODE, WRITE, STAGES };
const char* const kStageNames[STAGES] = {"read+setup", "decode", "check", "encode", "write"};

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// One round trip; adds each stage's time. False when the layer refuses the file.
bool round_trip(const std::vector<uint8_t>& in, bool check, double times[STAGES],
                std::vector<uint8_t>* out, bool* decided = nullptr) {
    CodecInstance* inst = create_instance();
    setup_streams(inst, in.data(), true, static_cast<int32_t>(in.size()), nullptr, true);
    // The kind is known once the streams are set up. Anything but a JPEG returns false with the
    // times untouched.
    bool ok = inst->file_kind == FILE_KIND_JPEG;
    if (ok) {
        reset_instance(inst);
        Clock::time_point t = Clock::now();
        // Success needs both a true return value and an error level still at zero; the decode and
        // check stages are tested the same way.
        ok = read_jpeg(inst) && inst->error_level == 0;
        times[READ] += seconds_since(t);
        t = Clock::now();
        // Once ok is false, the later stages are skipped by short-circuiting, though their timers
        // still run and add next to nothing.
        ok = ok && (check ? decode_scans(inst) : decode_scans_without_check(inst)) && inst->error_level == 0;
        times[DECODE] += seconds_since(t);
        // Read before check_reconstruction runs, so it tells whether decoding alone reached a
        // verdict.
        if (decided) *decided = inst->reconstruction_verdict != 0;
        if (ok && check) {
            t = Clock::now();
            ok = check_reconstruction(inst) && inst->error_level == 0;
            times[CHECK] += seconds_since(t);
        }
        t = Clock::now();
        ok = ok && encode_scans(inst);
        times[ENCODE] += seconds_since(t);
        t = Clock::now();
        ok = ok && write_jpeg(inst);
        // The bytes belong to the instance's writer and must be copied before the reset below. The
        // timed passes give no out, so this copy does not count in their write time.
        if (ok && out) {
            ByteWriter* w = inst->output_stream->writer;
            out->assign(w->peek_data(), w->peek_data() + w->get_size());
        }
        // The reset falls inside the write timing, so releasing the working state is part of the
        // measured round trip; destroying the instance is not.
        reset_instance(inst);
        times[WRITE] += seconds_since(t);
    }
    destroy_instance(inst);
    return ok;
}

#ifdef HAVE_SPAWN
// Runs jpegtran -copy all on one file, output discarded; false if it failed.
bool run_jpegtran(const fs::path& file) {
    std::string name = file.string();
    // posix_spawnp takes pointers to non-const char, so the arguments are writable arrays instead
    // of string literals.
    char arg0[] = "jpegtran";
    char arg1[] = "-copy";
    char arg2[] = "all";
    char arg3[] = "-outfile";
    char arg4[] = "/dev/null";
    char* argv[] = {arg0, arg1, arg2, arg3, arg4, name.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawnp(&pid, "jpegtran", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // When the spawn fails, pid holds no child to wait for, so this must return before waitpid.
    if (rc != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    fs::path folder;
    int repeat = 3;
    bool with_jpegtran = true;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--repeat" && i + 1 < argc) {
            repeat = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--no-jpegtran") {
            with_jpegtran = false;
        } else if (a == "--help" || a == "-h") {
            std::printf("usage: bench_jpeg [folder] [--repeat N] [--no-jpegtran]\n");
            return 0;
        } else {
            folder = a;
        }
    }
    // Remembered before the folder is filled in, because reject/ is skipped for the default corpus
    // but kept when the user names a folder.
    bool default_corpus = folder.empty();
    if (default_corpus) {
        const char* env = std::getenv("TARVIK_CORPUS");
        // An empty environment variable counts as not set.
        folder = env && *env ? env : TARVIK_DEFAULT_CORPUS;
    }
    std::error_code ec;
    // Exit status 2 marks a bad folder argument, while 1 below means that no usable file was found
    // in it.
    if (!fs::is_directory(folder, ec)) {
        std::fprintf(stderr, "not a folder: %s\n", folder.string().c_str());
        return 2;
    }

    std::vector<Input> inputs;
    size_t refused = 0;
    size_t decided_files = 0;
    for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (!it->is_regular_file(ec)) continue;
        fs::path rel = fs::relative(it->path(), folder, ec);
        if (default_corpus && !rel.empty() && rel.begin()->string() == "reject") continue;
        std::ifstream f(it->path(), std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        // Files this short or without the JPEG start bytes are passed over silently and do not
        // count as refused.
        if (bytes.size() < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8) continue;
        double scratch[STAGES] = {};
        std::vector<uint8_t> out;
        bool decided = false;
        // Uses scratch times that are thrown away. It runs with the check on, so decided can be
        // filled in, and compares the written bytes itself as well.
        if (!round_trip(bytes, true, scratch, &out, &decided) || out != bytes) {
            ++refused;
            continue;
        }
        if (decided) ++decided_files;
        // Moves the bytes into the list, so nothing may use the local vector after this. From here
        // on the timed passes read no files.
        inputs.push_back({it->path(), std::move(bytes)});
    }
    std::sort(inputs.begin(), inputs.end(), [](const Input& a, const Input& b) { return a.path < b.path; });
    double total_mb = 0;
    // MB means 1e6 bytes, and the total covers accepted files alone, the same set that the times
    // cover.
    for (const Input& in : inputs) total_mb += static_cast<double>(in.bytes.size()) / 1e6;
    std::printf("folder %s: %zu files, %.1f MB (%zu left out: refused or not rebuilt)\n",
                folder.string().c_str(), inputs.size(), total_mb, refused);
    if (inputs.empty()) return 1;
    std::printf("checked while decoding: %zu of %zu files (the others re-encoded whole)\n", decided_files,
                inputs.size());

    double plain[STAGES] = {};
    double checked[STAGES] = {};
    double best_plain = 1e30, best_checked = 1e30;
    // Both kinds of pass run within each repeat, so a change in machine load over the whole run
    // tends to touch both, not just one.
    for (int r = 0; r < repeat; ++r) {
        double t1[STAGES] = {}, t2[STAGES] = {};
        for (const Input& in : inputs) round_trip(in.bytes, false, t1, nullptr);
        for (const Input& in : inputs) round_trip(in.bytes, true, t2, nullptr);
        double s1 = 0, s2 = 0;
        for (int s = 0; s < STAGES; ++s) {
            s1 += t1[s];
            s2 += t2[s];
        }
        // The stage times are taken from the same pass as the best total, not minimised one by
        // one, so the stages printed later add up to that total.
        if (s1 < best_plain) {
            best_plain = s1;
            std::memcpy(plain, t1, sizeof plain);
        }
        if (s2 < best_checked) {
            best_checked = s2;
            std::memcpy(checked, t2, sizeof checked);
        }
    }
    std::printf("\nJPEG layer round trip (best of %d):\n", repeat);
    std::printf("  without check  %8.1f MB/s  (%.3f s)\n", total_mb / best_plain, best_plain);
    std::printf("  with check     %8.1f MB/s  (%.3f s)\n", total_mb / best_checked, best_checked);
    // The cost is the difference of the two best totals. With 500 MB, 2.0 s without and 2.5 s with
    // the check, it is 0.5 s, 25% of the plain round trip and 1000 MB/s.
    std::printf("  check costs    %8.3f s = %.0f%% of the round trip, %.1f MB/s on its own\n",
                best_checked - best_plain, 100.0 * (best_checked - best_plain) / best_plain,
                total_mb / (best_checked - best_plain));
    // Compares decoding in the two kinds of pass, which shows the part of the check that is done
    // block by block and so does not appear under the check stage.
    std::printf("  decode stage   %8.3f s without check, %.3f s with it\n", plain[DECODE], checked[DECODE]);
    std::printf("  stages:");
    // These are the stages of the best checked pass; in a plain pass the check entry would stay at
    // zero.
    for (int s = 0; s < STAGES; ++s)
        std::printf(" %s %.3f s (%.0f MB/s)%s", kStageNames[s], checked[s], total_mb / checked[s],
                    s + 1 < STAGES ? "," : "\n");

#ifdef HAVE_SPAWN
    if (with_jpegtran) {
        double best = 1e30;
        size_t failed = 0;
        for (int r = 0; r < repeat; ++r) {
            // Reset per pass, so the count printed is that of the last pass and not a sum over the
            // repeats.
            failed = 0;
            Clock::time_point t = Clock::now();
            for (const Input& in : inputs)
                if (!run_jpegtran(in.path)) ++failed;
            best = std::min(best, seconds_since(t));
        }
        // If not one file succeeded, the program is taken to be missing and its time is not
        // printed.
        if (failed == inputs.size()) {
            std::printf("\njpegtran: not available\n");
        } else {
            std::printf("\njpegtran -copy all (best of %d, one process per file, %zu failed):\n", repeat,
                        failed);
            std::printf("  %8.1f MB/s  (%.3f s)\n", total_mb / best, best);
            // Time of jpegtran divided by time of the round trip, so above 1 the JPEG layer is
            // faster: 6.0 s against 2.0 s prints 3.00x. The jpegtran side also pays for process
            // starts and reading the files.
            std::printf("\nround trip / jpegtran: %.2fx without check, %.2fx with check\n",
                        best / best_plain, best / best_checked);
        }
    }
#else
    (void)with_jpegtran;
#endif
    return 0;
}
