// Files and folders converted by the shared batch engine, one worker per
// usable processor. Folder walks run on their own thread and feed the queue
// while the workers convert; this thread sleeps until a result arrives.
#include "batch/worker_thread_manager.h"
#include "cli/convert.h"
#include "cli/modes.h"
#include "cli/output.h"
#include "cli/report.h"
#include "intake/dir_tree_thread.h"
#include "intake/file_type.h"

#include <wx/filename.h>
#include <wx/strconv.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#else
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#endif

namespace tool {

namespace {

std::atomic<int> gInterrupts{0};

extern "C" void OnInterrupt(int) {
    // The first interrupt stops the queue and lets the files in progress end
    // cleanly; a second one ends the program at once.
    if (gInterrupts.fetch_add(1) >= 1) std::_Exit(130);
}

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

// The absolute, dot-free form used to compare paths among the jobs.
wxString Absolute(const wxString& path) {
    wxFileName fn(path);
    fn.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_ABSOLUTE);
    return fn.GetFullPath();
}

std::wstring PathKey(const wxString& path) {
    std::wstring key = path.ToStdWstring();
    for (wchar_t& c : key) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return key;
}

uint64_t FileSize(const wxString& path) {
    const wxULongLong size = wxFileName::GetSize(path);
    return size == wxInvalidSize ? 0 : size.GetValue();
}

Kind KindOfFile(const wxString& path) {
    switch (TVFileType::GetFileType(path)) {
        case JpegFile: return Kind::Jpeg;
        case TvkFile: return Kind::Tvk;
        default: return Kind::Other;
    }
}

class Batch {
public:
    explicit Batch(const Options& options) : opt(options) {}
    int Run();

private:
    // Checks one (input, output) pair and queues it; for folders this runs
    // on the walk's thread.
    void Offer(const wxString& input, const wxString& output);
    // A pair refused before conversion, reported like a failed file.
    void Refuse(const wxString& input, const std::string& why, const wxString& output = {});
    void FailFile(const wxString& input, const std::string& why);
    bool CollectFile(const wxString& input);
    void Walk(const std::vector<wxString>& folders);
    void TakeResult(const wxString& in, const wxString& out, const wxString& message, bool ok);
    void DrawProgress(bool final);
    void ClearProgress();

    const Options& opt;
    TVWorkerThreadManager manager;

    std::mutex stateLock;  // guards what Offer and TakeResult share
    std::unordered_set<std::wstring> outputKeys;    // every output of the run, lower-cased
    std::unordered_set<std::string> inputIds;       // identities of the inputs
    std::unordered_set<std::string> replacedIds;    // identities of outputs replaced with -f
    std::unordered_map<std::wstring, uint64_t> inputSizes;
    uint64_t totalBytes = 0;

    std::atomic<unsigned> queued{0};
    std::atomic<unsigned> refused{0};
    std::atomic<unsigned> kept{0};     // outputs already there (--skip-existing)
    std::atomic<unsigned> walkFound{0};
    std::atomic<bool> walking{false};
    std::atomic<bool> stopWalk{false};
    unsigned converted = 0;
    unsigned failed = 0;
    unsigned taken = 0;  // results of queued jobs
    uint64_t doneBytes = 0;
    uint64_t bytesIn = 0;
    uint64_t bytesOut = 0;
    bool showProgress = false;
    bool barShown = false;
    std::chrono::steady_clock::time_point started;
};

void Batch::Refuse(const wxString& input, const std::string& why, const wxString& output) {
    {
        std::lock_guard hold(stateLock);
        ClearProgress();
        ReportFailure(ToNative(input), why, output.empty() ? std::string() : ToNative(output));
    }
    ++refused;
}

void Batch::FailFile(const wxString& input, const std::string& why) {
    std::lock_guard hold(stateLock);
    ClearProgress();
    ReportFailure(ToNative(input), why);
    ++failed;
}

bool Batch::CollectFile(const wxString& input) {
    const Kind kind = KindOfFile(input);
    if (kind == Kind::Other) {
        const std::string name = ToNative(input);
        FILE* f = std::fopen(name.c_str(), "rb");
        if (f) std::fclose(f);
        ++refused;
        ClearProgress();
        ReportFailure(name, f ? "filetype of input stream is unknown"
                              : "Input file could not be opened: " + SystemReason(errno));
        return false;
    }
    if (const std::string problem = DirectionProblem(kind, opt.direction); !problem.empty()) {
        FailFile(input, problem);
        return false;
    }
    return true;
}

void Batch::Offer(const wxString& input, const wxString& output) {
    if (stopWalk) return;
    const std::string inName = ToNative(input), outName = ToNative(output);
    const std::string inId = FileIdentity(inName);
    const std::string outId = FileIdentity(outName);
    const std::wstring outKey = PathKey(output);
    const uint64_t size = FileSize(input);
    std::unique_lock hold(stateLock);
    // Never read what this run writes, nor write over an input, whatever -f
    // says: the file would be truncated before it is read.
    if ((!inId.empty() && replacedIds.count(inId)) || outputKeys.count(PathKey(input))) {
        hold.unlock();
        Refuse(input, "is an output of this run; skipped");
        return;
    }
    if (!inId.empty()) inputIds.insert(inId);
    std::string why;
    bool keep = false;
    if (!outId.empty() && inputIds.count(outId))
        why = "the output is an input file; skipped";
    else if (outputKeys.count(outKey))
        why = "the output is already the output of another file; skipped";
    else if (wxFileName::DirExists(output))
        why = "the output is a folder; skipped";
    else if (!outId.empty() || wxFileName::Exists(output)) {
        if (opt.skipExisting)
            keep = true;
        else if (!opt.force)
            why = "output exists (use -f to replace it); skipped";
        else if (!outId.empty())
            replacedIds.insert(outId);
    }
    if (!why.empty()) {
        hold.unlock();
        Refuse(input, why, output);
        return;
    }
    outputKeys.insert(outKey);
    if (keep) {
        ++kept;
        if (opt.verbose) {
            ClearProgress();
            std::fprintf(stderr, "%s -> %s: already there, kept\n", inName.c_str(), outName.c_str());
        }
        return;
    }
    if (!manager.AddJob(input, output)) return;  // the run was stopped meanwhile
    inputSizes[input.ToStdWstring()] = size;
    totalBytes += size;
    ++queued;
}

void Batch::Walk(const std::vector<wxString>& folders) {
    const int mode = opt.direction == Direction::Decompress ? 1 : 0;
    for (const wxString& folder : folders) {
        if (stopWalk) break;
        TVDirTreeThread scan;
        if (!opt.outputDir.empty()) {
            // The mirror goes under the output folder, named like the input folder.
            wxFileName root = wxFileName::DirName(Absolute(FromNative(opt.outputDir)));
            wxFileName in = wxFileName::DirName(folder);
            in.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_ABSOLUTE);
            if (in.GetDirCount() > 0) root.AppendDir(in.GetDirs().Last());
            scan.SetOutputRoot(root.GetPath(wxPATH_GET_VOLUME));
        }
        scan.SetPairSink([this](const wxString& in, const wxString& out) {
            ++walkFound;
            Offer(in, out);
        });
        scan.Scan(mode, folder);
    }
    walking = false;
    manager.CloseQueue();
}

void Batch::TakeResult(const wxString& in, const wxString& out, const wxString& message, bool ok) {
    std::lock_guard hold(stateLock);
    ++taken;
    const auto it = inputSizes.find(in.ToStdWstring());
    const uint64_t size = it == inputSizes.end() ? 0 : it->second;
    doneBytes += size;
    const std::string inName = ToNative(in), outName = ToNative(out);
    if (!ok) {
        ++failed;
        ClearProgress();
        ReportFailure(inName, ToNative(message), outName);
        return;
    }
    ++converted;
    bytesIn += size;
    const uint64_t outSize = FileSize(out);
    bytesOut += outSize;
    if (opt.verbose) {
        ClearProgress();
        std::fprintf(stderr, "%s -> %s: %llu -> %llu bytes (%s)\n", inName.c_str(), outName.c_str(),
                     static_cast<unsigned long long>(size), static_cast<unsigned long long>(outSize),
                     FormatSaving(size, outSize).c_str());
    }
    if (opt.removeInputs) {
        // The result was restored and compared before it was written (--rm
        // turns on --verify); the input goes only when that file is there.
        if (!wxFileName::FileExists(out) || (outSize == 0 && size != 0)) {
            ClearProgress();
            ReportFailure(inName, "not removed: the output is missing", outName);
            ++failed;
            --converted;
        } else if (std::remove(inName.c_str()) != 0) {
            ClearProgress();
            ReportFailure(inName, "could not be removed: " + SystemReason(errno));
            ++failed;
            --converted;
        }
    }
}

void Batch::ClearProgress() {
    if (barShown) {
        std::fprintf(stderr, "\r\033[K");
        barShown = false;
    }
}

void Batch::DrawProgress(bool final) {
    if (!showProgress) return;
    std::lock_guard hold(stateLock);
    const unsigned done = converted + failed;
    const unsigned total = queued;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double rate = elapsed > 0 ? doneBytes / elapsed : 0;
    const double fraction = totalBytes ? static_cast<double>(doneBytes) / totalBytes
                                       : (total ? static_cast<double>(done) / total : 1.0);
    constexpr int kWidth = 24;
    const int filled = std::clamp(static_cast<int>(fraction * kWidth + 0.5), 0, kWidth);
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(kWidth - filled), '-');
    std::string tail;
    if (walking)
        tail = "  walking, " + std::to_string(walkFound.load()) + " found";
    else {
        const double left = rate > 0 ? (totalBytes - doneBytes) / rate : -1;
        tail = "  " + (final ? std::string("0:00") : FormatDuration(left)) + " left";
    }
    std::fprintf(stderr, "\r\033[K[%s] %u/%u files  %s/%s  %s/s%s", bar.c_str(), done, total,
                 FormatBytes(static_cast<double>(doneBytes)).c_str(), FormatBytes(static_cast<double>(totalBytes)).c_str(),
                 FormatBytes(rate).c_str(), tail.c_str());
    std::fflush(stderr);
    barShown = true;
}

int Batch::Run() {
    showProgress = !opt.quiet && isatty(fileno(stderr));
    started = std::chrono::steady_clock::now();

    std::vector<wxString> files, folders;
    for (const std::string& p : opt.paths) {
        const wxString path = FromNative(p);
        if (path.empty()) {
            ReportFailure(p, "the name cannot be read in this locale");
            ++refused;
            continue;
        }
        if (wxFileName::DirExists(path))
            folders.push_back(Absolute(path));
        else
            files.push_back(Absolute(path));
    }

    std::vector<std::pair<wxString, wxString>> candidates;  // plain files: (input, output)
    bool createFolders = true;
    if (!opt.output.empty()) {
        // `tarvik IN -o OUT`: one file, its output named; its folder must exist.
        if (!folders.empty()) {
            ReportError("-o takes one input file, not a folder (use --output-dir)");
            return kExitUsage;
        }
        if (files.empty() || !CollectFile(files[0])) return kExitFailed;
        const wxString output = Absolute(FromNative(opt.output));
        std::string reason;
        if (const std::string problem = OutputProblem(ToNative(files[0]), ToNative(output), opt.force, reason);
            !problem.empty() && !(opt.skipExisting && problem.rfind("output exists", 0) == 0)) {
            ReportFailure(ToNative(files[0]), problem, ToNative(output), reason);
            return kExitFailed;
        }
        candidates.emplace_back(files[0], output);
        createFolders = false;
    } else {
        for (const wxString& f : files) {
            if (!CollectFile(f)) continue;
            wxFileName out(f);
            if (!opt.outputDir.empty()) out.SetPath(Absolute(FromNative(opt.outputDir)));
            out.SetExt(KindOfFile(f) == Kind::Jpeg ? wxS("tvk") : wxS("jpg"));
            candidates.emplace_back(f, out.GetFullPath());
        }
    }

    // Largest plain files first: a big file that starts last would run alone
    // at the end while the other workers idle. Their identities are known
    // before any is queued, so no output lands on a later input.
    for (const auto& c : candidates) {
        const std::string id = FileIdentity(ToNative(c.first));
        if (!id.empty()) inputIds.insert(id);
    }
    std::vector<std::pair<uint64_t, size_t>> order;
    for (size_t i = 0; i < candidates.size(); ++i) order.emplace_back(FileSize(candidates[i].first), i);
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& entry : order) Offer(candidates[entry.second].first, candidates[entry.second].second);

    if (queued > 0 || !folders.empty()) {
        manager.SetOptions(opt.verify, opt.ignoreWarnings, opt.discardMetadata, createFolders);
        manager.SetIntegrityCheck(opt.check);
        manager.SetWorkerCount(opt.jobs);
        std::signal(SIGINT, OnInterrupt);
        walking = !folders.empty();
        manager.Start(walking);
        std::thread walker;
        if (walking) walker = std::thread([this, &folders] { Walk(folders); });

        bool aborted = false;
        // Waits for results; the timeout only paces the progress line and
        // the look at interrupts.
        const auto pace = std::chrono::milliseconds(showProgress ? 100 : 200);
        for (;;) {
            if (gInterrupts.load() > 0 && !aborted) {
                stopWalk = true;
                manager.Abort();
                aborted = true;
            }
            const bool finished = manager.IsFinished();
            wxString in, out, message;
            bool ok = false;
            while (manager.GetNextResult(in, out, message, ok)) TakeResult(in, out, message, ok);
            if (finished) break;
            DrawProgress(false);
            manager.WaitForResult(pace);
        }
        if (walker.joinable()) walker.join();
        manager.Finish();
        std::signal(SIGINT, SIG_DFL);
        DrawProgress(true);
        ClearProgress();
        if (aborted) {
            const unsigned dropped = queued - taken;
            std::fprintf(stderr, "tarvik: interrupted; %u file%s not converted\n", dropped, dropped == 1 ? "" : "s");
            failed += dropped;
        }
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    if (!opt.quiet) {
        const double mbps = elapsed > 0 ? bytesIn / 1e6 / elapsed : 0.0;
        std::fprintf(stderr, "%u converted, %u failed", converted, failed);
        if (refused) std::fprintf(stderr, ", %u skipped", refused.load());
        if (kept) std::fprintf(stderr, ", %u already there", kept.load());
        std::fprintf(stderr, "; %s in, %s out (saving %s); %.2f s, %.1f MB/s\n",
                     FormatBytes(static_cast<double>(bytesIn)).c_str(), FormatBytes(static_cast<double>(bytesOut)).c_str(),
                     FormatSaving(bytesIn, bytesOut).c_str(), elapsed, mbps);
    }
    return failed == 0 && refused == 0 ? kExitOk : kExitFailed;
}

}  // namespace

int RunBatch(const Options& opt) {
    Batch batch(opt);
    return batch.Run();
}

}  // namespace tool
