/*
 * Forwards dropped paths to the frame; without a frame, the drop is accepted and ignored.
 */
#include "intake/drop_target.h"

#include "app/main_frame.h"

TVDropTarget::TVDropTarget() = default;

TVDropTarget::~TVDropTarget() = default;

bool TVDropTarget::OnDropFiles(wxCoord, wxCoord, const wxArrayString& paths) {
    if (!frame) return true;
    return frame->AddToCurrentList(paths);
}
