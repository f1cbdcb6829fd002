// What a JPEG or TVK stream is, from its first bytes, without converting it:
// for a JPEG stream the segments up to the frame header, for a TVK stream
// the plain bytes and the arithmetic-coded JPEG header that opens its body
// (nothing of the coefficient data is decoded).
#pragma once

#include <cstddef>
#include <cstdint>

struct StreamInfo {
    int32_t file_kind = 0;     // FileKind numbering: 1 JPEG, 2 TVK
    int32_t width = 0;
    int32_t height = 0;
    int32_t components = 0;
    uint8_t frame_marker = 0;  // the SOFn marker's second byte (0xC0 baseline, 0xC2 progressive, ...)
    bool has_check = false;    // a TVK stream that carries the integrity tag
    uint64_t jpeg_size = 0;    // the restored JPEG's size where the tag records it, else 0
};

enum class StreamInfoResult {
    OK,
    NEED_MORE,    // the bytes end before what is needed; call again with more of the stream
    FORMAT,       // neither a JPEG nor a TVK stream
    UNSUPPORTED,  // a TVK stream of another format version
    DAMAGED,      // the header cannot be read (or a JPEG stream has no frame header)
    MEMORY,       // not enough memory for the decoded header
};

// Fills *info from size bytes at data. *detail (when given) receives a short
// static text saying what went wrong for any result but OK.
StreamInfoResult read_stream_info(const uint8_t* data, size_t size, StreamInfo* info, const char** detail);

// The frame header in a sequence of JPEG marker segments (each "FF xx" and a
// length) starting at data, as a JPEG stream after its SOI marker or a TVK
// stream's decoded header holds them.
StreamInfoResult read_frame_header(const uint8_t* data, size_t size, StreamInfo* info);
