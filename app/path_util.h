// Path helpers shared by the window's lists and runs.
#pragma once

#include <wx/filename.h>

// Makes a path absolute and resolves "." and "..", against the process's
// working directory when it is relative. Environment variables and "~" are
// deliberately not expanded: a file may be called "$HOME.jpg", and its output
// must stay next to it.
inline void TVNormalizePath(wxFileName& name) {
    name.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_ABSOLUTE | wxPATH_NORM_LONG | wxPATH_NORM_SHORTCUT,
                   wxEmptyString);
}
