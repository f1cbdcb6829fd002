// Helpers of the window tests: pumping the event loop with a deadline, a
// modal-dialog hook that answers every dialog without showing it, and a
// fixture that opens a real main window.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/evtloop.h>
#include <wx/filedlg.h>
#include <wx/listctrl.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/notebook.h>
#include <wx/stopwatch.h>
#include <wx/utils.h>
#include <wx/weakref.h>

#include "app/main_frame.h"
#include "batch/overwrite_dialog.h"
#include "test_support.h"

namespace gui_test {

// Handles the events that are waiting, a few at a time.
inline void PumpOnce() {
#if defined(__WXMSW__)
    // Windows' yield goes on dispatching as long as messages come, and a
    // run's poll timer keeps them coming: a few messages at a time here, so
    // that the caller looks between them.
    if (wxEventLoopBase* loop = wxEventLoopBase::GetActive()) {
        for (int i = 0; i < 10 && loop->Pending(); ++i) loop->Dispatch();
        wxTheApp->ProcessPendingEvents();
        loop->ProcessIdle();
        return;
    }
#endif
    wxTheApp->Yield(true);
}

// Runs the event loop until pred() holds or ms have passed.
template <class P>
bool PumpUntil(P pred, long ms = 10000) {
    wxStopWatch sw;
    while (!pred()) {
        if (sw.Time() > ms) return false;
        PumpOnce();
        wxMilliSleep(5);
    }
    return true;
}

inline void PumpFor(long ms) {
    wxStopWatch sw;
    while (sw.Time() < ms) {
        PumpOnce();
        wxMilliSleep(5);
    }
}

// One dialog that was "shown".
struct SeenDialog {
    wxString kind;     // "message", "overwrite", "file", "other"
    wxString title;
    wxString message;  // message text, or the overwrite dialog's file
    long style = 0;
};

// Answers every modal dialog at once, so a test never waits on one.
struct DialogHook : wxModalDialogHook {
    std::vector<SeenDialog> seen;
    // The answer for a dialog; by default OK.
    std::function<int(wxDialog*)> answer = [](wxDialog*) { return int(wxID_OK); };
    // Called while the dialog is "up" (for tests that act during it).
    std::function<void(wxDialog*)> during;

    int Enter(wxDialog* dialog) override {
        SeenDialog s;
        s.title = dialog->GetTitle();
        if (auto* box = dynamic_cast<wxMessageDialog*>(dialog)) {
            s.kind = wxT("message");
            s.message = box->GetMessage();
            s.title = box->GetTitle();
            s.style = box->GetMessageDialogStyle();
        } else if (auto* question = dynamic_cast<TVOverwriteDialog*>(dialog)) {
            s.kind = wxT("overwrite");
            s.message = question->GetFileName();
        } else if (auto* file = dynamic_cast<wxFileDialog*>(dialog)) {
            s.kind = wxT("file");
            s.title = file->GetMessage();
            s.message = file->GetWildcard();
            s.style = file->GetWindowStyle();
        } else {
            s.kind = wxT("other");
        }
        seen.push_back(s);
        if (during) during(dialog);
        return answer(dialog);
    }
    void Exit(wxDialog*) override {}

    int Count(const wxString& kind) const {
        int n = 0;
        for (const auto& s : seen) n += s.kind == kind;
        return n;
    }
};

std::string ToStd(const wxString& s);

// Routes the toolkit's log output (GTK, GDK, GLib) through the tests, so
// that ToolkitComplaints can see it. Called once, before the toolkit starts.
void InstallToolkitLogWriter();

// Collects the toolkit's warnings and critical messages while it lives;
// they go to stderr as well.
class ToolkitComplaints {
public:
    ToolkitComplaints();
    ~ToolkitComplaints();
    ToolkitComplaints(const ToolkitComplaints&) = delete;
    ToolkitComplaints& operator=(const ToolkitComplaints&) = delete;
    const std::vector<std::string>& Lines() const { return lines; }
    void Add(const std::string& line) { lines.push_back(line); }

private:
    std::vector<std::string> lines;
};

// The controls of the shown page (and of its list and preview panes) that
// are not whole: cut off by the edge of a window that holds them, or given
// less width than they need. Each entry names the control.
std::vector<std::string> ClippedControls(wxWindow* page);

// A fixture with a fresh, shown main window and the dialog hook.
class FrameTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Re-creates the window (for tests that need startedByCom).
    void OpenFrame(bool startedByCom);
    void CloseFrame();

    wxListCtrl* List(bool compression) const;
    wxNotebook* Notebook() const;
    wxWindow* Control(int id) const { return frame->FindWindow(id); }
    // Sends a button click through the button, as the toolkit does.
    void Click(int id);
    void ClickColumn(bool compression, int column);
    void PressKey(bool compression, int keyCode);
    void Choose(int choiceId, int selection);
    // Rows' column texts, top to bottom; for column 0 the entries' paths.
    std::vector<std::string> Column(bool compression, int column) const;
    // Waits for the current run to end (the poll tick ends it).
    bool WaitForRun(long ms = 60000);
    bool FrameGone() const { return !frameRef; }
    // A real JPEG file of the given size in pixels, of noise (slow to
    // convert) or of one colour.
    static wxString MakeJpeg(const tarvik_test::TempDir& dir, const std::string& name, int width, int height,
                             bool noise);
    // The preview canvas of a page.
    PreviewCanvas* Canvas(bool compression) const;
    // A file beginning with the given two bytes, padded to `size` bytes.
    static wxString MakeFile(const tarvik_test::TempDir& dir, const std::string& name, const char* magic,
                             size_t size);

    DialogHook hook;
    wxTarvikMainFrame* frame = nullptr;
    wxWeakRef<wxTarvikMainFrame> frameRef;
};

}  // namespace gui_test
