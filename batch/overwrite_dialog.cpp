#include "batch/overwrite_dialog.h"

#include <algorithm>

#include <wx/control.h>
#include <wx/dcclient.h>
#include <wx/display.h>

TVOverwriteDialog::TVOverwriteDialog(wxWindow* parent, const wxString& path)
    : TVOverwriteDialogBase(parent, ID_OVERWRITE_DIALOG, wxT("File already exists"), wxDefaultPosition,
                            wxSize(370, 155), wxDEFAULT_DIALOG_STYLE),
      fileName(path) {
    questionText->SetLabel(Question(path));
    // A path too long for the screen is shortened in its middle, so that the
    // dialog and its buttons stay on the screen; fileName keeps it whole.
    const int display = wxDisplay::GetFromWindow(parent ? parent : this);
    const wxRect area = wxDisplay(display == wxNOT_FOUND ? 0u : unsigned(display)).GetClientArea();
    const int room = area.width - FromDIP(120);  // borders, margins and the window frame
    const int lineWidth = questionText->GetTextExtent(wxT("The file ") + path + wxT(" already exists.")).x;
    if (lineWidth > room) {
        const int pathRoom = std::max(FromDIP(100), room - (lineWidth - questionText->GetTextExtent(path).x));
        wxClientDC dc(questionText);
        dc.SetFont(questionText->GetFont());
        questionText->SetLabel(Question(wxControl::Ellipsize(path, dc, wxELLIPSIZE_MIDDLE, pathRoom)));
    }
    // The longer question needs room; the minimum size still holds. Centred
    // again at the final size.
    GetSizer()->Fit(this);
    // (Windows holds a window to its minimum only when the user sizes it.)
    wxSize size = GetSize();
    size.IncTo(GetMinSize());
    SetSize(size);
    Layout();
    Centre(wxBOTH);
}

wxString TVOverwriteDialog::Question(const wxString& path) {
    return wxT("The file ") + path + wxT(" already exists.\nDo you want to overwrite this file?");
}

void TVOverwriteDialog::OnYesToAll(wxCommandEvent&) { EndModal(wxID_YESTOALL); }

void TVOverwriteDialog::OnYes(wxCommandEvent&) { EndModal(wxID_YES); }

void TVOverwriteDialog::OnNo(wxCommandEvent&) { EndModal(wxID_NO); }
