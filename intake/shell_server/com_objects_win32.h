// The shell server's COM objects on Windows: the class object and the drop
// and command target it creates, which holds the process reference while it
// lives. They turn COM's values (variants, safe arrays, HDROP lists) into the
// remote-control core's inputs.
// Everything here runs on the GUI thread, which is a single-threaded apartment.
//
// Private to the library's Windows sources (and the tests of these objects):
// it brings in the system's COM headers. The rest of the program uses
// drop_target_win32.h, which keeps the system's part behind a pointer.
#pragma once

#ifndef _WIN32
#error "the COM objects are built on Windows only"
#endif

#include <windows.h>
#include <ole2.h>
#include <oleidl.h>
#include <docobj.h>
#include <shellapi.h>

#include <vector>

#include "intake/shell_server/drop_target_win32.h"

// The class identifier of the shell server.
extern const CLSID CLSID_TarvikShellServer;

class TVOLEDropTarget;

// The class object. It lives exactly as long as its TVDropTargetWin32, so it
// keeps no count of its own.
class TVOLEClassFactory final : public IClassFactory {
public:
    explicit TVOLEClassFactory(TVDropTargetWin32* owner) : owner(owner) {}
    virtual ~TVOLEClassFactory() = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;

private:
    TVDropTargetWin32* owner;
};

// The object the shell talks to: drops through IDropTarget, commands through
// IOleCommandTarget. Both faces share one count.
class TVOLEDropTarget final : public IDropTarget, public IOleCommandTarget {
public:
    // Count 1; one reference on the process reference.
    TVOLEDropTarget();
    virtual ~TVOLEDropTarget();

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    HRESULT STDMETHODCALLTYPE DragEnter(IDataObject* data, DWORD keyState, POINTL pt, DWORD* effect) override;
    HRESULT STDMETHODCALLTYPE DragOver(DWORD keyState, POINTL pt, DWORD* effect) override;
    HRESULT STDMETHODCALLTYPE DragLeave() override;
    HRESULT STDMETHODCALLTYPE Drop(IDataObject* data, DWORD keyState, POINTL pt, DWORD* effect) override;

    HRESULT STDMETHODCALLTYPE QueryStatus(const GUID* group, ULONG count, OLECMD commands[],
                                          OLECMDTEXT* text) override;
    HRESULT STDMETHODCALLTYPE Exec(const GUID* group, DWORD command, DWORD options, VARIANT* in,
                                   VARIANT* out) override;

    // Points the target at its owner; a null owner detaches it.
    void SetOwner(TVDropTargetWin32* newOwner);
    TVDropTargetWin32* GetOwner() const { return owner; }

private:
    volatile LONG refCount = 1;
    TVDropTargetWin32* owner = nullptr;
    ProcessReference* heldReference = nullptr;
};

// The system's part of TVDropTargetWin32.
struct TVDropTargetWin32::Platform {
    explicit Platform(TVDropTargetWin32* owner) : classFactory(owner) {}
    TVOLEClassFactory classFactory;
    HRESULT registerResult = E_FAIL;
    DWORD registrationCookie = 0;
    // The drop targets that still point here; they are told when the owner
    // goes, so that calls arriving later do nothing.
    std::vector<TVOLEDropTarget*> liveTargets;
};

// Command 1's input: one path (VT_BSTR), or a one-dimensional array of paths
// (VT_ARRAY | VT_BSTR); commands 5 to 8 take a VT_BSTR. Anything else is an
// input no command takes. A BSTR ends at an embedded zero, as every file call
// would end it there.
TVRemoteInput TVRemoteInputFromVariant(const VARIANT* in);
// The names of a CF_HDROP data object, in order; empty when it offers none.
wxArrayString TVPathsOfDataObject(IDataObject* data);
