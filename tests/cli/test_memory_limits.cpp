// The tool under address-space limits, over large photos: a run either
// succeeds or says "out of memory error" (for a thread that could not start,
// followed by the system's reason), and nothing else. A valid photo reported
// as "not supported", a write error into /dev/null or a missing folder would
// send the user after a problem that is not there.
//
// The photos (a 10 MB baseline photo with a restart marker after every MCU,
// a 16 MB progressive one) are made by cjpeg in a scratch folder; without
// cjpeg the tests are skipped. Label memory_limits: `ctest -LE memory_limits`
// leaves them out on a machine where they are slow.
#include "cli_helpers.h"
#include "codec/frame/messages.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>

namespace {

using namespace tarvik_test;
using namespace cli_test;

bool HaveCjpeg() { return std::system("command -v cjpeg >/dev/null 2>&1") == 0; }

// A w x h picture with the detail of a photo taken in poor light: smooth
// shapes under fine grain, so that it neither compresses to nothing nor is
// pure noise.
void WritePicture(const fs::path& ppm, int w, int h) {
    FILE* f = std::fopen(ppm.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "P6 %d %d 255\n", w, h);
    std::mt19937 random(7);
    std::vector<unsigned char> row(static_cast<size_t>(w) * 3);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const int base = (x * 255 / w + y * 255 / h) / 2;
            for (int c = 0; c < 3; ++c) {
                const int v = base + ((x / 97 + y / 61 + c) % 3) * 30 + static_cast<int>(random() % 56) - 28;
                row[static_cast<size_t>(x) * 3 + c] = static_cast<unsigned char>(v < 0 ? 0 : v > 255 ? 255 : v);
            }
        }
        std::fwrite(row.data(), 1, row.size(), f);
    }
    std::fclose(f);
}

struct Photos {
    TempDir dir;
    bool made = false;
    Photos() {
        if (!HaveCjpeg()) return;
        const fs::path ppm = dir / "picture.ppm";
        WritePicture(ppm, 4800, 3200);
        const std::string in = Quote(ppm.string());
        fs::create_directory(dir / "big");
        const std::string cmd = "cd " + Quote(dir.path().string()) + " && cjpeg -quality 93 -restart 1B " + in +
                                " >big/baseline.jpg && cjpeg -quality 97 -progressive " + in +
                                " >big/progressive.jpg && " + Quote(TARVIK_BINARY) +
                                " -q -c big/baseline.jpg >baseline.tvk && " + Quote(TARVIK_BINARY) +
                                " -q -c big/progressive.jpg >progressive.tvk";
        made = std::system(cmd.c_str()) == 0;
        fs::remove(ppm);
    }
};

Photos& SharedPhotos() {
    static Photos photos;
    return photos;
}

// Runs `ulimit -v KB; tarvik ARGS` in the photos' folder.
Outcome Limited(long kilobytes, const std::string& args) {
    Photos& p = SharedPhotos();
    const fs::path err = p.dir / "err";
    const std::string cmd = "cd " + Quote(p.dir.path().string()) + " && ulimit -v " + std::to_string(kilobytes) +
                            " && exec timeout -s KILL 60 " + Quote(TARVIK_BINARY) + " " + args +
                            " </dev/null >/dev/null 2>" + Quote(err.string());
    const int raw = std::system(cmd.c_str());
    Outcome o;
    if (raw != -1 && WIFEXITED(raw)) o.status = WEXITSTATUS(raw);
    o.err = Slurp(err);
    return o;
}

// Every line of err reports memory that ran out: "tarvik: NAME: out of
// memory error", or with the system's reason after ": " for a thread.
std::string FalseReasons(const std::string& err) {
    std::istringstream lines(err);
    std::string line, wrong;
    const std::string oom = messages::kOutOfMemory;
    while (std::getline(lines, line)) {
        const size_t at = line.find(": " + oom);
        const std::string rest = at == std::string::npos ? std::string() : line.substr(at + 2 + oom.size());
        const bool fine = line.rfind("tarvik: ", 0) == 0 && at != std::string::npos &&
                          (rest.empty() || (rest.rfind(": ", 0) == 0 && rest.find(';') == std::string::npos));
        if (!fine) wrong += line + "\n";
    }
    return wrong;
}

TEST(MemoryLimits, EveryFailureSaysOutOfMemory) {
#if TARVIK_SANITIZED
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit under address-space limits";
#endif
    if (!HaveCjpeg()) GTEST_SKIP() << "cjpeg is not installed: no large photos";
    ASSERT_TRUE(SharedPhotos().made) << "the photos could not be made";
    struct Case {
        const char* args;
        std::vector<int> megabytes;  // address-space limits
    } cases[] = {
        // Into /dev/null: "write error, possibly drive is full" came from the
        // output buffer that could not grow.
        // Too little for the signal watcher's thread, or to read the photo:
        // "the run was stopped" (an exception that no caller took).
        {"-q -c big/baseline.jpg", {14, 30, 102, 160, 210, 260, 310}},
        // "reconstruction of inefficient coding not supported" came from the
        // reconstruction check running short.
        {"-q -c big/progressive.jpg", {160, 210, 240, 270, 330}},
        {"-q -c -d baseline.tvk", {60, 100, 140}},
        {"-q -t progressive.tvk", {80, 120, 160}},
        {"-q --verify -c big/progressive.jpg", {210, 300}},
        // Too little for a single worker thread: "Worker thread could not be
        // started", and the output folder, never made, "No such file or directory".
        {"-q big/ --output-dir o", {14, 20, 40, 160}},
    };
    int failures = 0;
    for (const Case& c : cases) {
        if (!TARVIK_CLI_BATCH && std::string(c.args).find("--output-dir") != std::string::npos)
            continue;  // this build of the tool has no folder runs
        for (int mb : c.megabytes) {
            fs::remove_all(SharedPhotos().dir / "o");
            const Outcome o = Limited(mb * 1024L, c.args);
            const std::string where = std::string(c.args) + " at " + std::to_string(mb) + " MB: status " +
                                      std::to_string(o.status) + "\n" + o.err;
            ASSERT_TRUE(o.status == 0 || o.status == 1) << where;
            if (o.status == 1) {
                ++failures;
                EXPECT_FALSE(o.err.empty()) << where;
            }
            EXPECT_EQ(FalseReasons(o.err), "") << where;
        }
    }
    EXPECT_GT(failures, 5) << "the limits no longer make the runs fail: they show nothing";
}

}  // namespace
