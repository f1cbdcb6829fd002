/*
 * Walks the marker segments of a JPEG stream until it meets a frame header, then takes the size,
 * sampling factors and coding from it. Any early return leaves complete false; needMore separates
 * data that merely ends too soon from data that more bytes would not help.
 */
#include "cli/jpeg_info.h"

namespace tool {

namespace {

// The default serves the remaining frame markers, 0xC5 to 0xC7 and 0xCD to 0xCF, since the caller
// passes no others.
const char* CodingOf(uint8_t marker) {
    switch (marker) {
        case 0xC0: case 0xC1: case 0xC9: return "sequential";
        case 0xC2: case 0xCA: return "progressive";
        case 0xC3: case 0xCB: return "lossless";
        default: return "hierarchical";
    }
}

}  // namespace

JpegInfo ParseJpegHeader(const uint8_t* data, size_t size, bool& needMore) {
    JpegInfo info;
    needMore = false;
    if (size < 2 || data[0] != 0xFF || data[1] != 0xD8) return info;
    size_t pos = 2;
    for (;;) {
        while (pos < size && data[pos] == 0xFF && pos + 1 < size && data[pos + 1] == 0xFF) ++pos;  // fill bytes
        if (pos + 4 > size) {
            needMore = true;
            return info;
        }
        if (data[pos] != 0xFF) return info;
        const uint8_t marker = data[pos + 1];
        if (marker == 0xD9 || marker == 0xDA) return info;  // no frame header before the scans
        // Big-endian, and counting its own two bytes but not the marker: a length of 16 at
        // position 2 leads to position 20.
        const size_t length = static_cast<size_t>(data[pos + 2]) << 8 | data[pos + 3];
        if (length < 2) return info;
        // 0xC4, 0xC8 and 0xCC lie in the range but do not start a frame.
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            if (pos + 2 + length > size) {
                needMore = true;
                return info;
            }
            const uint8_t* f = data + pos + 4;
            if (length < 8) return info;
            info.height = f[1] << 8 | f[2];
            info.width = f[3] << 8 | f[4];
            const int components = f[5];
            // Three components need a length of at least 17; this keeps the loop inside the
            // segment.
            if (length < 8 + 3 * static_cast<size_t>(components)) return info;
            // One byte holds both factors, so 0x21 gives 2 and 1.
            for (int c = 0; c < components; ++c) info.sampling.emplace_back(f[7 + 3 * c] >> 4, f[7 + 3 * c] & 15);
            info.coding = CodingOf(marker);
            info.complete = true;
            return info;
        }
        // This may land past the end of the data; the size test at the top then asks for more.
        pos += 2 + length;
    }
}

}  // namespace tool
