// The window tests' entry point: the toolkit is started once for the whole
// program, on the display the test command gives (Xvfb).
#include <cstdio>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/log.h>

namespace gui_test {
void InstallToolkitLogWriter();
}

namespace {

class TestApp : public wxApp {
public:
    bool OnInit() override {
        wxInitAllImageHandlers();
        // Toolkit errors go to stderr: a log box nobody closes would stop
        // the program at its end.
        delete wxLog::SetActiveTarget(new wxLogStderr());
        return true;
    }
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();  // listing needs no display
    gui_test::InstallToolkitLogWriter();
    wxApp::SetInstance(new TestApp);
    if (!wxEntryStart(argc, argv)) {
        std::fprintf(stderr, "the toolkit did not start (no DISPLAY?)\n");
        return 2;
    }
    wxTheApp->CallOnInit();
    int rc = RUN_ALL_TESTS();
    wxTheApp->OnExit();
    wxEntryCleanup();
    return rc;
}
