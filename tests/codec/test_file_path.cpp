// File names of the codec: UTF-8 everywhere, and on Windows the
// extended-length form at the system, so that a file deeper than 260
// characters converts like any other.

#include "codec/frame/codec.h"
#include "codec/frame/file_path.h"
#include "codec/frame/output_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "fault_support.h"
#include "sample_jpeg.h"
#include "test_support.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using namespace tarvik_test;
namespace fs = std::filesystem;

#ifdef _WIN32

std::wstring working_folder() {
    std::wstring folder(GetCurrentDirectoryW(0, nullptr), L'\0');
    folder.resize(GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data()));
    if (!folder.empty() && folder.back() != L'\\') folder += L'\\';
    return folder;
}

TEST(FilePath, WindowsNamesTakeTheExtendedLengthForm) {
    struct Case {
        const char* name;
        std::wstring wide;
    } cases[] = {
        {"C:\\photos\\a.jpg", L"\\\\?\\C:\\photos\\a.jpg"},
        {"C:/photos/2013/a.jpg", L"\\\\?\\C:\\photos\\2013\\a.jpg"},
        {"C:\\photos\\.\\old\\..\\a.jpg", L"\\\\?\\C:\\photos\\a.jpg"},
        {"C:\\photos\\a.jpg. ", L"\\\\?\\C:\\photos\\a.jpg"},  // as a classic name would open
        {"\\\\server\\share\\a.jpg", L"\\\\?\\UNC\\server\\share\\a.jpg"},
        {"//server/share/pics/a.jpg", L"\\\\?\\UNC\\server\\share\\pics\\a.jpg"},
        {"\\\\?\\C:\\kept/as.given", L"\\\\?\\C:\\kept/as.given"},
        {"\\\\.\\pipe\\tarvik", L"\\\\.\\pipe\\tarvik"},
        {"NUL", L"NUL"},
        {"a.jpg", L"\\\\?\\" + working_folder() + L"a.jpg"},
        {"sub/a.jpg", L"\\\\?\\" + working_folder() + L"sub\\a.jpg"},
        {"C:\\\xC3\xA9t\xC3\xA9.jpg", L"\\\\?\\C:\\\u00E9t\u00E9.jpg"},
        {"", L""},
    };
    for (const Case& c : cases) {
        std::wstring wide;
        ASSERT_TRUE(tv_wide_name(c.name, wide)) << c.name;
        EXPECT_EQ(wide, c.wide) << c.name;
    }
    std::wstring wide;
    EXPECT_FALSE(tv_wide_name("C:\\\xFF.jpg", wide));  // not UTF-8
}

// The test's own folder work past the classic limit (std::filesystem of
// the Windows runtime does not take the extended-length form).
std::wstring system_form(const fs::path& p) { return L"\\\\?\\" + p.wstring(); }
bool make_folder(const fs::path& p) { return CreateDirectoryW(system_form(p).c_str(), nullptr); }
bool remove_folder(const fs::path& p) { return RemoveDirectoryW(system_form(p).c_str()); }
// A folder that cannot be listed gives the same empty list as an empty one. Sorting makes the
// result comparable with a fixed list.
std::vector<std::string> names_in(const fs::path& p) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileW((system_form(p) + L"\\*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return names;
    do {
        const std::wstring n = found.cFileName;
        if (n == L"." || n == L"..") continue;
        // A length of -1 makes both calls count the terminator, so the buffer is one byte longer
        // than the name and pop_back takes that byte off.
        std::string utf8(static_cast<size_t>(WideCharToMultiByte(CP_UTF8, 0, n.c_str(), -1, nullptr, 0, nullptr, nullptr)), '\0');
        WideCharToMultiByte(CP_UTF8, 0, n.c_str(), -1, utf8.data(), static_cast<int>(utf8.size()), nullptr, nullptr);
        utf8.pop_back();
        names.push_back(utf8);
    } while (FindNextFileW(h, &found));
    FindClose(h);
    std::sort(names.begin(), names.end());
    return names;
}

#else

bool make_folder(const fs::path& p) { return ::mkdir(p.c_str(), 0700) == 0; }
bool remove_folder(const fs::path& p) { return ::rmdir(p.c_str()) == 0; }
std::vector<std::string> names_in(const fs::path& p) { return folder_names(p); }

#endif

// A file that does not open gives an empty vector, which fails the comparisons below because they
// expect content. The loop variable is an int so that EOF stays distinct from the byte 0xFF.
std::vector<uint8_t> read_named(const std::string& name) {
    std::vector<uint8_t> bytes;
    if (std::FILE* f = tv_fopen(name.c_str(), "rb")) {
        for (int c; (c = std::fgetc(f)) != EOF;) bytes.push_back(static_cast<uint8_t>(c));
        std::fclose(f);
    }
    return bytes;
}

// A photo four folders below the temporary folder, its path past 260
// characters: compressed there, restored there, written whole, removed.
// (Windows refuses such names in their classic form; Wine takes them in
// either form, so there the test above is the one that sees the form.)
TEST(FilePath, NamesPastTheClassicLimitConvert) {
    TempDir dir;
    // The path is made absolute because the extended-length prefix is valid only before a full
    // path.
    std::vector<fs::path> folders{fs::absolute(dir.path())};
    for (int i = 0; i < 4; ++i) {
        // Four names of 60 characters with their separators add 244 characters, while a single
        // name stays within the usual limit of 255. Parents come first, as a folder can only be
        // made inside an existing one.
        folders.push_back(folders.back() / std::string(60, char('a' + i)));
        ASSERT_TRUE(make_folder(folders.back())) << folders.back().string();
    }
    const fs::path& deep = folders.back();
    const std::string jpeg = (deep / "photo.jpg").string(), tvk = (deep / "photo.tvk").string(),
                      back = (deep / "back.jpg").string(), whole = (deep / "whole.tvk").string();
    // back.jpg is the shortest of the four file names, so this check covers the other three.
    ASSERT_GT(back.size(), 260u);
    const std::vector<uint8_t> sample = sample_jpeg();
    ASSERT_EQ(write_whole_file(jpeg.c_str(), sample.data(), sample.size(), nullptr, false), OUTPUT_OK);

    char message[1024];
    // The order matters: the second conversion reads the file the first one wrote.
    for (const auto& [from, to] : {std::pair{jpeg, tvk}, std::pair{tvk, back}}) {
        CodecInstance* inst = create_instance();
        set_options(inst, 1, 0);
        EXPECT_TRUE(convert_files(inst, from.c_str(), to.c_str(), message, sizeof message)) << message;
        destroy_instance(inst);
    }
    EXPECT_EQ(read_named(back), sample);
    EXPECT_EQ(write_whole_file(whole.c_str(), "z", 1, nullptr, false), OUTPUT_OK);
    // The second write to the same name must be refused, and the read below shows that the first
    // byte was kept.
    EXPECT_EQ(write_whole_file(whole.c_str(), "y", 1, nullptr, false), OUTPUT_EXISTS);
    EXPECT_EQ(read_named(whole), std::vector<uint8_t>{'z'});
    // An exact list also proves that no temporary file stayed behind.
    EXPECT_EQ(names_in(deep), (std::vector<std::string>{"back.jpg", "photo.jpg", "photo.tvk", "whole.tvk"}));

    for (const std::string& name : {jpeg, tvk, back, whole}) EXPECT_EQ(tv_remove(name.c_str()), 0) << name;
    EXPECT_TRUE(names_in(deep).empty());
    // Deepest first, since only an empty folder can be removed. Index 0 is the folder of TempDir
    // itself and is left alone.
    for (size_t i = folders.size() - 1; i > 0; --i) EXPECT_TRUE(remove_folder(folders[i])) << folders[i].string();
}

}  // namespace
