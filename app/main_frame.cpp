// The main window: construction, destruction and the page helpers shared by
// the other parts (lists, runs, small handlers, remote control).
#include "app/main_frame.h"

#include <wx/settings.h>

#include "app/app_icon.h"
#include "batch/worker_thread_manager.h"
#include "intake/dir_tree_thread.h"
#include "intake/drop_target.h"

wxDEFINE_EVENT(TV_EVT_NOTIFY, wxCommandEvent);

wxBEGIN_EVENT_TABLE(wxTarvikMainFrame, wxTarvikMainFrameBase)
    EVT_COMMAND(ID_NOTIFY_REJECTED_JPEG, TV_EVT_NOTIFY, wxTarvikMainFrame::OnRejectedJpegFiles)
    EVT_COMMAND(ID_NOTIFY_REJECTED_TVK, TV_EVT_NOTIFY, wxTarvikMainFrame::OnRejectedTvkFiles)
    EVT_COMMAND(ID_NOTIFY_RUN_SUMMARY, TV_EVT_NOTIFY, wxTarvikMainFrame::OnRunSummary)
    EVT_COMMAND(ID_NOTIFY_SCAN_COMPRESSION, TV_EVT_NOTIFY, wxTarvikMainFrame::OnScanForCompression)
    EVT_COMMAND(ID_NOTIFY_SCAN_DECOMPRESSION, TV_EVT_NOTIFY, wxTarvikMainFrame::OnScanForDecompression)
    EVT_COMMAND(ID_NOTIFY_SCAN_FINISHED, TV_EVT_NOTIFY, wxTarvikMainFrame::OnScanFinished)
    EVT_TIMER(ID_POLL_TIMER, wxTarvikMainFrame::OnPollTick)
wxEND_EVENT_TABLE()

wxTarvikMainFrame::wxTarvikMainFrame(wxWindow* parent, bool startedByComFlag)
    : wxTarvikMainFrameBase(parent), pollTimer(this, ID_POLL_TIMER), startedByCom(startedByComFlag) {
    compressionSortKey = 0;
    decompressionSortKey = 0;
    compressionState = TVListState();
    decompressionState = TVListState();

    compressionList->ClearAll();
    compressionList->InsertColumn(0, wxT("File name"), wxLIST_FORMAT_LEFT);
    compressionList->InsertColumn(1, wxT("File size"), wxLIST_FORMAT_LEFT);
    compressionList->InsertColumn(2, wxT("Compressed size"), wxLIST_FORMAT_LEFT);
    decompressionList->ClearAll();
    decompressionList->InsertColumn(0, wxT("File name"), wxLIST_FORMAT_LEFT);
    decompressionList->InsertColumn(1, wxT("File size"), wxLIST_FORMAT_LEFT);
    decompressionList->InsertColumn(2, wxT("Uncompressed size"), wxLIST_FORMAT_LEFT);
    for (wxListCtrl* list : {compressionList, decompressionList}) {
        for (int column = 0; column < list->GetColumnCount(); ++column) TVFitColumn(list, column);
    }
    BindListSizing(PageOf(true));
    BindListSizing(PageOf(false));

    compressionPlacementChoice->Clear();
    compressionPlacementChoice->Append(wxT("Save compressed file next to original (suffix .tvk)"));
    compressionPlacementChoice->Append(wxT("Save compressed file to new directory"));
    compressionPlacementChoice->SetSelection(0);
    compressionFolderPicker->Disable();
    compressionPlacementRow->Layout();
    decompressionPlacementChoice->Clear();
    decompressionPlacementChoice->Append(wxT("Save uncompressed file next to compressed"));
    decompressionPlacementChoice->Append(wxT("Save uncompressed file to new directory"));
    decompressionPlacementChoice->SetSelection(0);
    decompressionFolderPicker->Disable();
    TVFitChoice(compressionPlacementChoice);
    TVFitChoice(decompressionPlacementChoice);
    compressionPlacementRow->Layout();
    decompressionPlacementRow->Layout();
    SettleMinSize();

    compressionGauge->Disable();
    abortCompressionButton->Disable();
    abortDecompressionButton->Disable();

    SetIcons(TVProgramIcons());

    dropTarget = new TVDropTarget();
    dropTarget->SetReceiver(this);
    SetDropTarget(dropTarget);

    if (startedByCom) CreateShellServer();

    workerManager = new TVWorkerThreadManager();
    previewThread.Start();

    notebook->Connect(wxEVT_NOTEBOOK_PAGE_CHANGING, wxNotebookEventHandler(wxTarvikMainFrame::OnPageChanging),
                      nullptr, this);
    notebook->Bind(wxEVT_NOTEBOOK_PAGE_CHANGED, &wxTarvikMainFrame::OnPageChanged, this);
    notebook->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNFACE));
    pollTimer.Start(50, wxTIMER_CONTINUOUS);
}

// The order of the teardown matters. The notebook is a child window and is destroyed only by the
// base classes, after this body, so its handlers are detached first and cannot be called on a
// half-destroyed frame. Then the shell server goes, then the run, the scan and the preview thread.
wxTarvikMainFrame::~wxTarvikMainFrame() {
    notebook->Disconnect(wxEVT_NOTEBOOK_PAGE_CHANGING,
                         wxNotebookEventHandler(wxTarvikMainFrame::OnPageChanging), nullptr, this);
    notebook->Unbind(wxEVT_NOTEBOOK_PAGE_CHANGED, &wxTarvikMainFrame::OnPageChanged, this);
    DestroyShellServer();
    // No worker may outlive the manager it takes its jobs from.
    WaitForRunEnd();
    delete workerManager;
    // With the pointer null, IsRunActive answers false instead of reading the deleted manager.
    workerManager = nullptr;
    pollTimer.Stop();
    // A folder scan cannot be cancelled; it only reads the file system and
    // ends soon, so wait for it.
    if (scanThread) {
        // The thread object may be deleted only after Wait has returned, when its code no longer
        // runs.
        scanThread->Wait();
        delete scanThread;
        scanThread = nullptr;
    }
    scanPairs.clear();
    // Stopped here while the page controls still exist; the base classes destroy them after this
    // body.
    previewThread.Stop();
}

// Gathers one page's controls by value. The copy holds pointers, so a change made through
// sortKeyCounter or state reaches the frame's own fields. Both lists are positional and must
// follow the field order of Page.
wxTarvikMainFrame::Page wxTarvikMainFrame::PageOf(bool compression) {
    if (compression) {
        return {true,
                compressionPanel,
                compressionPlacementChoice,
                compressionFolderPicker,
                compressionOverwriteCheck,
                verifyCheck,
                abortCompressionButton,
                compressionList,
                compressionPreview,
                compressionGauge,
                &compressionSortKey,
                &compressionState};
    }
    // The null entry is verify: this page has no such box, so shared code has to test the pointer
    // before using it.
    return {false,
            decompressionPanel,
            decompressionPlacementChoice,
            decompressionFolderPicker,
            decompressionOverwriteCheck,
            nullptr,
            abortDecompressionButton,
            decompressionList,
            decompressionPreview,
            decompressionGauge,
            &decompressionSortKey,
            &decompressionState};
}

// Compares the window id, not the tab index. With no page selected the current page is null and
// the answer is true, so callers fall back to the compression page.
bool wxTarvikMainFrame::IsCompressionPageCurrent() {
    wxWindow* current = notebook->GetCurrentPage();
    return !(current && current->GetId() == ID_DECOMPRESSION_PAGE);
}

wxTarvikMainFrame::Page wxTarvikMainFrame::CurrentPage() { return PageOf(IsCompressionPageCurrent()); }

unsigned wxTarvikMainFrame::GetRunWorkerCount() const { return workerManager->GetStartedWorkerCount(); }

// The manager is null early in the constructor and late in the destructor; both count as no run.
bool wxTarvikMainFrame::IsRunActive() const { return workerManager && workerManager->IsRunning(); }

// A scan counts as busy for as long as its thread object exists, even if the thread has already
// finished. buildingQueue covers a run whose files are still being queued while the manager does
// not yet report it as running.
bool wxTarvikMainFrame::IsBusy() const { return IsRunActive() || scanThread != nullptr || buildingQueue; }
