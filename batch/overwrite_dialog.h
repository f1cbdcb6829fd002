// Asks whether one existing output file may be replaced. ShowModal answers
// wxID_YESTOALL, wxID_YES, wxID_NO or wxID_CANCEL (also the close box and
// Escape); the caller acts on the answer.
#pragma once

#include "batch/overwrite_dialog_base.h"

class TVOverwriteDialog : public TVOverwriteDialogBase {
public:
    TVOverwriteDialog(wxWindow* parent, const wxString& path);

    const wxString& GetFileName() const { return fileName; }
    wxString GetQuestion() const { return questionText->GetLabel(); }

protected:
    void OnYesToAll(wxCommandEvent& event) override;
    void OnYes(wxCommandEvent& event) override;
    void OnNo(wxCommandEvent& event) override;

private:
    static wxString Question(const wxString& path);
    wxString fileName;
};
