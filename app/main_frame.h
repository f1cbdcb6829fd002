// The main window: two pages (compression, decompression), each with its
// options, file list, preview and gauge; the worker manager that runs the
// conversions; the 50 ms poll timer that brings results back; the entry
// points through which drops and remote commands reach the window.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <utility>
#include <vector>

#include <wx/event.h>
#include <wx/string.h>
#include <wx/stopwatch.h>
#include <wx/timer.h>

#include "app/main_frame_base.h"
#include "app/run_estimate.h"
#include "intake/drop_target.h"
#include "preview/preview_thread.h"

class TVDropTargetWin32;
class TVWorkerThreadManager;
struct RunOptions;
class TVDirTreeThread;
struct TVRemoteLink;
class wxFileName;
class wxListCtrl;

// The window's own notifications, posted to itself and handled later on the
// GUI thread. The event id selects the handler.
wxDECLARE_EVENT(TV_EVT_NOTIFY, wxCommandEvent);

enum TVNotifyId {
    ID_NOTIFY_REJECTED_JPEG = 2001,
    ID_NOTIFY_REJECTED_TVK = 2002,
    ID_NOTIFY_RUN_SUMMARY = 2003,
    ID_NOTIFY_SCAN_COMPRESSION = 2004,
    ID_NOTIFY_SCAN_DECOMPRESSION = 2005,
    ID_NOTIFY_SCAN_FINISHED = 2006,
    ID_POLL_TIMER = 2000,
};

// Sizes a list's column to its contents, at least to its heading.
void TVFitColumn(wxListCtrl* list, int column);
// The width a column needs to show its whole heading.
int TVHeadingWidth(wxListCtrl* list, int column);
// Gives a choice the width that shows its longest entry whole.
void TVFitChoice(wxChoice* choice);

// Per list: sizes and paths by sort key, and the direction of the next sort
// of columns 0 and 1. Column 0 shows the path shortened in its middle when
// the pane is too narrow for it; the entry's path is the one kept here.
struct TVListState {
    std::vector<uint64_t> sizeTable;
    std::vector<wxString> paths;   // as the source gave them
    std::vector<int> pathWidths;   // their drawn widths, -1 until measured
    bool ascending[2] = {true, true};
};

class wxTarvikMainFrame : public wxTarvikMainFrameBase, public TVDropReceiver {
public:
    wxTarvikMainFrame(wxWindow* parent, bool startedByCom);
    ~wxTarvikMainFrame() override;

    // --- File lists ---------------------------------------------------------
    // One file into the compression / decompression list; false when the file
    // is not of the list's kind. A file already listed is left alone (true).
    bool AddJpegEntry(const wxString& path);
    bool AddTvkEntry(const wxString& path);
    // Files dropped on the window: into the list of the page shown; files of
    // the wrong kind are announced afterwards. Always true.
    bool AddToCurrentList(const wxArrayString& paths);
    // The window's drop target hands its drops here: AddToCurrentList.
    bool ReceiveDroppedFiles(const wxArrayString& paths) override;
    // Files handed over by the shell server: the first file's extension picks
    // the page (".tvk": decompression, anything else: compression), then as
    // AddToCurrentList. Always true.
    bool AddChoosingPage(const wxArrayString& paths);

    // --- Remote control -----------------------------------------------------
    // A numbered command of the shell server (codes 3 to 8; others do
    // nothing). Runs on the GUI thread.
    void RemoteCommand(int32_t code, const wxString& text);

    // --- State, for the shell server and the tests ---------------------------
    bool IsStartedByCom() const { return startedByCom; }
    bool IsRunActive() const;
    bool IsScanActive() const { return scanThread != nullptr; }
    bool IsCloseWhenDone() const { return closeWhenDone; }
    int32_t GetErrorCount() const { return errorCount; }
    int32_t GetWarningCount() const { return warningCount; }
    // A run that lasts at least this long and ends while the window is not
    // the active one is announced by a desktop notification.
    void SetNotificationDelay(long ms) { notifyAfterMs = ms; }
    // Workers the current (or last) run got running.
    unsigned GetRunWorkerCount() const;
    // The text of the last notification shown (empty: none yet).
    const wxString& GetLastNotification() const { return lastNotification; }
    PreviewGeneratorThread& GetPreviewThread() { return previewThread; }
    // The path of an entry of a list (column 0 may show it shortened).
    wxString GetEntryPath(bool compression, long row);

protected:
    // Handlers of the layout base (slots 1 to 23).
    void OnClose(wxCloseEvent& event) override;
    void OnExit(wxCommandEvent& event) override;
    void OnAbout(wxCommandEvent& event) override;
    void OnCompressionPlacementChoice(wxCommandEvent& event) override;
    void OnCompress(wxCommandEvent& event) override;
    void OnAbortCompression(wxCommandEvent& event) override;
    void OnAddCompressionFiles(wxCommandEvent& event) override;
    void OnRemoveSelectedCompressionFiles(wxCommandEvent& event) override;
    void OnClearCompressionList(wxCommandEvent& event) override;
    void OnCompressionListColClick(wxListEvent& event) override;
    void OnCompressionListItemDeselected(wxListEvent& event) override;
    void OnCompressionListItemSelected(wxListEvent& event) override;
    void OnCompressionListKeyDown(wxListEvent& event) override;
    void OnDecompressionPlacementChoice(wxCommandEvent& event) override;
    void OnDecompress(wxCommandEvent& event) override;
    void OnAbortDecompression(wxCommandEvent& event) override;
    void OnAddDecompressionFiles(wxCommandEvent& event) override;
    void OnRemoveSelectedDecompressionFiles(wxCommandEvent& event) override;
    void OnClearDecompressionList(wxCommandEvent& event) override;
    void OnDecompressionListColClick(wxListEvent& event) override;
    void OnDecompressionListItemDeselected(wxListEvent& event) override;
    void OnDecompressionListItemSelected(wxListEvent& event) override;
    void OnDecompressionListKeyDown(wxListEvent& event) override;

    // The window's own handlers (slots 24 to 31).
    virtual void OnPageChanging(wxNotebookEvent& event);
    virtual void OnRejectedJpegFiles(wxCommandEvent& event);
    virtual void OnRejectedTvkFiles(wxCommandEvent& event);
    virtual void OnRunSummary(wxCommandEvent& event);
    virtual void OnScanForCompression(wxCommandEvent& event);
    virtual void OnScanForDecompression(wxCommandEvent& event);
    virtual void OnScanFinished(wxCommandEvent& event);
    virtual void OnPollTick(wxTimerEvent& event);

private:
    // One page's controls, so that both pages share the code of lists, runs
    // and options.
    struct Page {
        bool compression;
        wxWindow* panel;
        wxChoice* placement;
        wxDirPickerCtrl* folder;
        wxCheckBox* overwrite;
        wxCheckBox* verify;  // none on the decompression page
        wxButton* abort;
        wxListCtrl* list;
        PreviewCanvas* preview;
        wxGauge* gauge;
        int32_t* sortKeyCounter;
        TVListState* state;
    };
    Page PageOf(bool compression);
    Page CurrentPage();
    bool IsCompressionPageCurrent();

    // File lists (main_frame_lists.cpp).
    bool AddEntry(const Page& page, const wxString& path);
    void AppendRow(const Page& page, const wxString& sizeOf, const wxString& shownText);
    void AddFilesByDialog(const Page& page);
    void RemoveSelected(const Page& page);
    void ListKeyDown(const Page& page, wxListEvent& event);
    void ClearList(const Page& page);
    void SortList(const Page& page, int column);
    void SelectEntry(const Page& page, long row);
    // warning: the text of a warning the conversion passed over (Ignore
    // Warnings), or empty.
    void WriteResult(const Page& page, const wxString& input, const wxString& output,
                     const wxString& message, bool succeeded, const wxString& warning);
    void ShowRowStatus(const Page& page, long row, const wxString& text);
    wxString EntryPath(const Page& page, long row) const;
    // Sizes the columns: 1 and 2 to their contents, column 0 to what is
    // left of the pane (never less than its heading), its texts shortened
    // in the middle where they do not fit.
    void FitColumns(const Page& page);
    void ShowEntryTip(const Page& page, wxMouseEvent& event);
    void BindListSizing(const Page& page);
    static wxString SizeText(uint64_t bytes);
    void ShowRejectedBox(bool compression);

    // Runs and polling (main_frame_runs.cpp).
    void StartRun(const Page& page);
    // Builds a run's queue from the page's rows. outputFor gives the output
    // of a row's file (false: the row is not part of this run); a row whose
    // output cannot be written shows why and is left out, and an output that
    // exists is replaced only with overwrite or when the user agrees. With
    // createOutputFolders the output's folder need not exist yet. The number
    // of jobs queued, or -1 when the user cancelled (the queue is emptied).
    int QueueJobs(const Page& page, bool overwrite, bool createOutputFolders,
                  const std::function<bool(const wxString& input, wxFileName& output)>& outputFor);
    void StartWorkers(const Page& page, const RunOptions& options);
    void AbortRun(const Page& page);
    void DisableControls();
    void EnableControls();
    void PollRun();
    void EndRun();
    void ShowRunProgress();
    void NotifyRunEnd();
    void WaitForRunEnd();
    bool IsBusy() const;

    // Remote control and folder scans (main_frame_remote.cpp).
    void ExecuteRemoteCommand(int32_t code, const wxString& text, bool synchronously);
    bool RouteOutput(const Page& page, const wxString& folder);
    void StartScan(bool compression, const wxString& folder);
    void PollScan();
    void CloseIfDone();
    void RunDeferredCommand();

    void CreateShellServer();
    void DestroyShellServer();

    // Small handlers (main_frame_handlers.cpp).
    // A message box, one at a time: one asked for while another is up (a
    // remote call arrives during it) waits until it is closed, and one with
    // the same caption and text as a box that is up or waiting folds into
    // it. `closed` runs once the box (or the one it folded into) is closed.
    void ShowBox(const wxString& text, const wxString& caption, long style, std::function<void()> closed = {});
    void UpdatePickerState(const Page& page);
    void OnPageChanged(wxNotebookEvent& event);
    void KeepBusyPageInFront();

    wxTimer pollTimer;
    TVDropTarget* dropTarget = nullptr;            // owned by the window once attached
    TVDropTargetWin32* dropTargetWin32 = nullptr;  // only when started by the shell
    TVWorkerThreadManager* workerManager = nullptr;
    int32_t compressionSortKey = 0;
    int32_t decompressionSortKey = 0;
    int32_t errorCount = 0;
    int32_t warningCount = 0;
    TVDirTreeThread* scanThread = nullptr;
    std::vector<std::pair<wxString, wxString>> scanPairs;
    // Files and folders the scan could not read, with the reason; listed as
    // rows with their error and counted in the run's summary.
    std::vector<std::pair<wxString, wxString>> scanProblems;
    bool firstTick = true;
    bool startedByCom = false;
    bool closeWhenDone = false;
    PreviewGeneratorThread previewThread;

    // Beyond the fields above: the lists' sort state, the page a run or scan
    // writes to, the commands that wait for the current run to end, and the
    // flags that keep a run start, a close and a nested dialog loop apart.
    TVListState compressionState;
    TVListState decompressionState;
    bool runOnCompressionPage = true;   // the page a run, a scan or a queue being built belongs to
    bool scanOnCompressionPage = true;
    std::deque<std::pair<int32_t, wxString>> deferredCommands;
    bool buildingQueue = false;
    bool closePending = false;
    bool summaryPending = false;  // a run's summary is posted or shown
    TVRemoteLink* remoteLink = nullptr;  // how the shell server reaches this window
    struct PendingBox {
        wxString text, caption;
        long style = 0;
        std::vector<std::function<void()>> closed;
    };
    std::deque<PendingBox> pendingBoxes;  // waiting while a box is up
    PendingBox* shownBox = nullptr;       // the box that is up, if any

    // The current (or last) run as the user sees it: files queued and
    // finished, the bytes read so far, since when it runs, whether it was
    // aborted.
    struct RunCounts {
        size_t jobs = 0;
        size_t done = 0;
        uint64_t bytesDone = 0;
        bool aborted = false;
        bool compression = true;
        wxStopWatch clock;
        TVRunEstimate estimate;  // the gauge, the count and the time left
        wxString shownProgress;
    } run;
    long notifyAfterMs = 5000;
    wxString lastNotification;

    friend struct TVRemoteLink;

    wxDECLARE_EVENT_TABLE();
};
