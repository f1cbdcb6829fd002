// Path helpers shared by the window's lists and runs.
//
// Paths are data: environment variables ("$HOME", "$(...)", "%TEMP%") and
// "~" are never expanded, so a file may be called "$HOME.jpg" or
// "$(date).jpg", and its output stays next to it.
#pragma once

#include "intake/wx_path.h"

#include <wx/filename.h>

#include <cstdint>
#include <filesystem>
#include <system_error>

// Makes a path absolute and resolves "." and "..", against the process's
// working directory when it is relative.
inline void TVNormalizePath(wxFileName& name) {
    name.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_ABSOLUTE | wxPATH_NORM_LONG | wxPATH_NORM_SHORTCUT,
                   wxEmptyString);
}

// True when both name the same file: the same existing file whichever way
// it is written (links, case where the file system ignores it), or, when
// either does not exist, the same normalised text. Unlike
// wxFileName::SameAs nothing is expanded.
inline bool TVSamePath(const wxFileName& a, const wxFileName& b) {
    wxFileName x(a), y(b);
    TVNormalizePath(x);
    TVNormalizePath(y);
    std::error_code ec;
    const bool same = std::filesystem::equivalent(TVFsPath(x.GetFullPath()), TVFsPath(y.GetFullPath()), ec);
    if (!ec) return same;
#ifdef _WIN32
    return x.GetFullPath().CmpNoCase(y.GetFullPath()) == 0;
#else
    return x.GetFullPath() == y.GetFullPath();
#endif
}

// An existing regular file (through links), named byte for byte.
inline bool TVFileExists(const wxString& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(TVFsPath(path), ec);
}

// The size of an existing file; false when there is none.
inline bool TVFileSize(const wxString& path, uint64_t& size) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(TVFsPath(path), ec);
    if (ec) return false;
    size = static_cast<uint64_t>(n);
    return true;
}
