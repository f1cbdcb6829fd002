// The overwrite question: its text and size, and the answer of each way out.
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
