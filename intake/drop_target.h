// The window's own drop target: hands the paths of files dropped on the main
// window to the window, which decides what joins which list.
#pragma once

#include <wx/dnd.h>

class wxTarvikMainFrame;

class TVDropTarget : public wxFileDropTarget {
public:
    TVDropTarget();
    ~TVDropTarget() override;

    void SetFrame(wxTarvikMainFrame* mainFrame) { frame = mainFrame; }

    bool OnDropFiles(wxCoord x, wxCoord y, const wxArrayString& paths) override;

private:
    wxTarvikMainFrame* frame = nullptr;  // not owned
};
