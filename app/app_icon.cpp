/*
 * Builds the program's icon as a single icon and as a bundle: Windows loads the resource, other
 * platforms use compiled-in XPM images.
 */
#include "app/app_icon.h"

#include <wx/bitmap.h>

#if !defined(__WXMSW__)
#include "app/app_icon_xpm.h"
#endif

wxIcon TVProgramIcon() { return wxICON(aaaaaaaa); }

wxIconBundle TVProgramIcons() {
    wxIconBundle icons;
#if defined(__WXMSW__)
    icons.AddIcon(wxICON(aaaaaaaa));
#else
    icons.AddIcon(wxIcon(aaaaaaaa_16_xpm));
    icons.AddIcon(wxIcon(aaaaaaaa_32_xpm));
    icons.AddIcon(wxIcon(aaaaaaaa_xpm));
#endif
    return icons;
}
