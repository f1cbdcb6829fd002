// A stand-in for the window program in the end-to-end tests of the shell
// server: the same command line as the real program (Embedding, regserver,
// unregserver), a frame that serves the shell server and writes every call it
// receives into the file named by TVSS_LOG, one line per call. Command 3
// closes the frame, as a finished remote run does.

#include <cstdio>
#include <string>

#include <wx/app.h>
#include <wx/cmdline.h>
#include <wx/frame.h>

#include "intake/shell_server/drop_target_win32.h"

namespace {

void Log(const wxString& line) {
    wxString path;
    if (!wxGetEnv("TVSS_LOG", &path) || path.empty()) return;
    FILE* f = std::fopen(path.utf8_str(), "a");
    if (!f) return;
    std::fprintf(f, "%s\n", static_cast<const char*>(line.utf8_str()));
    std::fclose(f);
}

class HostFrame : public wxFrame, public TVRemoteWindow {
public:
    explicit HostFrame(bool startedByCom) : wxFrame(nullptr, wxID_ANY, "wxTarvik shell host") {
        if (startedByCom) server = new TVDropTargetWin32(this);
        Log(wxString::Format("start %d %s", startedByCom ? 1 : 0,
                             server && server->IsRegistered() ? "registered" : "unregistered"));
    }
    ~HostFrame() override {
        delete server;
        Log("closed");
    }

    bool AddChoosingPage(const wxArrayString& paths) override {
        wxString line = wxString::Format("add %zu", paths.size());
        for (const wxString& p : paths) line += "|" + p;
        Log(line);
        return true;
    }
    void RemoteCommand(int32_t code, const wxString& text) override {
        Log(wxString::Format("cmd %d|%s", static_cast<int>(code), text));
        if (code == 3) CallAfter([this] { Close(); });
    }

private:
    TVDropTargetWin32* server = nullptr;
};

}  // namespace

class HostApp : public wxApp {
public:
    bool OnInit() override {
        static const wxCmdLineEntryDesc switches[] = {
            {wxCMD_LINE_SWITCH, "Embedding", "Embedding", "Started by COM/OLE", wxCMD_LINE_VAL_NONE,
             wxCMD_LINE_PARAM_OPTIONAL},
            {wxCMD_LINE_SWITCH, "regserver", "RegServer", "Register as COM Server", wxCMD_LINE_VAL_NONE,
             wxCMD_LINE_PARAM_OPTIONAL},
            {wxCMD_LINE_SWITCH, "unregserver", "UnRegserver", "Unregister as COM Server", wxCMD_LINE_VAL_NONE,
             wxCMD_LINE_PARAM_OPTIONAL},
            {wxCMD_LINE_NONE, nullptr, nullptr, nullptr, wxCMD_LINE_VAL_NONE, 0}};
        wxCmdLineParser parser(argc, argv);
        parser.SetDesc(switches);
        bool startedByCom = false;
        if (parser.Parse(true) == 0) {
            bool reg = parser.Found("regserver");
            if (parser.Found("unregserver") && !reg) {
                UnregisterServer();
                return false;
            }
            if (reg) {
                RegisterServer();
                return false;
            }
            startedByCom = parser.Found("Embedding");
        }
        HostFrame* frame = new HostFrame(startedByCom);
        frame->Show();
        SetTopWindow(frame);
        return true;
    }
};

wxIMPLEMENT_APP_NO_MAIN(HostApp);

int main(int argc, char** argv) {
    int rc = wxEntry(argc, argv);
    Log("exit");
    return rc;
}
