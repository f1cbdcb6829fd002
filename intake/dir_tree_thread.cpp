#include "intake/dir_tree_thread.h"

#include "intake/file_type.h"
#include "intake/output_names.h"

#include "batch/native_path.h"

#include <wx/filename.h>
#include <wx/log.h>

#include <system_error>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

struct ModeInfo {
    FileTypeCode kind;
    const wxChar* suffix;     // of the output root folder
};

const ModeInfo& InfoFor(int32_t mode) {
    static const ModeInfo compress{JpegFile, wxS("_compressed")};
    static const ModeInfo decompress{TvkFile, wxS("_uncompressed")};
    return mode == 1 ? decompress : compress;
}

// A name for the folder itself, the same whichever path (or link) leads to
// it; empty when it cannot be told.
std::string FolderIdentity(const std::filesystem::path& folder) {
#ifndef _WIN32
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return {};
    return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(st.st_ino));
#else
    std::error_code ec;
    const std::filesystem::path p = std::filesystem::canonical(folder, ec);
    return ec ? std::string() : std::string(wxString(p.wstring()).Lower().utf8_str());
#endif
}

// Names the walk leaves alone: hidden entries, among them the temporary
// files of outputs being written (".NAME.tarvik-XXXXXX.tmp").
bool Skipped(const std::filesystem::path& name) {
    const auto& n = name.native();
    return !n.empty() && n[0] == '.';
}

// The scanned folder as an absolute folder name, so that "." or ".." names
// a real last component for the output root.
wxFileName RootName(const wxString& folder) {
    wxFileName root = wxFileName::DirName(folder);
    root.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_ABSOLUTE);
    return root;
}

}  // namespace

TVDirTreeThread::TVDirTreeThread() : wxThread(wxTHREAD_JOINABLE) {}

TVDirTreeThread::~TVDirTreeThread() = default;

bool TVDirTreeThread::Start(int32_t mode, const wxString& folder) {
    scanMode = mode;
    rootFolder = wxString(folder.wc_str());
    {
        wxMutexLocker hold(pairLock);
        foundPairs.clear();
        problems.clear();
    }
    if (Create() != wxTHREAD_NO_ERROR) return false;
    return Run() == wxTHREAD_NO_ERROR;
}

namespace {

// Deep copies, so that no string buffer is shared between the two threads.
void Append(std::deque<std::pair<wxString, wxString>>& queue, const wxString& a, const wxString& b) {
    queue.emplace_back(wxString(a.wc_str()), wxString(b.wc_str()));
}

bool TakeFirst(std::deque<std::pair<wxString, wxString>>& queue, wxString& a, wxString& b) {
    if (queue.empty()) return false;
    a = wxString(queue.front().first.wc_str());
    b = wxString(queue.front().second.wc_str());
    queue.pop_front();
    return true;
}

}  // namespace

bool TVDirTreeThread::GetNextPair(wxString& inputPath, wxString& outputPath) {
    wxMutexLocker hold(pairLock);
    return TakeFirst(foundPairs, inputPath, outputPath);
}

void TVDirTreeThread::SetPairSink(PairSink sink) { pairSink = std::move(sink); }

void TVDirTreeThread::SetOutputRoot(const wxString& folder) { outputRoot = wxString(folder.wc_str()); }

void TVDirTreeThread::SetStopFlag(const std::atomic<bool>* stop) { stopFlag = stop; }

void TVDirTreeThread::SetOutputNamer(OutputNamer namer) { outputNamer = std::move(namer); }

void TVDirTreeThread::SetNamesAsGiven(bool asGiven) { namesAsGiven = asGiven; }

void TVDirTreeThread::AddPair(const wxString& inputPath, const wxString& outputPath) {
    if (pairSink) {
        pairSink(inputPath, outputPath);
        return;
    }
    wxMutexLocker hold(pairLock);
    Append(foundPairs, inputPath, outputPath);
}

bool TVDirTreeThread::GetNextProblem(wxString& path, wxString& reason) {
    wxMutexLocker hold(pairLock);
    return TakeFirst(problems, path, reason);
}

void TVDirTreeThread::AddProblem(const wxString& path, const wxString& reason) {
    wxMutexLocker hold(pairLock);
    Append(problems, path, reason);
}

void TVDirTreeThread::AddProblem(const std::filesystem::path& path, const std::string& reason) {
    AddProblem(TVPathFromFs(path), wxString(reason.c_str(), wxConvLibc));
}

wxThread::ExitCode TVDirTreeThread::Entry() {
    Scan();
    return 0;
}

wxString TVDirTreeThread::OutputRootFor(int32_t mode, const wxString& folder) {
    wxFileName out = RootName(folder);
    if (out.GetDirCount() > 0) {
        const wxString last = out.GetDirs().Last();
        out.RemoveLastDir();
        out.AppendDir(last + InfoFor(mode).suffix);
    }
    return out.GetPath(wxPATH_GET_VOLUME);
}

void TVDirTreeThread::Scan(int32_t mode, const wxString& folder) {
    scanMode = mode;
    rootFolder = wxString(folder.wc_str());
    Scan();
}

void TVDirTreeThread::Scan() {
    wxLogNull quiet;
    visitedFolders.clear();
    foundCount = otherKindCount = 0;
    const wxString input =
        namesAsGiven ? rootFolder : RootName(rootFolder).GetPath(wxPATH_GET_VOLUME | wxPATH_GET_SEPARATOR);
    const wxString output = outputRoot.empty() ? OutputRootFor(scanMode, rootFolder) : outputRoot;
    ScanFolder(TVFsPath(input), TVFsPath(output));
    visitedFolders.clear();
}

void TVDirTreeThread::ScanFolder(const std::filesystem::path& inputFolder,
                                 const std::filesystem::path& outputFolder) {
    namespace fs = std::filesystem;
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
                    const std::string own = TVPathBytes(TVPathFromFs(name));
                    const std::string outName =
                        head.kind == TvkFile ? restored_name(own, head.nameRecord) : window_compressed_name(own);
                    out = outputFolder / TVFsPath(TVPathFromBytes(outName));
                }
                AddPair(TVPathFromFs(path), TVPathFromFs(out));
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
