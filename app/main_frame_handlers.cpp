// Small handlers: About, Exit, Close, the page-change veto and the link
// between each page's placement choice and its folder picker.
#include <wx/aboutdlg.h>
#include <wx/msgdlg.h>
#include <wx/utils.h>

#include "app/app_icon.h"
#include "app/main_frame.h"
#include "batch/worker_thread_manager.h"
#include "codec/frame/codec.h"
#include "intake/dir_tree_thread.h"
#include "tarvik_version.h"

namespace {

// The compiler that built the program, with its version.
wxString CompilerText() {
#if defined(__clang__)
    return wxString::Format(wxT("Clang %d.%d.%d"), __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
    return wxString::Format(wxT("GCC %d.%d.%d"), __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#elif defined(_MSC_VER)
    return wxString::Format(wxT("Microsoft Visual C++ %d"), _MSC_FULL_VER);
#else
    return wxT("an unknown compiler");
#endif
}

}  // namespace

wxString TVAboutDescription() {
    // The toolkit's version as linked at run time, not the headers' one.
    const wxVersionInfo toolkit = wxGetLibraryVersionInfo();
    return wxString(wxT("This program compresses and decompresses JPEG images.\n")) + wxT("Built with: ") +
           CompilerText() + wxT("\n") + wxT("Linked with:\n") + wxT(" - ") + toolkit.GetVersionString() +
           wxT("\n") + wxT(" - ") + wxString::FromUTF8(version_string());
}

wxAboutDialogInfo TVAboutInfo() {
    wxAboutDialogInfo info;
    info.SetName(wxT("wxTarvik x86"));
    info.SetVersion(wxT(TARVIK_VERSION_TEXT));
    info.SetIcon(TVProgramIcon());
    info.SetDescription(TVAboutDescription());
    return info;
}

void wxTarvikMainFrame::OnAbout(wxCommandEvent&) { wxAboutBox(TVAboutInfo()); }

void wxTarvikMainFrame::OnExit(wxCommandEvent&) { Close(false); }

void wxTarvikMainFrame::OnClose(wxCloseEvent& event) {
    previewThread.Stop();
    if ((IsRunActive() || scanThread) && event.CanVeto()) {
        // Closing during a run ends the run: the jobs not yet taken are
        // dropped, the jobs in progress finish (a conversion cannot be
        // interrupted), and the poll tick closes the window once the last
        // worker has reported. The window goes out of sight at once.
        closePending = true;
        deferredCommands.clear();
        if (IsRunActive()) workerManager->Abort();
        abortCompressionButton->Disable();
        abortDecompressionButton->Disable();
        SetStatusText(wxT("Please wait..."), 0);
        Hide();
        event.Veto();
        return;
    }
    pollTimer.Stop();
    WaitForRunEnd();
    if (scanThread) {
        scanThread->Wait();
        delete scanThread;
        scanThread = nullptr;
    }
    Destroy();
}

void wxTarvikMainFrame::OnPageChanging(wxNotebookEvent& event) {
    // The page that runs (or scans, or is being queued) stays in front.
    if (IsBusy()) {
        event.Veto();
        // wxGTK 3 may switch the page although the change was vetoed; put
        // the busy page back as soon as the switch is done.
        CallAfter(&wxTarvikMainFrame::KeepBusyPageInFront);
    }
    previewThread.CancelPreview();
}

void wxTarvikMainFrame::OnPageChanged(wxNotebookEvent& event) {
    event.Skip();
    KeepBusyPageInFront();
}

void wxTarvikMainFrame::KeepBusyPageInFront() {
    const int busyPage = runOnCompressionPage ? 0 : 1;
    if (IsBusy() && notebook->GetSelection() != busyPage) notebook->ChangeSelection(busyPage);
}

void wxTarvikMainFrame::ShowBox(const wxString& text, const wxString& caption, long style,
                                std::function<void()> closed) {
    auto same = [&](const PendingBox& box) { return box.text == text && box.caption == caption; };
    if (shownBox) {
        if (same(*shownBox)) {
            if (closed) shownBox->closed.push_back(std::move(closed));
            return;
        }
        for (PendingBox& box : pendingBoxes) {
            if (same(box)) {
                if (closed) box.closed.push_back(std::move(closed));
                return;
            }
        }
        pendingBoxes.push_back(PendingBox{text, caption, style, {}});
        if (closed) pendingBoxes.back().closed.push_back(std::move(closed));
        return;
    }
    PendingBox current{text, caption, style, {}};
    if (closed) current.closed.push_back(std::move(closed));
    for (;;) {
        shownBox = &current;
        wxMessageBox(current.text, current.caption, current.style);
        shownBox = nullptr;
        for (auto& done : current.closed) done();
        if (pendingBoxes.empty()) break;
        current = std::move(pendingBoxes.front());
        pendingBoxes.pop_front();
    }
}

void wxTarvikMainFrame::UpdatePickerState(const Page& page) { page.folder->Enable(page.placement->GetSelection() != 0); }

void wxTarvikMainFrame::OnCompressionPlacementChoice(wxCommandEvent&) { UpdatePickerState(PageOf(true)); }

void wxTarvikMainFrame::OnDecompressionPlacementChoice(wxCommandEvent&) { UpdatePickerState(PageOf(false)); }
