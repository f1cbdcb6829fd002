// Tells JPEG files from TVK files by their first two bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

enum FileTypeCode : int32_t {
    JpegFile = 0,   // 0xFF 0xD8, the JPEG start-of-image marker
    TvkFile = 1,    // "JS", the TVK signature
    OtherFile = 2,  // anything else, fewer than two bytes, or unreadable
};

// What a file's first bytes say: its kind and, for a TVK file whose
// integrity tag holds the name record, that its name is the JPEG file's
// whole name with ".tvk" appended.
struct TVFileHead {
    FileTypeCode kind = OtherFile;
    bool nameRecord = false;
};

class TVFileType {
public:
    virtual ~TVFileType() = default;
    // The kind and the name record, from one read of the file's first bytes
    // (the few that the integrity tag needs); safe from any thread. When the
    // file cannot be read: OtherFile and the reason in *why.
    static TVFileHead ReadHead(const std::filesystem::path& path, std::string* why);
    // Looks at nothing but the first two bytes, of a path as the file
    // system has it (byte-exact); safe from any thread. When the file cannot
    // be read: OtherFile and, given why, the reason in *why.
    static FileTypeCode GetFileType(const std::filesystem::path& path, std::string* why = nullptr);
};
