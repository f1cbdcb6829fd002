// The shell server's COM objects and the class object registration.
//
// Everything arrives on the GUI thread through its message loop; counts are
// interlocked all the same. The window is reached only through its two entry
// points (add choosing page, remote command); what arrives is used as data.

#include "intake/shell_server/shell_server.h"

#include <algorithm>
#include <cwchar>
#include <new>
#include <vector>

// {6F1C2A7E-3B5D-4E8A-9C41-2D7B5E0A9F13}
const CLSID CLSID_TarvikShellServer = {0x6f1c2a7e, 0x3b5d, 0x4e8a, {0x9c, 0x41, 0x2d, 0x7b, 0x5e, 0x0a, 0x9f, 0x13}};

namespace {

// Command identifiers of the command target.
enum : DWORD {
    CMD_ADD_FILES = 1,
    CMD_WINDOW_HANDLE = 2,
    CMD_COMPRESS = 3,
    CMD_DECOMPRESS = 4,
    CMD_COMPRESS_INTO_SUBFOLDER = 5,
    CMD_DECOMPRESS_INTO_SUBFOLDER = 6,
    CMD_SCAN_FOR_COMPRESSION = 7,
    CMD_SCAN_FOR_DECOMPRESSION = 8,
};

// A BSTR as text. A null BSTR is empty; the text ends at an embedded zero, as
// every file call would end it there.
wxString BstrText(BSTR text) {
    if (!text) return wxString();
    UINT length = SysStringLen(text);
    size_t used = wcsnlen(text, length);
    return wxString(text, used);
}

// Command 1's input: one path, or a one-dimensional array of paths. Answers
// false for any other input.
bool PathsOfInput(const VARIANT* in, wxArrayString& paths) {
    if (!in) return false;
    VARTYPE vt = V_VT(in);
    if (vt == VT_BSTR) {
        paths.Add(BstrText(V_BSTR(in)));
        return true;
    }
    // A by-reference array holds a pointer to the array pointer, not the
    // array: it is not taken.
    if ((vt & VT_ARRAY) == 0 || (vt & VT_BYREF) != 0) return false;
    SAFEARRAY* array = V_ARRAY(in);
    if (!array) return false;
    VARTYPE elementType = VT_EMPTY;
    if (FAILED(SafeArrayGetVartype(array, &elementType)) || elementType != VT_BSTR) return false;
    if (SafeArrayGetDim(array) != 1) return false;
    LONG lower = 0;
    LONG upper = -1;
    if (FAILED(SafeArrayGetLBound(array, 1, &lower)) || FAILED(SafeArrayGetUBound(array, 1, &upper)))
        return false;
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(array, &data))) return false;
    BSTR* elements = static_cast<BSTR*>(data);
    // Counted in 64 bits: an upper bound of LONG_MAX must not wrap.
    for (int64_t i = lower; i <= static_cast<int64_t>(upper); ++i) paths.Add(BstrText(elements[i - lower]));
    SafeArrayUnaccessData(array);
    return true;
}

}  // namespace

// --- ProcessReference ---------------------------------------------------------------

namespace {
ProcessReference processReferenceOfProgram;
}
ProcessReference* processReference = &processReferenceOfProgram;

ProcessReference::ProcessReference() : threadId(GetCurrentThreadId()) {}

ProcessReference::~ProcessReference() {
    ReleaseAndWait();
    if (processReference == this) processReference = nullptr;
}

void ProcessReference::ReleaseAndWait() {
    if (waited) return;
    waited = true;
    Release();
    // Shell clients still holding a drop target or a server lock are served
    // until they let go; a loop that is told to quit ends the wait.
    MSG msg;
    while (refCount > 0) {
        if (GetMessageW(&msg, nullptr, 0, 0) <= 0) break;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

HRESULT STDMETHODCALLTYPE ProcessReference::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (IsEqualGUID(riid, IID_IUnknown)) {
        *ppv = static_cast<IUnknown*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE ProcessReference::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&refCount)); }

ULONG STDMETHODCALLTYPE ProcessReference::Release() {
    LONG count = InterlockedDecrement(&refCount);
    if (count == 0) PostThreadMessageW(threadId, WM_NULL, 0, 0);
    return static_cast<ULONG>(count);
}

// --- TVOLEClassFactory ----------------------------------------------------------------

HRESULT STDMETHODCALLTYPE TVOLEClassFactory::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IClassFactory)) {
        *ppv = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

HRESULT STDMETHODCALLTYPE TVOLEClassFactory::CreateInstance(IUnknown* outer, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    if (!IsEqualGUID(riid, IID_IUnknown) && !IsEqualGUID(riid, IID_IDropTarget) &&
        !IsEqualGUID(riid, IID_IOleCommandTarget))
        return E_NOINTERFACE;
    TVOLEDropTarget* target = new (std::nothrow) TVOLEDropTarget();
    if (!target) return E_OUTOFMEMORY;
    HRESULT hr = target->QueryInterface(riid, ppv);
    target->SetOwner(owner);
    target->Release();
    return hr;
}

HRESULT STDMETHODCALLTYPE TVOLEClassFactory::LockServer(BOOL lock) {
    if (!processReference) return E_FAIL;
    if (lock)
        processReference->AddRef();
    else
        processReference->Release();
    return S_OK;
}

// --- TVOLEDropTarget ---------------------------------------------------------------------

TVOLEDropTarget::TVOLEDropTarget() : heldReference(processReference) {
    if (heldReference) heldReference->AddRef();
}

TVOLEDropTarget::~TVOLEDropTarget() {
    SetOwner(nullptr);
    if (heldReference) heldReference->Release();
}

void TVOLEDropTarget::SetOwner(TVDropTargetWin32* newOwner) {
    if (owner == newOwner) return;
    if (owner) {
        auto& targets = owner->liveTargets;
        targets.erase(std::remove(targets.begin(), targets.end(), this), targets.end());
    }
    owner = newOwner;
    if (owner) owner->liveTargets.push_back(this);
}

TVRemoteWindow* TVOLEDropTarget::Window() const { return owner ? owner->frame : nullptr; }

HRESULT STDMETHODCALLTYPE TVOLEDropTarget::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IDropTarget)) {
        *ppv = static_cast<IDropTarget*>(this);
    } else if (IsEqualGUID(riid, IID_IOleCommandTarget)) {
        *ppv = static_cast<IOleCommandTarget*>(this);
    } else {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

ULONG STDMETHODCALLTYPE TVOLEDropTarget::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&refCount)); }

ULONG STDMETHODCALLTYPE TVOLEDropTarget::Release() {
    LONG count = InterlockedDecrement(&refCount);
    if (count == 0) delete this;
    return static_cast<ULONG>(count);
}

HRESULT STDMETHODCALLTYPE TVOLEDropTarget::DragEnter(IDataObject*, DWORD, POINTL, DWORD* effect) {
    if (effect) *effect &= DROPEFFECT_COPY;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE TVOLEDropTarget::DragOver(DWORD, POINTL, DWORD* effect) {
    if (effect) *effect &= DROPEFFECT_COPY;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE TVOLEDropTarget::DragLeave() { return S_OK; }

HRESULT STDMETHODCALLTYPE TVOLEDropTarget::Drop(IDataObject* data, DWORD, POINTL, DWORD* effect) {
    if (owner) owner->HandleDataObject(data);
    if (effect) *effect &= DROPEFFECT_COPY;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE TVOLEDropTarget::QueryStatus(const GUID*, ULONG, OLECMD*, OLECMDTEXT*) { return S_OK; }

HRESULT STDMETHODCALLTYPE TVOLEDropTarget::Exec(const GUID*, DWORD command, DWORD, VARIANT* in, VARIANT* out) {
    switch (command) {
    case CMD_ADD_FILES: {
        TVRemoteWindow* window = Window();
        if (!window) break;
        wxArrayString paths;
        if (PathsOfInput(in, paths)) window->AddChoosingPage(paths);
        break;
    }
    case CMD_WINDOW_HANDLE:
        // The handle is stored only when the variant could take the 64-bit
        // type: writing it into a variant that still holds a string or an
        // array would leave that variant's type and contents at odds.
        if (out && SUCCEEDED(VariantChangeType(out, out, VARIANT_NOVALUEPROP, VT_I8))) V_I8(out) = TVTopWindowHandle();
        break;
    case CMD_COMPRESS:
    case CMD_DECOMPRESS:
        if (TVRemoteWindow* window = Window()) window->RemoteCommand(static_cast<int32_t>(command), wxString());
        break;
    case CMD_COMPRESS_INTO_SUBFOLDER:
    case CMD_DECOMPRESS_INTO_SUBFOLDER:
    case CMD_SCAN_FOR_COMPRESSION:
    case CMD_SCAN_FOR_DECOMPRESSION: {
        TVRemoteWindow* window = Window();
        if (!window || !in || V_VT(in) != VT_BSTR) break;
        window->RemoteCommand(static_cast<int32_t>(command), BstrText(V_BSTR(in)));
        break;
    }
    default:
        break;
    }
    return S_OK;
}

// --- TVDropTargetWin32 -------------------------------------------------------------------------

TVDropTargetWin32::TVDropTargetWin32() {
    classFactory = new TVOLEClassFactory(this);
    registerResult = CoRegisterClassObject(CLSID_TarvikShellServer, classFactory, CLSCTX_LOCAL_SERVER,
                                           REGCLS_MULTIPLEUSE, &registrationCookie);
    if (FAILED(registerResult)) registrationCookie = 0;
}

TVDropTargetWin32::TVDropTargetWin32(TVRemoteWindow* frame) : TVDropTargetWin32() { SetFrame(frame); }

TVDropTargetWin32::~TVDropTargetWin32() {
    if (SUCCEEDED(registerResult)) CoRevokeClassObject(registrationCookie);
    // Drop targets that outlive this object (held by a client during the
    // exit-time loop) are detached, so their calls do nothing.
    std::vector<TVOLEDropTarget*> targets;
    targets.swap(liveTargets);
    for (TVOLEDropTarget* target : targets) target->SetOwner(nullptr);
    delete classFactory;
}

void TVDropTargetWin32::SetFrame(TVRemoteWindow* newFrame) { frame = newFrame; }

void TVDropTargetWin32::HandleDataObject(IDataObject* data) {
    wxArrayString paths;
    FORMATETC format = {CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM medium = {};
    if (data && SUCCEEDED(data->GetData(&format, &medium))) {
        HDROP drop = static_cast<HDROP>(medium.hGlobal);
        UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
        std::vector<wchar_t> buffer(MAX_PATH);
        for (UINT i = 0; i < count; ++i) {
            // The length is asked first: fetching a longer name into the
            // buffer would cut it short and name another file.
            UINT length = DragQueryFileW(drop, i, nullptr, 0);
            if (length < 1 || length >= MAX_PATH) continue;
            UINT copied = DragQueryFileW(drop, i, buffer.data(), MAX_PATH);
            if (copied != length) continue;
            paths.Add(wxString(buffer.data(), copied));
        }
        ReleaseStgMedium(&medium);
    }
    if (frame) frame->AddChoosingPage(paths);
}
