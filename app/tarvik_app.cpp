#include "app/tarvik_app.h"

#include <wx/image.h>

#include "app/command_line.h"
#include "app/main_frame.h"

#if defined(TARVIK_HAVE_SHELL_SERVER)
#include "intake/shell_server/drop_target_win32.h"
#endif

wxIMPLEMENT_APP(wxTarvikApp);

bool wxTarvikApp::OnInit() {
    wxInitAllImageHandlers();
    wxCmdLineParser parser(argc, argv);
    const TVStartMode mode = ParseStartCommandLine(parser, true);
    switch (mode) {
        case TVStartMode::Unregister:
#if defined(TARVIK_HAVE_SHELL_SERVER)
            UnregisterServer();
#endif
            return false;
        case TVStartMode::Register:
#if defined(TARVIK_HAVE_SHELL_SERVER)
            RegisterServer();
#endif
            return false;
        default:
            break;
    }
    mainFrame = new wxTarvikMainFrame(nullptr, mode == TVStartMode::Embedding);
    mainFrame->Show(true);
    SetTopWindow(mainFrame);
    return true;
}
