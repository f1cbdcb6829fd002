// tarvik: converts JPEG files to TVK files and back from the command line.
//
//   tarvik IN -o OUT        one file; the direction comes from its first bytes
//   tarvik -                standard input to standard output
//   tarvik PATH...          files and whole folders, on every processor
//
// A folder is walked like the window's folder scan: its JPEG files (TVK
// files with --decompress) are converted into a mirror of the tree in the
// sibling folder "<name>_compressed" ("<name>_uncompressed"). A plain file
// gets its output next to it, or in --output-dir. Inputs are never changed:
// an output that would land on an input is refused, and an existing output is
// only replaced with -f.
//
// Exit status: 0 every file converted, 1 any file failed or was skipped,
// 2 usage error.

#include "codec/frame/codec.h"

#include <CLI/CLI.hpp>

// Without the toolkit (a codec-only build) the tool has its single-file and
// standard-stream forms only.
#ifndef TARVIK_CLI_BATCH
#define TARVIK_CLI_BATCH 1
#endif
#if TARVIK_CLI_BATCH
#include "batch/worker_thread_manager.h"
#include "intake/dir_tree_thread.h"
#include "intake/file_type.h"

#include <wx/filename.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/strconv.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#else
#include <fcntl.h>
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#endif

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr size_t kMessageCapacity = 1024;

struct Options {
    std::vector<std::string> paths;
    std::string output;
    std::string outputDir;
    unsigned jobs = 0;
    bool decompress = false;
    bool verify = false;
    bool ignoreWarnings = false;
    bool discardMetadata = false;
    bool force = false;
    bool quiet = false;
};

std::atomic<int> gInterrupts{0};

extern "C" void OnInterrupt(int) {
    // The first interrupt stops the queue and lets the files in progress end
    // cleanly; a second one ends the program at once.
    if (gInterrupts.fetch_add(1) >= 1) std::_Exit(130);
}

// The identity of an existing file, the same whichever path leads to it;
// empty when there is no such file.
std::string FileIdentity(const char* path) {
#ifndef _WIN32
    struct stat st {};
    if (!path || ::stat(path, &st) != 0) return {};
    return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(st.st_ino));
#else
    std::error_code ec;
    auto p = std::filesystem::canonical(path, ec);
    return ec ? std::string() : p.string();
#endif
}

std::string FileIdentity(const std::string& path) { return FileIdentity(path.c_str()); }

bool ReadAll(FILE* f, std::vector<uint8_t>& out) {
    uint8_t chunk[1 << 16];
    for (;;) {
        const size_t got = std::fread(chunk, 1, sizeof chunk, f);
        out.insert(out.end(), chunk, chunk + got);
        if (out.size() > static_cast<size_t>(INT32_MAX)) return false;
        if (got < sizeof chunk) return !std::ferror(f);
    }
}

// --- one stream in memory (standard input or output) ---------------------------

bool ConvertBuffer(const std::vector<uint8_t>& in, const Options& opt, uint8_t** out, int32_t* outSize,
                   char* message) {
    CodecInstance* inst = create_instance();
    if (!inst) {
        std::snprintf(message, kMessageCapacity, "Not enough memory");
        return false;
    }
    set_options(inst, opt.ignoreWarnings ? 2 : 1, opt.discardMetadata ? 1 : 0);
    // One file: its compression may use every worker (-j).
    set_threads(inst, static_cast<int32_t>(opt.jobs ? opt.jobs : std::max(1u, std::thread::hardware_concurrency())));
    setup_streams(inst, in.data(), true, static_cast<int32_t>(in.size()), nullptr, true);
    const bool ok = convert(inst, out, outSize, message, kMessageCapacity);
    destroy_instance(inst);
    if (!ok) {
        std::free(*out);
        *out = nullptr;
    }
    return ok;
}

// `tarvik -`, `tarvik - -o OUT`, `tarvik IN -o -` (and, without the toolkit,
// `tarvik IN -o OUT`): the whole input is read and converted in memory, so a
// failure writes nothing at all.
int RunStream(const Options& opt) {
    const bool fromStdin = opt.paths[0] == "-";
    const bool toStdout = opt.output.empty() || opt.output == "-";
    std::vector<uint8_t> input;
    if (fromStdin) {
#ifdef _WIN32
        _setmode(_fileno(stdin), _O_BINARY);
#endif
        if (!ReadAll(stdin, input)) {
            std::fprintf(stderr, "tarvik: standard input could not be read\n");
            return kExitFailed;
        }
    } else {
        FILE* f = std::fopen(opt.paths[0].c_str(), "rb");
        const bool ok = f && ReadAll(f, input);
        if (f) std::fclose(f);
        if (!ok) {
            std::fprintf(stderr, "tarvik: %s: Input file could not be opened\n", opt.paths[0].c_str());
            return kExitFailed;
        }
    }
    if (!toStdout) {
        std::error_code ec;
        const std::string outId = FileIdentity(opt.output);
        if (!fromStdin && !outId.empty() && outId == FileIdentity(opt.paths[0])) {
            std::fprintf(stderr, "tarvik: %s: the output is the input file\n", opt.output.c_str());
            return kExitFailed;
        }
        if (std::filesystem::is_directory(opt.output, ec)) {
            std::fprintf(stderr, "tarvik: %s: the output is a folder\n", opt.output.c_str());
            return kExitFailed;
        }
        if (!opt.force && std::filesystem::exists(std::filesystem::symlink_status(opt.output, ec))) {
            std::fprintf(stderr, "tarvik: %s: output exists (use -f to replace it)\n", opt.output.c_str());
            return kExitFailed;
        }
    }

    char message[kMessageCapacity] = {0};
    uint8_t* result = nullptr;
    int32_t resultSize = 0;
    bool ok = ConvertBuffer(input, opt, &result, &resultSize, message);
    if (ok && opt.verify) {
        uint8_t* back = nullptr;
        int32_t backSize = 0;
        char verifyMessage[kMessageCapacity] = {0};
        if (!ConvertBuffer(std::vector<uint8_t>(result, result + resultSize), opt, &back, &backSize,
                           verifyMessage)) {
            std::memcpy(message, verifyMessage, sizeof message);
            ok = false;
        } else if (static_cast<size_t>(backSize) != input.size() ||
                   (backSize > 0 && std::memcmp(back, input.data(), input.size()) != 0)) {
            std::snprintf(message, kMessageCapacity, "Verify failed");
            ok = false;
        }
        std::free(back);
    }
    if (!ok) {
        std::fprintf(stderr, "tarvik: %s\n", message);
        std::free(result);
        return kExitFailed;
    }

    bool written;
    if (toStdout) {
#ifdef _WIN32
        _setmode(_fileno(stdout), _O_BINARY);
#endif
        written = std::fwrite(result, 1, static_cast<size_t>(resultSize), stdout) == static_cast<size_t>(resultSize);
        written = (std::fflush(stdout) == 0) && written;
    } else {
        FILE* f = std::fopen(opt.output.c_str(), "wb");
        written = f && std::fwrite(result, 1, static_cast<size_t>(resultSize), f) == static_cast<size_t>(resultSize);
        if (f) written = (std::fclose(f) == 0) && written;
        if (!written) std::remove(opt.output.c_str());
    }
    std::free(result);
    if (!written) {
        std::fprintf(stderr, "tarvik: %s\n", "Output file could not be written");
        return kExitFailed;
    }
    if (!opt.quiet && !toStdout) std::fprintf(stderr, "%s\n", message);
    return kExitOk;
}

#if TARVIK_CLI_BATCH

// --- text -------------------------------------------------------------------

wxString FromNative(const std::string& s) {
    wxString w(s.c_str(), wxConvLibc);
    if (w.empty() && !s.empty()) w = wxString::FromUTF8(s.c_str());
    return w;
}

std::string ToNative(const wxString& s) {
    const wxCharBuffer b = s.mb_str(wxConvLibc);
    if (b.data() && (*b.data() || s.empty())) return b.data();
    return std::string(s.utf8_str().data());
}

std::string FormatBytes(double bytes) {
    char buf[32];
    if (bytes >= 1e9)
        std::snprintf(buf, sizeof buf, "%.2f GB", bytes / 1e9);
    else if (bytes >= 1e6)
        std::snprintf(buf, sizeof buf, "%.1f MB", bytes / 1e6);
    else if (bytes >= 1e3)
        std::snprintf(buf, sizeof buf, "%.1f kB", bytes / 1e3);
    else
        std::snprintf(buf, sizeof buf, "%.0f B", bytes);
    return buf;
}

std::string FormatDuration(double seconds) {
    char buf[32];
    if (seconds < 0 || seconds > 360000) return "--:--";
    const auto s = static_cast<long>(seconds + 0.5);
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
    else
        std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    return buf;
}

// --- files --------------------------------------------------------------------

// The absolute, dot-free form used to compare paths among the jobs.
wxString Absolute(const wxString& path) {
    wxFileName fn(path);
    fn.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_ABSOLUTE);
    return fn.GetFullPath();
}

std::string FileIdentity(const wxString& path) {
    const wxCharBuffer name = path.fn_str();
    return name.data() ? FileIdentity(name.data()) : std::string();
}

uint64_t FileSize(const wxString& path) {
    const wxULongLong size = wxFileName::GetSize(path);
    return size == wxInvalidSize ? 0 : size.GetValue();
}

// --- the batch ------------------------------------------------------------------

class Batch {
public:
    explicit Batch(const Options& options) : opt(options) {}

    int Run();

private:
    // Refusals before the run, each reported like a failed file.
    void Refuse(const wxString& input, const std::string& why) {
        std::fprintf(stderr, "tarvik: %s: %s\n", ToNative(input).c_str(), why.c_str());
        ++refused;
    }
    void CollectFile(const wxString& input);
    void CollectFolder(const wxString& folder);
    void Queue(const wxString& input, const wxString& output);
    void DrawProgress(bool final);
    void ClearProgress();

    const Options& opt;
    TVWorkerThreadManager manager;
    std::set<std::string> inputIdentities;
    std::vector<std::pair<wxString, wxString>> candidates;  // (input, output) before the checks
    std::map<std::wstring, uint64_t> inputSizes;
    unsigned queued = 0;
    unsigned refused = 0;
    unsigned converted = 0;
    unsigned failed = 0;
    uint64_t totalBytes = 0;
    uint64_t doneBytes = 0;
    uint64_t bytesIn = 0;
    uint64_t bytesOut = 0;
    bool showProgress = false;
    bool barShown = false;
    std::chrono::steady_clock::time_point started;
};

void Batch::CollectFile(const wxString& input) {
    const FileTypeCode kind = TVFileType::GetFileType(input);
    if (kind == OtherFile) {
        Refuse(input, wxFileName::FileExists(input) ? "filetype of input stream is unknown"
                                                    : "Input file could not be opened");
        return;
    }
    wxFileName out(input);
    if (!opt.outputDir.empty()) out.SetPath(Absolute(FromNative(opt.outputDir)));
    out.SetExt(kind == JpegFile ? wxS("tvk") : wxS("jpg"));
    candidates.emplace_back(input, out.GetFullPath());
}

void Batch::CollectFolder(const wxString& folder) {
    // The window's folder scan, run here on this thread: the queue is built
    // before the run starts.
    TVDirTreeThread scan;
    scan.Start(opt.decompress ? 1 : 0, folder);
    scan.Wait();
    wxString in, out;
    while (scan.GetNextPair(in, out)) candidates.emplace_back(in, out);
}

void Batch::Queue(const wxString& input, const wxString& output) {
    // Never write over an input of this run, whatever -f says: the input
    // would be truncated before it is read.
    const std::string outId = FileIdentity(output);
    if (!outId.empty() && inputIdentities.count(outId)) {
        Refuse(input, "output " + ToNative(output) + " is an input file; skipped");
        return;
    }
    if (manager.IsOutputUsed(output)) {
        Refuse(input, "output " + ToNative(output) + " is already the output of another file; skipped");
        return;
    }
    if (wxFileName::DirExists(output)) {
        Refuse(input, "output " + ToNative(output) + " is a folder; skipped");
        return;
    }
    if (!opt.force && wxFileName::Exists(output)) {
        Refuse(input, "output " + ToNative(output) + " exists (use -f to replace it); skipped");
        return;
    }
    const uint64_t size = FileSize(input);
    inputSizes[input.ToStdWstring()] = size;
    totalBytes += size;
    manager.AddJob(input, output);
    ++queued;
}

void Batch::ClearProgress() {
    if (barShown) {
        std::fprintf(stderr, "\r\033[K");
        barShown = false;
    }
}

void Batch::DrawProgress(bool final) {
    if (!showProgress) return;
    const unsigned done = converted + failed;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double rate = elapsed > 0 ? doneBytes / elapsed : 0;
    const double fraction = totalBytes ? static_cast<double>(doneBytes) / totalBytes
                                       : (queued ? static_cast<double>(done) / queued : 1.0);
    constexpr int kWidth = 24;
    const int filled = static_cast<int>(fraction * kWidth + 0.5);
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(kWidth - filled), '-');
    const double left = rate > 0 ? (totalBytes - doneBytes) / rate : -1;
    std::fprintf(stderr, "\r\033[K[%s] %u/%u files  %s/%s  %s/s  %s left", bar.c_str(), done, queued,
                 FormatBytes(static_cast<double>(doneBytes)).c_str(), FormatBytes(static_cast<double>(totalBytes)).c_str(),
                 FormatBytes(rate).c_str(), final ? "0:00" : FormatDuration(left).c_str());
    std::fflush(stderr);
    barShown = true;
}

int Batch::Run() {
    showProgress = !opt.quiet && isatty(fileno(stderr));

    std::vector<wxString> files, folders;
    for (const std::string& p : opt.paths) {
        const wxString path = FromNative(p);
        if (path.empty()) {
            std::fprintf(stderr, "tarvik: %s: the name cannot be read in this locale\n", p.c_str());
            ++refused;
            continue;
        }
        if (wxFileName::DirExists(path))
            folders.push_back(Absolute(path));
        else
            files.push_back(Absolute(path));
    }

    if (!opt.output.empty()) {
        // `tarvik IN -o OUT`: one file, its output named.
        if (!folders.empty()) {
            std::fprintf(stderr, "tarvik: -o takes one input file, not a folder (use --output-dir)\n");
            return kExitUsage;
        }
        if (files.empty()) return kExitFailed;  // its name was refused above
        if (TVFileType::GetFileType(files[0]) == OtherFile)
            Refuse(files[0], wxFileName::FileExists(files[0]) ? "filetype of input stream is unknown"
                                                              : "Input file could not be opened");
        else
            candidates.emplace_back(files[0], Absolute(FromNative(opt.output)));
    } else {
        for (const wxString& f : files) CollectFile(f);
        for (const wxString& d : folders) CollectFolder(d);
    }

    for (const auto& c : candidates) {
        const std::string id = FileIdentity(c.first);
        if (!id.empty()) inputIdentities.insert(id);
    }
    // Largest files first: a big file that starts last would run alone at
    // the end while the other workers idle.
    std::vector<std::pair<uint64_t, size_t>> order;
    for (size_t i = 0; i < candidates.size(); ++i) order.emplace_back(FileSize(candidates[i].first), i);
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [size, i] : order) Queue(candidates[i].first, candidates[i].second);

    started = std::chrono::steady_clock::now();
    if (queued > 0) {
        manager.SetOptions(opt.verify, opt.ignoreWarnings, opt.discardMetadata, true);
        manager.SetWorkerCount(opt.jobs);
        std::signal(SIGINT, OnInterrupt);
        manager.Start();
        bool aborted = false;
        for (;;) {
            if (gInterrupts.load() > 0 && !aborted) {
                manager.Abort();
                aborted = true;
            }
            const bool finished = manager.IsFinished();
            wxString in, out, message;
            bool ok = false;
            while (manager.GetNextResult(in, out, message, ok)) {
                const uint64_t size = inputSizes[in.ToStdWstring()];
                doneBytes += size;
                if (ok) {
                    ++converted;
                    bytesIn += size;
                    bytesOut += FileSize(out);
                } else {
                    ++failed;
                    ClearProgress();
                    std::fprintf(stderr, "tarvik: %s: %s\n", ToNative(in).c_str(), ToNative(message).c_str());
                }
            }
            if (finished) break;
            DrawProgress(false);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        manager.Finish();
        std::signal(SIGINT, SIG_DFL);
        DrawProgress(true);
        ClearProgress();
        if (aborted) {
            const unsigned dropped = queued - converted - failed;
            std::fprintf(stderr, "tarvik: interrupted; %u file%s not converted\n", dropped, dropped == 1 ? "" : "s");
            failed += dropped;
        }
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    if (!opt.quiet) {
        const double saving = bytesIn ? 100.0 * (1.0 - static_cast<double>(bytesOut) / bytesIn) : 0.0;
        const double mbps = elapsed > 0 ? bytesIn / 1e6 / elapsed : 0.0;
        std::fprintf(stderr, "%u converted, %u failed", converted, failed);
        if (refused) std::fprintf(stderr, ", %u skipped", refused);
        std::fprintf(stderr, "; %s in, %s out (saving %.1f%%); %.2f s, %.1f MB/s\n",
                     FormatBytes(static_cast<double>(bytesIn)).c_str(), FormatBytes(static_cast<double>(bytesOut)).c_str(),
                     saving, elapsed, mbps);
    }
    return failed == 0 && refused == 0 ? kExitOk : kExitFailed;
}

#endif  // TARVIK_CLI_BATCH

void ChooseLocale() {
    // File names and messages go through the runtime's multibyte conversion;
    // take the user's locale, and UTF-8 rather than plain ASCII when none is set.
    const char* name = std::setlocale(LC_CTYPE, "");
    if (!name || std::strcmp(name, "C") == 0 || std::strcmp(name, "POSIX") == 0)
        if (!std::setlocale(LC_CTYPE, "C.UTF-8")) std::setlocale(LC_CTYPE, "C");
}

}  // namespace

int main(int argc, char** argv) {
    ChooseLocale();

    Options opt;
    CLI::App app{"Converts JPEG files to TVK files and back, losslessly.\n"
                 "The direction of each file comes from its first bytes.",
                 "tarvik"};
    app.set_version_flag("--version", std::string(version_string()));
    app.add_option("paths", opt.paths, "Files or folders to convert; - reads standard input")->required();
    app.add_option("-o,--output", opt.output, "Output file of a single input (- for standard output)");
    app.add_option("--output-dir", opt.outputDir, "Folder for the outputs of plain files (made if missing)");
    app.add_option("-j,--jobs", opt.jobs, "Workers (default: one per logical processor)")
        ->check(CLI::Range(1u, 1024u));
    app.add_flag("--decompress", opt.decompress, "In folders, restore TVK files instead of compressing JPEG files");
    app.add_flag("--verify", opt.verify, "Restore each result in memory and compare before writing it");
    app.add_flag("-w,--ignore-warnings", opt.ignoreWarnings, "Accept conversions that end with a warning");
    app.add_flag("-m,--discard-metadata", opt.discardMetadata, "Drop metadata segments when compressing");
    app.add_flag("-f,--force", opt.force, "Replace existing outputs");
    app.add_flag("-q,--quiet", opt.quiet, "No progress bar and no summary");
    app.footer("Folders are converted into a sibling folder named <folder>_compressed\n"
               "(<folder>_uncompressed with --decompress). Exit status: 0 all converted,\n"
               "1 a file failed or was skipped, 2 usage error.");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return kExitUsage;
    }

    const bool streamInput = std::find(opt.paths.begin(), opt.paths.end(), "-") != opt.paths.end();
    if (!opt.output.empty() && opt.paths.size() != 1) {
        std::fprintf(stderr, "tarvik: -o takes exactly one input\n");
        return kExitUsage;
    }
    if (streamInput && opt.paths.size() != 1) {
        std::fprintf(stderr, "tarvik: - (standard input) cannot be mixed with other inputs\n");
        return kExitUsage;
    }
    if (opt.verify && opt.discardMetadata) {
        // A file restored without its metadata is never the original, so
        // every file that carries any would fail its verification.
        std::fprintf(stderr, "tarvik: --verify and -m exclude each other (a file without its metadata "
                             "does not restore the original)\n");
        return kExitUsage;
    }
    if (!opt.output.empty() && !opt.outputDir.empty()) {
        std::fprintf(stderr, "tarvik: -o and --output-dir exclude each other\n");
        return kExitUsage;
    }
    if (streamInput || opt.output == "-") return RunStream(opt);

#if !TARVIK_CLI_BATCH
    if (opt.output.empty()) {
        std::fprintf(stderr, "tarvik: this build converts one file (IN -o OUT) or standard input (-) only\n");
        return kExitUsage;
    }
    return RunStream(opt);
#else
    wxInitializer toolkit;
    if (!toolkit.IsOk()) {
        std::fprintf(stderr, "tarvik: the toolkit could not be initialised\n");
        return kExitFailed;
    }
    wxLogNull quiet;
    Batch batch(opt);
    return batch.Run();
#endif
}
