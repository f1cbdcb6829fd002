// Tells JPEG files from TVK files by their first two bytes.
#pragma once

#include <wx/string.h>

#include <cstdint>
#include <filesystem>
#include <string>

enum FileTypeCode : int32_t {
    JpegFile = 0,   // 0xFF 0xD8, the JPEG start-of-image marker
    TvkFile = 1,    // "JS", the TVK signature
    OtherFile = 2,  // anything else, fewer than two bytes, or unreadable
};

class TVFileType {
public:
    virtual ~TVFileType() = default;
    // Looks at nothing but the first two bytes; safe from any thread.
    static FileTypeCode GetFileType(const wxString& path);
    // The same for a path as the file system has it (byte-exact); when the
    // file cannot be read, OtherFile and the reason in *why.
    static FileTypeCode GetFileType(const std::filesystem::path& path, std::string* why);
};
