#include "intake/dir_tree_thread.h"

#include "intake/file_type.h"

#include <wx/dir.h>
#include <wx/filename.h>
#include <wx/log.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

struct ModeInfo {
    FileTypeCode kind;
    const wxChar* extension;  // without the dot
    const wxChar* suffix;     // of the output root folder
};

const ModeInfo& InfoFor(int32_t mode) {
    static const ModeInfo compress{JpegFile, wxS("tvk"), wxS("_compressed")};
    static const ModeInfo decompress{TvkFile, wxS("jpg"), wxS("_uncompressed")};
    return mode == 1 ? decompress : compress;
}

// A name for the folder itself, the same whichever path (or link) leads to
// it; empty when it cannot be told.
std::string FolderIdentity(const wxString& folder) {
#ifndef _WIN32
    struct stat st {};
    const wxCharBuffer name = folder.fn_str();
    if (!name.data() || ::stat(name.data(), &st) != 0) return {};
    return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(st.st_ino));
#else
    wxFileName fn = wxFileName::DirName(folder);
    fn.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_ABSOLUTE | wxPATH_NORM_LONG | wxPATH_NORM_CASE |
                 wxPATH_NORM_SHORTCUT);
    return std::string(fn.GetFullPath().utf8_str());
#endif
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
    }
    if (Create() != wxTHREAD_NO_ERROR) return false;
    return Run() == wxTHREAD_NO_ERROR;
}

bool TVDirTreeThread::GetNextPair(wxString& inputPath, wxString& outputPath) {
    wxMutexLocker hold(pairLock);
    if (foundPairs.empty()) return false;
    inputPath = wxString(foundPairs.front().first.wc_str());
    outputPath = wxString(foundPairs.front().second.wc_str());
    foundPairs.pop_front();
    return true;
}

void TVDirTreeThread::SetPairSink(PairSink sink) { pairSink = std::move(sink); }

void TVDirTreeThread::SetOutputRoot(const wxString& folder) { outputRoot = wxString(folder.wc_str()); }

void TVDirTreeThread::SetStopFlag(const std::atomic<bool>* stop) { stopFlag = stop; }

void TVDirTreeThread::AddPair(const wxString& inputPath, const wxString& outputPath) {
    if (pairSink) {
        pairSink(inputPath, outputPath);
        return;
    }
    wxMutexLocker hold(pairLock);
    foundPairs.emplace_back(wxString(inputPath.wc_str()), wxString(outputPath.wc_str()));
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
    // Unreadable folders and files end their part of the walk quietly.
    wxLogNull quiet;
    visitedFolders.clear();
    const wxString input = RootName(rootFolder).GetPath(wxPATH_GET_VOLUME | wxPATH_GET_SEPARATOR);
    const wxString output = outputRoot.empty() ? OutputRootFor(scanMode, rootFolder) : outputRoot;
    ScanFolder(input, wxFileName::DirName(output).GetPath(wxPATH_GET_VOLUME | wxPATH_GET_SEPARATOR));
    visitedFolders.clear();
}

void TVDirTreeThread::ScanFolder(const wxString& inputFolder, const wxString& outputFolder) {
    // A link that leads back to a folder already walked would make the walk
    // endless; every folder is walked once.
    const std::string identity = FolderIdentity(inputFolder);
    if (!identity.empty() && !visitedFolders.insert(identity).second) return;

    wxDir dir;
    if (!wxDir::Exists(inputFolder) || !dir.Open(inputFolder)) return;
    const ModeInfo& info = InfoFor(scanMode);

    wxString name;
    bool more = dir.GetFirst(&name, wxEmptyString, wxDIR_FILES | wxDIR_DIRS);
    while (more && !(stopFlag && stopFlag->load())) {
        wxFileName file(inputFolder, name);
        if (file.FileExists()) {
            wxFileName out(outputFolder, name);
            out.SetExt(info.extension);
            const wxString inputPath = file.GetFullPath();
            if (TVFileType::GetFileType(inputPath) == info.kind) AddPair(inputPath, out.GetFullPath());
        } else {
            wxFileName sub = wxFileName::DirName(inputFolder);
            sub.AppendDir(name);
            if (sub.DirExists()) {
                wxFileName subOut = wxFileName::DirName(outputFolder);
                subOut.AppendDir(name);
                ScanFolder(sub.GetPath(wxPATH_GET_VOLUME | wxPATH_GET_SEPARATOR),
                           subOut.GetPath(wxPATH_GET_VOLUME | wxPATH_GET_SEPARATOR));
            }
        }
        more = dir.GetNext(&name);
    }
}
