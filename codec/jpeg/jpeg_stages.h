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
// Decodes every scan and, block by block as it goes, codes each one again
// and compares what the writer would make of it with the input: the verdict
// for check_reconstruction, which the instance keeps.
bool decode_scans(CodecInstance* inst);
// The same without the re-encoding (check_reconstruction then re-encodes
// the whole file).
bool decode_scans_without_check(CodecInstance* inst);
// Raises "reconstruction of inefficient coding not supported" where the
// writer would not rebuild the input exactly from the decoded planes: the
// verdict decoding reached, or, where decoding could not decide, the whole
// file re-encoded and written in memory and compared with the input.
bool check_reconstruction(CodecInstance* inst);

// Decompression stages.
bool encode_scans(CodecInstance* inst);
bool write_jpeg(CodecInstance* inst);
