// Runs: building the job queue from a page's list with its checks and
// overwrite questions, locking the controls, the poll tick that brings
// results back and drives the gauge, abort, and the summary.
#include <cmath>

#include <wx/filename.h>
#include <wx/listctrl.h>
#include <wx/msgdlg.h>
#include <wx/notifmsg.h>

#include "app/main_frame.h"
#include "app/path_util.h"
#include "batch/overwrite_dialog.h"
#include "batch/worker_thread_manager.h"
#include "intake/file_type.h"

namespace {

// Enables or disables every window of a sizer tree, static boxes included.
void SetSizerEnabled(wxSizer* sizer, bool enable) {
    if (auto* box = dynamic_cast<wxStaticBoxSizer*>(sizer)) box->GetStaticBox()->Enable(enable);
    for (wxSizerItem* item : sizer->GetChildren()) {
        if (item->IsWindow()) {
            item->GetWindow()->Enable(enable);
        } else if (item->IsSizer()) {
            SetSizerEnabled(item->GetSizer(), enable);
        }
    }
}

}  // namespace

void wxTarvikMainFrame::OnCompress(wxCommandEvent&) { StartRun(PageOf(true)); }

void wxTarvikMainFrame::OnDecompress(wxCommandEvent&) { StartRun(PageOf(false)); }

void wxTarvikMainFrame::OnAbortCompression(wxCommandEvent&) { AbortRun(PageOf(true)); }

void wxTarvikMainFrame::OnAbortDecompression(wxCommandEvent&) { AbortRun(PageOf(false)); }

void wxTarvikMainFrame::StartRun(const Page& page) {
    if (closePending) return;
    // A start that arrives while a run, a scan or another start is under way
    // (a remote command posts the button event) waits for it to end, so that
    // a running queue is never rebuilt.
    if (IsBusy()) {
        deferredCommands.emplace_back(page.compression ? 3 : 4, wxString());
        return;
    }

    const wxFileName folder = wxFileName::DirName(page.folder->GetPath());
    const wxString outputFolder = folder.GetFullPath();
    const bool intoFolder = page.placement->GetSelection() != 0;
    const bool overwrite = page.overwrite->IsChecked();
    const bool verify = page.verify && page.verify->IsChecked();
    const bool ignoreWarnings = menuBar->IsChecked(ID_IGNORE_WARNINGS);
    const bool discardMetadata = menuBar->IsChecked(ID_DISCARD_METADATA);

    for (long row = 0; row < page.list->GetItemCount(); ++row) page.list->SetItem(row, 2, wxEmptyString);
    const int jobs = QueueJobs(page, overwrite, false, [&](const wxString& entry, wxFileName& output) {
        const wxFileName input(entry);
        output = input;
        if (intoFolder) output.AssignDir(outputFolder);
        // Compressing replaces the extension; restoring gives back the name
        // that the file's first bytes vouch for, or keeps a JPEG suffix that
        // is left once ".tvk" is gone ("IMG_0001.JPG.tvk" -> "IMG_0001.JPG").
        output.SetFullName(page.compression
                               ? TVWindowCompressedName(input.GetFullName())
                               : TVRestoredName(input.GetFullName(),
                                                TVFileType::ReadHead(TVFsPath(input.GetFullPath()), nullptr)
                                                    .nameRecord));
        return true;
    });
    if (jobs > 0) {
        StartWorkers(page, {.verify = verify, .ignoreWarnings = ignoreWarnings, .discardMetadata = discardMetadata});
    }
}

int wxTarvikMainFrame::QueueJobs(const Page& page, bool overwrite, bool createOutputFolders,
                                 const std::function<bool(const wxString& input, wxFileName& output)>& outputFor) {
    workerManager->ClearJobs();
    runOnCompressionPage = page.compression;
    buildingQueue = true;
    int jobs = 0;
    bool overwriteAll = overwrite;
    for (long row = 0; row < page.list->GetItemCount(); ++row) {
        const wxString entry = EntryPath(page, row);
        wxFileName output;
        if (!outputFor(entry, output)) continue;
        const wxFileName input(entry);
        TVNormalizePath(output);

        const wxString outputDir = output.GetPath(wxPATH_GET_VOLUME);
        wxString failure;
        if (!createOutputFolders && !wxFileName::DirExists(outputDir)) {
            failure = wxT("Error: Output directory does not exist");
        } else if (!createOutputFolders && !wxFileName::IsDirWritable(outputDir)) {
            failure = wxT("Error: Output directory is write protected");
        } else if (TVSamePath(output, input)) {
            failure = wxT("Error: Output file is the same as input file");
        } else if (workerManager->IsOutputUsed(TVFsPath(output.GetFullPath()))) {
            failure = wxT("Error: Output file name is already used by another output file");
        }
        if (!failure.empty()) {
            ShowRowStatus(page, row, failure);
            continue;
        }

        // The output may replace a file only when the user allowed it; one
        // that appears while the run is going is kept.
        bool mayReplace = overwriteAll;
        if (!overwriteAll && TVFileExists(output.GetFullPath())) {
            TVOverwriteDialog dialog(this, output.GetFullPath());
            const int answer = dialog.ShowModal();
            if (answer == wxID_CANCEL) {
                workerManager->ClearJobs();
                buildingQueue = false;
                return -1;
            }
            if (answer == wxID_NO) {
                ShowRowStatus(page, row, wxEmptyString);
                continue;
            }
            if (answer == wxID_YESTOALL) overwriteAll = true;
            mayReplace = true;
        }
        workerManager->AddJob(TVFsPath(input.GetFullPath()), TVFsPath(output.GetFullPath()), mayReplace);
        ++jobs;
    }
    buildingQueue = false;
    return jobs;
}

void wxTarvikMainFrame::StartWorkers(const Page& page, const RunOptions& options) {
    errorCount = 0;
    warningCount = 0;
    run.jobs = workerManager->GetQueuedJobCount();
    run.done = 0;
    run.bytesDone = 0;
    run.aborted = false;
    run.compression = page.compression;
    run.clock.Start();
    run.estimate.Start(run.jobs, 0.0);
    run.shownProgress.clear();
    workerManager->SetOptions(options);
    workerManager->Start();
    runOnCompressionPage = page.compression;
    DisableControls();
    // The gauge of the page that runs is the one that moves.
    page.gauge->Enable();
    page.gauge->SetValue(0);
    ShowRunProgress();
}

void wxTarvikMainFrame::AbortRun(const Page& page) {
    if (!IsRunActive()) return;  // a click that arrives after the run has ended
    workerManager->Abort();
    run.aborted = true;
    page.abort->Disable();
    SetStatusText(wxT("Please wait..."), 0);
}

void wxTarvikMainFrame::DisableControls() {
    menuBar->Enable(wxID_ABOUT, false);
    menuBar->Enable(ID_IGNORE_WARNINGS, false);
    menuBar->Enable(ID_DISCARD_METADATA, false);
    SetSizerEnabled(compressionPanel->GetSizer(), false);
    SetSizerEnabled(decompressionPanel->GetSizer(), false);
    abortCompressionButton->Enable();
    abortDecompressionButton->Enable();
}

void wxTarvikMainFrame::EnableControls() {
    menuBar->Enable(wxID_ABOUT, true);
    menuBar->Enable(ID_IGNORE_WARNINGS, true);
    menuBar->Enable(ID_DISCARD_METADATA, true);
    SetSizerEnabled(compressionPanel->GetSizer(), true);
    SetSizerEnabled(decompressionPanel->GetSizer(), true);
    wxCommandEvent none;
    OnCompressionPlacementChoice(none);
    OnDecompressionPlacementChoice(none);
    abortCompressionButton->Disable();
    abortDecompressionButton->Disable();
}

void wxTarvikMainFrame::OnPollTick(wxTimerEvent&) {
    if (firstTick) {
        firstTick = false;
        if (startedByCom) Raise();
    }
    if (scanThread) PollScan();
    KeepBusyPageInFront();
    if (IsRunActive()) {
        PollRun();
    } else {
        wxImage picture;
        wxString path;
        if (previewThread.TakePreview(picture, path)) CurrentPage().preview->SetImage(picture);
    }
    if (!IsBusy() && !closePending && !summaryPending && !deferredCommands.empty()) RunDeferredCommand();
}

void wxTarvikMainFrame::PollRun() {
    const Page page = PageOf(runOnCompressionPage);
    const bool finished = workerManager->IsFinished();
    // The engine's paths and texts become the window's at this point.
    std::filesystem::path inputPath, outputPath;
    std::string message, warning;
    bool succeeded = false;
    while (workerManager->GetNextResult(inputPath, outputPath, message, succeeded, warning)) {
        const wxString input = TVPathFromFs(inputPath);
        WriteResult(page, input, TVPathFromFs(outputPath), TVMessageText(message), succeeded, TVMessageText(warning));
        ++run.done;
        const wxULongLong size = wxFileName::GetSize(input);
        if (size != wxInvalidSize) run.bytesDone += size.GetValue();
    }
    // The gauge, the count and the time left share one measure: the files
    // finished out of those the run began with (also after an abort, so
    // that dropping the rest does not make the run look nearly done).
    run.estimate.Update(run.done, run.clock.Time() / 1000.0);
    double progress = run.estimate.Fraction();
    if (finished && !run.aborted) progress = 1.0;
    page.gauge->SetValue(int(std::floor(page.gauge->GetRange() * progress + 0.5)));
    if (finished) {
        EndRun();
    } else {
        ShowRunProgress();
    }
}

namespace {

wxString DurationText(double seconds) {
    const long s = long(seconds + 0.5);
    if (s < 60) return wxString::Format(wxT("%ld s"), s);
    if (s < 3600) return wxString::Format(wxT("%ld min %02ld s"), s / 60, s % 60);
    return wxString::Format(wxT("%ld h %02ld min"), s / 3600, (s / 60) % 60);
}

}  // namespace

// "n of N files, MB/s, time left" in the status bar while a run goes on;
// "Please wait..." after an abort stays as it is.
void wxTarvikMainFrame::ShowRunProgress() {
    if (run.aborted || closePending) return;
    wxString text = wxString::Format(wxT("%zu of %zu files"), run.estimate.Done(), run.estimate.Total());
    const double seconds = run.clock.Time() / 1000.0;
    const double left = run.estimate.SecondsLeft(seconds);
    if (run.done > 0 && seconds > 0) {
        const double rate = double(run.bytesDone) / (1024.0 * 1024.0) / seconds;
        text += wxString::Format(wxT(", %.1f MB/s"), rate);
        // The time left once the estimate has something to go on.
        if (left >= 0) text += wxString::Format(wxT(", %s left"), DurationText(left));
    }
    if (text != run.shownProgress) {
        run.shownProgress = text;
        SetStatusText(text, 0);
    }
}

// A run that took a while and ends while the user looks at another window
// is announced on the desktop.
void wxTarvikMainFrame::NotifyRunEnd() {
    if (closePending || run.clock.Time() < notifyAfterMs || IsActive()) return;
    const wxString what = run.compression ? wxT("Compression") : wxT("Decompression");
    wxString text;
    if (run.aborted) {
        text = wxString::Format(wxT("%s aborted: %zu of %zu files done"), what, run.done, run.jobs);
    } else {
        text = wxString::Format(wxT("%s finished: %zu files"), what, run.done);
    }
    if (errorCount > 0) text += wxString::Format(wxT(", %d failed"), int(errorCount));
    if (warningCount > 0) text += wxString::Format(wxT(", %d with warnings"), int(warningCount));
    text += wxT(".");
    lastNotification = text;
    wxNotificationMessage notice(wxT("wxTarvik"), text, this);
    notice.Show(wxNotificationMessage::Timeout_Auto);
}

void wxTarvikMainFrame::EndRun() {
    workerManager->Finish();
    EnableControls();
    // The summary sends the user to the list's messages: the first failed
    // row is brought into view (the rows are not scrolled during the run).
    {
        const Page page = PageOf(runOnCompressionPage);
        for (long row = 0; row < page.list->GetItemCount(); ++row) {
            if (page.list->GetItemText(row, 2).StartsWith(wxT("Error"))) {
                page.list->EnsureVisible(row);
                break;
            }
        }
    }
    SetStatusText(wxEmptyString, 0);
    NotifyRunEnd();
    if (closePending) {
        // The window was closed during the run; now that every worker has
        // ended, it can go.
        Close(false);
        return;
    }
    if (errorCount > 0 || warningCount > 0 || run.aborted) {
        closeWhenDone = false;
        summaryPending = true;
        wxCommandEvent summary(TV_EVT_NOTIFY, ID_NOTIFY_RUN_SUMMARY);
        wxPostEvent(this, summary);
    } else if (closeWhenDone) {
        CloseIfDone();
    }
}

void wxTarvikMainFrame::WaitForRunEnd() {
    if (!IsRunActive()) return;
    workerManager->Abort();
    workerManager->Finish();
}

void wxTarvikMainFrame::OnRunSummary(wxCommandEvent&) {
    const int e = errorCount, w = warningCount;
    // Commands that wait for this run go on once the user has read the
    // summary (its box may wait for another one to be closed first); until
    // then the counts belong to this run.
    auto read = [this] { summaryPending = false; };
    wxString caption, text;
    if (e >= 1 && w >= 1) {
        caption = wxT("Processing errors and warnings");
        text = wxString::Format(
            wxT("There were %d processing errors and %d warnings, please see the detailed messages in the file list."),
            e, w);
    } else if (e >= 1) {
        caption = wxT("Processing errors");
        text = wxString::Format(
            wxT("There were %d processing errors, please see the detailed messages in the file list."), e);
    } else if (w >= 1) {
        caption = wxT("Processing warnings");
        text = wxString::Format(
            wxT("There were %d processing warnings, please see the detailed messages in the file list."), w);
    }
    // An aborted run says so, and how far it got.
    if (run.aborted) {
        const wxString aborted =
            wxString::Format(wxT("Processing was aborted: %zu of %zu files were done."), run.done, run.jobs);
        if (caption.empty()) {
            ShowBox(aborted, wxT("Processing aborted"), wxOK | wxICON_INFORMATION, read);
            return;
        }
        text += wxT("\n\n") + aborted;
    }
    if (caption.empty()) {
        read();
        return;
    }
    ShowBox(text, caption, wxOK | wxICON_ERROR, read);
}
