// Replays the inputs of fuzz/regress/<target>/ through the entries of the
// fuzz targets, without libFuzzer: every build runs this as a test, so an
// input that once failed keeps being checked.
//
//   fuzz_regress DIR     every file of DIR/jpeg, DIR/tvk, DIR/roundtrip and DIR/threads
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz/entries.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    int replayed = 0;
    for (const char* target : {"jpeg", "tvk", "roundtrip", "threads"}) {
        tarvik_fuzz::Entry entry = tarvik_fuzz::entry_for(target);
        fs::path dir = fs::path(argv[1]) / target;
        std::error_code ec;
        if (!fs::is_directory(dir, ec)) continue;
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(dir)) {
            if (e.is_regular_file()) files.push_back(e.path());
        }
        for (const fs::path& f : files) {
            std::ifstream in(f, std::ios::binary);
            std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (!in.eof() && in.fail()) {
                std::fprintf(stderr, "cannot read %s\n", f.c_str());
                return 1;
            }
            std::printf("%s %s\n", target, f.filename().c_str());
            std::fflush(stdout);  // names the input if the entry aborts
            entry(bytes.data(), bytes.size());
            ++replayed;
        }
    }
    std::printf("%d inputs replayed\n", replayed);
    // An empty folder means the path is wrong, not that all is well.
    return replayed > 0 ? 0 : 1;
}
