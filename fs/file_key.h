// What identifies one version of a file of the archive: a file replaced or
// rewritten gets another key, so whatever was learnt about the old one
// (its restored bytes, its restored size) is not taken for the new one.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace tarvikfs {

struct FileKey {
    uint64_t dev = 0;
    uint64_t ino = 0;
    int64_t size = 0;
    int64_t mtime_ns = 0;

    static FileKey Of(const struct stat& st) {
        return FileKey{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                       static_cast<int64_t>(st.st_size),
                       static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    }
    bool operator==(const FileKey&) const = default;
};

struct FileKeyHash {
    size_t operator()(const FileKey& k) const {
        uint64_t h = k.dev * 0x9E3779B97F4A7C15ull;
        h ^= k.ino + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2);
        h ^= static_cast<uint64_t>(k.size) + 0x85EBCA77C2B2AE63ull + (h << 6) + (h >> 2);
        h ^= static_cast<uint64_t>(k.mtime_ns) + 0xC2B2AE3D27D4EB4Full + (h << 6) + (h >> 2);
        return static_cast<size_t>(h);
    }
};

}  // namespace tarvikfs
