// Remote control: the numbered commands of the shell server, the folder scan
// and its run, and closing after a clean remote run.
#include <wx/filename.h>
#include <wx/listctrl.h>
#include <wx/log.h>
#include <wx/msgdlg.h>

#include "app/main_frame.h"
#include "batch/worker_thread_manager.h"
#include "intake/dir_tree_thread.h"
#include "intake/wx_path.h"

#if defined(TARVIK_HAVE_SHELL_SERVER)
#include "intake/shell_server/drop_target_win32.h"

// What the shell server sees of the window.
struct TVRemoteLink final : TVRemoteWindow {
    explicit TVRemoteLink(wxTarvikMainFrame* f) : frame(f) {}
    bool AddChoosingPage(const wxArrayString& paths) override { return frame->AddChoosingPage(paths); }
    void RemoteCommand(int32_t code, const wxString& text) override { frame->RemoteCommand(code, text); }
    wxTarvikMainFrame* frame;
};

void wxTarvikMainFrame::CreateShellServer() {
    remoteLink = new TVRemoteLink(this);
    dropTargetWin32 = new TVDropTargetWin32();
    dropTargetWin32->SetFrame(remoteLink);
}

void wxTarvikMainFrame::DestroyShellServer() {
    delete dropTargetWin32;
    dropTargetWin32 = nullptr;
    delete remoteLink;
    remoteLink = nullptr;
}
#else
struct TVRemoteLink {};

void wxTarvikMainFrame::CreateShellServer() {}

void wxTarvikMainFrame::DestroyShellServer() {}
#endif

void wxTarvikMainFrame::RemoteCommand(int32_t code, const wxString& text) {
    if (closePending) return;
    closeWhenDone = true;
    if (code < 3 || code > 8) return;
    // While a scan exists a further scan request is dropped (the scan
    // handler ignores it); everything else that arrives while the window is
    // busy waits for the current work to end, in the order it came.
    const bool scanRequest = code == 7 || code == 8;
    const bool busy = IsRunActive() || buildingQueue || summaryPending || !deferredCommands.empty() ||
                      (scanThread && !scanRequest);
    if (busy) {
        deferredCommands.emplace_back(code, text);
        return;
    }
    ExecuteRemoteCommand(code, text, false);
}

void wxTarvikMainFrame::ExecuteRemoteCommand(int32_t code, const wxString& text, bool synchronously) {
    auto send = [&](wxEvent& event) {
        if (synchronously) {
            GetEventHandler()->ProcessEvent(event);
        } else {
            wxPostEvent(this, event);
        }
    };
    switch (code) {
        case 3:
        case 4:
        case 5:
        case 6: {
            const bool compression = code == 3 || code == 5;
            // A run writes into its own page's list; show that page.
            if (IsCompressionPageCurrent() != compression) notebook->SetSelection(compression ? 0 : 1);
            if (code >= 5 && !RouteOutput(PageOf(compression), text)) return;
            wxCommandEvent press(wxEVT_BUTTON, compression ? ID_COMPRESS : ID_DECOMPRESS);
            press.SetEventObject(compression ? compressButton : decompressButton);
            send(press);
            break;
        }
        case 7:
        case 8: {
            wxCommandEvent scan(TV_EVT_NOTIFY, code == 7 ? ID_NOTIFY_SCAN_COMPRESSION : ID_NOTIFY_SCAN_DECOMPRESSION);
            scan.SetString(text);
            send(scan);
            break;
        }
        default:
            break;
    }
}

bool wxTarvikMainFrame::RouteOutput(const Page& page, const wxString& folder) {
    const wxString sub = page.compression ? wxT("compressed") : wxT("uncompressed");
    // The folder comes from another process, whose working directory is not
    // ours: only an absolute path names the folder it means.
    wxFileName dir = wxFileName::DirName(folder);
    bool ok = !folder.empty() && dir.IsAbsolute();
    if (ok) {
        dir.AppendDir(sub);
        wxLogNull quiet;  // the failure is reported below, in the window's own words
        ok = dir.DirExists() || dir.Mkdir(0777);
    }
    if (!ok) {
        ShowBox(page.compression ? wxT("Could not create compressed folder")
                                 : wxT("Could not create uncompressed folder"),
                wxT("wxTarvik error"), wxOK | wxICON_ERROR);
        return false;
    }
    page.folder->SetPath(dir.GetPath(wxPATH_GET_VOLUME));
    page.placement->SetSelection(1);
    UpdatePickerState(page);
    return true;
}

void wxTarvikMainFrame::OnScanForCompression(wxCommandEvent& event) { StartScan(true, event.GetString()); }

void wxTarvikMainFrame::OnScanForDecompression(wxCommandEvent& event) { StartScan(false, event.GetString()); }

void wxTarvikMainFrame::StartScan(bool compression, const wxString& folder) {
    if (scanThread || closePending) return;
    if (IsRunActive() || buildingQueue) {
        // A scan request during a run waits for the run to end.
        deferredCommands.emplace_back(compression ? 7 : 8, folder);
        return;
    }
    if (IsCompressionPageCurrent() != compression) notebook->SetSelection(compression ? 0 : 1);
    scanOnCompressionPage = compression;
    runOnCompressionPage = compression;
    errorCount = 0;
    warningCount = 0;
    DisableControls();
    scanPairs.clear();
    scanProblems.clear();
    // As with the subfolder commands, only an absolute path names the folder
    // the caller means; anything else is a scan that finds nothing.
    const bool absolute = !folder.empty() && wxFileName::DirName(folder).IsAbsolute();
    scanThread = absolute ? new TVDirTreeThread() : nullptr;
    if (!scanThread || !scanThread->Start(compression ? 0 : 1, TVFsPath(folder))) {
        // No thread, no pairs: the scan has ended at once.
        delete scanThread;
        scanThread = nullptr;
        wxCommandEvent finished(TV_EVT_NOTIFY, ID_NOTIFY_SCAN_FINISHED);
        wxPostEvent(this, finished);
    }
}

void wxTarvikMainFrame::PollScan() {
    const Page page = PageOf(scanOnCompressionPage);
    const bool running = scanThread->IsRunning();
    std::filesystem::path inputPath, outputPath;
    bool added = false;
    while (scanThread->GetNextPair(inputPath, outputPath)) {
        const wxString input = TVPathFromFs(inputPath);
        scanPairs.emplace_back(input, TVPathFromFs(outputPath));
        AppendRow(page, input, input);
        added = true;
    }
    std::filesystem::path problemPath;
    std::string reason;
    while (scanThread->GetNextProblem(problemPath, reason)) {
        const wxString path = TVPathFromFs(problemPath);
        scanProblems.emplace_back(path, TVMessageText(reason));
        AppendRow(page, path, path);
        added = true;
    }
    if (added) FitColumns(page);
    if (!running) {
        scanThread->Wait();
        delete scanThread;
        scanThread = nullptr;
        wxCommandEvent finished(TV_EVT_NOTIFY, ID_NOTIFY_SCAN_FINISHED);
        wxPostEvent(this, finished);
    }
}

void wxTarvikMainFrame::OnScanFinished(wxCommandEvent&) {
    const Page page = PageOf(scanOnCompressionPage);
    if (closePending) {
        workerManager->ClearJobs();
        scanPairs.clear();
        Close(false);
        return;
    }
    if (page.list->GetItemCount() == 0) {
        workerManager->ClearJobs();
        scanPairs.clear();
        EnableControls();
        CloseIfDone();
        return;
    }
    for (long row = 0; row < page.list->GetItemCount(); ++row) page.list->SetItem(row, 2, wxEmptyString);
    // What the scan could not read is an error of this run, shown in its row.
    int32_t unreadable = 0;
    for (long row = 0; row < page.list->GetItemCount(); ++row) {
        const wxString text = EntryPath(page, row);
        for (const auto& problem : scanProblems) {
            if (problem.first == text) {
                ShowRowStatus(page, row, wxT("Error (cannot be read: ") + problem.second + wxT(")"));
                ++unreadable;
                break;
            }
        }
    }
    scanProblems.clear();
    const int jobs = QueueJobs(page, false, true, [&](const wxString& entry, wxFileName& output) {
        // A row that was listed before the scan is not part of it.
        for (const auto& p : scanPairs) {
            if (p.first == entry) {
                output.Assign(p.second);
                return true;
            }
        }
        return false;
    });
    scanPairs.clear();
    if (jobs < 0) {
        EnableControls();
        CloseIfDone();
        return;
    }
    if (jobs > 0) {
        StartWorkers(page, {.createOutputFolders = true});
        errorCount += unreadable;
    } else if (unreadable > 0) {
        // Nothing to convert, but the summary still tells what was left out.
        errorCount += unreadable;
        EnableControls();
        closeWhenDone = false;
        summaryPending = true;
        wxCommandEvent summary(TV_EVT_NOTIFY, ID_NOTIFY_RUN_SUMMARY);
        wxPostEvent(this, summary);
    } else {
        EnableControls();
        CloseIfDone();
    }
}

void wxTarvikMainFrame::CloseIfDone() {
    // Commands that waited for this run come first; the window closes after
    // the last of them.
    if (!deferredCommands.empty()) return;
    Close(false);
}

void wxTarvikMainFrame::RunDeferredCommand() {
    const std::pair<int32_t, wxString> next = deferredCommands.front();
    deferredCommands.pop_front();
    ExecuteRemoteCommand(next.first, next.second, true);
}
