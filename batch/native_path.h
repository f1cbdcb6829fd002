// File names exactly as the system has them.
//
// On POSIX a path is a string of bytes. It is carried in a wxString as UTF-8
// where it is valid UTF-8; every other byte becomes a private-use character
// that turns back into the same byte, so a name that is not valid in the
// locale (such as "caf\xE9.jpg") still reaches the file it names. No
// environment variable or "~" is ever expanded. On Windows the bytes are the
// UTF-8 form of the wide path.
#pragma once

#include <wx/strconv.h>
#include <wx/string.h>

#include <filesystem>
#include <string>

inline wxString TVPathFromBytes(const std::string& bytes) {
#ifdef _WIN32
    return wxString::FromUTF8(bytes.data(), bytes.size());
#else
    static const wxMBConvUTF8 conv(wxMBConvUTF8::MAP_INVALID_UTF8_TO_PUA);
    return wxString(bytes.data(), conv, bytes.size());
#endif
}

inline std::string TVPathBytes(const wxString& path) {
#ifdef _WIN32
    const wxScopedCharBuffer b = path.utf8_str();
    return std::string(b.data(), b.length());
#else
    static const wxMBConvUTF8 conv(wxMBConvUTF8::MAP_INVALID_UTF8_TO_PUA);
    const wxScopedCharBuffer b = path.mb_str(conv);
    return b.data() ? std::string(b.data(), b.length()) : std::string();
#endif
}

inline std::filesystem::path TVFsPath(const wxString& path) {
#ifdef _WIN32
    return std::filesystem::path(path.ToStdWstring());
#else
    return std::filesystem::path(TVPathBytes(path));
#endif
}

inline wxString TVPathFromFs(const std::filesystem::path& path) {
#ifdef _WIN32
    return wxString(path.wstring());
#else
    return TVPathFromBytes(path.native());
#endif
}
