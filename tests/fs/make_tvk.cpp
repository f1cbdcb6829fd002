// Makes TVK files for the mount tests through the codec, so that the tests
// choose the form of each file (plain, or tagged) and its name themselves.
//   make_tvk [--check] [--record] JPEG TVK
// --record: the tag says that the name is the JPEG's with ".tvk" appended.
#include "codec/frame/codec.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    ConversionOptions options;
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1] == '-'; ++i) {
        if (std::strcmp(argv[i], "--check") == 0) {
            options.integrity_check = true;
        } else if (std::strcmp(argv[i], "--record") == 0) {
            options.integrity_check = true;
            options.name_record = true;
        } else {
            std::fprintf(stderr, "make_tvk: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (argc - i != 2) {
        std::fprintf(stderr, "usage: make_tvk [--check] [--record] JPEG TVK\n");
        return 2;
    }
    std::ifstream in(argv[i], std::ios::binary);
    const std::vector<char> jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.eof() && in.fail()) {
        std::fprintf(stderr, "make_tvk: %s cannot be read\n", argv[i]);
        return 1;
    }
    uint8_t* out = nullptr;
    int32_t out_size = 0;
    char message[512];
    if (!convert_memory(jpeg.data(), jpeg.size(), options, &out, &out_size, message, sizeof message)) {
        std::fprintf(stderr, "make_tvk: %s: %s\n", argv[i], message);
        return 1;
    }
    std::ofstream o(argv[i + 1], std::ios::binary | std::ios::trunc);
    o.write(reinterpret_cast<const char*>(out), out_size);
    std::free(out);
    o.close();
    if (!o) {
        std::fprintf(stderr, "make_tvk: %s cannot be written\n", argv[i + 1]);
        return 1;
    }
    return 0;
}
