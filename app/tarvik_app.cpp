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

// A failed toolkit check is a fault of the program, not something the user
// can act on: it is written where a developer looks (the debugger's output on
// Windows, stderr elsewhere) and the program goes on, instead of stopping at
// a box that names source files.
void LogAssertion(const wxString& file, int line, const wxString& function, const wxString& condition,
                  const wxString& message) {
    wxString text;
    text.Printf(wxT("%s(%d): assertion \"%s\" failed in %s()"), file, line, condition, function);
    if (!message.empty()) text += wxT(": ") + message;
    wxMessageOutputDebug().Output(text);
}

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
    wxSetAssertHandler(LogAssertion);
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
