// The shell server's side that the main window sees: the class object
// registration that lives as long as the window, and the registration of the
// program with the system, for the "regserver" and "unregserver" switches.
//
// On Windows the class object is offered to COM and the program is registered
// under HKEY_CLASSES_ROOT. Elsewhere the same roles are played by the user's
// session bus: while the window lives it owns the bus name
// org.tarvik.wxTarvik and serves the object /org/tarvik/wxTarvik with the
// interface org.tarvik.wxTarvik.Server (Drop, Exec, LockServer); registering
// writes a D-Bus activation file, so that a call to the name starts the
// program with the "Embedding" switch.
#pragma once

#include <cstdint>
#include <vector>

#include <wx/arrstr.h>
#include <wx/string.h>

#include "intake/shell_server/com_types.h"

class TVOLEClassFactory;
class TVOLEDropTarget;

// What the shell server needs of the main window. Both calls arrive on the
// GUI thread.
struct TVRemoteWindow {
    // Files dropped on the shell object, or handed over with command 1: the
    // first file's extension picks the page, then the files are added to that
    // page's list. The answer is not used.
    virtual bool AddChoosingPage(const wxArrayString& paths) = 0;
    // Commands 3 to 8 with their text (empty for 3 and 4).
    virtual void RemoteCommand(int32_t code, const wxString& text) = 0;

protected:
    ~TVRemoteWindow() = default;
};

// The class identifier of the shell server.
extern const CLSID CLSID_TarvikShellServer;

// Registers the class object for as long as it lives. A failed registration
// is not reported: the window works on without the server.
class TVDropTargetWin32 {
public:
    TVDropTargetWin32();
    // The same, then SetFrame(frame).
    explicit TVDropTargetWin32(TVRemoteWindow* frame);
    virtual ~TVDropTargetWin32();
    TVDropTargetWin32(const TVDropTargetWin32&) = delete;
    TVDropTargetWin32& operator=(const TVDropTargetWin32&) = delete;

    // The window that receives files and commands; until it is set, they are
    // ignored.
    void SetFrame(TVRemoteWindow* frame);
    TVRemoteWindow* GetFrame() const { return frame; }

    // Turns the shell's data object into a list of paths for the window.
    void HandleDataObject(IDataObject* data);

    HRESULT GetRegisterResult() const { return registerResult; }
    TVOLEClassFactory* GetClassFactory() const { return classFactory; }

private:
    friend class TVOLEDropTarget;

    TVRemoteWindow* frame = nullptr;
    TVOLEClassFactory* classFactory = nullptr;
    HRESULT registerResult = E_FAIL;
    DWORD registrationCookie = 0;
    // The drop targets that still point here; they are told when this object
    // goes, so that calls arriving later do nothing.
    std::vector<TVOLEDropTarget*> liveTargets;
};

// Writes the program's registration (Windows: the class key in the registry;
// elsewhere: the D-Bus activation file in the user's services folder).
// Nothing is reported; a failure leaves things as they were.
void RegisterServer();
// Removes the registration written by RegisterServer. Nothing is reported.
void UnregisterServer();
