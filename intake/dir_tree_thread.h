// Walks a folder tree in the background and turns every file of the wanted
// kind into an (input, output) pair, the output lying in a mirror of the tree
// under a sibling folder named after the scanned one plus "_compressed" or
// "_uncompressed". The owner drains the pairs while the scan runs. Paths are
// as the file system has them (batch/native_path.h); the reasons of
// problems are the system's 8-bit texts.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

class TVDirTreeThread {
public:
    using Path = std::filesystem::path;

    TVDirTreeThread();
    // Waits for a scan that Start began.
    ~TVDirTreeThread();

    TVDirTreeThread(const TVDirTreeThread&) = delete;
    TVDirTreeThread& operator=(const TVDirTreeThread&) = delete;

    // Scans on a system thread of its own: mode 0 looks for JPEG files to
    // compress, 1 for TVK files to restore. False when the thread could not
    // be started (or a scan is still going on).
    bool Start(int32_t mode, const Path& folder);
    // True from Start until the scan's thread has walked the whole tree.
    bool IsRunning() const { return running.load(); }
    // Waits for the scan's thread to end.
    void Wait();
    bool GetNextPair(Path& inputPath, Path& outputPath);
    void AddPair(const Path& inputPath, const Path& outputPath);
    // Files and folders the scan could not read, each with the reason (the
    // system's text, such as "Permission denied"); taken like the pairs.
    bool GetNextProblem(Path& path, std::string& reason);
    void AddProblem(const Path& path, const std::string& reason);

    // Where found pairs go instead of the queue (GetNextPair then stays
    // empty). Called on the scan thread; set before the scan starts.
    using PairSink = std::function<void(const Path& inputPath, const Path& outputPath)>;
    void SetPairSink(PairSink sink);
    // The mirror's root instead of the sibling folder; set before the scan.
    void SetOutputRoot(const Path& folder);
    // The walk ends early once *stop is true (read between entries).
    void SetStopFlag(const std::atomic<bool>* stop);
    // How an output is named: from the input file and the output folder that
    // mirrors the input's. Without one the window's rule holds: a JPEG
    // file's extension replaced by "tvk", a TVK file restored to the name of
    // TVRestoredName (the name record of its first bytes, else a JPEG suffix
    // it still carries, else ".jpg"). Set before the scan.
    using OutputNamer =
        std::function<std::filesystem::path(const std::filesystem::path& input, const std::filesystem::path& folder)>;
    void SetOutputNamer(OutputNamer namer);
    // Walks the folder by the name as given (a relative name gives relative
    // paths) instead of its absolute form. Set before the scan.
    void SetNamesAsGiven(bool asGiven);
    // Files of the scan's kind found, and files of the other kind (TVK files
    // in a scan for JPEG files, and the reverse), after the scan.
    uint64_t FoundCount() const { return foundCount; }
    uint64_t OtherKindCount() const { return otherKindCount; }

    // The scan itself, on the calling thread (Entry runs it). The second
    // form sets mode and folder first, as Start does.
    void Scan();
    void Scan(int32_t mode, const Path& folder);
    // The output root for a scanned folder (made absolute against the
    // working folder, "." and ".." resolved by name): its last folder
    // component gains the mode's suffix; a bare volume keeps its name.
    static Path OutputRootFor(int32_t mode, const Path& folder);

private:
    // Walks with paths exactly as the file system has them, so that a name
    // that is not valid in the locale is converted or reported like any other.
    void ScanFolder(const Path& inputFolder, const Path& outputFolder);

    int32_t scanMode = 0;  // 0 compress, 1 decompress
    Path rootFolder;
    Path outputRoot;  // empty: the sibling folder of OutputRootFor
    PairSink pairSink;
    OutputNamer outputNamer;
    bool namesAsGiven = false;
    uint64_t foundCount = 0;
    uint64_t otherKindCount = 0;
    const std::atomic<bool>* stopFlag = nullptr;
    std::mutex pairLock;  // guards foundPairs and problems
    std::deque<std::pair<Path, Path>> foundPairs;
    std::deque<std::pair<Path, std::string>> problems;  // (path, reason)
    std::thread thread;               // the scan that Start began
    std::atomic<bool> running{false};
    // Identities of the folders already walked (scan thread only), so a
    // folder reached twice (a bind mount) is walked once.
    std::set<std::string> visitedFolders;
};
