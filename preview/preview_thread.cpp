/*
 * Loads preview pictures on a worker thread and keeps the latest finished one until the owner
 * collects it. requestLock covers the path going in and resultLock the picture coming out; no
 * method here holds both at once. RequestPreview overwrites the pending path and signals; Entry
 * wakes, loads with neither lock held and stores the result for TakePreview. CancelPreview only
 * sets a flag, which TakePreview acts on once a result is ready. Requests are served only after
 * Start has succeeded, and Stop joins the thread.
 */
#include "preview/preview_thread.h"

#include <cstdint>
#include <cstdlib>
#include <limits>

#include <wx/file.h>
#include <wx/log.h>
#include <wx/mstream.h>

#include "codec/frame/codec.h"
#include "intake/file_type.h"
#include "intake/wx_path.h"

PreviewGeneratorThread::PreviewGeneratorThread() : wxThread(wxTHREAD_JOINABLE), requestSignal(requestLock) {}

PreviewGeneratorThread::~PreviewGeneratorThread() {
    // A joinable thread must be joined before its object goes.
    Stop();
}

bool PreviewGeneratorThread::Start() {
    if (started) return true;
    if (Create() != wxTHREAD_NO_ERROR) return false;
    if (Run() != wxTHREAD_NO_ERROR) return false;
    started = true;
    return true;
}

void PreviewGeneratorThread::RequestPreview(const wxString& path) {
    {
        // Clears a cancel left from an earlier selection, which would otherwise make TakePreview
        // throw away the picture asked for here.
        wxMutexLocker lock(resultLock);
        discardResult = false;
    }
    wxMutexLocker lock(requestLock);
    requestedPath = path;
    newRequest = true;
    requestSignal.Signal();
}

bool PreviewGeneratorThread::TakePreview(wxImage& picture, wxString& path) {
    wxMutexLocker lock(resultLock);
    if (!resultReady) return false;
    // The cancel is used up together with the result it discards. Until a result is ready the flag
    // stays set, so a picture still loading when CancelPreview was called is dropped when it
    // arrives.
    if (discardResult) {
        discardResult = false;
        resultReady = false;
        resultImage = wxImage();
        return false;
    }
    // Move the picture out: after this only the caller holds its data.
    picture = resultImage;
    resultImage = wxImage();
    path = resultPath;
    resultReady = false;
    return true;
}

void PreviewGeneratorThread::CancelPreview() {
    wxMutexLocker lock(resultLock);
    discardResult = true;
}

void PreviewGeneratorThread::Stop() {
    {
        wxMutexLocker lock(requestLock);
        // Set under requestLock, so the change cannot fall between Entry's test of the flag and
        // its wait, where the wake-up would be lost.
        stopRequested = true;
        requestSignal.Broadcast();
    }
    if (started) {
        Wait();
        // Lets Stop run twice, as when the destructor follows an explicit call: the second pass
        // skips the join.
        started = false;
    }
}

wxThread::ExitCode PreviewGeneratorThread::Entry() {
    for (;;) {
        wxString path;
        {
            wxMutexLocker lock(requestLock);
            if (TestDestroy() || stopRequested) return 0;
            while (!newRequest && !stopRequested) requestSignal.Wait();
            if (stopRequested) return 0;
            path = requestedPath;
            newRequest = false;
        }
        wxImage picture;
        // The load runs without a lock, so the GUI thread can post or cancel meanwhile. A failed
        // load stores nothing and goes back to waiting.
        if (!LoadPicture(path, picture)) continue;
        wxMutexLocker lock(resultLock);
        resultImage = picture;
        // Drop this thread's reference under the lock, so that the GUI thread
        // never shares a reference count with it.
        picture = wxImage();
        resultPath = path;
        resultReady = true;
    }
}

bool PreviewGeneratorThread::LoadPicture(const wxString& path, wxImage& picture) {
    return LoadPreviewImage(path, picture);
}

namespace {

bool LoadTvkPicture(const wxString& path, wxImage& picture) {
    wxFile file;
    {
        wxLogNull quiet;  // a file that vanished since the selection just shows nothing
        if (!file.Open(path, wxFile::read)) return false;
    }
    wxFileOffset length = file.Length();
    // The codec takes a 32-bit length; a larger file cannot be restored.
    if (length <= 0 || length > std::numeric_limits<int32_t>::max()) return false;
    auto* input = static_cast<uint8_t*>(std::malloc(size_t(length)));
    if (!input) return false;
    ssize_t got = file.Read(input, size_t(length));
    file.Close();
    if (got != ssize_t(length)) {
        std::free(input);
        return false;
    }
    uint8_t* output = nullptr;
    int32_t outputSize = 0;
    char message[1024];
    const bool ok = convert_memory(input, size_t(length), {}, &output, &outputSize, message, sizeof message);
    if (!ok || !output) {
        std::free(output);
        std::free(input);
        return false;
    }
    bool loaded = false;
    {
        // The stream reads output in place without copying it, so its scope ends before the buffer
        // is freed.
        wxMemoryInputStream stream(output, size_t(outputSize));
        loaded = picture.LoadFile(stream, wxBITMAP_TYPE_JPEG, 0);
    }
    std::free(output);
    std::free(input);
    return loaded;
}

bool LoadJpegPicture(const wxString& path, wxImage& picture) {
    // The decoder's complaints about a damaged file are not for the user.
    wxLogLevel level = wxLog::GetLogLevel();
    wxLog::SetComponentLevel(wxT("wx"), wxLOG_FatalError);
    bool loaded = picture.LoadFile(path, wxBITMAP_TYPE_JPEG, 0);
    wxLog::SetComponentLevel(wxT("wx"), level);
    return loaded;
}

}  // namespace

bool PreviewGeneratorThread::LoadPreviewImage(const wxString& path, wxImage& picture) {
    switch (TVFileType::GetFileType(TVFsPath(path))) {
        case TvkFile:
            return LoadTvkPicture(path, picture);
        case JpegFile:
            return LoadJpegPicture(path, picture);
        default:
            return false;
    }
}
