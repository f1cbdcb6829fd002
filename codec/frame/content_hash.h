// The hash of a whole JPEG file that the integrity tag carries
// (codec/tvk/integrity.h): XXH3-64, at once or over pieces as they arrive.
#pragma once

#include <cstddef>
#include <cstdint>

uint64_t integrity_hash(const uint8_t* data, size_t size);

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
