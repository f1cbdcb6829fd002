// The roads by which a JPEG input reaches the reader: whole from memory,
// from a file (read in pieces as the walk needs them), and cut where the
// watch of callers that read inputs whole settles.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "codec/frame/codec.h"
#include "test_jpeg_util.h"
#include "test_support.h"

namespace reading_roads {

using jpeg_test::Bytes;
namespace fs = std::filesystem;

struct Answer {
    bool ok = false;
    std::string message;  // the error text of a refusal
    int32_t level = 0;
    Bytes output;
};

inline Answer from_memory(const Bytes& input, int32_t threshold) {
    Answer a;
    uint8_t* out = nullptr;
    int32_t size = 0;
    char message[256] = {0};
    ConversionStatus status{};
    a.ok = convert_memory(input.data(), input.size(), {.threshold = threshold}, &out, &size, message,
                          sizeof message, &status);
    if (a.ok) a.output.assign(out, out + size);
    std::free(out);
    a.message = a.ok ? "" : message;
    a.level = status.level;
    return a;
}

inline Answer from_file(const fs::path& dir, const Bytes& input, int32_t threshold) {
    const fs::path in = dir / "in.jpg", out = dir / "out.tvk";
    tarvik_test::write_file(in, input);
    fs::remove(out);
    Answer a;
    CodecInstance* inst = create_instance();
    set_options(inst, threshold, 0);
    char message[256] = {0};
    a.ok = convert_files(inst, in.string().c_str(), out.string().c_str(), message, sizeof message);
    a.level = instance_error_level(inst);
    destroy_instance(inst);
    a.message = a.ok ? "" : message;
    if (a.ok) a.output = tarvik_test::read_file(out);
    return a;
}

// How many bytes the watch takes before it settles, fed one at a time; 0
// when it never does.
inline size_t settle_point(const Bytes& input) {
    JpegReadWatch watch;
    for (size_t i = 0; i < input.size(); ++i)
        if (!watch.feed(&input[i], 1)) return i + 1;
    return 0;
}

}  // namespace reading_roads
