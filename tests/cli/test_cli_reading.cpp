// A huge file whose JPEG header breaks at once is refused at its first bad
// marker, by every road the tool reads an input: memory grows with what was
// read, not with the file's size. The file is sparse (1 GiB, almost no disk),
// and the address space is limited far below what reading it whole takes.
#include "cli_helpers.h"
#include "test_support.h"

#include <gtest/gtest.h>

using namespace cli_test;
using tarvik_test::TempDir;

namespace {

#ifndef _WIN32

constexpr uintmax_t kHugeFile = uintmax_t{1} << 30;
constexpr int kAddressSpaceMb = 128;

// `tarvik ARGS` in dir under the address-space limit, standard input from
// stdinFile. A sanitizer's shadow memory needs terabytes of address space:
// its builds run without the limit (and still must refuse at the marker).
Outcome LimitedTarvik(const fs::path& dir, const std::string& args, const std::string& stdinFile = "/dev/null") {
    const std::string limit =
        tarvik_test::kInstrumented ? "" : " && ulimit -v " + std::to_string(kAddressSpaceMb * 1024);
    const std::string cmd = "cd " + Quote(dir.string()) + limit +
                            " && exec timeout -s KILL 60 " + Quote(TARVIK_BINARY) + " " + args + " <" +
                            Quote(stdinFile) + " >" + Quote((dir / "out").string()) + " 2>" +
                            Quote((dir / "err").string());
    const int raw = std::system(cmd.c_str());
    Outcome o;
    if (raw != -1 && WIFEXITED(raw)) o.status = WEXITSTATUS(raw);
    o.out = Slurp(dir / "out");
    o.err = Slurp(dir / "err");
    return o;
}

TEST(ToolReading, AHugeFileWithABrokenHeaderIsRefusedAtItsFirstBadMarker) {
    TempDir dir;
    struct File {
        const char* name;
        std::vector<uint8_t> head;  // then zeros up to 1 GiB
        const char* message;
    };
    const File files[] = {
        // An APP0 marker whose length field is 0.
        {"app0.jpg", {0xFF, 0xD8, 0xFF, 0xE0}, "unexpected end of data encountered"},
        // A whole APP0 segment, and then no marker.
        {"jfif.jpg", {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x06, 'J', 'F', 'I', 'F'},
         "size mismatch in marker segment FF E0"},
    };
    for (const File& f : files) {
        tarvik_test::write_file(dir / f.name, f.head);
        fs::resize_file(dir / f.name, kHugeFile);
        const std::string name = f.name;
        struct Road {
            std::string args;
            std::string stdinFile;
        };
        const Road roads[] = {
            {"-j 2 " + name + " -o out.tvk", ""},           // the codec reads the file
            {"-j 2 --verify " + name + " -o out.tvk", ""},  // read whole, then converted and verified
            {"-j 2 -c " + name, ""},                        // one input to standard output
            {"-j 2 -c -", (dir / name).string()},           // standard input
            {"-j 2 " + name + " " + name + ".copy.jpg", ""},  // a batch of two (the second is missing)
        };
        for (const Road& road : roads) {
            if (!TARVIK_CLI_BATCH && Contains(road.args, ".copy.jpg")) continue;  // a batch needs the batch form
            const Outcome o = LimitedTarvik(dir.path(), road.args, road.stdinFile.empty() ? "/dev/null" : road.stdinFile);
            const std::string where = "tarvik " + road.args + ": " + o.err;
            EXPECT_EQ(o.status, 1) << where;
            EXPECT_TRUE(Contains(o.err, f.message)) << where;
            EXPECT_FALSE(Contains(o.err, "memory")) << where;
            EXPECT_FALSE(fs::exists(dir / "out.tvk")) << where;
        }
    }
}

#endif

}  // namespace
