// File names in the codec are UTF-8 byte strings on every system. On Windows
// they become UTF-16 at the call into the system, so that any name the file
// system can hold can be opened, whatever the ANSI code page.
#pragma once

#include <cstdio>
#ifdef _WIN32
#include <string>
#endif

// std::fopen with a UTF-8 name; null when the file cannot be opened or the
// name is not valid UTF-8 (on Windows).
std::FILE* tv_fopen(const char* utf8_name, const char* mode);
// std::remove with a UTF-8 name; 0 on success.
int tv_remove(const char* utf8_name);

#ifdef _WIN32
// The UTF-16 form of a UTF-8 name, as the system takes it: completed and in
// the extended-length form ("\\?\C:\...", "\\?\UNC\server\share\..."), so
// that names past 260 characters open too. False for a name that is not
// valid UTF-8.
bool tv_wide_name(const char* utf8_name, std::wstring& wide);
#endif
