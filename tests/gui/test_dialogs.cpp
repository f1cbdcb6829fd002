// The overwrite question: its text and size, and the answer of each way out.
#include <algorithm>

#include <wx/display.h>
#include <wx/frame.h>
#include <wx/timer.h>

#include "gui_test_support.h"

namespace gui_test {
namespace {

// Lets dialogs show (answer wxID_NONE), so the real buttons are pressed.
struct PassThroughHook : wxModalDialogHook {
    int Enter(wxDialog*) override { return wxID_NONE; }
    void Exit(wxDialog*) override {}
};

TEST(OverwriteDialog, AsksAboutTheFileOnTwoLines) {
    TVOverwriteDialog dialog(nullptr, wxT("/photos/a.tvk"));
    EXPECT_EQ(dialog.GetId(), ID_OVERWRITE_DIALOG);
    EXPECT_EQ(ToStd(dialog.GetTitle()), "File already exists");
    EXPECT_EQ(ToStd(dialog.GetQuestion()), "The file /photos/a.tvk already exists.\nDo you want to overwrite this file?");
    EXPECT_EQ(ToStd(dialog.GetFileName()), "/photos/a.tvk");
    EXPECT_GE(dialog.GetSize().x, 370);
    EXPECT_GE(dialog.GetSize().y, 155);
    for (int id : {wxID_YESTOALL, wxID_YES, wxID_NO, wxID_CANCEL}) EXPECT_NE(dialog.FindWindow(id), nullptr) << id;
    EXPECT_EQ(ToStd(dialog.FindWindow(wxID_YESTOALL)->GetLabel()), "Yes to &All");
    EXPECT_EQ(ToStd(dialog.FindWindow(wxID_CANCEL)->GetLabel()), "&Cancel");

    const wxString longPath = wxT("/") + wxString('x', 150) + wxT("/photo.tvk");
    TVOverwriteDialog wide(nullptr, longPath);
    EXPECT_GT(wide.GetSize().x, 370);
    EXPECT_GE(wide.GetSize().y, 155);
}

// However long the path, the dialog fits on the screen with all its buttons,
// centred on its parent at its final size; the path is shortened in its
// middle, so both its ends can still be read.
TEST(OverwriteDialog, LongPathsAreShortenedToFitTheScreenAndTheDialogIsCentred) {
    wxFrame parent(nullptr, wxID_ANY, wxT("parent"), wxPoint(100, 80), wxSize(700, 500));
    const wxRect screen = wxDisplay(0u).GetClientArea();
    for (size_t length : {40u, 150u, 400u, 3000u}) {
        SCOPED_TRACE(length);
        const wxString path = wxT("/start") + wxString('x', length) + wxT("/photo.tvk");
        TVOverwriteDialog dialog(&parent, path);
        EXPECT_EQ(ToStd(dialog.GetFileName()), ToStd(path));
        const wxRect r = dialog.GetRect();
        EXPECT_TRUE(screen.Contains(r)) << r.x << "," << r.y << " " << r.width << "x" << r.height;
        for (int id : {wxID_YESTOALL, wxID_YES, wxID_NO, wxID_CANCEL}) {
            const wxRect b = dialog.FindWindow(id)->GetScreenRect();
            EXPECT_TRUE(screen.Contains(b)) << id;
        }
        // Centred on the parent, as far as the screen's edges allow.
        const wxRect p = parent.GetRect();
        const int x = std::clamp(p.x + (p.width - r.width) / 2, screen.x, screen.GetRight() + 1 - r.width);
        const int y = std::clamp(p.y + (p.height - r.height) / 2, screen.y, screen.GetBottom() + 1 - r.height);
        EXPECT_NEAR(r.x, x, 2);
        EXPECT_NEAR(r.y, y, 2);
        const wxString question = dialog.GetQuestion();
        EXPECT_TRUE(question.StartsWith(wxT("The file /start"))) << ToStd(question);
        EXPECT_TRUE(question.EndsWith(wxT("/photo.tvk already exists.\nDo you want to overwrite this file?")))
            << ToStd(question);
        if (length < 100) {
            EXPECT_EQ(ToStd(question), ToStd(wxT("The file ") + path + wxT(" already exists.\nDo you want to overwrite this file?")));
        }
    }
}

TEST(OverwriteDialog, EachWayOutGivesItsAnswer) {
    PassThroughHook hook;
    hook.Register();
    const struct {
        const char* name;
        int button;  // 0: the close box
        int answer;
    } rows[] = {
        {"yes to all", wxID_YESTOALL, wxID_YESTOALL},
        {"yes", wxID_YES, wxID_YES},
        {"no", wxID_NO, wxID_NO},
        {"cancel", wxID_CANCEL, wxID_CANCEL},
        {"close box", 0, wxID_CANCEL},
    };
    for (const auto& r : rows) {
        TVOverwriteDialog dialog(nullptr, wxT("/photos/a.tvk"));
        // A watchdog, so that a dialog that does not react cannot hang the test.
        wxTimer watchdog;
        watchdog.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { dialog.EndModal(wxID_ABORT); });
        watchdog.StartOnce(5000);
        dialog.CallAfter([&dialog, r] {
            if (r.button == 0) {
                dialog.Close();
                return;
            }
            wxWindow* button = dialog.FindWindow(r.button);
            wxCommandEvent click(wxEVT_BUTTON, r.button);
            click.SetEventObject(button);
            button->GetEventHandler()->ProcessEvent(click);
        });
        EXPECT_EQ(dialog.ShowModal(), r.answer) << r.name;
        watchdog.Stop();
    }
    hook.Unregister();
}

}  // namespace
}  // namespace gui_test
