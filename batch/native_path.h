// File names exactly as the system has them, without the toolkit.
//
// The batch engine and the folder scan carry paths as std::filesystem::path,
// whose native form is the system's own: bytes on POSIX (a name that is not
// valid UTF-8, such as "caf\xE9.jpg", still reaches the file it names), wide
// text on Windows. The tool and the codec take 8-bit names: on POSIX the
// bytes themselves, on Windows their UTF-8 form. No environment variable or
// "~" is ever expanded.
#pragma once

#include <cstdint>
#include <cwctype>
#include <filesystem>
#include <string>

// The path of an 8-bit name (POSIX: bytes; Windows: UTF-8).
inline std::filesystem::path TVNativePath(const std::string& bytes) {
#ifdef _WIN32
    return std::filesystem::path(std::u8string(bytes.begin(), bytes.end()));
#else
    return std::filesystem::path(bytes);
#endif
}

// The 8-bit name of a path, the inverse of TVNativePath.
inline std::string TVNativeBytes(const std::filesystem::path& path) {
#ifdef _WIN32
    const std::u8string u = path.u8string();
    return std::string(u.begin(), u.end());
#else
    return path.native();
#endif
}

namespace native_path_detail {

inline void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

inline char32_t Lower(char32_t c) {
    if constexpr (sizeof(wchar_t) < 4) {
        if (c > 0xFFFF) return c;  // outside what the runtime's wide characters hold
    }
    return static_cast<char32_t>(std::towlower(static_cast<wint_t>(c)));
}

}  // namespace native_path_detail

// A name's letters without case, for comparing names as a case-blind file
// system would: the UTF-8 form with every letter lowered. On POSIX a byte
// that is no part of valid UTF-8 is kept as it is, so two names that differ
// in such bytes never share a key.
inline std::string TVLowerCaseKey(const std::string& bytes) {
    using native_path_detail::AppendUtf8;
    using native_path_detail::Lower;
    std::string key;
    key.reserve(bytes.size());
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    for (size_t i = 0; i < n;) {
        const unsigned char b = s[i];
        if (b < 0x80) {
            key += static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b);
            ++i;
            continue;
        }
        // The length and the smallest code point of a well-formed sequence.
        size_t len = 0;
        char32_t c = 0, least = 0;
        if ((b & 0xE0) == 0xC0) len = 2, c = b & 0x1F, least = 0x80;
        else if ((b & 0xF0) == 0xE0) len = 3, c = b & 0x0F, least = 0x800;
        else if ((b & 0xF8) == 0xF0) len = 4, c = b & 0x07, least = 0x10000;
        bool valid = len != 0 && i + len <= n;
        for (size_t k = 1; valid && k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) valid = false;
            else c = (c << 6) | (s[i + k] & 0x3F);
        }
        valid = valid && c >= least && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
        if (!valid) {
            key += static_cast<char>(b);
            ++i;
            continue;
        }
        AppendUtf8(key, Lower(c));
        i += len;
    }
    return key;
}

inline std::string TVLowerCaseKey(const std::filesystem::path& path) { return TVLowerCaseKey(TVNativeBytes(path)); }
