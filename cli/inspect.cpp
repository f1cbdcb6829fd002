// -t (restore in memory and check) and -l (list), one file after the other.
#include "cli/convert.h"
#include "cli/jpeg_info.h"
#include "cli/modes.h"
#include "cli/report.h"
#include "codec/frame/codec.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>

namespace tool {

namespace {

namespace fs = std::filesystem;

// The inputs: files as named, folders walked (hidden entries skipped),
// keeping the files whose first bytes are of a wanted kind.
std::vector<std::string> Expand(const Options& opt, bool jpegToo) {
    std::vector<std::string> files;
    for (const std::string& p : opt.paths) {
        std::error_code ec;
        if (p == "-" || !fs::is_directory(p, ec)) {
            files.push_back(p);
            continue;
        }
        fs::recursive_directory_iterator it(p, fs::directory_options::skip_permission_denied, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (!name.empty() && name[0] == '.') {
                if (it->is_directory(ec)) it.disable_recursion_pending();
                continue;
            }
            if (!it->is_regular_file(ec)) continue;
            uint8_t head[2] = {0, 0};
            FILE* f = std::fopen(it->path().string().c_str(), "rb");
            if (!f) continue;
            const size_t got = std::fread(head, 1, 2, f);
            std::fclose(f);
            const bool tvk = got == 2 && head[0] == 'J' && head[1] == 'S';
            const bool jpeg = got == 2 && head[0] == 0xFF && head[1] == 0xD8;
            if (tvk || (jpegToo && jpeg)) files.push_back(it->path().string());
        }
        if (ec) ReportFailure(p, "the folder could not be read: " + ec.message());
    }
    return files;
}

std::string SamplingText(const JpegInfo& info) {
    std::string s = std::to_string(info.sampling.size());
    for (size_t i = 0; i < info.sampling.size(); ++i)
        s += (i ? "," : " ") + std::to_string(info.sampling[i].first) + "x" + std::to_string(info.sampling[i].second);
    return s;
}

// The JPEG header of a file, reading no more of it than the header needs.
bool ReadJpegHead(const std::string& path, std::vector<uint8_t>& head, JpegInfo& info) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    size_t want = 1 << 16;
    bool needMore = true;
    while (needMore) {
        const size_t had = head.size();
        head.resize(want);
        const size_t got = std::fread(head.data() + had, 1, want - had, f);
        head.resize(had + got);
        info = ParseJpegHeader(head.data(), head.size(), needMore);
        if (got < want - had) break;  // the end of the file
        want *= 4;
    }
    std::fclose(f);
    return true;
}

}  // namespace

int RunInspect(const Options& opt) {
    const bool list = opt.action == Action::List;
    const std::vector<std::string> files = Expand(opt, list);
    unsigned failed = 0, done = 0;
    if (list && !opt.quiet)
        std::printf("%-5s %-11s %-16s %-12s %12s %12s %7s %-5s %s\n", "kind", "dimensions", "components", "coding",
                    "size", "original", "saving", "check", "name");
    for (const std::string& path : files) {
        const std::string name = DisplayName(path);
        std::vector<uint8_t> data;
        JpegInfo info;
        bool needMore = false;
        std::error_code ec;
        const bool isFile = path != "-";
        // A JPEG file is listed from its header alone; everything else is read whole.
        uint8_t head[2] = {0, 0};
        if (isFile) {
            FILE* f = std::fopen(path.c_str(), "rb");
            if (f) {
                if (std::fread(head, 1, 2, f) != 2) head[0] = 0;
                std::fclose(f);
            } else {
                ReportFailure(name, "Input file could not be opened: " + SystemReason(errno));
                ++failed;
                continue;
            }
        }
        if (list && isFile && head[0] == 0xFF && head[1] == 0xD8) {
            if (!ReadJpegHead(path, data, info)) {
                ReportFailure(name, "Input file could not be read: " + SystemReason(errno));
                ++failed;
                continue;
            }
            const uintmax_t size = fs::file_size(path, ec);
            std::printf("%-5s %-11s %-16s %-12s %12ju %12s %7s %-5s %s\n", "JPEG",
                        info.complete ? (std::to_string(info.width) + "x" + std::to_string(info.height)).c_str() : "?",
                        info.complete ? SamplingText(info).c_str() : "?", info.complete ? info.coding.c_str() : "?",
                        ec ? uintmax_t{0} : size, "-", "-", "-", name.c_str());
            ++done;
            continue;
        }
        if (!ReadFile(path, data)) {
            ReportFailure(name, "Input file could not be read: " + SystemReason(errno));
            ++failed;
            continue;
        }
        const Kind kind = KindOf(data);
        if (kind != Kind::Tvk) {
            ReportFailure(name, kind == Kind::Jpeg ? "not a TVK file (-t tests TVK files only)"
                                                   : "filetype of input stream is unknown");
            ++failed;
            continue;
        }
        // Restoring checks the integrity tag when the file has one.
        Options restore = opt;
        restore.check = false;
        restore.discardMetadata = false;
        std::vector<uint8_t> jpeg;
        std::string message;
        if (!ConvertInMemory(data, restore, jpeg, message)) {
            ReportFailure(name, message);
            ++failed;
            continue;
        }
        const bool tagged = has_integrity_tag(data.data(), data.size());
        ++done;
        if (list) {
            info = ParseJpegHeader(jpeg.data(), jpeg.size(), needMore);
            std::printf("%-5s %-11s %-16s %-12s %12zu %12zu %7s %-5s %s\n", "TVK",
                        info.complete ? (std::to_string(info.width) + "x" + std::to_string(info.height)).c_str() : "?",
                        info.complete ? SamplingText(info).c_str() : "?", info.complete ? info.coding.c_str() : "?",
                        data.size(), jpeg.size(), FormatSaving(jpeg.size(), data.size()).c_str(), tagged ? "yes" : "no",
                        name.c_str());
        } else if (opt.verbose) {
            std::fprintf(stderr, "%s: OK, restores %zu bytes%s\n", name.c_str(), jpeg.size(),
                         tagged ? ", hash checked" : "");
        }
    }
    if (!list && !opt.quiet)
        std::fprintf(stderr, "%u tested, %u failed\n", done, failed);
    return failed ? kExitFailed : kExitOk;
}

}  // namespace tool
