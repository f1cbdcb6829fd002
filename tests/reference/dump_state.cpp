// Writes the decoded state of one JPEG file (straight after Huffman
// decoding) for the reference encoder, and the codec's own TVK file for the
// same input, so that the two can be compared byte for byte.
//
// usage: dump_state IN.jpg STATE.dump OUT.tvk [--discard-metadata]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codec/frame/codec.h"
#include "codec/frame/codec_instance.h"
#include "codec/jpeg/jpeg_stages.h"

namespace {

// Runs the decoding stages on one instance, each only while error_level is below 1, and then
// flattens the instance into a string that becomes the dump. put appends a value's raw bytes in
// host byte order, without names or padding, so a reader must follow the exact order and widths
// used in main. Parts of varying length come after the size or count that measures them. The TVK
// file is then made separately, by convert_memory from the same JPEG bytes.
template <typename T>
void put(std::string& out, T v) {
    out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: dump_state IN.jpg STATE.dump OUT.tvk [--discard-metadata]\n");
        return 2;
    }
    // Affects only the TVK file; the dump is the same with or without it.
    bool discard = argc > 4 && std::strcmp(argv[4], "--discard-metadata") == 0;
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<uint8_t> jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    CodecInstance* inst = create_instance();
    setup_streams(inst, jpeg.data(), true, static_cast<int32_t>(jpeg.size()), nullptr, true);
    reset_instance(inst);
    if (inst->error_level < 1) read_jpeg(inst);
    if (inst->error_level < 1) decode_scans(inst);
    if (inst->error_level < 1) check_reconstruction(inst);
    if (inst->error_level >= 1) {
        // The message lives in the instance, so it is printed before the instance is destroyed.
        std::fprintf(stderr, "%s: %s\n", argv[1], inst->message);
        destroy_instance(inst);
        return 3;
    }
    std::string out("TVKDUMP1");
    put<int32_t>(out, inst->header_size);
    out.append(reinterpret_cast<const char*>(inst->header_bytes), static_cast<size_t>(inst->header_size));
    put<uint8_t>(out, inst->pad_bit);
    put<int32_t>(out, inst->scan_count);
    // The flag tells whether scan_count bytes follow: with three scans, either a lone 0 or a 1 and
    // three bytes.
    put<uint8_t>(out, inst->restart_extras ? 1 : 0);
    if (inst->restart_extras)
        out.append(reinterpret_cast<const char*>(inst->restart_extras), static_cast<size_t>(inst->scan_count));
    put<int32_t>(out, inst->trailing_size);
    if (inst->trailing_size > 0)
        out.append(reinterpret_cast<const char*>(inst->trailing_bytes), static_cast<size_t>(inst->trailing_size));
    put<int32_t>(out, inst->component_count);
    for (int c = 0; c < inst->component_count; ++c) {
        const ComponentRecord& r = inst->components[c];
        put<int32_t>(out, r.block_cols);
        put<int32_t>(out, r.block_rows);
        put<int32_t>(out, r.block_count);
        put<int32_t>(out, r.param_class);
        for (int k = 0; k < 64; ++k) put<uint16_t>(out, r.quant_table[k]);
        // Each of the 64 planes holds block_count two-byte values, so 10 blocks give 20 bytes a
        // plane and 1280 a component.
        for (int z = 0; z < 64; ++z)
            out.append(reinterpret_cast<const char*>(inst->coefficient_planes[c][z]),
                       static_cast<size_t>(r.block_count) * 2);
    }
    destroy_instance(inst);
    // The temporary stream is flushed and closed at the end of this statement, so the dump stays
    // on disk even if the conversion below fails with exit 4.
    std::ofstream(argv[2], std::ios::binary).write(out.data(), static_cast<std::streamsize>(out.size()));

    uint8_t* tvk = nullptr;
    int32_t tvk_size = 0;
    char msg[1024];
    if (!convert_memory(jpeg.data(), jpeg.size(), {.discard = static_cast<uint8_t>(discard ? 1 : 0)}, &tvk, &tvk_size, msg, sizeof msg)) {
        std::fprintf(stderr, "%s: %s\n", argv[1], msg);
        return 4;
    }
    std::ofstream(argv[3], std::ios::binary).write(reinterpret_cast<const char*>(tvk), tvk_size);
    std::free(tvk);
    return 0;
}
