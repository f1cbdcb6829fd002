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

// Restoring on two threads or more: the Huffman coding of the scans on a
// thread of its own beside the model decoder. Each component, once decoded,
// gets its DC values restored (on a copy of its DC plane) and is coded at
// once: a scan of that component alone whole, an interleaved scan as that
// component's part; the parts are spliced in MCU order when the scan's last
// component is there. The bytes are those encode_scans makes, always.
struct ConcurrentWriter;
// For a restore whose image is set up (before the first component is
// decoded): starts the writer, or returns none (no memory, no thread), and
// the caller encodes after decoding as on one thread. prepare runs first on
// the writer's instance (the tables that restore_dc needs); restore_dc(c)
// restores component c's DC values in place.
ConcurrentWriter* start_concurrent_writer(CodecInstance* inst, bool (*prepare)(CodecInstance*),
                                          bool (*restore_dc)(CodecInstance*, int c));
// Component c is decoded (components come in order).
void concurrent_writer_ready(ConcurrentWriter* writer, int c);
// Waits for the writer (use false: decoding failed, it stops at once) and
// frees it. True when it coded every scan: inst then holds them as
// encode_scans leaves them. False leaves inst as it was (the planes as
// decoded), for encoding on this thread, which reports what went wrong.
bool finish_concurrent_writer(CodecInstance* inst, ConcurrentWriter* writer, bool use);
