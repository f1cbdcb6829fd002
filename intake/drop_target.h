// The window's own drop target: hands the paths of files dropped on the main
// window to whoever receives them (the window), which decides what joins
// which list.
#pragma once

#include <wx/dnd.h>

// What the drop target needs of the window it is attached to.
class TVDropReceiver {
public:
    // The paths of one drop, in the order given. The result is the drop's.
    virtual bool ReceiveDroppedFiles(const wxArrayString& paths) = 0;

protected:
    ~TVDropReceiver() = default;
};

class TVDropTarget : public wxFileDropTarget {
public:
    TVDropTarget();
    ~TVDropTarget() override;

    void SetReceiver(TVDropReceiver* dropReceiver) { receiver = dropReceiver; }

    bool OnDropFiles(wxCoord x, wxCoord y, const wxArrayString& paths) override;

private:
    TVDropReceiver* receiver = nullptr;  // not owned
};
