// The program's icon (the resource "aaaaaaaa"), for the window and the About box.
#pragma once

#include <wx/icon.h>
#include <wx/iconbndl.h>

wxIcon TVProgramIcon();
wxIconBundle TVProgramIcons();
