/*
 * Detects an integrity tag in a file's bytes and works out a file's restored name from its suffix,
 * ignoring case.
 */
#include "fs/provisional.h"

#include "codec/frame/codec.h"

#include <cctype>

IntegrityRead read_integrity_facts(const uint8_t* data, size_t size, IntegrityFacts* facts) {
    if (!has_integrity_tag(data, size)) return INTEGRITY_NONE;
    *facts = IntegrityFacts{1, false, 0, 0};
    return INTEGRITY_TAGGED;
}

namespace {
bool EndsWithNoCase(const std::string& s, const char* suffix) {
    const std::string t(suffix);
    if (s.size() < t.size()) return false;
    // Only the name is lowered, so the suffix passed in must be lower case.
    for (size_t i = 0; i < t.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[s.size() - t.size() + i])) != t[i]) return false;
    return true;
}
bool HasJpegSuffix(const std::string& n) {
    return EndsWithNoCase(n, ".jpg") || EndsWithNoCase(n, ".jpeg") || EndsWithNoCase(n, ".jpe") ||
           EndsWithNoCase(n, ".jfif");
}
}  // namespace

std::string restored_name(const std::string& name, bool name_record, bool* gained_jpg) {
    if (gained_jpg) *gained_jpg = false;
    if (EndsWithNoCase(name, ".tvk")) {
        std::string left = name.substr(0, name.size() - 4);
        // "a.jpg.tvk" becomes "a.jpg" either way; "a.tvk" becomes "a" with a name record, else
        // "a.jpg" with gained_jpg set.
        if (name_record || HasJpegSuffix(left)) return left;
        if (gained_jpg) *gained_jpg = true;
        return left + ".jpg";
    }
    // A dot before the last slash belongs to a folder: "x.y/photo" becomes "x.y/photo.jpg", but
    // "x/photo.png" becomes "x/photo.jpg".
    const size_t slash = name.rfind('/');
    const size_t dot = name.rfind('.');
    if (gained_jpg) *gained_jpg = true;
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
        return name.substr(0, dot) + ".jpg";
    return name + ".jpg";
}
