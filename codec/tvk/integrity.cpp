/*
 * Builds and recognises the tag block, packs a hash into a settings block and back, and hashes
 * JPEG bytes with XXH3, in one call or piece by piece through IntegrityHasher. Both ways give the
 * same value for the same bytes, so either can check the other's result.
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
constexpr uint8_t kTagVersion = 1;
}  // namespace

void integrity_tag_block(uint8_t block[kSettingsBlockSize]) {
    std::memset(block, 0, kSettingsBlockSize);
    std::memcpy(block, kTag, sizeof kTag);
    block[4] = kTagVersion;
}

bool is_integrity_tag_block(const uint8_t block[kSettingsBlockSize]) {
    // Looks at the first five bytes only; the three zero bytes after the version are not compared.
    return std::memcmp(block, kTag, sizeof kTag) == 0 && block[4] == kTagVersion;
}

uint64_t integrity_hash(const uint8_t* data, size_t size) { return XXH3_64bits(data, size); }

void integrity_hash_block(uint64_t hash, uint8_t block[kSettingsBlockSize]) {
    for (int i = 0; i < 8; ++i) block[i] = static_cast<uint8_t>(hash >> (8 * i));
}

uint64_t integrity_hash_from_block(const uint8_t block[kSettingsBlockSize]) {
    uint64_t hash = 0;
    for (int i = 7; i >= 0; --i) hash = hash << 8 | block[i];
    return hash;
}

IntegrityHasher::IntegrityHasher() {
    XXH3_state_t* s = XXH3_createState();
    if (s && XXH3_64bits_reset(s) != XXH_OK) {
        XXH3_freeState(s);
        s = nullptr;
    }
    state = s;
}

IntegrityHasher::~IntegrityHasher() { XXH3_freeState(static_cast<XXH3_state_t*>(state)); }

void IntegrityHasher::update(const uint8_t* data, size_t size) {
    if (state) XXH3_64bits_update(static_cast<XXH3_state_t*>(state), data, size);
}

// Without a state, update() drops its input and this returns 0, so callers must ask ok() to tell
// that from a real hash.
uint64_t IntegrityHasher::digest() const {
    return state ? XXH3_64bits_digest(static_cast<const XXH3_state_t*>(state)) : 0;
}

void set_integrity_check(CodecInstance* inst, bool on) {
    if (inst) inst->integrity_check = on ? 1 : 0;
}

bool has_integrity_tag(const uint8_t* data, size_t size) {
    // The size test, at least 3 + 8 = 11 bytes, must come before any byte is read; data[2] is the
    // first block's leading zero.
    return data && size >= 3 + kSettingsBlockSize && data[0] == 'J' && data[1] == 'S' && data[2] == 0 &&
           is_integrity_tag_block(data + 3);
}
