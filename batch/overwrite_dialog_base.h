// Layout of the overwrite question, in the form a GUI builder generates: the
// base creates the controls and routes the buttons to pure virtual handlers;
// TVOverwriteDialog implements them.
#pragma once

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

enum TVOverwriteDialogId {
    ID_OVERWRITE_DIALOG = 1035,
    ID_OVERWRITE_QUESTION = 1036,
};

class TVOverwriteDialogBase : public wxDialog {
public:
    TVOverwriteDialogBase(wxWindow* parent, wxWindowID id = wxID_ANY,
                          const wxString& title = wxEmptyString, const wxPoint& pos = wxDefaultPosition,
                          const wxSize& size = wxSize(370, 155), long style = wxDEFAULT_DIALOG_STYLE);
    ~TVOverwriteDialogBase() override;

protected:
    wxPanel* panel;
    wxStaticText* questionText;
    wxButton* yesToAllButton;
    wxButton* yesButton;
    wxButton* noButton;
    wxButton* cancelButton;

    virtual void OnYesToAll(wxCommandEvent& event) = 0;
    virtual void OnYes(wxCommandEvent& event) = 0;
    virtual void OnNo(wxCommandEvent& event) = 0;

private:
    void ForwardYesToAll(wxCommandEvent& e) { OnYesToAll(e); }
    void ForwardYes(wxCommandEvent& e) { OnYes(e); }
    void ForwardNo(wxCommandEvent& e) { OnNo(e); }

    wxDECLARE_EVENT_TABLE();
};
