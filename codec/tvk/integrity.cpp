/*
 * Packs a JPEG's hash and size into three settings-sized blocks that stand ahead of the parameters
 * block, and recognises them again when a file is read. The writing side fills the blocks and
 * seals them with a checksum. On the reading side one parser gives the verdict, both for blocks
 * the decoder has gathered and for those read_integrity_facts picks out of raw bytes, so the two
 * paths agree on what counts as a tag.
 */
#include "codec/tvk/integrity.h"

#include "codec/frame/codec.h"
#include "codec/frame/codec_instance.h"

#include <cstring>

// Header-only: nothing is linked, and the hash is the library's own.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace {
constexpr uint8_t kTag[4] = {'T', 'V', 'K', 'C'};
constexpr uint8_t kTagVersion = 2;

// Least significant byte first whatever the host's byte order, so the blocks are the same on every
// machine.
void put_le64(uint64_t value, uint8_t block[kSettingsBlockSize]) {
    for (int i = 0; i < 8; ++i) block[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t get_le64(const uint8_t block[kSettingsBlockSize]) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = value << 8 | block[i];
    return value;
}

// The low 16 bits of XXH3-64 over block 0's first six bytes, block 1 and
// block 2: a bit flipped in the flags or the size is caught before anyone
// believes them.
uint16_t tag_checksum(const uint8_t blocks[3][kSettingsBlockSize]) {
    // Bytes 6 and 7 of block 0 are left out because they hold the sum itself.
    uint8_t bytes[6 + 2 * kSettingsBlockSize];
    std::memcpy(bytes, blocks[0], 6);
    std::memcpy(bytes + 6, blocks[1], kSettingsBlockSize);
    std::memcpy(bytes + 6 + kSettingsBlockSize, blocks[2], kSettingsBlockSize);
    return static_cast<uint16_t>(XXH3_64bits(bytes, sizeof bytes));
}

}  // namespace

void integrity_tag_blocks(uint64_t hash, uint64_t jpeg_size, uint8_t flags,
                          uint8_t blocks[3][kSettingsBlockSize]) {
    std::memset(blocks[0], 0, kSettingsBlockSize);
    std::memcpy(blocks[0], kTag, sizeof kTag);
    blocks[0][4] = kTagVersion;
    blocks[0][5] = flags;
    put_le64(hash, blocks[1]);
    put_le64(jpeg_size, blocks[2]);
    // Taken last, since it covers all the fields set above.
    const uint16_t sum = tag_checksum(blocks);
    blocks[0][6] = static_cast<uint8_t>(sum);
    blocks[0][7] = static_cast<uint8_t>(sum >> 8);
}

// count is the number of blocks met and may exceed four, while blocks need hold only the first
// four.
IntegrityRead parse_integrity_blocks(const uint8_t blocks[][kSettingsBlockSize], int count,
                                     IntegrityFacts* facts) {
    IntegrityFacts found{};
    IntegrityRead read = INTEGRITY_NONE;
    if (count > 0 && std::memcmp(blocks[0], kTag, sizeof kTag) == 0) {
        // Once the marker matches, the verdict stays damaged unless a branch below proves the
        // layout whole.
        read = INTEGRITY_DAMAGED;
        if (blocks[0][4] == 1) {
            // Tag, hash, parameters; nothing else in the tag block.
            if (count >= 3 && blocks[0][5] == 0 && blocks[0][6] == 0 && blocks[0][7] == 0) {
                read = INTEGRITY_TAGGED;
                found.version = 1;
                found.hash = get_le64(blocks[1]);
            }
        } else if (blocks[0][4] == kTagVersion && count >= 4 &&
                   (blocks[0][5] & ~kIntegrityNameRecord) == 0) {
            const uint16_t sum = static_cast<uint16_t>(blocks[0][6] | blocks[0][7] << 8);
            if (sum == tag_checksum(blocks)) {
                read = INTEGRITY_TAGGED;
                found.version = 2;
                found.name_record = (blocks[0][5] & kIntegrityNameRecord) != 0;
                found.hash = get_le64(blocks[1]);
                found.jpeg_size = get_le64(blocks[2]);
            }
        }
    } else if (count >= 3) {
        // tvk_encode writes at most one block without a tag, so three or more suggest a tag whose
        // marker was hit.
        read = INTEGRITY_DAMAGED;
    }
    if (facts) *facts = read == INTEGRITY_TAGGED ? found : IntegrityFacts{};
    return read;
}

void set_integrity_check(CodecInstance* inst, bool on) {
    if (inst) inst->integrity_check = on ? 1 : 0;
}

void set_integrity_name_record(CodecInstance* inst, bool appended) {
    if (inst) inst->integrity_name_record = appended ? 1 : 0;
}

IntegrityRead read_integrity_facts(const uint8_t* data, size_t size, IntegrityFacts* facts) {
    if (facts) *facts = IntegrityFacts{};
    if (!data || size < 3 || data[0] != 'J' || data[1] != 'S') return INTEGRITY_NONE;
    uint8_t blocks[4][kSettingsBlockSize];
    int count = 0;
    size_t at = 2;
    // Blocks up to the version byte, or as far as the bytes given reach.
    while (at < size && data[at] == 0x00) {
        // A block takes nine bytes with its leading zero: after four, the version byte is at 2 + 4
        // * 9 = 38.
        if (at + 1 + kSettingsBlockSize > size) break;
        if (count < 4) std::memcpy(blocks[count], data + at + 1, kSettingsBlockSize);
        ++count;
        at += 1 + kSettingsBlockSize;
    }
    const bool complete = at < size && data[at] != 0x00;
    IntegrityRead read = parse_integrity_blocks(blocks, count, facts);
    // Cut short before the tag's blocks were all seen: nothing can be said.
    if (!complete && read == INTEGRITY_DAMAGED && count < 4) {
        read = INTEGRITY_NONE;
        if (facts) *facts = IntegrityFacts{};
    }
    return read;
}

// False for a damaged tag as well as for none.
bool has_integrity_tag(const uint8_t* data, size_t size) {
    return read_integrity_facts(data, size, nullptr) == INTEGRITY_TAGGED;
}
