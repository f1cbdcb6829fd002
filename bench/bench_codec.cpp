// Codec benchmark over a folder of JPEG files (default: the corpus outside
// reject/): compress and decompress speed in MB of JPEG per second on one
// thread, the saving (1 - TVK bytes / JPEG bytes), the peak memory of one
// conversion against its budget (twice the coefficient planes plus both
// files), and, side by side in the same run, the JPEG XL tools (lossless
// JPEG transcoding, --num_threads=0) and jpegtran's arithmetic coding. Every
// time is the best of --repeat runs of that file; the machine's load average
// is printed before and after, since other work on it skews the figures.
//
//   bench_codec [FOLDER] [--repeat N] [--no-external]
//   bench_codec --scaling FILE [--repeat N]   compression of one file on 1, 2, 4 and 8 threads
//   bench_codec --peak FILE [THREADS]          (internal: one conversion, prints its peak)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Times in-process conversions and prints throughput, size and memory figures. Without a mode
// option, main collects the files, converts each one both ways, compares the restored bytes with
// the input, and adds the best times and sizes to the totals. Memory is measured by starting this
// same program again with --peak, because a process's peak resident size never falls and earlier
// conversions would hide that of the one being measured. The other tools come last and run as
// child processes over the same file list, so their report can use the speeds already computed
// here.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty vector and no error, so callers notice it through a
// failed conversion or comparison.
std::vector<uint8_t> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The steady clock is not moved by changes to the system time. Its starting point is arbitrary, so
// just the difference of two calls means something.
double seconds_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Serves both directions: no direction is passed, and callers feed it a JPEG or the TVK bytes it
// returned before. The result is a copy owned by the caller, and message is overwritten on success
// as well as on failure.
bool convert_memory(const std::vector<uint8_t>& in, std::vector<uint8_t>& out, std::string& message,
                    int32_t threads = 1) {
    uint8_t* buf = nullptr;
    int32_t size = 0;
    char msg[1024] = {};
    ConversionOptions options;
    options.threads = threads;
    bool ok = ::convert_memory(in.data(), in.size(), options, &buf, &size, msg, sizeof msg);
    message = msg;
    // Clearing first keeps the result of an earlier repeat from surviving a run that returns no
    // buffer.
    out.clear();
    if (buf) {
        out.assign(buf, buf + size);
        // The buffer comes back owned by this function and is released with free, not delete, once
        // its bytes are copied.
        std::free(buf);
    }
    return ok;
}

// Coefficient planes of a JPEG: 64 values of 2 bytes per block, blocks of
// every component rounded up to whole MCUs (0 when no frame header is found).
uint64_t plane_bytes(const std::vector<uint8_t>& j) {
    // Starts behind the two-byte start marker and steps from segment to segment. In a segment at
    // p, the marker is at p and p+1, the length at p+2, the height at p+5, the width at p+7, the
    // component count at p+9 and the first sampling byte at p+11.
    size_t p = 2;
    while (p + 4 <= j.size() && j[p] == 0xFF) {
        uint8_t code = j[p + 1];
        size_t len = 256u * j[p + 2] + j[p + 3];
        if ((code == 0xC0 || code == 0xC1 || code == 0xC2) && p + 10 <= j.size()) {
            uint32_t height = 256u * j[p + 5] + j[p + 6], width = 256u * j[p + 7] + j[p + 8];
            int n = j[p + 9];
            int hmax = 1, vmax = 1;
            // The high four bits of a sampling byte are the horizontal factor, the low four the
            // vertical one. The bound on p keeps a truncated header from being read past its end,
            // and the maxima start at 1, so the divisions below never divide by zero.
            for (int i = 0; i < n && p + 12 + 3 * i < j.size(); ++i) {
                hmax = std::max(hmax, j[p + 11 + 3 * i] >> 4);
                vmax = std::max(vmax, j[p + 11 + 3 * i] & 15);
            }
            // An MCU covers 8*hmax by 8*vmax pixels, and partial ones count as whole. For
            // 1920x1080 with factors 2x2, 1x1 and 1x1 this gives 68 rows and 120 columns, so 68 *
            // 120 * (4 + 1 + 1) = 48960 blocks, or 6266880 bytes.
            uint64_t mcu_rows = (height + 8u * vmax - 1) / (8u * vmax), mcu_cols = (width + 8u * hmax - 1) / (8u * hmax);
            uint64_t blocks = 0;
            for (int i = 0; i < n && p + 12 + 3 * i < j.size(); ++i)
                blocks += mcu_rows * (j[p + 11 + 3 * i] & 15) * mcu_cols * (j[p + 11 + 3 * i] >> 4);
            return blocks * 128;
        }
        // Entropy-coded data follows the start of scan and has no segment lengths to step over, so
        // the search ends here.
        if (code == 0xDA) break;
        // The stored length counts its own two bytes but not the two marker bytes, hence the extra
        // 2.
        p += 2 + len;
    }
    return 0;
}

// ok starts false, so a program that could not be started counts as failed without further
// handling.
struct ToolRun {
    bool ok = false;
    double wall = 0;
};

// Runs a program (stdout optionally to a file) and times it.
ToolRun run_tool(std::vector<std::string> args, const std::string& stdout_file = "") {
    // argv holds pointers into the strings of args. args is therefore a copy owned by this call
    // and must not change until the child has been started.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!stdout_file.empty())
        posix_spawn_file_actions_addopen(&actions, 1, stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Messages of the tools are discarded so that they do not mix with the printed table.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    ToolRun r;
    // The time spans from before the spawn until the child has been reaped, so it includes process
    // start and the tool's own file reading and writing.
    double t = seconds_now();
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        // A child ended by a signal counts as failed, as does one with a non-zero exit status.
        r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    r.wall = seconds_now() - t;
    posix_spawn_file_actions_destroy(&actions);
    return r;
}

// The fastest of n runs (all must succeed).
ToolRun best_of(int n, const std::vector<std::string>& args, const std::string& stdout_file = "") {
    // The first run is always made, even for n below 1. The loop ends at the first failure, and
    // that failure becomes the result, whatever the earlier runs achieved.
    ToolRun best = run_tool(args, stdout_file);
    for (int i = 1; i < n && best.ok; ++i) {
        const ToolRun r = run_tool(args, stdout_file);
        best.ok = r.ok;
        best.wall = std::min(best.wall, r.wall);
    }
    return best;
}

// Asks the shell to look the name up on the search path; a zero exit status means it was found.
// Output of the lookup is dropped.
bool have_tool(const char* name) {
    std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Internal mode: one conversion each way, then this process's peak resident size.
int peak_mode(const char* file, int32_t threads) {
    std::vector<uint8_t> jpeg = read_file(file), tvk, back;
    std::string msg;
    rusage before{};
    // Taken after the JPEG has been read, so the input's own memory belongs to the starting figure
    // and not to the growth caused by converting.
    getrusage(RUSAGE_SELF, &before);
    // The thread count applies to compression; restoring uses the default of one thread. The chain
    // stops at the first failure, and a restoration that differs from the input also counts as
    // one.
    bool ok = convert_memory(jpeg, tvk, msg, threads) && convert_memory(tvk, back, msg) && back == jpeg;
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    // peak_in_child parses exactly these three numbers, so the two formats must change together.
    // Linux gives ru_maxrss in kB.
    std::printf("%d %ld %ld\n", ok ? 1 : 0, before.ru_maxrss, after.ru_maxrss);
    return ok ? 0 : 1;
}

// Prints nothing when the system does not supply all three averages.
void print_load(const char* when) {
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3)
        std::printf("load average %s: %.2f %.2f %.2f (%ld processors)\n", when, load[0], load[1], load[2],
                    sysconf(_SC_NPROCESSORS_ONLN));
}

// Peak resident memory above the start of one conversion each way, in a
// fresh process (kB); -1 when it failed.
long peak_in_child(const fs::path& file, int threads, long* base) {
    char self[4096];
    // readlink does not terminate the string, so one byte is held back for the zero written below.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return -1;
    self[n] = 0;
    std::string cmd = std::string("'") + self + "' --peak '" + file.string() + "' " + std::to_string(threads);
    FILE* p = popen(cmd.c_str(), "r");
    int ok = 0;
    long start = 0, peak = 0;
    // A child that could not be started, printed something else or reported ok as 0 is treated as
    // failed. The output is read before pclose, which waits for the child to end.
    const bool read = p && std::fscanf(p, "%d %ld %ld", &ok, &start, &peak) == 3 && ok;
    if (p) pclose(p);
    if (!read) return -1;
    *base = start;
    // *base is set on success alone; on the -1 paths the caller's value stays as it was.
    return peak - start;
}

// Compression of one file on 1, 2, 4 and 8 threads, best of repeat each.
int scaling_mode(const fs::path& file, int repeat) {
    print_load("before");
    const std::vector<uint8_t> jpeg = read_file(file);
    const uint64_t planes = plane_bytes(jpeg);
    std::printf("%s: %.1f MB, planes %.1f MiB\n", file.filename().string().c_str(), jpeg.size() / 1e6,
                planes / 1048576.0);
    std::vector<uint8_t> first;
    double one = 0;
    // One thread must come first: that pass sets the reference bytes and the reference time which
    // the later rows are compared with.
    for (int threads : {1, 2, 4, 8}) {
        double best = 1e30;
        std::vector<uint8_t> tvk;
        std::string msg;
        for (int r = 0; r < repeat; ++r) {
            const double t0 = seconds_now();
            if (!convert_memory(jpeg, tvk, msg, threads)) {
                std::fprintf(stderr, "FAILED %s: %s\n", file.string().c_str(), msg.c_str());
                return 1;
            }
            best = std::min(best, seconds_now() - t0);
        }
        // With 4.0 s kept here and a best of 1.25 s on four threads, that row shows a speed-up of
        // 3.20x.
        if (threads == 1) {
            first = tvk;
            one = best;
        }
        long base = 0;
        const long peak = peak_in_child(file, threads, &base);
        // Speeds use MB of 1e6 bytes, memory uses MiB, so the peak in kB is divided by 1024. The
        // byte comparison checks that the thread count does not change the compressed output.
        std::printf("threads %d  compress %6.3f s  %6.2f MB/s  speed-up %.2fx  peak %.1f MiB = %.2f x planes  %s\n",
                    threads, best, jpeg.size() / 1e6 / best, one / best, peak / 1024.0,
                    peak * 1024.0 / static_cast<double>(planes), tvk == first ? "same bytes" : "BYTES DIFFER");
    }
    print_load("after");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Handled before the normal options, so the measuring child neither scans a folder nor prints
    // anything ahead of its three numbers.
    if (argc >= 3 && std::strcmp(argv[1], "--peak") == 0) return peak_mode(argv[2], argc > 3 ? std::atoi(argv[3]) : 1);
    fs::path folder = TARVIK_DEFAULT_CORPUS;
    int repeat = 1;
    bool external = true;
    const char* scaling = nullptr;
    for (int i = 1; i < argc; ++i) {
        // atoi gives 0 for text that is not a number, and the maximum raises that to one run.
        // Arguments that match no option are taken as the folder, and the last one wins.
        if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc)
            repeat = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--scaling") == 0 && i + 1 < argc)
            scaling = argv[++i];
        else if (std::strcmp(argv[i], "--no-external") == 0)
            external = false;
        else
            folder = argv[i];
    }

    if (scaling) return scaling_mode(scaling, repeat);
    print_load("before");

    std::vector<fs::path> files;
    std::error_code ec;
    // The error_code forms report trouble through ec instead of throwing. If the folder cannot be
    // opened, the iterator starts at its end and the empty list is reported below.
    for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (!it->is_regular_file(ec)) continue;
        fs::path rel = fs::relative(it->path(), folder, ec);
        // Compares the first part of the relative path, so a folder named reject is skipped
        // directly under the root but not deeper down.
        if (!rel.empty() && rel.begin()->string() == "reject") continue;
        std::ifstream in(it->path(), std::ios::binary);
        unsigned char magic[2] = {0, 0};
        in.read(reinterpret_cast<char*>(magic), 2);
        if (magic[0] == 0xFF && magic[1] == 0xD8) files.push_back(it->path());
    }
    // Directory order is unspecified; sorting makes runs comparable and fixes which file wins a
    // tie for the largest planes.
    std::sort(files.begin(), files.end());
    if (files.empty()) {
        std::fprintf(stderr, "no JPEG files under %s\n", folder.string().c_str());
        return 1;
    }

    // ---- tarvik, in this process, one thread
    double jpeg_bytes = 0, tvk_bytes = 0, t_compress = 0, t_decompress = 0;
    int converted = 0, failed = 0;
    fs::path largest;
    uint64_t largest_planes = 0, largest_files = 0;
    for (const fs::path& f : files) {
        std::vector<uint8_t> jpeg = read_file(f), tvk, back;
        std::string msg;
        bool ok = true;
        double best_c = 1e30, best_d = 1e30;
        // The two directions keep separate minima, so the best compression and the best
        // decompression may come from different repeats.
        for (int r = 0; r < repeat && ok; ++r) {
            double t0 = seconds_now();
            ok = convert_memory(jpeg, tvk, msg);
            double t1 = seconds_now();
            ok = ok && convert_memory(tvk, back, msg);
            double t2 = seconds_now();
            best_c = std::min(best_c, t1 - t0);
            best_d = std::min(best_d, t2 - t1);
        }
        // The comparison sits outside the timed section and looks at the last repeat. A failing
        // file is left out of every total, so speed and saving describe the same set of files.
        if (!ok || back != jpeg) {
            std::fprintf(stderr, "FAILED %s: %s\n", f.string().c_str(), msg.c_str());
            ++failed;
            continue;
        }
        ++converted;
        t_compress += best_c;
        t_decompress += best_d;
        jpeg_bytes += static_cast<double>(jpeg.size());
        tvk_bytes += static_cast<double>(tvk.size());
        uint64_t planes = plane_bytes(jpeg);
        // Planes decide, not file size, since they dominate the budget. A file without a
        // recognised frame header yields 0 and is never chosen; if that holds for all of them, the
        // memory section is skipped.
        if (planes > largest_planes) {
            largest_planes = planes;
            largest = f;
            largest_files = jpeg.size() + tvk.size();
        }
    }
    const double mb = 1e6;
    std::printf("folder %s: %d JPEG files, %.1f MB (%d failed)\n", folder.string().c_str(), converted,
                jpeg_bytes / mb, failed);
    // Both directions are divided into the JPEG size, not the TVK size, so the two speeds are
    // directly comparable.
    const double tarvik_c = jpeg_bytes / mb / t_compress, tarvik_d = jpeg_bytes / mb / t_decompress;
    std::printf("tarvik    compress %6.2f MB/s   decompress %6.2f MB/s   saving %5.2f%%   (one thread, memory to memory)\n",
                tarvik_c, tarvik_d, 100.0 * (1.0 - tvk_bytes / jpeg_bytes));

    // ---- peak memory of one conversion, in a fresh process
    if (!largest.empty()) {
        long base = 0;
        const long peak = peak_in_child(largest, 1, &base);
        if (peak >= 0) {
            // For planes of 6266880 bytes and 1500000 bytes of JPEG plus TVK, the budget is
            // (12533760 + 1500000) / 1048576, about 13.4 MiB.
            double budget = (2.0 * static_cast<double>(largest_planes) + static_cast<double>(largest_files)) / (1 << 20);
            std::printf("peak memory of one conversion (%s): %.1f MiB above %.1f MiB at start; budget 2 x planes + files = %.1f MiB\n",
                        largest.filename().string().c_str(), peak / 1024.0, base / 1024.0, budget);
        }
    }

    // The exit status reflects failed conversions of this codec; failures of the other tools do
    // not change it.
    if (!external) return failed ? 1 : 0;

    // ---- the other tools, one thread each, same files
    char tmpl[] = "/tmp/bench_codec_XXXXXX";
    // mkdtemp writes the generated name over the X characters, so tmpl has to be a writable array.
    if (!mkdtemp(tmpl)) return failed ? 1 : 0;
    const std::string dir = tmpl;
    struct Totals {
        double in = 0, out = 0, forward = 0, back = 0;
        int files = 0;
    };
    auto report = [&](const char* name, const Totals& t, const char* fwd, const char* bwd) {
        if (t.files == 0) {
            std::printf("%-9s no file converted\n", name);
            return;
        }
        // A ratio above 1 means tarvik is faster. Its speeds are memory to memory, whereas the
        // tool's time includes starting a process and file access, and its totals cover the files
        // that tool managed to convert.
        double c = t.in / mb / t.forward, d = t.in / mb / t.back;
        std::printf("%-9s %s %6.2f MB/s   %s %6.2f MB/s   saving %5.2f%%   (%d files)   tarvik is %.2fx / %.2fx as fast\n",
                    name, fwd, c, bwd, d, 100.0 * (1.0 - t.out / t.in), t.files, tarvik_c / c, tarvik_d / d);
    };
    if (have_tool("cjxl") && have_tool("djxl")) {
        Totals t;
        for (const fs::path& f : files) {
            std::string jxl = dir + "/x.jxl", back = dir + "/back.jpg";
            ToolRun a = best_of(repeat, {"cjxl", "--num_threads=0", "-j", "1", f.string(), jxl});
            if (!a.ok) continue;
            ToolRun b = best_of(repeat, {"djxl", "--num_threads=0", jxl, back});
            // The restored file is compared byte for byte before anything is added, so a file
            // enters all of the totals or none.
            if (!b.ok || read_file(back) != read_file(f)) continue;
            t.in += static_cast<double>(fs::file_size(f));
            t.out += static_cast<double>(fs::file_size(jxl));
            t.forward += a.wall;
            t.back += b.wall;
            ++t.files;
        }
        report("cjxl/djxl", t, "cjxl", "djxl");
    }
    if (have_tool("jpegtran")) {
        Totals t;
        for (const fs::path& f : files) {
            std::string ari = dir + "/x.ari.jpg", back = dir + "/back.jpg";
            // Here the result arrives on standard output, which run_tool redirects into the file
            // and truncates at each repeat.
            ToolRun a = best_of(repeat, {"jpegtran", "-copy", "all", "-arithmetic", f.string()}, ari);
            if (!a.ok) continue;
            ToolRun b = best_of(repeat, {"jpegtran", "-copy", "all", ari}, back);
            if (!b.ok) continue;
            t.in += static_cast<double>(fs::file_size(f));
            t.out += static_cast<double>(fs::file_size(ari));
            t.forward += a.wall;
            t.back += b.wall;
            ++t.files;
        }
        report("jpegtran", t, "-arith ", "back   ");
    }
    // Passing ec keeps a failed cleanup from throwing and losing the exit status.
    fs::remove_all(dir, ec);
    print_load("after");
    return failed ? 1 : 0;
}
