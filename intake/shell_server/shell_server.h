// The shell server's COM objects: the class object, the drop and command
// target it creates, and the process reference that keeps the program alive
// while any of them is in use. Everything here runs on the GUI thread.
#pragma once

#include "intake/shell_server/com_types.h"
#include "intake/shell_server/drop_target_win32.h"

// Keeps the process alive at exit while drop targets or server locks are held.
// Its count starts at 1, the program's own reference.
class ProcessReference final : public IUnknown {
public:
    ProcessReference();
    // Drops the program's reference and then runs the thread's message loop
    // until the count reaches 0.
    ~ProcessReference();
    ProcessReference(const ProcessReference&) = delete;
    ProcessReference& operator=(const ProcessReference&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    LONG Count() const { return refCount; }
    // The destructor's work, for a reference that is not the process's own:
    // drop the program's reference, then wait for the others.
    void ReleaseAndWait();

private:
    volatile LONG refCount = 1;
    DWORD threadId = 0;
    bool waited = false;
};

// The process-wide reference used by LockServer and the drop targets; null
// makes LockServer fail and drop targets hold nothing.
extern ProcessReference* processReference;

// The class object. It lives exactly as long as its TVDropTargetWin32, so it
// keeps no count of its own.
class TVOLEClassFactory final : public IClassFactory {
public:
    explicit TVOLEClassFactory(TVDropTargetWin32* owner) : owner(owner) {}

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
    ~TVOLEDropTarget();
    TVRemoteWindow* Window() const;

    volatile LONG refCount = 1;
    TVDropTargetWin32* owner = nullptr;
    ProcessReference* heldReference = nullptr;
};

// The native handle of the application's top window (the main window), 0 when
// there is none. On X11 this is the window's id.
LONGLONG TVTopWindowHandle();
