// The shell server's side that the main window sees: the class object
// registration that lives as long as the window, and the registration of the
// program with the system, for the "regserver" and "unregserver" switches.
//
// On Windows the class object is offered to COM and the program is registered
// under HKEY_CLASSES_ROOT\CLSID. Elsewhere the same roles are played by the
// user's session bus: while the window lives it owns the bus name
// org.tarvik.wxTarvik and serves the object /org/tarvik/wxTarvik with the
// interface org.tarvik.wxTarvik.Server (Drop, Exec, LockServer); registering
// writes a D-Bus activation file, so that a call to the name starts the
// program with the "Embedding" switch. Both faces hand what arrives to the
// remote-control core.
#pragma once

#include "intake/shell_server/remote_core.h"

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
    void SetFrame(TVRemoteWindow* frame) { core.SetWindow(frame); }
    TVRemoteWindow* GetFrame() const { return core.GetWindow(); }
    const TVRemoteCore& Core() const { return core; }

    // Whether the class object is offered to other programs.
    bool IsRegistered() const { return registered; }

    // The system's part (the COM class object and the objects it made).
    struct Platform;
    Platform* GetPlatform() const { return platform; }

private:
    TVRemoteCore core;
    bool registered = false;
    Platform* platform = nullptr;
};

// Writes the program's registration (Windows: the class key in the registry;
// elsewhere: the D-Bus activation file in the user's services folder).
// Nothing is reported; a failure leaves things as they were.
void RegisterServer();
// Removes the registration written by RegisterServer. Nothing is reported.
void UnregisterServer();
