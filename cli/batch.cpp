// Files and folders converted by the shared batch engine, one worker per
// usable processor. Folder walks run on their own thread and feed the queue
// while the workers convert; this thread sleeps until a result arrives.
#include "batch/native_path.h"
#include "batch/worker_count.h"
#include "batch/worker_thread_manager.h"
#include "codec/frame/file_path.h"
#include "cli/convert.h"
#include "cli/modes.h"
#include "cli/output.h"
#include "cli/report.h"
#include "cli/signals.h"
#include "intake/dir_tree_thread.h"
#include "intake/file_type.h"
#include "intake/output_names.h"
#include "codec/frame/codec.h"
#include "codec/frame/output_file.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#ifndef _WIN32
#include <dirent.h>
#endif

namespace tool {

namespace {

// Jobs the feeding thread may queue ahead of the workers.
constexpr size_t kMaxPending = 20000;
// Plain files up to this many are queued largest first (each needs a look
// at its size before the first is queued).
constexpr size_t kSortedFiles = 10000;

using Path = std::filesystem::path;

// Paths and the messages that name them, byte for byte as the file system
// has them, whatever the locale (on Windows the names are UTF-8).
Path FromNative(const std::string& s) { return TVNativePath(s); }

std::string ToNative(const Path& p) { return TVNativeBytes(p); }

// A name given on the command line as a path; false when it cannot be one
// (text that is not UTF-8, where names are wide).
bool PathOfArgument(const std::string& s, Path& path) {
    try {
        path = FromNative(s);
    } catch (const std::exception&) {
        return false;
    }
    return !path.empty();
}

// The absolute form, "." and ".." resolved by name, used to compare paths
// among the jobs.
Path Absolute(const Path& path) {
    std::error_code ec;
    const Path full = std::filesystem::absolute(path, ec);
    return (ec ? path : full).lexically_normal();
}

// Output names compared without case, as the window's queue compares them.
std::string PathKey(const Path& path) { return TVLowerCaseKey(path); }

uint64_t FileSize(const Path& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : static_cast<uint64_t>(size);
}

bool IsFolder(const Path& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

// Anything at all under that name, a dangling link included.
bool Exists(const Path& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// A character device (/dev/null) takes an output as it is: it is written
// into, never replaced, so it needs no -f.
bool IsCharacterDevice(const Path& path) {
    std::error_code ec;
    // As the output is opened: the name itself, not what a link leads to.
    return std::filesystem::is_character_file(std::filesystem::symlink_status(path, ec));
}

#ifdef _WIN32
constexpr const char* kSeparators = "/\\";
#else
constexpr const char* kSeparators = "/";
#endif

bool IsSeparator(char c) { return std::strchr(kSeparators, c) != nullptr; }

// The last component of a byte-string path.
std::string BaseName(const std::string& path) {
    const size_t slash = path.find_last_of(kSeparators);
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string JoinPath(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    return IsSeparator(folder.back()) ? folder + name : folder + "/" + name;
}

// A folder's name as given without the separators at its end ("/" stays).
std::string TrimSlashes(std::string path) {
    while (path.size() > 1 && IsSeparator(path.back())) path.pop_back();
    return path;
}

// The kind of a file from its first bytes; why receives the reason when it
// cannot be read.
Kind KindOfFile(const Path& path, std::string* why = nullptr) {
    switch (TVFileType::GetFileType(path, why)) {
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
    // Checks one (input, output) pair and queues it with the job's flags
    // (WorkerJobFlag); for folders this runs on the walk's thread.
    void Offer(const Path& input, const Path& output, uint32_t flags);
    // The flags of a job compressing (or restoring) an input.
    uint32_t JobFlags(bool compress, bool nameRecord) const;
    // The output root of a folder walk: the mirror under --output-dir, or the
    // sibling folder, named relative when the folder was.
    Path WalkRoot(const Path& folder, int mode) const;
    // Temporary files of earlier runs in the run's destination folders:
    // named, and with --clean-temp removed where no live run holds them.
    void LookForTemporaryFiles();
    // A pair refused before conversion, reported like a failed file.
    void Refuse(const Path& input, const std::string& why, const Path& output = {});
    void FailFile(const Path& input, const std::string& why);
    // A file or folder that could not be read, named with the reason.
    void Unreadable(const Path& path, const std::string& why);
    bool CollectFile(const Path& input);
    void Unqueue(const Path& input, uint64_t size);  // Offer's job did not make it into the run
    // On the feeding thread: the plain files, then the folder walks; then
    // the queue is closed.
    void Feed();
    void Walk(const std::vector<Path>& folders);
    void TakeResult(const Path& in, const Path& out, const std::string& message, bool ok,
                    const std::string& warning, uint32_t flags, const std::string& note, MessageCode code);
    // Takes every result the workers have reported so far; false when
    // memory ran short before all were taken.
    bool DrainResults();
    void DrawProgress(bool final);
    void ClearProgress();

    const Options& opt;
    TVWorkerThreadManager manager;

    std::mutex stateLock;  // guards what Offer and TakeResult share
    std::unordered_set<std::string> outputKeys;    // every output of the run, lower-cased
    std::unordered_set<std::string> inputIds;       // identities of the inputs
    std::unordered_set<std::string> replacedIds;    // identities of outputs replaced with -f
    std::unordered_map<std::string, uint64_t> inputSizes;  // by input name (native)
    std::unordered_set<std::string> gainedJpg;   // restored names to which ".jpg" was added
    std::set<std::string> outputFolders;          // destination folders (native), for temporary files
    uint64_t totalBytes = 0;

    std::atomic<unsigned> queued{0};
    std::atomic<unsigned> refused{0};
    std::atomic<unsigned> unreadable{0};
    unsigned warned = 0;  // converted with a warning passed over (-w)
    std::atomic<unsigned> kept{0};     // outputs already there (--skip-existing)
    std::atomic<unsigned> emptyFolders{0};  // folders without a file of the run's direction
    unsigned inputsKept = 0;
    std::vector<std::string> staleTemporaries;  // left by earlier runs, not removed
    unsigned removedTemporaries = 0;           // --rm: inputs kept (changed meanwhile, or not removable)
    std::atomic<unsigned> walkFound{0};
    std::atomic<bool> feeding{false};  // the queue is fed while the workers convert
    std::atomic<bool> walking{false};  // a folder walk is going on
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

void Batch::Refuse(const Path& input, const std::string& why, const Path& output) {
    {
        std::lock_guard hold(stateLock);
        ClearProgress();
        ReportFailure(ToNative(input), why, output.empty() ? std::string() : ToNative(output));
    }
    ++refused;
}

void Batch::FailFile(const Path& input, const std::string& why) {
    std::lock_guard hold(stateLock);
    ClearProgress();
    ReportFailure(ToNative(input), why);
    ++failed;
}

void Batch::Unreadable(const Path& path, const std::string& why) {
    std::lock_guard hold(stateLock);
    ClearProgress();
    ReportFailure(ToNative(path), "cannot be read: " + why);
    ++unreadable;
}

bool Batch::CollectFile(const Path& input) {
    std::string why;
    const Kind kind = KindOfFile(input, &why);
    if (!why.empty()) {
        Unreadable(input, why);
        return false;
    }
    if (kind == Kind::Other) {
        Refuse(input, "filetype of input stream is unknown");
        return false;
    }
    if (const std::string problem = DirectionProblem(kind, opt.direction); !problem.empty()) {
        FailFile(input, problem);
        return false;
    }
    return true;
}

void Batch::Feed() {
    std::vector<Path> files, folders;
    for (const std::string& p : opt.paths) {
        if (stopWalk) break;
        Path path;
        if (!PathOfArgument(p, path)) {
            std::lock_guard hold(stateLock);
            ClearProgress();
            ReportFailure(p, "the name cannot be read in this locale");
            ++refused;
            continue;
        }
        // Named as given in every message: a relative name stays relative.
        if (IsFolder(path))
            folders.push_back(path);
        else
            files.push_back(path);
    }
    // Plain files, each with its output next to it or in --output-dir. Their
    // identities are known before any is queued, so no output lands on a
    // later input. A list of moderate length goes largest first: a big file
    // that starts last would run alone at the end while the other workers idle.
    {
        std::vector<std::string> ids;
        ids.reserve(files.size());
        for (const Path& f : files) ids.push_back(FileIdentity(ToNative(f)));
        std::lock_guard hold(stateLock);
        for (std::string& id : ids)
            if (!id.empty()) inputIds.insert(std::move(id));
    }
    const bool sort = files.size() <= kSortedFiles;
    std::vector<std::pair<Path, Path>> candidates;
    for (const Path& f : files) {
        if (stopWalk) break;
        if (!CollectFile(f)) continue;
        const std::string native = ToNative(f);
        const Kind kind = KindOfFile(f);
        bool gained = false;
        std::string outName = ToolOutputName(native, kind, &gained);
        if (!opt.outputDir.empty()) outName = JoinPath(opt.outputDir, BaseName(outName));
        const Path out = FromNative(outName);
        if (gained) {
            std::lock_guard hold(stateLock);
            gainedJpg.insert(ToNative(f));
        }
        if (!sort) {
            Offer(f, out, JobFlags(kind == Kind::Jpeg, true));
            continue;
        }
        candidates.emplace_back(f, out);
    }
    if (sort) {
        std::vector<std::pair<uint64_t, size_t>> order;
        for (size_t i = 0; i < candidates.size(); ++i) order.emplace_back(FileSize(candidates[i].first), i);
        std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        for (const auto& entry : order) {
            const auto& [in, out] = candidates[entry.second];
            Offer(in, out, JobFlags(KindOfFile(in) == Kind::Jpeg, true));
        }
    }
    walking = !folders.empty();
    Walk(folders);
}

uint32_t Batch::JobFlags(bool compress, bool nameRecord) const {
    uint32_t flags = 0;
    if (compress && nameRecord) flags |= kJobNameRecord;
    if (opt.removeInputs) flags |= kJobRemoveInput;
    return flags;
}

void Batch::Offer(const Path& input, const Path& output, uint32_t flags) {
    if (stopWalk) return;
    const std::string inName = ToNative(input), outName = ToNative(output);
    const std::string inId = FileIdentity(inName);
    const bool device = IsCharacterDevice(output);
    const std::string outId = device ? std::string() : FileIdentity(outName);
    const std::string outKey = PathKey(Absolute(output));
    const uint64_t size = FileSize(input);
    std::unique_lock hold(stateLock);
    // Never read what this run writes, nor write over an input, whatever -f
    // says: the file would be truncated before it is read.
    if ((!inId.empty() && replacedIds.count(inId)) || outputKeys.count(PathKey(Absolute(input)))) {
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
    else if (device) {
        // written into as it is
    }
    else if (IsFolder(output))
        why = "the output is a folder; skipped";
    else if (!outId.empty() || Exists(output)) {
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
    if (!device) {
        const std::string base = BaseName(outName);
        std::string folder = TrimSlashes(outName.substr(0, outName.size() - base.size()));
        outputFolders.insert(folder.empty() ? std::string(".") : folder);
    }
    if (keep) {
        ++kept;
        if (opt.verbose) {
            ClearProgress();
            std::fprintf(stderr, "%s -> %s: already there, kept\n", inName.c_str(), outName.c_str());
        }
        return;
    }
    inputSizes[ToNative(input)] = size;
    totalBytes += size;
    ++queued;
    hold.unlock();
    // A walk that runs ahead of the workers waits, so the queue (and the
    // memory it takes) stays bounded however large the tree is.
    if (feeding && !manager.WaitForRoom(kMaxPending)) {
        Unqueue(input, size);
        return;
    }
    // Without -f the output must not replace a file that appears meanwhile
    // (another run into the same folder): the worker keeps it and fails.
    if (!manager.AddJob(input, output, opt.force, flags)) Unqueue(input, size);  // the run was stopped meanwhile
}

void Batch::Unqueue(const Path& input, uint64_t size) {
    std::lock_guard hold(stateLock);
    inputSizes.erase(ToNative(input));
    totalBytes -= size;
    --queued;
}

Path Batch::WalkRoot(const Path& folder, int mode) const {
    // The folder's own last component, of its absolute form ("/" has none).
    Path in = Absolute(folder);
    if (!in.has_filename() && in.has_relative_path()) in = in.parent_path();
    const Path last = in.filename();
    if (!opt.outputDir.empty()) {
        // The mirror goes under the output folder, named like the input folder.
        const std::string root = TrimSlashes(opt.outputDir);
        return last.empty() ? FromNative(root) : FromNative(JoinPath(root, ToNative(last)));
    }
    // The sibling folder, by the name as given where that ends in a real
    // component ("pics" -> "pics_compressed"); "." and ".." need the
    // absolute form to have a name.
    const std::string given = TrimSlashes(ToNative(folder));
    const std::string base = BaseName(given);
    if (!base.empty() && base != "." && base != ".." && given != "/")
        return FromNative(given + (mode == 1 ? "_uncompressed" : "_compressed"));
    return TVDirTreeThread::OutputRootFor(mode, Absolute(folder));
}

void Batch::Walk(const std::vector<Path>& folders) {
    const int mode = opt.direction == Direction::Decompress ? 1 : 0;
    for (const Path& folder : folders) {
        if (stopWalk) break;
        TVDirTreeThread scan;
        scan.SetOutputRoot(WalkRoot(folder, mode));
        scan.SetNamesAsGiven(true);
        // The tool's names: ".tvk" appended to the whole name, and restored
        // by the tag's name record.
        scan.SetOutputNamer([this, mode](const std::filesystem::path& in, const std::filesystem::path& folderOut) {
            bool gained = false;
            const std::string input = ToNative(in);
            const std::string name = BaseName(ToolOutputName(input, mode == 1 ? Kind::Tvk : Kind::Jpeg, &gained));
            if (gained) {
                std::lock_guard hold(stateLock);
                gainedJpg.insert(input);
            }
            return folderOut / FromNative(name);
        });
        scan.SetStopFlag(&stopWalk);
        scan.SetPairSink([this, mode](const Path& in, const Path& out) {
            ++walkFound;
            Offer(in, out, JobFlags(mode == 0, true));
        });
        try {
            scan.Scan(mode, folder);
        } catch (const std::bad_alloc&) {
            // The rest of this folder is not walked: say so, and go on.
            Unreadable(folder, "out of memory error");
        }
        Path path;
        std::string reason;
        while (scan.GetNextProblem(path, reason)) Unreadable(path, reason);
        if (scan.FoundCount() == 0 && !stopWalk) {
            // Nothing of the run's direction: say what is there instead.
            const char* wanted = mode == 1 ? "TVK" : "JPEG";
            const char* other = mode == 1 ? "JPEG" : "TVK";
            std::string text = std::string("no ") + wanted + " files in " + ToNative(folder);
            if (const uint64_t n = scan.OtherKindCount())
                text += "; " + std::to_string(n) + " " + other + " file" + (n == 1 ? "" : "s") + " there: use " +
                        (mode == 1 ? "-z" : "-d");
            std::lock_guard hold(stateLock);
            ClearProgress();
            ReportError(text);
            ++emptyFolders;
        }
    }
    walking = false;
    feeding = false;
    manager.CloseQueue();
}

bool Batch::DrainResults() {
    Path in, out;
    std::string message, warning, note;
    bool ok = false;
    uint32_t flags = 0;
    MessageCode code = MessageCode::None;
    // GetNextResult copies out before it moves on, so when it runs out of
    // memory the result is simply taken on a later round.
    for (;;) {
        try {
            if (!manager.GetNextResult(in, out, message, ok, warning, flags, note, code)) return true;
        } catch (const std::bad_alloc&) {
            return false;
        }
        try {
            TakeResult(in, out, message, ok, warning, flags, note, code);
        } catch (const std::bad_alloc&) {
            // Counted all the same: the run must not pass for clean.
            std::lock_guard hold(stateLock);
            ++taken;
            ++failed;
            std::fputs("tarvik: a file failed: out of memory error\n", stderr);
        }
    }
}

void Batch::TakeResult(const Path& in, const Path& out, const std::string& message, bool ok,
                       const std::string& warning, uint32_t flags, const std::string& note, MessageCode code) {
    std::lock_guard hold(stateLock);
    ++taken;
    const auto it = inputSizes.find(ToNative(in));
    const uint64_t size = it == inputSizes.end() ? 0 : it->second;
    if (it != inputSizes.end()) inputSizes.erase(it);
    doneBytes += size;
    const bool gained = gainedJpg.erase(ToNative(in)) != 0;
    const std::string inName = ToNative(in), outName = ToNative(out);
    if (!ok) {
        ++failed;
        ClearProgress();
        if (in.empty())  // a result recorded without memory for its texts
            ReportError("a file failed: out of memory error");
        else if (messages::is_memory(code))  // the output and its folder are not at fault
            ReportFailure(inName, message);
        else
            ReportFailure(inName, message, outName);
        return;
    }
    ++converted;
    if (!warning.empty()) {
        // Converted with -w: its restoration may differ from the input.
        ++warned;
        ClearProgress();
        std::fprintf(stderr, "tarvik: %s: warning: %s\n", inName.c_str(), warning.c_str());
    }
    bytesIn += size;
    const uint64_t outSize = FileSize(out);
    bytesOut += outSize;
    if (opt.verbose) {
        ClearProgress();
        std::string notes;
        if (flags & kResultPlainWarning)
            notes += "; plain output, no integrity tag (converted with a warning)";
        if (flags & kResultPlainMetadata)
            notes += "; plain output, no integrity tag (metadata discarded)";
        if (gained) notes += "; no name record: \".jpg\" added";
        std::fprintf(stderr, "%s -> %s: %llu -> %llu bytes (%s)%s\n", inName.c_str(), outName.c_str(),
                     static_cast<unsigned long long>(size), static_cast<unsigned long long>(outSize),
                     FormatSaving(size, outSize).c_str(), notes.c_str());
    }
    // With --rm the worker removed the input after the output was written,
    // verified and its folder synced, if the input was still what it read.
    if (flags & kResultInputChanged) {
        ClearProgress();
        ReportFailure(inName, "changed while converting; kept");
        ++inputsKept;
    } else if (flags & kResultInputNotRemoved) {
        ClearProgress();
        ReportFailure(inName, "could not be removed: " + note);
        ++inputsKept;
    }
}

// The names of the temporary files in a folder (native, without the folder);
// a folder that cannot be read has none.
std::vector<std::string> TemporaryNamesIn(const std::string& folder) {
    std::vector<std::string> names;
#ifndef _WIN32
    // The names alone, as the system lists them: a folder of many files
    // costs no path object per entry, and only hidden names can match.
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return names;
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] == '.' && is_temporary_output_name(entry->d_name)) names.emplace_back(entry->d_name);
    ::closedir(dir);
#else
    std::error_code ec;
    for (std::filesystem::directory_iterator it(FromNative(folder), ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = ToNative(it->path().filename());
        if (is_temporary_output_name(name.c_str())) names.push_back(std::move(name));
    }
#endif
    return names;
}

void Batch::LookForTemporaryFiles() {
    for (const std::string& folder : outputFolders) {
        for (const std::string& name : TemporaryNamesIn(folder)) {
            const std::string path = JoinPath(folder == "." ? std::string() : folder, name);
            errno = 0;
            switch (check_stale_temporary(path.c_str(), opt.cleanTemp)) {
                case TEMP_STALE: staleTemporaries.push_back(path); break;
                case TEMP_REMOVED: ++removedTemporaries; break;
                case TEMP_HELD: break;  // a live run is writing it
                case TEMP_FAILED:
                    if (errno != ENOENT) ReportFailure(path, "temporary file could not be removed: " + SystemReason(errno));
                    break;
            }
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
    showProgress = !opt.quiet && IsTerminal(stderr);
    started = std::chrono::steady_clock::now();

    bool createFolders = true;
    bool single = false;
    if (!opt.output.empty()) {
        // `tarvik IN -o OUT`: one file, its output named; its folder must exist.
        Path input;
        if (!PathOfArgument(opt.paths[0], input)) {
            ReportFailure(opt.paths[0], "the name cannot be read in this locale");
            return kExitFailed;
        }
        if (IsFolder(input)) {
            ReportError("-o takes one input file, not a folder (use --output-dir)");
            return kExitUsage;
        }
        const Path& file = input;  // named as given
        if (!CollectFile(file)) return kExitFailed;
        Path output;
        if (!PathOfArgument(opt.output, output)) {
            ReportFailure(opt.output, "the name cannot be read in this locale");
            return kExitFailed;
        }
        std::string reason;
        if (const std::string problem = OutputProblem(ToNative(file), ToNative(output), opt.force, reason);
            !problem.empty() && !(opt.skipExisting && problem.rfind("output exists", 0) == 0)) {
            ReportFailure(ToNative(file), problem, ToNative(output), reason);
            return kExitFailed;
        }
        // -o names the output: no name record.
        Offer(file, output, JobFlags(KindOfFile(file) == Kind::Jpeg, false));
        createFolders = false;
        single = true;
    }

    if (!single || queued > 0) {
        manager.SetOptions({.verify = opt.verify,
                            .ignoreWarnings = opt.ignoreWarnings,
                            .discardMetadata = opt.discardMetadata,
                            .createOutputFolders = createFolders,
                            .integrityCheck = opt.check});
        // One file: one worker, whose conversion gets the -j threads (the
        // other workers would only have been started and stopped again).
        manager.SetWorkerCount(single ? 1 : opt.jobs);
        if (single) manager.SetThreadBudget(opt.jobs ? opt.jobs : DefaultWorkerCount());
        feeding = !single;
        // Without a progress bar to draw meanwhile, one file is converted on
        // this thread: no worker to start, and no second heap to fault in.
        if (single && !showProgress)
            manager.RunHere();
        else
            manager.Start(feeding);
        std::thread feeder;
        if (feeding) {
            try {
                feeder = std::thread([this] { Feed(); });
            } catch (const std::exception&) {
                Feed();  // no thread to be had: queue here, then take the results
            }
        }

        bool aborted = false;
        // Waits for results; the timeout only paces the progress line and
        // the look at interrupts.
        const auto pace = std::chrono::milliseconds(showProgress ? 100 : 200);
        for (;;) {
            if (InterruptCount() > 0 && !aborted) {
                stopWalk = true;
                manager.Abort();
                aborted = true;
            }
            const bool finished = manager.IsFinished();
            // A result left behind for want of memory is taken on the next round.
            if (DrainResults() && finished) break;
            DrawProgress(false);
            manager.WaitForResult(pace);
        }
        if (feeder.joinable()) feeder.join();
        manager.Finish();
        DrawProgress(true);
        ClearProgress();
        if (aborted) {
            const unsigned dropped = queued - taken;
            std::fprintf(stderr, "tarvik: interrupted; %u file%s not converted\n", dropped, dropped == 1 ? "" : "s");
            failed += dropped;
        }
        if (!aborted) LookForTemporaryFiles();
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    if (!opt.quiet) {
        const double mbps = elapsed > 0 ? bytesIn / 1e6 / elapsed : 0.0;
        std::fprintf(stderr, "%u converted, %u failed", converted, failed);
        if (refused) std::fprintf(stderr, ", %u skipped", refused.load());
        if (kept) std::fprintf(stderr, ", %u already there", kept.load());
        if (unreadable) std::fprintf(stderr, ", %u unreadable", unreadable.load());
        if (warned) std::fprintf(stderr, ", %u with warnings", warned);
        if (inputsKept) std::fprintf(stderr, ", %u input%s kept", inputsKept, inputsKept == 1 ? "" : "s");
        std::fprintf(stderr, "; %s in, %s out (saving %s); %.2f s, %.1f MB/s\n",
                     FormatBytes(static_cast<double>(bytesIn)).c_str(), FormatBytes(static_cast<double>(bytesOut)).c_str(),
                     FormatSaving(bytesIn, bytesOut).c_str(), elapsed, mbps);
        for (const std::string& path : staleTemporaries)
            std::fprintf(stderr, "tarvik: %s: temporary file left by an earlier run (--clean-temp removes it)\n",
                         path.c_str());
        if (removedTemporaries)
            std::fprintf(stderr, "tarvik: %u temporary file%s of earlier runs removed\n", removedTemporaries,
                         removedTemporaries == 1 ? "" : "s");
    }
    if (InterruptCount() > 0) return kExitInterrupted;
    return failed == 0 && refused == 0 && unreadable == 0 && emptyFolders == 0 && inputsKept == 0 ? kExitOk
                                                                                                  : kExitFailed;
}

}  // namespace

int RunBatch(const Options& opt) {
    Batch batch(opt);
    return batch.Run();
}

}  // namespace tool
