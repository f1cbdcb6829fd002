// Turns the latest requested file into a picture, in the background. A new
// request replaces one that has not been started; the owner collects the
// finished picture by polling (TakePreview) and never waits for the thread.
#pragma once

#include <wx/image.h>
#include <wx/string.h>
#include <wx/thread.h>

class PreviewGeneratorThread : public wxThread {
public:
    PreviewGeneratorThread();  // joinable; no system thread yet
    ~PreviewGeneratorThread() override;

    // Creates and runs the system thread; false when either fails.
    bool Start();
    void RequestPreview(const wxString& path);
    // The finished picture, if one waits and was not cancelled. The image
    // handed out shares nothing with the thread.
    bool TakePreview(wxImage& picture, wxString& path);
    // The picture being made (or waiting) is thrown away.
    void CancelPreview();
    // Asks the thread to end and waits for it; a load in progress is finished.
    void Stop();

    // The picture of a JPEG file, or of a TVK file restored in memory.
    static bool LoadPreviewImage(const wxString& path, wxImage& picture);

protected:
    ExitCode Entry() override;
    // The loader used by Entry; tests replace it to watch what is loaded.
    virtual bool LoadPicture(const wxString& path, wxImage& picture);

private:
    wxMutex requestLock;        // guards requestedPath, newRequest, stopRequested
    wxCondition requestSignal;  // bound to requestLock
    wxString requestedPath;
    bool newRequest = false;
    bool stopRequested = false;
    bool discardResult = false;  // guarded by resultLock
    wxMutex resultLock;          // guards discardResult, resultImage, resultPath, resultReady
    wxImage resultImage;
    wxString resultPath;
    bool resultReady = false;
    bool started = false;  // GUI thread only: a system thread exists and is not yet joined
};
