// The picture of a TVK file at thumbnail size: the stream is restored
// through the library, and the JPEG picture decoded by libjpeg at the
// smallest of its scales (1/8 to 8/8) that covers the asked size, then
// shrunk by averaging over each pixel's area to fit it. Needs nothing of
// Windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct TVThumbnail {
    unsigned width = 0;
    unsigned height = 0;
    std::vector<uint8_t> rgb;  // rows top to bottom, 3 bytes a pixel
};

// The picture of the TVK stream `tvk` within a square of `side` pixels
// (never enlarged). False, with a message in `error`, for a stream that is
// no TVK stream, does not restore or holds no picture libjpeg can decode.
bool TVMakeThumbnail(const uint8_t* tvk, size_t size, unsigned side, TVThumbnail& out, std::string& error);

// The scale numerator (over 8) that the decoder is asked for: the smallest
// whose picture covers `side` on its longer edge, 8 when none does.
unsigned TVThumbnailScale(unsigned width, unsigned height, unsigned side);
