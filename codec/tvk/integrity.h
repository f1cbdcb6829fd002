// The optional integrity tag of a TVK file. It is made of leading settings
// blocks, which a reader takes as model parameters where the last block
// wins, so that a reader that knows nothing of the tag restores the file as
// it would without one:
//
//   block 0  'T' 'V' 'K' 'C', the tag's version (2), flags, and the low 16
//            bits (little-endian) of XXH3-64 over block 0's first six
//            bytes and blocks 1 and 2; flags bit 0, the name record: the
//            TVK file was named by appending ".tvk" to the JPEG's name
//   block 1  XXH3-64 of the JPEG file that restoring produces
//   block 2  that JPEG's size in bytes
//   block 3  the image's own model parameters
//
// Version 1 (still read) had "TVKC", 1 and three zero bytes, the hash, and
// then the parameters. Leading blocks that begin like a tag but do not
// parse, and three or more leading blocks without a tag (which no writer
// but the tag's writes), are a damaged tag: never read as a plain file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/frame/codec.h"
#include "codec/frame/content_hash.h"

constexpr int kSettingsBlockSize = 8;  // the bytes after each block's leading 0x00

constexpr uint8_t kIntegrityNameRecord = 0x01;  // flags bit 0

// The three tag blocks of version 2 (each without its leading 0x00).
void integrity_tag_blocks(uint64_t hash, uint64_t jpeg_size, uint8_t flags,
                          uint8_t blocks[3][kSettingsBlockSize]);

// What a stream's leading settings blocks say of the tag: `blocks` holds
// the first min(count, 4) of them and `count` how many there are (all
// of them: the caller has read up to the version byte).
IntegrityRead parse_integrity_blocks(const uint8_t blocks[][kSettingsBlockSize], int count,
                                     IntegrityFacts* facts);
