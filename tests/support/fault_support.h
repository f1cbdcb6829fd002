// Helpers for the tests of failures around files: a small file system that
// fills up, JPEG files of a chosen size, and file listings.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "codec_memory.h"
#include "sample_jpeg.h"
#include "test_support.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#endif

namespace tarvik_test {

// A tmpfs of `bytes` mounted on an empty scratch folder of the test's own,
// unmounted with the object. Mounting needs root (CI runs as root); ok()
// tells whether it worked, so a test can skip elsewhere.
class ScratchTmpfs {
public:
    ScratchTmpfs(const std::filesystem::path& where, uint64_t bytes) : path_(where) {
#ifndef _WIN32
        std::error_code ec;
        std::filesystem::create_directories(where, ec);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0777";
        mounted_ = ::mount("tmpfs", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
#else
        (void)bytes;
#endif
    }
    ~ScratchTmpfs() {
#ifndef _WIN32
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
#endif
    }
    ScratchTmpfs(const ScratchTmpfs&) = delete;
    ScratchTmpfs& operator=(const ScratchTmpfs&) = delete;
    bool ok() const { return mounted_; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    bool mounted_ = false;
};

// base (a JPEG file) with COM segments of pseudo-random bytes after its SOI,
// `extra` bytes in all: the TVK file grows by about as much, since such
// bytes do not compress.
inline std::vector<uint8_t> padded_jpeg(const std::vector<uint8_t>& base, size_t extra) {
    std::vector<uint8_t> out(base.begin(), base.begin() + 2);
    uint32_t x = 0x12345678u;
    while (extra > 4) {
        const size_t payload = std::min<size_t>(extra - 4, 60000);
        out.insert(out.end(), {0xFF, 0xFE, static_cast<uint8_t>((payload + 2) >> 8),
                               static_cast<uint8_t>((payload + 2) & 0xFF)});
        for (size_t i = 0; i < payload; ++i) {
            x = x * 1664525u + 1013904223u;
            out.push_back(static_cast<uint8_t>(x >> 24));
        }
        extra -= payload + 4;
    }
    out.insert(out.end(), base.begin() + 2, base.end());
    return out;
}

// in.jpg (a JPEG file of about 20 kB) and in.tvk (its TVK file) in folder,
// for the full-disk tests: outputs of a few 4 KiB pages in both directions.
struct FullDiskInputs {
    std::vector<uint8_t> jpeg, tvk;
    explicit FullDiskInputs(const std::filesystem::path& folder)
        : jpeg(padded_jpeg(sample_jpeg(), 20000)) {
        codec_convert(jpeg, tvk);
        write_file(folder / "in.jpg", jpeg);
        write_file(folder / "in.tvk", tvk);
    }
};

#ifndef _WIN32
// The attributes of a photo of 2013 that only its owner and group may read.
constexpr unsigned kPhotoMode = 0640;
constexpr long kPhotoTime = 1370000000;  // June 2013

inline bool give_photo_attributes(const std::filesystem::path& file) {
    const struct timespec times[2] = {{1360000000, 0}, {kPhotoTime, 0}};
    return ::chmod(file.c_str(), kPhotoMode) == 0 && ::utimensat(AT_FDCWD, file.c_str(), times, 0) == 0;
}

// Whether file has those attributes.
inline bool has_photo_attributes(const std::filesystem::path& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 && (st.st_mode & 07777) == kPhotoMode && st.st_mtim.tv_sec == kPhotoTime;
}
#endif

// The names in a folder as UTF-8, sorted (no recursion).
inline std::vector<std::string> folder_names(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
        const std::u8string name = e.path().filename().u8string();
        names.emplace_back(name.begin(), name.end());
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace tarvik_test
