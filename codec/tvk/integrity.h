// The optional integrity tag of a TVK file. It is made of leading settings
// blocks, which a reader takes as model parameters where the last block
// wins: a first block holding the tag, a second holding a 64-bit hash of
// the JPEG file that restoring produces, and then the block of the image's
// own parameters. A reader that knows nothing of the tag therefore restores
// the file as it would without one.
#pragma once

#include <cstddef>
#include <cstdint>

struct CodecInstance;

constexpr int kSettingsBlockSize = 8;  // the bytes after each block's leading 0x00

// The tag block: "TVKC", the tag's version, three zero bytes.
void integrity_tag_block(uint8_t block[kSettingsBlockSize]);
bool is_integrity_tag_block(const uint8_t block[kSettingsBlockSize]);

// The hash of a whole JPEG file, and its block (little-endian).
uint64_t integrity_hash(const uint8_t* data, size_t size);
void integrity_hash_block(uint64_t hash, uint8_t block[kSettingsBlockSize]);
uint64_t integrity_hash_from_block(const uint8_t block[kSettingsBlockSize]);

// Hashes a stream that arrives in pieces.
class IntegrityHasher {
public:
    IntegrityHasher();
    ~IntegrityHasher();
    IntegrityHasher(const IntegrityHasher&) = delete;
    IntegrityHasher& operator=(const IntegrityHasher&) = delete;
    bool ok() const { return state != nullptr; }
    void update(const uint8_t* data, size_t size);
    uint64_t digest() const;

private:
    void* state = nullptr;
};
