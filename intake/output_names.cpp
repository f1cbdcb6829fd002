#include "intake/output_names.h"

#include <cstddef>

namespace {

// Where the last component starts (after the last separator; both kinds on
// Windows, where '\\' cannot be part of a name).
size_t component_start(const std::string& name) {
#ifdef _WIN32
    const size_t slash = name.find_last_of("/\\");
#else
    const size_t slash = name.rfind('/');
#endif
    return slash == std::string::npos ? 0 : slash + 1;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// True when the last component ends in `suffix` (lower case, with its dot)
// and has something before it.
bool ends_with_suffix(const std::string& name, const std::string& suffix) {
    const size_t start = component_start(name);
    if (name.size() - start <= suffix.size()) return false;
    const size_t at = name.size() - suffix.size();
    for (size_t i = 0; i < suffix.size(); ++i)
        if (lower(name[at + i]) != suffix[i]) return false;
    return true;
}

// The name without its extension: the last '.' of the last component, when
// it is not the component's first character.
std::string without_extension(const std::string& name) {
    const size_t start = component_start(name);
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot <= start) return name;
    return name.substr(0, dot);
}

}  // namespace

std::string tool_compressed_name(const std::string& jpeg_name) { return jpeg_name + ".tvk"; }

std::string window_compressed_name(const std::string& jpeg_name) { return without_extension(jpeg_name) + ".tvk"; }

bool has_jpeg_suffix(const std::string& name) {
    for (const char* suffix : {".jpg", ".jpeg", ".jpe", ".jfif"})
        if (ends_with_suffix(name, suffix)) return true;
    return false;
}

std::string restored_name(const std::string& tvk_name, bool name_record, bool* gained_jpg) {
    if (gained_jpg) *gained_jpg = false;
    if (ends_with_suffix(tvk_name, ".tvk")) {
        std::string base = tvk_name.substr(0, tvk_name.size() - 4);
        if (name_record || has_jpeg_suffix(base)) return base;
        if (gained_jpg) *gained_jpg = true;
        return base + ".jpg";
    }
    if (gained_jpg) *gained_jpg = !ends_with_suffix(tvk_name, ".jpg");
    return without_extension(tvk_name) + ".jpg";
}
