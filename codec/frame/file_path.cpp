#include "codec/frame/file_path.h"

#ifdef _WIN32
#include <windows.h>

#include <cwchar>
#include <string>

namespace {

bool starts_with(const std::wstring& text, const wchar_t* prefix) {
    return text.compare(0, std::wcslen(prefix), prefix) == 0;
}

// The extended-length form of a name ("\\?\C:\..." or "\\?\UNC\server\...")
// reaches past the 260 characters of a classic path, but the system takes
// it as it stands: no "/" turned into "\", no "." or ".." resolved, no
// relative name completed. So the name is first made whole the way the
// system makes a classic one (GetFullPathNameW: the working folder, the
// separators, ".", "..", trailing dots and spaces), which names the same
// file, and only then prefixed. Names already in a "\\?\" or "\\.\" form,
// and names that come out as a device ("NUL", "COM1"), stay as given.
std::wstring extended_length(const std::wstring& name) {
    if (name.empty() || starts_with(name, L"\\\\?\\") || starts_with(name, L"\\\\.\\")) return name;
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetFullPathNameW(name.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (n == 0) return name;
        if (n < full.size()) {
            full.resize(n);
            break;
        }
        full.assign(n, L'\0');  // n counts the terminating zero here
    }
    const bool drive = full.size() >= 3 && full[1] == L':' && full[2] == L'\\';
    if (drive) return L"\\\\?\\" + full;
    const bool unc = starts_with(full, L"\\\\") && !starts_with(full, L"\\\\?\\") && !starts_with(full, L"\\\\.\\");
    if (unc) return L"\\\\?\\UNC\\" + full.substr(2);
    return name;
}

// UTF-8 to UTF-16; false for text that is not valid UTF-8.
bool utf16(const char* utf8, std::wstring& wide) {
    if (!utf8) return false;
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, nullptr, 0);
    if (n <= 0) return false;
    wide.assign(static_cast<size_t>(n), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, wide.data(), n) != n) return false;
    wide.resize(static_cast<size_t>(n - 1));
    return true;
}

}  // namespace

bool tv_wide_name(const char* utf8, std::wstring& wide) {
    std::wstring name;
    if (!utf16(utf8, name)) return false;
    wide = extended_length(name);
    return true;
}

std::FILE* tv_fopen(const char* utf8_name, const char* mode) {
    std::wstring name, wmode;
    if (!tv_wide_name(utf8_name, name) || !utf16(mode, wmode)) return nullptr;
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
