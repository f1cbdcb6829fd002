/*
 * Lays out the overwrite question and passes clicks on Yes to All, Yes and No to virtual handlers
 * that a derived dialog supplies. The text and buttons sit on a panel arranged by an inner sizer,
 * and an outer sizer stretches that panel over the dialog. The question set here stands until a
 * derived class changes the label.
 */
#include "batch/overwrite_dialog_base.h"

// Cancel has no entry because wxDialog itself ends the modal loop with wxID_CANCEL.
wxBEGIN_EVENT_TABLE(TVOverwriteDialogBase, wxDialog)
    EVT_BUTTON(wxID_YESTOALL, TVOverwriteDialogBase::ForwardYesToAll)
    EVT_BUTTON(wxID_YES, TVOverwriteDialogBase::ForwardYes)
    EVT_BUTTON(wxID_NO, TVOverwriteDialogBase::ForwardNo)
wxEND_EVENT_TABLE()

TVOverwriteDialogBase::TVOverwriteDialogBase(wxWindow* parent, wxWindowID id, const wxString& title,
                                             const wxPoint& pos, const wxSize& size, long style)
    : wxDialog(parent, id, title, pos, size, style, wxT("dialog")) {
    SetSizeHints(wxSize(370, 155), wxDefaultSize);

    auto* outer = new wxBoxSizer(wxVERTICAL);
    panel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, wxT("panel"));
    auto* inner = new wxBoxSizer(wxVERTICAL);
    // This spacer and the one below the text share the spare height equally, which centres the
    // question and keeps the buttons at the bottom.
    inner->Add(0, 0, 1, wxEXPAND, 5);
    questionText = new wxStaticText(panel, ID_OVERWRITE_QUESTION,
                                    wxT("This file already exists. Do you want to overwrite it?"),
                                    wxDefaultPosition, wxDefaultSize, wxALIGN_CENTRE);
    questionText->Wrap(-1);
    inner->Add(questionText, 0, wxALL | wxEXPAND, 5);
    inner->Add(0, 0, 1, wxEXPAND, 5);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    // Takes up the spare width, so the buttons stay at the right.
    buttons->Add(0, 0, 1, wxEXPAND, 5);
    yesToAllButton = new wxButton(panel, wxID_YESTOALL, wxT("Yes to &All"));
    buttons->Add(yesToAllButton, 0, wxALL, 3);
    yesButton = new wxButton(panel, wxID_YES, wxT("&Yes"));
    buttons->Add(yesButton, 0, wxALL, 3);
    noButton = new wxButton(panel, wxID_NO, wxT("&No"));
    buttons->Add(noButton, 0, wxALL, 3);
    cancelButton = new wxButton(panel, wxID_CANCEL, wxT("&Cancel"));
    buttons->Add(cancelButton, 0, wxALL, 3);
    inner->Add(buttons, 0, wxEXPAND, 5);

    panel->SetSizer(inner);
    panel->Layout();
    inner->Fit(panel);
    outer->Add(panel, 1, wxEXPAND, 5);
    SetSizer(outer);
    Layout();
    Centre(wxBOTH);
}

TVOverwriteDialogBase::~TVOverwriteDialogBase() = default;
