// Stand-ins for the integrity facts and the names rule until they are part
// of the codec and the names library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t kIntegrityPrefixBytes = 39;
struct IntegrityFacts {
    int32_t version;
    bool name_record;
    uint64_t jpeg_size;
    uint64_t hash;
};
enum IntegrityRead : int32_t { INTEGRITY_NONE = 0, INTEGRITY_TAGGED = 1, INTEGRITY_DAMAGED = 2 };
IntegrityRead read_integrity_facts(const uint8_t* data, size_t size, IntegrityFacts* facts);
std::string restored_name(const std::string& tvk_name, bool name_record, bool* gained_jpg = nullptr);
