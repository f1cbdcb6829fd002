// Batch throughput: a folder of JPEG files (TARVIK_CORPUS, or the first
// argument; files under reject/ are left out) compressed file to file by the
// worker manager with one worker and with one worker per logical processor,
// then the results restored the same way. Reports MB/s of JPEG data per
// second of wall time and the scaling between the two worker counts.
//
//   bench_batch [FOLDER] [--workers=N] [--repeat=R] [--verify]
//
// The goal for the scaling is at least 0.85 x the number of processors on a
// machine that is otherwise idle.
//
// Jobs are queued largest first, so that no big file starts last and runs
// alone at the end. A run can still be no shorter than its largest file, so
// the many-worker run converts the set several times over (as many copies as
// give every worker at least three largest files' worth of work); MB/s
// figures are per second of wall time and comparable across the two runs.
#ifndef TARVIK_HAVE_BATCH
// A codec-only build has no batch back end.
#include <cstdio>
int main() {
    std::fprintf(stderr, "bench_batch: this build has no batch back end\n");
    return 0;
}
#else
#include "batch/worker_thread_manager.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Job {
    fs::path in, out;
};

struct Outcome {
    double seconds = 0;
    unsigned failed = 0;
};

Outcome RunOnce(const std::vector<Job>& jobs, unsigned workers, bool verify) {
    TVWorkerThreadManager m;
    m.SetWorkerCount(workers);
    m.SetOptions({.verify = verify});
    for (const Job& j : jobs) m.AddJob(j.in, j.out);
    const auto start = std::chrono::steady_clock::now();
    m.Start();
    Outcome o;
    for (;;) {
        const bool finished = m.IsFinished();
        fs::path in, out;
        std::string msg;
        bool ok;
        while (m.GetNextResult(in, out, msg, ok))
            if (!ok) {
                ++o.failed;
                std::fprintf(stderr, "  failed: %s: %s\n", in.string().c_str(), msg.c_str());
            }
        if (finished) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    m.Finish();
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return o;
}

// Best of `repeat` runs: the least disturbed one.
double BestSeconds(const std::vector<Job>& jobs, unsigned workers, bool verify, int repeat, unsigned& failed) {
    double best = 1e300;
    for (int i = 0; i < repeat; ++i) {
        const Outcome o = RunOnce(jobs, workers, verify);
        failed = o.failed;
        best = std::min(best, o.seconds);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const char* env = std::getenv("TARVIK_CORPUS");
    fs::path root = env && *env ? fs::path(env) : fs::path(TARVIK_DEFAULT_CORPUS);
    const int cpus = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    unsigned many = static_cast<unsigned>(cpus);
    int repeat = 1;
    bool verify = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--workers=", 10) == 0)
            many = static_cast<unsigned>(std::max(1, std::atoi(argv[i] + 10)));
        else if (std::strncmp(argv[i], "--repeat=", 9) == 0)
            repeat = std::max(1, std::atoi(argv[i] + 9));
        else if (std::strcmp(argv[i], "--verify") == 0)
            verify = true;
        else
            root = argv[i];
    }

    std::vector<fs::path> inputs;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        const fs::path rel = fs::relative(it->path(), root, ec);
        if (!rel.empty() && rel.begin()->string() == "reject") continue;
        const std::string name = it->path().filename().string();
        if (rel.parent_path().empty() && (name == "MANIFEST.tsv" || name == "README.md")) continue;
        inputs.push_back(it->path());
    }
    if (inputs.empty()) {
        std::fprintf(stderr, "bench_batch: no files under %s\n", root.string().c_str());
        return 1;
    }
    std::sort(inputs.begin(), inputs.end(), [](const fs::path& a, const fs::path& b) {
        const auto sa = fs::file_size(a), sb = fs::file_size(b);
        return sa != sb ? sa > sb : a < b;
    });

    fs::path tmp = fs::temp_directory_path() / ("tarvik-bench-batch-" + std::to_string(std::random_device{}()));
    fs::create_directories(tmp);
    uint64_t jpegBytes = 0;
    for (const fs::path& p : inputs) jpegBytes += fs::file_size(p);
    const uint64_t largest = fs::file_size(inputs.front());
    const unsigned copies = static_cast<unsigned>(
        std::clamp<uint64_t>((3 * many * largest + jpegBytes - 1) / jpegBytes, 1, 16));

    // Copy c of file i: the copies share their inputs and have outputs of their own.
    auto jobsFor = [&](unsigned count, bool restoring) {
        std::vector<Job> jobs;
        for (size_t i = 0; i < inputs.size(); ++i)
            for (unsigned c = 0; c < count; ++c) {
                const fs::path tvk = tmp / (std::to_string(i) + "-" + std::to_string(c) + ".tvk");
                if (restoring)
                    jobs.push_back({tmp / (std::to_string(i) + "-0.tvk"), tvk.parent_path() /
                                                                            (tvk.stem().string() + ".jpg")});
                else
                    jobs.push_back({inputs[i], tvk});
            }
        return jobs;
    };
    const double mb = static_cast<double>(jpegBytes) / 1e6;
    std::printf("batch throughput over %s: %zu files, %.1f MB of JPEG data%s\n", root.string().c_str(),
                inputs.size(), mb, verify ? ", verifying" : "");
    std::printf("logical processors: %d; best of %d run%s; the %u-worker runs convert %u cop%s of the set\n",
                cpus, repeat, repeat == 1 ? "" : "s", many, copies, copies == 1 ? "y" : "ies");

    int status = 0;
    for (int direction = 0; direction < 2; ++direction) {
        const bool restoring = direction == 1;
        unsigned failedOne = 0, failedMany = 0;
        // The many-worker run first: compressing, it also writes copy 0,
        // which the restoring runs read.
        const double all = BestSeconds(jobsFor(copies, restoring), many, verify, repeat, failedMany);
        const double one = BestSeconds(jobsFor(1, restoring), 1, verify, repeat, failedOne);
        const double rateOne = mb / one, rateMany = mb * copies / all;
        const double scaling = rateMany / rateOne;
        std::printf("%-10s 1 worker: %7.2f MB/s (%.2f s)   %u workers: %7.2f MB/s (%.2f s)   scaling %.2f"
                    " (goal %.2f)%s\n",
                    direction == 0 ? "compress" : "decompress", rateOne, one, many, rateMany, all, scaling,
                    0.85 * many, failedOne + failedMany ? "   SOME FILES FAILED" : "");
        if (failedOne + failedMany) status = 1;
    }
    fs::remove_all(tmp, ec);
    return status;
}
#endif
