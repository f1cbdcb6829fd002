#include "intake/dir_tree_thread.h"

#include "intake/file_type.h"
#include "intake/output_names.h"

#include "batch/native_path.h"

#include <system_error>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;

namespace {

struct ModeInfo {
    FileTypeCode kind;
    const char* suffix;  // of the output root folder
};

const ModeInfo& InfoFor(int32_t mode) {
    static const ModeInfo compress{JpegFile, "_compressed"};
    static const ModeInfo decompress{TvkFile, "_uncompressed"};
    return mode == 1 ? decompress : compress;
}

// A name for the folder itself, the same whichever path (or link) leads to
// it; empty when it cannot be told.
std::string FolderIdentity(const fs::path& folder) {
#ifndef _WIN32
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return {};
    return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(st.st_ino));
#else
    std::error_code ec;
    const fs::path p = fs::canonical(folder, ec);
    return ec ? std::string() : TVLowerCaseKey(p);
#endif
}

// Names the walk leaves alone: hidden entries, among them the temporary
// files of outputs being written (".NAME.tarvik-XXXXXX.tmp").
bool Skipped(const fs::path& name) {
    const auto& n = name.native();
    return !n.empty() && n[0] == '.';
}

// The scanned folder as an absolute name with "." and ".." resolved by
// name (links are not followed), without a separator at its end unless it
// is a bare volume; so that "." or ".." names a real last component.
fs::path RootName(const fs::path& folder) {
    std::error_code ec;
    fs::path root = fs::absolute(folder, ec);
    if (ec) root = folder;
    root = root.lexically_normal();
    if (!root.has_filename() && root.has_relative_path()) root = root.parent_path();
    return root;
}

}  // namespace

TVDirTreeThread::TVDirTreeThread() = default;

TVDirTreeThread::~TVDirTreeThread() { Wait(); }

bool TVDirTreeThread::Start(int32_t mode, const Path& folder) {
    if (thread.joinable()) return false;
    scanMode = mode;
    rootFolder = folder;
    {
        std::lock_guard hold(pairLock);
        foundPairs.clear();
        problems.clear();
    }
    running = true;
    try {
        thread = std::thread([this] {
            // Nothing may leave the thread body: an exception would end the
            // process. A scan cut short by memory simply ends.
            try {
                Scan();
            } catch (...) {
            }
            running = false;
        });
    } catch (const std::exception&) {
        running = false;
        return false;
    }
    return true;
}

void TVDirTreeThread::Wait() {
    if (thread.joinable()) thread.join();
}

namespace {

template <typename A, typename B>
bool TakeFirst(std::deque<std::pair<A, B>>& queue, A& a, B& b) {
    if (queue.empty()) return false;
    a = std::move(queue.front().first);
    b = std::move(queue.front().second);
    queue.pop_front();
    return true;
}

}  // namespace

bool TVDirTreeThread::GetNextPair(Path& inputPath, Path& outputPath) {
    std::lock_guard hold(pairLock);
    return TakeFirst(foundPairs, inputPath, outputPath);
}

void TVDirTreeThread::SetPairSink(PairSink sink) { pairSink = std::move(sink); }

void TVDirTreeThread::SetOutputRoot(const Path& folder) { outputRoot = folder; }

void TVDirTreeThread::SetStopFlag(const std::atomic<bool>* stop) { stopFlag = stop; }

void TVDirTreeThread::SetOutputNamer(OutputNamer namer) { outputNamer = std::move(namer); }

void TVDirTreeThread::SetNamesAsGiven(bool asGiven) { namesAsGiven = asGiven; }

void TVDirTreeThread::AddPair(const Path& inputPath, const Path& outputPath) {
    if (pairSink) {
        pairSink(inputPath, outputPath);
        return;
    }
    std::lock_guard hold(pairLock);
    foundPairs.emplace_back(inputPath, outputPath);
}

bool TVDirTreeThread::GetNextProblem(Path& path, std::string& reason) {
    std::lock_guard hold(pairLock);
    return TakeFirst(problems, path, reason);
}

void TVDirTreeThread::AddProblem(const Path& path, const std::string& reason) {
    std::lock_guard hold(pairLock);
    problems.emplace_back(path, reason);
}

TVDirTreeThread::Path TVDirTreeThread::OutputRootFor(int32_t mode, const Path& folder) {
    const fs::path root = RootName(folder);
    if (!root.has_filename()) return root;  // a bare volume
    fs::path name = root.filename();
    name += InfoFor(mode).suffix;
    return root.parent_path() / name;
}

void TVDirTreeThread::Scan(int32_t mode, const Path& folder) {
    scanMode = mode;
    rootFolder = folder;
    Scan();
}

void TVDirTreeThread::Scan() {
    visitedFolders.clear();
    foundCount = otherKindCount = 0;
    // The absolute form ends in a separator, as a folder's name does.
    const fs::path input = namesAsGiven ? rootFolder : RootName(rootFolder) / fs::path();
    const fs::path output = outputRoot.empty() ? OutputRootFor(scanMode, rootFolder) : outputRoot;
    ScanFolder(input, output);
    visitedFolders.clear();
}

void TVDirTreeThread::ScanFolder(const Path& inputFolder, const Path& outputFolder) {
    // Every folder is walked once, however it is reached.
    const std::string identity = FolderIdentity(inputFolder);
    if (!identity.empty() && !visitedFolders.insert(identity).second) return;

    const ModeInfo& info = InfoFor(scanMode);
    std::error_code ec;
    fs::directory_iterator it(inputFolder, ec);
    if (ec) {
        AddProblem(inputFolder, ec.message());
        return;
    }
    for (; it != fs::directory_iterator() && !(stopFlag && stopFlag->load()); it.increment(ec)) {
        const fs::path path = it->path();
        const fs::path name = path.filename();
        if (Skipped(name)) continue;
        std::error_code sec;
        const bool link = it->is_symlink(sec);
        const fs::file_status status = it->status(sec);  // through links
        if (sec) {
            AddProblem(path, sec.message());  // a dangling link, a name too long, ...
            continue;
        }
        // A link to a folder is not followed: the walk never leaves the tree
        // and never goes round in a loop. A link to a file is that file.
        if (link && fs::is_directory(status)) continue;
        if (fs::is_regular_file(status)) {
            std::string why;
            const TVFileHead head = TVFileType::ReadHead(path, &why);
            if (!why.empty()) {
                AddProblem(path, why);
            } else if (head.kind == info.kind) {
                ++foundCount;
                fs::path out;
                if (outputNamer) {
                    out = outputNamer(path, outputFolder);
                } else {
                    // The window's names: a JPEG file's extension replaced by
                    // "tvk"; a TVK file restored to the name its record
                    // vouches for, else keeping a JPEG suffix left once
                    // ".tvk" is gone, else gaining ".jpg".
                    const std::string own = TVNativeBytes(name);
                    const std::string outName =
                        head.kind == TvkFile ? restored_name(own, head.nameRecord) : window_compressed_name(own);
                    out = outputFolder / TVNativePath(outName);
                }
                AddPair(path, out);
            } else if (head.kind == JpegFile || head.kind == TvkFile) {
                ++otherKindCount;
            }
        } else if (fs::is_directory(status)) {
            ScanFolder(path, outputFolder / name);
        }
        // Pipes, devices and sockets are not files to convert.
    }
    if (ec) AddProblem(inputFolder, ec.message());
}
