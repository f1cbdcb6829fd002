// The arithmetic coder over packed intervals, alone: the intervals that the
// workers of a multi-thread compression compute for one JPEG file are
// gathered first, then coded again and again, so the figure is the coder's
// step (ns per packed word) without the models and without waiting.
//
//   bench_intervals FILE [--repeat N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "codec/frame/codec.h"
#include "codec/frame/codec_instance.h"
#include "codec/frame/processor_variants.h"
#include "codec/frame/streams.h"
#include "codec/jpeg/jpeg_stages.h"
#include "codec/tvk/arithmetic_coder.h"
#include "codec/tvk/coefficient_coding.h"
#include "codec/tvk/tvk_stages.h"

namespace {

// Every packed word, in one growing array.
class GatherSink final : public IntervalSink {
public:
    std::vector<uint32_t> words;
    size_t used() const { return static_cast<size_t>(pos - words.data()); }

protected:
    void next_chunk() override {
        const size_t n = words.empty() ? 0 : used();
        words.resize(std::max<size_t>(1 << 20, 2 * words.size()));
        pos = words.data() + n;
        end = words.data() + words.size();
    }
};

TARVIK_PROCESSOR_VARIANTS(void, code, (ArithmeticCoder& coder, const uint32_t* words, size_t n),
                          IntervalSink::code(coder, words, n))

double seconds_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_intervals FILE [--repeat N]\n");
        return 2;
    }
    const int repeat = argc > 3 && std::strcmp(argv[2], "--repeat") == 0 ? std::atoi(argv[3]) : 5;
    std::ifstream f(argv[1], std::ios::binary);
    const std::vector<uint8_t> jpeg((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());

    CodecInstance* inst = create_instance();
    set_options(inst, 1, 0);
    setup_streams(inst, jpeg.data(), true, static_cast<int32_t>(jpeg.size()), nullptr, true);
    GatherSink sink;
    const bool ok = inst && read_jpeg(inst) && decode_scans_without_check(inst) && range_check(inst) &&
                    basis_tables(inst) && dc_forward(inst) && block_statistics(inst) &&
                    (derive_auto_model_params(inst), encode_components_to(sink, inst));
    if (!ok) {
        std::fprintf(stderr, "bench_intervals: %s: %s\n", argv[1], inst ? inst->message : "no instance");
        return 1;
    }
    const size_t n = sink.used();
    size_t long_words = 0;
    for (size_t i = 0; i < n; ++i)
        if (sink.words[i] >> 31) {
            ++long_words;
            i += 2;
        }
    // The coder as built for every x86-64 processor, and for x86-64-v3 (as
    // the program chooses it where the processor has it).
    struct Variant {
        const char* name;
        void (*code)(ArithmeticCoder&, const uint32_t*, size_t);
    };
    std::vector<Variant> variants{{"baseline", code_base}};
#if TARVIK_V3_CODE
    if (tarvik::processor_runs_x86_64_v3()) variants.push_back({"x86-64-v3", code_v3});
#endif
    std::printf("%s: %zu packed words (%zu intervals of three)\n", argv[1], n, long_words);
    for (const Variant& v : variants) {
        double best = 1e30;
        int32_t bytes = 0;
        uint64_t hash = 0;
        for (int r = 0; r < repeat; ++r) {
            DataStream out(nullptr, DataStream::MEMORY, 0, DataStream::WRITE);
            const double t0 = seconds_now();
            {
                ArithmeticCoder coder(&out, ArithmeticCoder::ENCODING);
                v.code(coder, sink.words.data(), n);
                coder.finish();
            }
            best = std::min(best, seconds_now() - t0);
            bytes = out.writer ? out.writer->get_size() : -1;
            hash = 14695981039346656037ull;  // FNV-1a of the coded bytes
            for (int32_t i = 0; i < bytes; ++i) hash = (hash ^ out.writer->peek_data()[i]) * 1099511628211ull;
        }
        std::printf("  %-10s %d bytes (hash %016llx), best %.3f s = %.2f ns per word\n", v.name, bytes,
                    static_cast<unsigned long long>(hash), best, best * 1e9 / static_cast<double>(n));
    }
    destroy_instance(inst);
    return 0;
}
