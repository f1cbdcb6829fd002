#include "batch/overwrite_dialog.h"

TVOverwriteDialog::TVOverwriteDialog(wxWindow* parent, const wxString& path)
    : TVOverwriteDialogBase(parent, ID_OVERWRITE_DIALOG, wxT("File already exists"), wxDefaultPosition,
                            wxSize(370, 155), wxDEFAULT_DIALOG_STYLE),
      fileName(path) {
    questionText->SetLabel(wxT("The file ") + path + wxT(" already exists.\nDo you want to overwrite this file?"));
    // The longer question needs room; the minimum size still holds.
    GetSizer()->Fit(this);
    Layout();
}

void TVOverwriteDialog::OnYesToAll(wxCommandEvent&) { EndModal(wxID_YESTOALL); }

void TVOverwriteDialog::OnYes(wxCommandEvent&) { EndModal(wxID_YES); }

void TVOverwriteDialog::OnNo(wxCommandEvent&) { EndModal(wxID_NO); }
