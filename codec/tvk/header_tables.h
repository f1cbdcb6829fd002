// The JPEG header as the TVK body keeps it.
//
// Before coding, DHT tables equal to the typical tables of ITU-T T.81
// Annex K.3 become a two-byte reference followed by zeros, and 8-bit DQT
// tables become differences of neighbouring values; no segment changes its
// length. Decoding undoes both. With metadata discarded, only the segments
// needed to rebuild the image are kept.
#pragma once

#include <cstdint>

struct CodecInstance;

// Keeps SOF0/1/2, DHT, SOS, DQT and DRI segments, in their order.
// Fails only when the new buffer cannot be made ("out of memory error").
bool strip_metadata(CodecInstance* inst);
// Whether strip_metadata keeps a segment of this type.
bool kept_without_metadata(uint8_t type);

void encode_header_tables(uint8_t* header, int32_t size);
void decode_header_tables(uint8_t* header, int32_t size);

// Typical table k (0 luminance DC, 1 chrominance DC, 2 luminance AC,
// 3 chrominance AC): 16 code-length counts followed by the symbol values.
const uint8_t* typical_huffman_table(int k);
int typical_huffman_table_length(int k);  // 0 for k >= 4
