// -t (restore in memory and check) and -l (list), one file after the other.
#include "cli/convert.h"
#include "codec/frame/file_path.h"
#include "cli/jpeg_info.h"
#include "cli/modes.h"
#include "cli/report.h"
#include "cli/signals.h"
#include "codec/frame/codec.h"

#include "batch/worker_count.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

namespace tool {

namespace {

namespace fs = std::filesystem;

// The inputs: files as named, folders walked (hidden entries skipped),
// keeping the files whose first bytes are of a wanted kind.
std::vector<std::string> Expand(const Options& opt, bool jpegToo) {
    std::vector<std::string> files;
    for (const std::string& p : opt.paths) {
        std::error_code ec;
        // A named path is kept whatever its kind, even if it does not exist; InspectOne reports
        // the problem when its turn comes.
        if (p == "-" || !fs::is_directory(p, ec)) {
            files.push_back(p);
            continue;
        }
        fs::recursive_directory_iterator it(p, fs::directory_options::skip_permission_denied, ec), end;
        // increment sets ec afresh before the condition reads it, so a failed type query on one
        // entry does not end the walk, while a failed step does.
        for (; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (!name.empty() && name[0] == '.') {
                // Skipping the entry alone would still let the next increment descend into the
                // hidden folder.
                if (it->is_directory(ec)) it.disable_recursion_pending();
                continue;
            }
            if (!it->is_regular_file(ec)) continue;
            uint8_t head[2] = {0, 0};
            FILE* f = tv_fopen(it->path().string().c_str(), "rb");
            if (!f) continue;
            const size_t got = std::fread(head, 1, 2, f);
            std::fclose(f);
            const bool tvk = got == 2 && head[0] == 'J' && head[1] == 'S';
            const bool jpeg = got == 2 && head[0] == 0xFF && head[1] == 0xD8;
            // With jpegToo false, JPEG files found in folders are left out silently, whereas one
            // named directly still reaches InspectOne.
            if (tvk || (jpegToo && jpeg)) files.push_back(it->path().string());
        }
        // Files found before the error stay in the list.
        if (ec) ReportFailure(p, "the folder could not be read: " + ec.message());
    }
    return files;
}

// Gives the component count, then each component's factors: three components with 2x2, 1x1 and 1x1
// become "3 2x2,1x1,1x1".
std::string SamplingText(const JpegInfo& info) {
    std::string s = std::to_string(info.sampling.size());
    for (size_t i = 0; i < info.sampling.size(); ++i)
        s += (i ? "," : " ") + std::to_string(info.sampling[i].first) + "x" + std::to_string(info.sampling[i].second);
    return s;
}

// The geometry columns (info) show "?" where the header could not be read,
// "-" where it was not looked at (a tagged TVK file listed from its first
// bytes).
std::string Row(const char* kind, const JpegInfo* info, const std::string& size, const std::string& original,
                const std::string& saving, const char* check, const char* record, const std::string& name) {
    const bool known = info && info->complete;
    const char* none = info ? "?" : "-";
    const std::string dims = known ? std::to_string(info->width) + "x" + std::to_string(info->height) : none;
    char buf[256];
    std::snprintf(buf, sizeof buf, "%-5s %-11s %-16s %-12s %12s %12s %7s %-5s %-6s ", kind, dims.c_str(),
                  known ? SamplingText(*info).c_str() : none, known ? info->coding.c_str() : none, size.c_str(),
                  original.c_str(), saving.c_str(), check, record);
    return buf + name + "\n";
}

std::string JpegRow(const JpegInfo& info, uintmax_t size, const std::string& name) {
    return Row("JPEG", &info, std::to_string(size), "-", "-", "-", "-", name);
}

const char* CheckText(IntegrityRead read, const IntegrityFacts& facts) {
    if (read != INTEGRITY_TAGGED) return "no";
    return facts.version >= 2 ? "v2" : "v1";
}

// The JPEG header of a file, reading no more of it than the header needs.
bool ReadJpegHead(const std::string& path, std::vector<uint8_t>& head, JpegInfo& info) {
    FILE* f = tv_fopen(path.c_str(), "rb");
    if (!f) return false;
    // Starts with 64 KiB and grows fourfold, so a header pushed back by large metadata is found at
    // 256 KiB, 1 MiB and so on. head must be empty on entry.
    size_t want = 1 << 16;
    bool needMore = true;
    while (needMore) {
        const size_t had = head.size();
        // Grows the buffer to the new target, reads only the missing part, then shrinks to what
        // arrived; the parse then starts again from the first byte.
        head.resize(want);
        const size_t got = std::fread(head.data() + had, 1, want - had, f);
        head.resize(had + got);
        info = ParseJpegHeader(head.data(), head.size(), needMore);
        // needMore can still be true here, so without this break a truncated file would loop
        // forever. Its info stays incomplete and the row shows "?".
        if (got < want - had) break;  // the end of the file
        want *= 4;
    }
    std::fclose(f);
    return true;
}

// What -t or -l says about one file.
struct Verdict {
    bool ok = false;
    std::string out;  // the -l row
    std::string err;  // a failure, or the -v line of -t
    bool dropped = false;  // not looked at: the run was interrupted
};

Verdict Fail(const std::string& name, const std::string& what) { return {false, {}, FailureLine(name, what)}; }

Verdict InspectOne(const std::string& path, const Options& opt) {
    const bool list = opt.action == Action::List;
    const std::string name = DisplayName(path);
    std::vector<uint8_t> data;
    JpegInfo info;
    bool needMore = false;
    const bool isFile = path != "-";
    // A JPEG file is listed from its header alone; everything else is read whole.
    uint8_t head[2] = {0, 0};
    if (isFile) {
        FILE* f = tv_fopen(path.c_str(), "rb");
        if (!f) return Fail(name, "Input file could not be opened: " + SystemReason(errno));
        if (std::fread(head, 1, 2, f) != 2) head[0] = 0;
        std::fclose(f);
    }
    if (list && isFile && head[0] == 0xFF && head[1] == 0xD8) {
        if (!ReadJpegHead(path, data, info)) return Fail(name, "Input file could not be read: " + SystemReason(errno));
        std::error_code ec;
        const uintmax_t size = fs::file_size(path, ec);
        return {true, JpegRow(info, ec ? uintmax_t{0} : size, name), {}};
    }
    if (list && isFile && head[0] == 'J' && head[1] == 'S' && !opt.verbose) {
        // A tag of the current version tells the restored size: the first
        // bytes are all that is read (-v restores for the geometry).
        const std::vector<uint8_t> first = ReadHead(path, kIntegrityPrefixBytes);
        IntegrityFacts facts{};
        const IntegrityRead read = read_integrity_facts(first.data(), first.size(), &facts);
        if (read == INTEGRITY_DAMAGED) return Fail(name, "damaged integrity tag");
        std::error_code ec;
        const uintmax_t size = fs::file_size(path, ec);
        if (read == INTEGRITY_TAGGED && facts.version >= 2 && !ec)
            return {true,
                    Row("TVK", nullptr, std::to_string(size), std::to_string(facts.jpeg_size),
                        FormatSaving(facts.jpeg_size, size), CheckText(read, facts), facts.name_record ? "yes" : "no",
                        name),
                    {}};
    }
    if (!ReadFile(path, data)) return Fail(name, "Input file could not be read: " + SystemReason(errno));
    const Kind kind = KindOf(data);
    if (list && kind == Kind::Jpeg) {  // from standard input
        info = ParseJpegHeader(data.data(), data.size(), needMore);
        return {true, JpegRow(info, data.size(), name), {}};
    }
    if (kind != Kind::Tvk)
        return Fail(name, kind == Kind::Jpeg ? "not a TVK file (-t tests TVK files only)"
                                             : "filetype of input stream is unknown");
    IntegrityFacts facts{};
    const IntegrityRead read =
        read_integrity_facts(data.data(), std::min(data.size(), kIntegrityPrefixBytes), &facts);
    if (read == INTEGRITY_DAMAGED) return Fail(name, "damaged integrity tag");
    if (list && read == INTEGRITY_TAGGED && facts.version >= 2 && !opt.verbose) {
        // The tag tells the restored size: no need to restore (-v restores
        // for the geometry).
        return {true,
                Row("TVK", nullptr, std::to_string(data.size()), std::to_string(facts.jpeg_size),
                    FormatSaving(facts.jpeg_size, data.size()), CheckText(read, facts),
                    facts.name_record ? "yes" : "no", name),
                {}};
    }
    // Restoring checks the integrity tag when the file has one.
    Options restore = opt;
    restore.check = false;
    restore.discardMetadata = false;
    std::vector<uint8_t> jpeg;
    std::string message;
    if (!ConvertInMemory(data, restore, jpeg, message)) return Fail(name, message);
    const bool tagged = read == INTEGRITY_TAGGED;
    if (list) {
        info = ParseJpegHeader(jpeg.data(), jpeg.size(), needMore);
        const char* record = !tagged || facts.version < 2 ? "-" : facts.name_record ? "yes" : "no";
        return {true,
                Row("TVK", &info, std::to_string(data.size()), std::to_string(jpeg.size()),
                    FormatSaving(jpeg.size(), data.size()), CheckText(read, facts), record, name),
                {}};
    }
    if (!opt.verbose) return {true, {}, {}};
    return {true, {}, name + ": OK, restores " + std::to_string(jpeg.size()) + " bytes" +
                          (tagged ? ", hash checked" : "") + "\n"};
}

}  // namespace

int RunInspect(const Options& opt) {
    const bool list = opt.action == Action::List;
    const std::vector<std::string> files = Expand(opt, list);
    if (list && !opt.quiet)
        std::printf("%-5s %-11s %-16s %-12s %12s %12s %7s %-5s %-6s %s\n", "kind", "dimensions", "components",
                    "coding", "size", "original", "saving", "check", "record", "name");

    // The files are looked at on every worker; what is said about them is
    // printed in the order of the files, as soon as each one's turn comes.
    std::vector<Verdict> verdicts(files.size());
    std::vector<char> ready(files.size(), 0);
    std::atomic<size_t> next{0};
    std::mutex lock;
    std::condition_variable done;
    const unsigned workers = static_cast<unsigned>(
        std::min<size_t>(opt.jobs ? opt.jobs : DefaultWorkerCount(), std::max<size_t>(files.size(), 1)));
    std::vector<std::thread> pool;
    for (unsigned w = 0; w < workers; ++w)
        pool.emplace_back([&] {
            for (size_t i; (i = next.fetch_add(1)) < files.size();) {
                // After a Ctrl-C the files in progress finish; the rest are dropped.
                Verdict v;
                if (InterruptCount() > 0)
                    v.dropped = true;
                else
                    v = InspectOne(files[i], opt);
                std::lock_guard hold(lock);
                verdicts[i] = std::move(v);
                ready[i] = 1;
                done.notify_all();
            }
        });
    unsigned failed = 0, good = 0, dropped = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        Verdict v;
        {
            std::unique_lock hold(lock);
            done.wait(hold, [&] { return ready[i] != 0; });
            v = std::move(verdicts[i]);
        }
        if (v.dropped) {
            ++dropped;
            continue;
        }
        (v.ok ? good : failed)++;
        std::fputs(v.out.c_str(), stdout);
        std::fflush(stdout);
        std::fputs(v.err.c_str(), stderr);
    }
    for (std::thread& t : pool) t.join();
    if (dropped) std::fprintf(stderr, "tarvik: interrupted; %u file%s not looked at\n", dropped, dropped == 1 ? "" : "s");
    if (!list && !opt.quiet) std::fprintf(stderr, "%u tested, %u failed\n", good, failed);
    return failed ? kExitFailed : kExitOk;
}

}  // namespace tool
