/*
 * Passes each drop's paths to the receiver and returns its answer, or true without one.
 */
#include "intake/drop_target.h"

TVDropTarget::TVDropTarget() = default;

TVDropTarget::~TVDropTarget() = default;

bool TVDropTarget::OnDropFiles(wxCoord, wxCoord, const wxArrayString& paths) {
    if (!receiver) return true;
    return receiver->ReceiveDroppedFiles(paths);
}
