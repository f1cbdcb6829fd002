#include "codec/frame/file_path.h"

#ifdef _WIN32
#include <windows.h>

#include <string>

bool tv_wide_name(const char* utf8, std::wstring& wide) {
    if (!utf8) return false;
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, nullptr, 0);
    if (n <= 0) return false;
    wide.assign(static_cast<size_t>(n), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, wide.data(), n) != n) return false;
    wide.resize(static_cast<size_t>(n - 1));
    return true;
}

std::FILE* tv_fopen(const char* utf8_name, const char* mode) {
    std::wstring name, wmode;
    if (!tv_wide_name(utf8_name, name) || !tv_wide_name(mode, wmode)) return nullptr;
    return _wfopen(name.c_str(), wmode.c_str());
}

int tv_remove(const char* utf8_name) {
    std::wstring name;
    if (!tv_wide_name(utf8_name, name)) return -1;
    return _wremove(name.c_str());
}

#else

std::FILE* tv_fopen(const char* utf8_name, const char* mode) { return std::fopen(utf8_name, mode); }

int tv_remove(const char* utf8_name) { return std::remove(utf8_name); }

#endif
