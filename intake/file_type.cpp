/*
 * Opens a file, reads its first two bytes and matches them against two signatures. The wxString
 * form converts its path and hands over to the path form without asking for a reason.
 */
#include "intake/file_type.h"

#include "batch/native_path.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

FileTypeCode KindOf(const unsigned char* bytes, size_t got) {
    // An empty or one-byte file reads short without an error, so it ends here as OtherFile with
    // *why untouched.
    if (got != 2) return OtherFile;
    if (bytes[0] == 0xFF && bytes[1] == 0xD8) return JpegFile;
    if (bytes[0] == 0x4A && bytes[1] == 0x53) return TvkFile;
    return OtherFile;
}

}  // namespace

FileTypeCode TVFileType::GetFileType(const wxString& path) { return GetFileType(TVFsPath(path), nullptr); }

FileTypeCode TVFileType::GetFileType(const std::filesystem::path& path, std::string* why) {
#ifdef _WIN32
    FILE* file = _wfopen(path.c_str(), L"rb");
#else
    FILE* file = std::fopen(path.c_str(), "rb");
#endif
    if (!file) {
        // A missing or unreadable file is simply "other"; the caller may
        // want to know why.
        if (why) *why = std::strerror(errno);
        return OtherFile;
    }
    unsigned char bytes[2] = {0, 0};
    const size_t got = std::fread(bytes, 1, 2, file);
    const bool failed = std::ferror(file) != 0;
    // Saved before fclose, which may overwrite errno.
    const int error = errno;
    std::fclose(file);
    if (failed) {
        if (why) *why = std::strerror(error);
        return OtherFile;
    }
    return KindOf(bytes, got);
}
