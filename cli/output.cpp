/*
 * Judges whether a named output may be written, and writes finished bytes to a file or to standard
 * output. OutputProblem only looks, so a file can still appear before WriteOutputFile runs; that
 * call therefore takes its own replace flag. Both writers return false with a reason in words when
 * they fail.
 */
#include "cli/output.h"
#include "codec/frame/file_path.h"

#include "cli/report.h"
#include "codec/frame/output_file.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#else
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#endif

namespace tool {

namespace fs = std::filesystem;

std::string FileIdentity(const std::string& path) {
#ifndef _WIN32
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return {};
    // An inode number is unique within one device only, so both go into the text, such as
    // 2049:131. stat follows links, so a link and its target give the same text.
    return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(st.st_ino));
#else
    // The name is UTF-8; the file system compares names without case.
    std::error_code ec;
    if (path.empty()) return {};
    auto p = fs::canonical(fs::path(std::u8string(path.begin(), path.end())), ec);
    if (ec) return {};
    std::wstring name = p.wstring();
    CharLowerBuffW(name.data(), static_cast<DWORD>(name.size()));
    const std::u8string utf8 = fs::path(name).u8string();
    return std::string(utf8.begin(), utf8.end());
#endif
}

std::string OutputProblem(const std::string& input, const std::string& output, bool force, std::string& reason) {
    std::error_code ec;
    reason.clear();
    const std::string outId = FileIdentity(output);
    // An empty identity means no such file and must not count as a match, so outId is tested
    // first.
    if (!outId.empty() && input != "-" && outId == FileIdentity(input)) return "the output is the input file";
    if (fs::is_directory(output, ec)) {
        reason = SystemReason(EISDIR);
        return "the output is a folder";
    }
    fs::path folder = fs::path(output).parent_path();
    if (folder.empty()) folder = ".";
    const fs::file_status st = fs::status(folder, ec);
    if (ec || !fs::is_directory(st)) {
        // A path that exists but is no folder sets no error, hence ENOTDIR.
        reason = SystemReason(ec ? ec.value() : ENOTDIR);
        return "the output's folder does not exist (it is not made for -o)";
    }
    // A character device (/dev/null) is written into, never replaced.
    if (fs::is_character_file(fs::symlink_status(output, ec))) return {};
    // symlink_status does not follow the link, so a dangling link counts as existing too.
    if (!force && fs::exists(fs::symlink_status(output, ec))) return "output exists (use -f to replace it)";
    return {};
}

bool WriteOutputFile(const std::string& path, const std::vector<uint8_t>& data, const std::string& attributesFrom,
                     bool replace, std::string& reason) {
    errno = 0;
    const OutputStatus status = write_whole_file(path.c_str(), data.data(), data.size(),
                                                 attributesFrom.empty() ? nullptr : attributesFrom.c_str(), replace);
    if (status == OUTPUT_OK) return true;
    reason = output_status_message(status);
    if (status == OUTPUT_OPEN_FAILED && errno != 0) reason += ": " + SystemReason(errno);
    return false;
}

bool WriteStandardOutput(const std::vector<uint8_t>& data, std::string& reason) {
#ifdef _WIN32
    // Text mode would write each 0x0A byte as 0x0D 0x0A.
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    bool ok = std::fwrite(data.data(), 1, data.size(), stdout) == data.size();
    // The flush stands before && so that it runs even after a short write; a full disk may show
    // only here.
    ok = std::fflush(stdout) == 0 && ok;
    if (!ok) reason = SystemReason(errno ? errno : EIO);
    return ok;
}

bool IsTerminal(FILE* stream) { return isatty(fileno(stream)) != 0; }

bool StandardOutputIsTerminal() { return IsTerminal(stdout); }

}  // namespace tool
