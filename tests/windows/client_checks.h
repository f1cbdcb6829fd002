// What the Windows test clients share: a check line per step, waiting while
// the apartment's messages are pumped, file names and stems.
#pragma once

#include <windows.h>

#include <cstdio>
#include <string>

namespace client {

inline int failures = 0;

inline void Check(bool ok, const char* what, HRESULT hr = S_OK) {
    std::printf("%s: %s (0x%08lx)\n", ok ? "ok" : "FAIL", what, static_cast<unsigned long>(hr));
    std::fflush(stdout);
    if (!ok) ++failures;
}

inline bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Pumps messages (the clients are single-threaded apartments) while waiting.
template <class Done>
bool WaitFor(Done done, DWORD ms) {
    const ULONGLONG end = GetTickCount64() + ms;
    while (!done()) {
        if (GetTickCount64() > end) return false;
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        Sleep(50);
    }
    return true;
}

// A path's last component without its extension.
inline std::wstring Stem(const std::wstring& path) {
    size_t slash = path.find_last_of(L"\\/");
    std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
    size_t dot = name.find_last_of(L'.');
    return dot == std::wstring::npos ? name : name.substr(0, dot);
}

}  // namespace client
