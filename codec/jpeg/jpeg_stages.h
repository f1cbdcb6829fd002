// The JPEG layer: marker parsing and image set-up, stream reading, Huffman
// decoding of every scan, Huffman re-encoding and writing. Each stage is a
// function of the instance that returns success and reports trouble through
// error_level and message.
#pragma once

#include <cstdint>

struct CodecInstance;

// One marker segment (length counts the whole segment, the two marker bytes
// included; bytes start at the 0xFF).
bool parse_marker_segment(CodecInstance* inst, uint8_t type, int32_t length, const uint8_t* segment);
// Walks header_bytes, checks the frame, computes the geometry, allocates the planes.
bool setup_image(CodecInstance* inst);

// Compression stages, in pipeline order.
bool read_jpeg(CodecInstance* inst);
bool decode_scans(CodecInstance* inst);
// Re-encodes and writes the decoded planes in memory and compares the result
// with the input; raises "reconstruction of inefficient coding not supported"
// where the writer would not rebuild the input exactly.
bool check_reconstruction(CodecInstance* inst);

// Decompression stages.
bool encode_scans(CodecInstance* inst);
bool write_jpeg(CodecInstance* inst);
