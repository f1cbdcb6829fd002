// The lists under the keyboard, with real key presses through the display
// server: the navigation keys move the selection, Delete removes.
#include <wx/uiaction.h>

#include "gui_test_support.h"

namespace gui_test {
namespace {

using KeyboardTest = FrameTest;

// Gives the first selected row, or -1 if none is selected.
long SelectedRow(wxListCtrl* list) { return list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); }

TEST_F(KeyboardTest, NavigationKeysMoveTheSelectionAndDeleteRemovesIt) {
    tarvik_test::TempDir dir;
    for (int i = 0; i < 40; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%02d.jpg", i);
        ASSERT_TRUE(frame->AddJpegEntry(MakeFile(dir, name, "\xFF\xD8", 100)));
    }
    wxListCtrl* list = List(true);
    frame->Raise();
    list->SetFocus();
    list->SetItemState(0, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                       wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
    wxUIActionSimulator sim;
    // Without a window manager the keys go to the window under the pointer.
    const wxRect r = list->GetScreenRect();
    sim.MouseMove(r.x + r.width / 2, r.y + r.height / 2);
    PumpUntil([&] {
        wxWindow* focus = wxWindow::FindFocus();
        return focus && (focus == list || list->IsDescendant(focus));
    }, 3000);

    const struct {
        const char* name;
        int key;
        std::function<bool(long)> reached;
    } steps[] = {
        {"Down", WXK_DOWN, [](long row) { return row == 1; }},
        {"Down", WXK_DOWN, [](long row) { return row == 2; }},
        {"Up", WXK_UP, [](long row) { return row == 1; }},
        {"End", WXK_END, [](long row) { return row == 39; }},
        {"Home", WXK_HOME, [](long row) { return row == 0; }},
        {"Page Down", WXK_PAGEDOWN, [](long row) { return row > 1; }},
    };
    for (const auto& step : steps) {
        sim.Char(step.key);
        EXPECT_TRUE(PumpUntil([&] { return step.reached(SelectedRow(list)); }, 5000))
            << step.name << ": row " << SelectedRow(list);
    }
    const long before = list->GetItemCount();
    const wxString removed = frame->GetEntryPath(true, SelectedRow(list));
    sim.Char(WXK_DELETE);
    ASSERT_TRUE(PumpUntil([&] { return list->GetItemCount() == before - 1; }, 5000));
    for (long row = 0; row < list->GetItemCount(); ++row) EXPECT_NE(frame->GetEntryPath(true, row), removed);
}

}  // namespace
}  // namespace gui_test
