// What -l shows of a JPEG stream, read from its header segments only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tool {

struct JpegInfo {
    bool complete = false;  // a frame header was found
    int width = 0;
    int height = 0;
    std::string coding;     // "sequential", "progressive", "lossless", ...
    std::vector<std::pair<int, int>> sampling;  // per component: horizontal, vertical
};

// Parses the segments up to the frame header. needMore is set when the
// bytes end before it (read more of the file and call again).
JpegInfo ParseJpegHeader(const uint8_t* data, size_t size, bool& needMore);

}  // namespace tool
