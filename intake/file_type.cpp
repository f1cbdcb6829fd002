/*
 * Classifies a file by one read of its first bytes; GetFileType is ReadHead with the name record
 * dropped.
 */
#include "intake/file_type.h"

#include "codec/frame/codec.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

FileTypeCode KindOf(const unsigned char* bytes, size_t got) {
    if (got < 2) return OtherFile;
    if (bytes[0] == 0xFF && bytes[1] == 0xD8) return JpegFile;
    if (bytes[0] == 0x4A && bytes[1] == 0x53) return TvkFile;
    return OtherFile;
}

}  // namespace

FileTypeCode TVFileType::GetFileType(const std::filesystem::path& path, std::string* why) {
    return ReadHead(path, why).kind;
}

TVFileHead TVFileType::ReadHead(const std::filesystem::path& path, std::string* why) {
    TVFileHead head;
#ifdef _WIN32
    FILE* file = _wfopen(path.c_str(), L"rb");
#else
    FILE* file = std::fopen(path.c_str(), "rb");
#endif
    if (!file) {
        // A missing or unreadable file is simply "other"; the caller may
        // want to know why.
        if (why) *why = std::strerror(errno);
        return head;
    }
    unsigned char bytes[kIntegrityPrefixBytes] = {};
    const size_t got = std::fread(bytes, 1, sizeof bytes, file);
    const bool failed = std::ferror(file) != 0;
    // Saved before fclose, which may itself change errno.
    const int error = errno;
    std::fclose(file);
    if (failed) {
        if (why) *why = std::strerror(error);
        return head;
    }
    // A short read is no failure: an empty or one-byte file gets here with got below 2 and becomes
    // OtherFile, *why left untouched.
    head.kind = KindOf(bytes, got);
    if (head.kind == TvkFile) {
        IntegrityFacts facts;
        // The record counts only when the tag reads as INTEGRITY_TAGGED; any other result leaves
        // nameRecord false, whatever facts holds.
        head.nameRecord = read_integrity_facts(bytes, got, &facts) == INTEGRITY_TAGGED && facts.name_record;
    }
    return head;
}
