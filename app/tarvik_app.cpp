#include "app/tarvik_app.h"

#include <wx/image.h>
#include <wx/msgout.h>

#include "app/command_line.h"
#include "app/main_frame.h"

#if defined(TARVIK_HAVE_SHELL_SERVER)
#include "intake/shell_server/drop_target_win32.h"
#endif

wxIMPLEMENT_APP_NO_MAIN(wxTarvikApp);

namespace {

void RunRegistration(TVStartMode mode) {
#if defined(TARVIK_HAVE_SHELL_SERVER)
    if (mode == TVStartMode::Unregister) UnregisterServer();
    if (mode == TVStartMode::Register) RegisterServer();
#else
    (void)mode;
#endif
}

}  // namespace

// Registration opens no window, so it is settled before the toolkit starts:
// the GUI toolkit cannot start without a display, and registering from a
// terminal without one must work all the same. The exit code is the one of a
// start that ends in OnInit.
int main(int argc, char** argv) {
    {
        // This first look at the command line says nothing: the parser's
        // complaints and usage text come once, from the start-up proper.
        struct Silent : wxMessageOutput {
            void Output(const wxString&) override {}
        };
        wxMessageOutput* previous = wxMessageOutput::Set(new Silent);
        struct Restore {
            wxMessageOutput* previous;
            ~Restore() { delete wxMessageOutput::Set(previous); }
        } restore{previous};
        wxCmdLineParser parser(argc, argv);
        const TVStartMode mode = ParseStartCommandLine(parser, false);
        if (mode == TVStartMode::Register || mode == TVStartMode::Unregister) {
            RunRegistration(mode);
            return 255;
        }
    }
    return wxEntry(argc, argv);
}

bool wxTarvikApp::OnInit() {
    wxInitAllImageHandlers();
    wxCmdLineParser parser(argc, argv);
    const TVStartMode mode = ParseStartCommandLine(parser, true);
    switch (mode) {
        case TVStartMode::Unregister:
        case TVStartMode::Register:
            RunRegistration(mode);
            return false;
        default:
            break;
    }
    mainFrame = new wxTarvikMainFrame(nullptr, mode == TVStartMode::Embedding);
    mainFrame->Show(true);
    SetTopWindow(mainFrame);
    return true;
}
