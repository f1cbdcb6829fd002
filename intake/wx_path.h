// The window's side of file names and messages: wxString in the toolkit's
// classes, std::filesystem::path and 8-bit text in the batch engine and the
// folder scan (batch/native_path.h). Every conversion between the two
// happens here.
//
// On POSIX a path is a string of bytes. It is carried in a wxString as UTF-8
// where it is valid UTF-8; every other byte becomes a private-use character
// that turns back into the same byte, so a name that is not valid in the
// locale (such as "caf\xE9.jpg") still reaches the file it names. On Windows
// the bytes are the UTF-8 form of the wide path.
#pragma once

#include "batch/native_path.h"
#include "intake/output_names.h"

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

// A message of the engine (the codec's 8-bit text) as wide text. The
// runtime's multibyte conversion comes first; a text it cannot convert (a
// file name in another encoding, say) is taken byte for byte rather than lost.
inline wxString TVMessageText(const std::string& text) {
    wxString s(text.c_str(), wxConvLibc);
    if (s.empty() && !text.empty()) s = wxString(text.c_str(), wxConvISO8859_1);
    return s;
}

// The names the window gives its outputs, for the last component of an
// input's path (intake/output_names.h): compressing replaces the extension
// by "tvk"; restoring removes the ".tvk" that a name record vouches for,
// else the ".tvk" of a name that then still ends in a JPEG suffix, else
// replaces the extension by "jpg".
inline wxString TVWindowCompressedName(const wxString& name) {
    return TVPathFromBytes(window_compressed_name(TVPathBytes(name)));
}

inline wxString TVRestoredName(const wxString& name, bool nameRecord) {
    return TVPathFromBytes(restored_name(TVPathBytes(name), nameRecord));
}
