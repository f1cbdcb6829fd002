// The application object: reads the command line, registers or unregisters
// the shell server when asked (and then ends), or opens the main window.
#pragma once

#include <wx/app.h>

class wxTarvikMainFrame;

class wxTarvikApp : public wxApp {
public:
    bool OnInit() override;

private:
    wxTarvikMainFrame* mainFrame = nullptr;
};

wxDECLARE_APP(wxTarvikApp);
