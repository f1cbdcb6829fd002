#include "gui_test_support.h"

#include <wx/choice.h>

namespace gui_test {

std::string ToStd(const wxString& s) { return std::string(s.utf8_str()); }

void FrameTest::SetUp() {
    hook.Register();
    OpenFrame(false);
}

void FrameTest::TearDown() {
    CloseFrame();
    hook.Unregister();
}

void FrameTest::OpenFrame(bool startedByCom) {
    CloseFrame();
    frame = new wxTarvikMainFrame(nullptr, startedByCom);
    frameRef = frame;
    frame->Show();
    ASSERT_TRUE(PumpUntil([&] { return frame->IsShownOnScreen(); }));
}

void FrameTest::CloseFrame() {
    if (frameRef) {
        frame->Close(true);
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
    ASSERT_NE(button, nullptr) << id;
    wxCommandEvent event(wxEVT_BUTTON, id);
    event.SetEventObject(button);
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
    choice->SetSelection(selection);
    wxCommandEvent event(wxEVT_CHOICE, choiceId);
    event.SetEventObject(choice);
    event.SetInt(selection);
    choice->GetEventHandler()->ProcessEvent(event);
}

std::vector<std::string> FrameTest::Column(bool compression, int column) const {
    std::vector<std::string> out;
    wxListCtrl* list = List(compression);
    for (long row = 0; row < list->GetItemCount(); ++row) out.push_back(ToStd(list->GetItemText(row, column)));
    return out;
}

bool FrameTest::WaitForRun(long ms) {
    return PumpUntil([&] { return !frameRef || !frame->IsRunActive(); }, ms);
}

wxString FrameTest::MakeFile(const tarvik_test::TempDir& dir, const std::string& name, const char* magic,
                             size_t size) {
    std::vector<uint8_t> bytes(size, 0x11);
    for (size_t i = 0; i < 2 && i < size && magic[i]; ++i) bytes[i] = uint8_t(magic[i]);
    tarvik_test::write_file(dir / name, bytes);
    return wxString::FromUTF8((dir / name).string());
}

}  // namespace gui_test
