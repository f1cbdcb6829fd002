/*
 * Computes XXH3-64 in one call or over successive pieces; the same bytes give the same value
 * however they are split.
 */
#include "codec/frame/content_hash.h"

// Header-only: nothing is linked, and the hash is the library's own.
#define XXH_INLINE_ALL
#include <xxhash.h>

uint64_t integrity_hash(const uint8_t* data, size_t size) { return XXH3_64bits(data, size); }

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

// Without a state, update() drops its bytes and this returns 0, which a real hash could also be,
// so callers must ask ok().
uint64_t IntegrityHasher::digest() const {
    return state ? XXH3_64bits_digest(static_cast<const XXH3_state_t*>(state)) : 0;
}
