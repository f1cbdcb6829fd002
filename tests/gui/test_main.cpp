// The window tests' entry point: the toolkit is started once for the whole
// program, on the display the test command gives (Xvfb).
#include <cstdio>
#include <memory>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/apptrait.h>
#include <wx/evtloop.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/msgout.h>

namespace gui_test {
void InstallToolkitLogWriter();
}

namespace {

// Every failed toolkit check fails the test that was running: the toolkit
// is built with its checks on, and the window must never trip one.
void FailOnAssertion(const wxString& file, int line, const wxString& function, const wxString& condition,
                     const wxString& message) {
    ADD_FAILURE_AT(file.utf8_str().data(), line)
        << "toolkit check \"" << condition.utf8_str().data() << "\" failed in " << function.utf8_str().data()
        << "(): " << message.utf8_str().data();
}

class TestApp : public wxApp {
public:
    bool OnInit() override {
        wxInitAllImageHandlers();
        // Toolkit errors go to stderr: a log box nobody closes would stop
        // the program at its end.
        delete wxLog::SetActiveTarget(new wxLogStderr());
        // So does the command-line parser's usage text, which Windows would
        // show in a box of its own.
        delete wxMessageOutput::Set(new wxMessageOutputStderr());
        return true;
    }
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();  // listing needs no display
    gui_test::InstallToolkitLogWriter();
    wxSetAssertHandler(FailOnAssertion);
    wxApp::SetInstance(new TestApp);
    if (!wxEntryStart(argc, argv)) {
        std::fprintf(stderr, "the toolkit did not start (no DISPLAY?)\n");
        return 2;
    }
    wxTheApp->CallOnInit();
    int rc = 0;
    {
#if defined(__WXMSW__)
        // The tests pump the toolkit's messages themselves. On Windows a pump
        // dispatches nothing unless some event loop is the active one (GTK's
        // needs none): a loop is made active, never run, for the whole program.
        std::unique_ptr<wxEventLoopBase> loop(wxTheApp->GetTraits()->CreateEventLoop());
        wxEventLoopActivator activeLoop(loop.get());
#endif
        rc = RUN_ALL_TESTS();
    }
    wxTheApp->OnExit();
    wxEntryCleanup();
    return rc;
}
