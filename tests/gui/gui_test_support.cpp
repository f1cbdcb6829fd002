/*
 * Drives a real main window for the tests and checks what the toolkit logs and how it lays out the
 * controls. The fixture opens the window, hands hand-made events straight to the controls'
 * handlers, and pumps the event loop until the window or its run reaches the awaited state. The
 * raw window pointer is paired with a weak reference, which tells whether the window still exists.
 * Apart from the fixture, a log writer passes warnings to whichever collector is current, through
 * one file-wide pointer.
 */
#include "gui_test_support.h"

#include <wx/choice.h>
#include <wx/filepicker.h>
#include <wx/splitter.h>
#include <wx/statbox.h>

#if defined(TARVIK_TEST_HAVE_GLIB)
#include <glib.h>
#endif

namespace gui_test {

std::string ToStd(const wxString& s) { return std::string(s.utf8_str()); }

namespace {

// Not owned: the collector constructed last, or null when none is listening. Log entries then go
// only to the default writer.
ToolkitComplaints* activeComplaints = nullptr;

#if defined(TARVIK_TEST_HAVE_GLIB)
// GTK writes its warnings as structured log entries, which bypass the
// per-domain handlers; a writer sees them all.
GLogWriterOutput WriteLog(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer data) {
    if (activeComplaints && (level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL))) {
        std::string domain, message;
        for (gsize i = 0; i < count; ++i) {
            const std::string key = fields[i].key;
            const char* value = static_cast<const char*>(fields[i].value);
            if (!value) continue;
            // GLib gives a negative length for a zero-terminated string; otherwise the value is
            // that many bytes and may have no terminator, so the length must be used.
            const std::string text = fields[i].length < 0 ? std::string(value) : std::string(value, size_t(fields[i].length));
            if (key == "GLIB_DOMAIN") domain = text;
            if (key == "MESSAGE") message = text;
        }
        activeComplaints->Add(domain + ": " + message);
    }
    return g_log_writer_default(level, fields, count, data);
}
#endif

}  // namespace

void InstallToolkitLogWriter() {
#if defined(TARVIK_TEST_HAVE_GLIB)
    g_log_set_writer_func(WriteLog, nullptr, nullptr);
#endif
}

ToolkitComplaints::ToolkitComplaints() { activeComplaints = this; }

ToolkitComplaints::~ToolkitComplaints() {
    // A newer collector may have taken the pointer over; an older one that dies first must leave
    // it in place.
    if (activeComplaints == this) activeComplaints = nullptr;
}

namespace {

wxRect ClientRectOnScreen(wxWindow* w) { return wxRect(w->ClientToScreen(wxPoint(0, 0)), w->GetClientSize()); }

std::string NameOf(wxWindow* w) {
    wxString label = w->GetLabel();
    if (auto* box = dynamic_cast<wxStaticBox*>(w)) label = box->GetLabel();
    return ToStd(w->GetClassInfo()->GetClassName()) + " " + std::to_string(w->GetId()) + " '" + ToStd(label) + "'";
}

// Adds at most one line for a control. Being cut off is tested first, against every holder up to
// the top-level window, because a control may fit its parent while the parent itself sticks out.
// Hidden controls are skipped, since their geometry does not matter to the user.
void CheckWhole(wxWindow* w, wxWindow* page, std::vector<std::string>& out) {
    if (!w->IsShown()) return;
    const wxRect rect = w->GetScreenRect();
    for (wxWindow* holder = w->GetParent(); holder; holder = holder->GetParent()) {
        if (!ClientRectOnScreen(holder).Contains(rect)) {
            out.push_back(NameOf(w) + " cut off by " + NameOf(holder));
            return;
        }
        if (holder->IsTopLevel()) break;
    }
    // Buttons, labels, choices and check boxes show their whole text only at
    // their best width; the others at their minimum width.
    const bool textual = dynamic_cast<wxButton*>(w) || dynamic_cast<wxStaticText*>(w) ||
                         dynamic_cast<wxChoice*>(w) || dynamic_cast<wxCheckBox*>(w);
    // With no minimum width set, GetMinSize gives -1, so such a control passes whatever its width.
    const int needed = textual ? w->GetBestSize().x : w->GetMinSize().x;
    if (rect.width < needed) {
        out.push_back(NameOf(w) + " is " + std::to_string(rect.width) + " px wide, needs " + std::to_string(needed));
    }
    (void)page;
}

}  // namespace

// Goes down only through splitters: the page's children, then the panes and the panes' own
// children. Controls nested deeper are not looked at.
std::vector<std::string> ClippedControls(wxWindow* page) {
    std::vector<std::string> out;
    for (wxWindow* w : page->GetChildren()) {
        CheckWhole(w, page, out);
        if (auto* splitter = dynamic_cast<wxSplitterWindow*>(w)) {
            for (wxWindow* pane : {splitter->GetWindow1(), splitter->GetWindow2()}) {
                // An unsplit splitter has no second window.
                if (!pane) continue;
                CheckWhole(pane, page, out);
                for (wxWindow* c : pane->GetChildren()) CheckWhole(c, page, out);
            }
        }
    }
    return out;
}

void FrameTest::SetUp() {
    // Registered before the window opens, so that a dialog raised while it is being built is
    // answered too.
    hook.Register();
    OpenFrame(false);
}

void FrameTest::TearDown() {
    // The hook must still be registered here, or a dialog raised by closing would wait for a user.
    CloseFrame();
    hook.Unregister();
}

void FrameTest::OpenFrame(bool startedByCom) {
    CloseFrame();
    frame = new wxTarvikMainFrame(nullptr, startedByCom);
    // Becomes null by itself when the window is destroyed, while the raw pointer would be left
    // dangling.
    frameRef = frame;
    frame->Show();
    ASSERT_TRUE(PumpUntil([&] { return frame->IsShownOnScreen(); }));
}

void FrameTest::CloseFrame() {
    if (frameRef) {
        frame->Close(true);
        // Closing a top-level window only schedules its deletion; the event loop has to run before
        // the weak reference clears.
        PumpUntil([&] { return !frameRef; });
    }
    frame = nullptr;
    PumpFor(20);
}

wxListCtrl* FrameTest::List(bool compression) const {
    return static_cast<wxListCtrl*>(Control(compression ? ID_COMPRESSION_LIST : ID_DECOMPRESSION_LIST));
}

wxNotebook* FrameTest::Notebook() const { return static_cast<wxNotebook*>(Control(ID_NOTEBOOK)); }

void FrameTest::Click(int id) {
    wxWindow* button = Control(id);
    // A fatal assertion leaves only this helper; the calling test goes on with the failure
    // recorded.
    ASSERT_NE(button, nullptr) << id;
    wxCommandEvent event(wxEVT_BUTTON, id);
    event.SetEventObject(button);
    // The handler runs before this returns, so a test can check its direct effects at once.
    button->GetEventHandler()->ProcessEvent(event);
}

void FrameTest::ClickColumn(bool compression, int column) {
    wxListCtrl* list = List(compression);
    wxListEvent event(wxEVT_LIST_COL_CLICK, list->GetId());
    event.SetEventObject(list);
    event.m_col = column;
    list->GetEventHandler()->ProcessEvent(event);
}

void FrameTest::PressKey(bool compression, int keyCode) {
    wxListCtrl* list = List(compression);
    wxListEvent event(wxEVT_LIST_KEY_DOWN, list->GetId());
    event.SetEventObject(list);
    event.m_code = keyCode;
    list->GetEventHandler()->ProcessEvent(event);
}

void FrameTest::Choose(int choiceId, int selection) {
    auto* choice = static_cast<wxChoice*>(Control(choiceId));
    // SetSelection sends no event, hence the one made below. The selection is set first, so that a
    // handler reading the control sees the same value as the event carries.
    choice->SetSelection(selection);
    wxCommandEvent event(wxEVT_CHOICE, choiceId);
    event.SetEventObject(choice);
    event.SetInt(selection);
    choice->GetEventHandler()->ProcessEvent(event);
}

std::vector<std::string> FrameTest::Column(bool compression, int column) const {
    std::vector<std::string> out;
    wxListCtrl* list = List(compression);
    // Column 0 may show a path shortened in its middle; the entry's own path
    // is what the tests compare.
    for (long row = 0; row < list->GetItemCount(); ++row)
        out.push_back(ToStd(column == 0 ? frame->GetEntryPath(compression, row) : list->GetItemText(row, column)));
    return out;
}

bool FrameTest::WaitForRun(long ms) {
    // A window that is gone counts as a finished run, and is tested first because the raw pointer
    // must not be used then. With no run active this returns true at once.
    return PumpUntil([&] { return !frameRef || !frame->IsRunActive(); }, ms);
}

wxString FrameTest::MakeJpeg(const tarvik_test::TempDir& dir, const std::string& name, int width, int height,
                             bool noise) {
    wxImage image(width, height);
    unsigned char* p = image.GetData();
    // The fixed seed makes the noise the same in each call with the same size.
    uint32_t state = 12345;
    for (int i = 0; i < width * height * 3; ++i) {
        state = state * 1103515245u + 12345u;
        // The plain picture repeats 40, 100, 160 for red, green and blue, as i % 3 goes 0, 1, 2.
        // The noise takes the top byte, since the low bits of such a generator repeat after short
        // periods.
        p[i] = noise ? static_cast<unsigned char>(state >> 24) : static_cast<unsigned char>(40 + i % 3 * 60);
    }
    image.SetOption(wxIMAGE_OPTION_QUALITY, 92);
    const wxString path = wxString::FromUTF8((dir / name).string());
    EXPECT_TRUE(image.SaveFile(path, wxBITMAP_TYPE_JPEG)) << name;
    return path;
}

PreviewCanvas* FrameTest::Canvas(bool compression) const {
    wxWindow* pane = Control(compression ? ID_COMPRESSION_PREVIEW_PANE : ID_DECOMPRESSION_PREVIEW_PANE);
    for (wxWindow* child : pane->GetChildren()) {
        if (auto* canvas = dynamic_cast<PreviewCanvas*>(child)) return canvas;
    }
    return nullptr;
}

wxString FrameTest::MakeFile(const tarvik_test::TempDir& dir, const std::string& name, const char* magic,
                             size_t size) {
    std::vector<uint8_t> bytes(size, 0x11);
    // Stops early at a zero byte or at the end of a shorter file. The bytes FF D8 with size 40
    // give those two, then 38 bytes of 0x11.
    for (size_t i = 0; i < 2 && i < size && magic[i]; ++i) bytes[i] = uint8_t(magic[i]);
    tarvik_test::write_file(dir / name, bytes);
    return wxString::FromUTF8((dir / name).string());
}

}  // namespace gui_test
