// One conversion each way of one JPEG file, for instruction counts of the
// model coder under valgrind's cachegrind (bench/coder_instructions.sh).
// In a build with -DTARVIK_COUNT_CODER_OPERATIONS it also prints the number
// of coder operations (coded intervals) of each direction.
//
//   bench_coder FILE [compress|restore|both]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "codec/frame/codec.h"
#include "codec/tvk/arithmetic_coder.h"

namespace {

std::vector<uint8_t> convert_memory(const std::vector<uint8_t>& in, bool& ok) {
    CodecInstance* inst = create_instance();
    set_options(inst, 1, 0);
    setup_streams(inst, in.data(), true, static_cast<int32_t>(in.size()), nullptr, true);
    uint8_t* buf = nullptr;
    int32_t size = 0;
    char msg[1024] = {};
    ok = inst && convert(inst, &buf, &size, msg, sizeof msg);
    destroy_instance(inst);
    std::vector<uint8_t> out;
    if (buf) out.assign(buf, buf + size);
    std::free(buf);
    if (!ok) std::fprintf(stderr, "bench_coder: %s\n", msg);
    return out;
}

uint64_t operations() {
#ifdef TARVIK_COUNT_CODER_OPERATIONS
    return coder_operations;
#else
    return 0;
#endif
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_coder FILE [compress|restore|both]\n");
        return 2;
    }
    const char* what = argc > 2 ? argv[2] : "both";
    std::ifstream f(argv[1], std::ios::binary);
    std::vector<uint8_t> jpeg((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    bool ok = false;
    const uint64_t before = operations();
    std::vector<uint8_t> tvk = convert_memory(jpeg, ok);
    if (!ok) return 1;
    const uint64_t compress_ops = operations() - before;
    if (std::strcmp(what, "compress") == 0) {
        std::printf("compress_operations %llu\n", static_cast<unsigned long long>(compress_ops));
        return 0;
    }
    std::vector<uint8_t> back = convert_memory(tvk, ok);
    if (!ok || back != jpeg) return 1;
    std::printf("compress_operations %llu\nrestore_operations %llu\n", static_cast<unsigned long long>(compress_ops),
                static_cast<unsigned long long>(operations() - before - compress_ops));
    return 0;
}
