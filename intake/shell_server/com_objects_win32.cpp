// The shell server's COM objects and the class object registration.
//
// Everything arrives on the GUI thread through its message loop; counts are
// interlocked all the same. What arrives is turned into the core's inputs and
// used as data.

#include "intake/shell_server/com_objects_win32.h"

#include <algorithm>
#include <cwchar>
#include <new>

// {6F1C2A7E-3B5D-4E8A-9C41-2D7B5E0A9F13}
const CLSID CLSID_TarvikShellServer = {0x6f1c2a7e, 0x3b5d, 0x4e8a, {0x9c, 0x41, 0x2d, 0x7b, 0x5e, 0x0a, 0x9f, 0x13}};

namespace {

wxString BstrText(BSTR text) {
    if (!text) return wxString();
    UINT length = SysStringLen(text);
    size_t used = wcsnlen(text, length);
    return wxString(text, used);
}

}  // namespace

TVRemoteInput TVRemoteInputFromVariant(const VARIANT* in) {
    if (!in) return TVRemoteInput();
    VARTYPE vt = V_VT(in);
    if (vt == VT_BSTR) return TVRemoteInput::Text(BstrText(V_BSTR(in)));
    // A by-reference array holds a pointer to the array pointer, not the
    // array: it is not taken.
    if (vt != (VT_ARRAY | VT_BSTR)) return TVRemoteInput();
    SAFEARRAY* array = V_ARRAY(in);
    if (!array || SafeArrayGetDim(array) != 1) return TVRemoteInput();
    LONG lower = 0;
    LONG upper = -1;
    if (FAILED(SafeArrayGetLBound(array, 1, &lower)) || FAILED(SafeArrayGetUBound(array, 1, &upper)))
        return TVRemoteInput();
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(array, &data))) return TVRemoteInput();
    BSTR* elements = static_cast<BSTR*>(data);
    wxArrayString paths;
    // Counted in 64 bits: an upper bound of LONG_MAX must not wrap.
    for (int64_t i = lower; i <= static_cast<int64_t>(upper); ++i) paths.Add(BstrText(elements[i - lower]));
    SafeArrayUnaccessData(array);
    return TVRemoteInput::Paths(paths);
}

wxArrayString TVPathsOfDataObject(IDataObject* data) {
    wxArrayString paths;
    FORMATETC format = {CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM medium = {};
    if (!data || FAILED(data->GetData(&format, &medium))) return paths;
    HDROP drop = static_cast<HDROP>(medium.hGlobal);
    UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
    std::vector<wchar_t> buffer;
    for (UINT i = 0; i < count; ++i) {
        // The length is asked first, and the buffer made to fit: a name cut
        // to a shorter buffer would name another file.
        UINT length = DragQueryFileW(drop, i, nullptr, 0);
        if (length < 1) continue;
        buffer.assign(length + 1, L'\0');
        UINT copied = DragQueryFileW(drop, i, buffer.data(), length + 1);
        if (copied != length) continue;
        paths.Add(wxString(buffer.data(), copied));
    }
    ReleaseStgMedium(&medium);
    return paths;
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
        auto& targets = owner->GetPlatform()->liveTargets;
        targets.erase(std::remove(targets.begin(), targets.end(), this), targets.end());
    }
    owner = newOwner;
    if (owner) owner->GetPlatform()->liveTargets.push_back(this);
}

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
    if (owner) owner->Core().Drop(TVPathsOfDataObject(data));
    if (effect) *effect &= DROPEFFECT_COPY;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE TVOLEDropTarget::QueryStatus(const GUID*, ULONG, OLECMD*, OLECMDTEXT*) { return S_OK; }

HRESULT STDMETHODCALLTYPE TVOLEDropTarget::Exec(const GUID*, DWORD command, DWORD, VARIANT* in, VARIANT* out) {
    std::optional<int64_t> answer;
    if (owner)
        answer = owner->Core().Exec(command, TVRemoteInputFromVariant(in));
    else if (command == TV_CMD_WINDOW_HANDLE)
        answer = TVTopWindowHandle();
    // The handle is stored only when the variant could take the 64-bit type:
    // writing it into a variant that still holds a string or an array would
    // leave that variant's type and contents at odds.
    if (answer && out && SUCCEEDED(VariantChangeType(out, out, VARIANT_NOVALUEPROP, VT_I8))) V_I8(out) = *answer;
    return S_OK;
}

// --- TVDropTargetWin32 -------------------------------------------------------------------------

TVDropTargetWin32::TVDropTargetWin32() : platform(new Platform(this)) {
    platform->registerResult = CoRegisterClassObject(CLSID_TarvikShellServer, &platform->classFactory,
                                                     CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                                                     &platform->registrationCookie);
    registered = SUCCEEDED(platform->registerResult);
}

TVDropTargetWin32::TVDropTargetWin32(TVRemoteWindow* frame) : TVDropTargetWin32() { SetFrame(frame); }

TVDropTargetWin32::~TVDropTargetWin32() {
    if (registered) CoRevokeClassObject(platform->registrationCookie);
    // Drop targets that outlive this object (held by a client during the
    // exit-time loop) are detached, so their calls do nothing.
    std::vector<TVOLEDropTarget*> targets;
    targets.swap(platform->liveTargets);
    for (TVOLEDropTarget* target : targets) target->SetOwner(nullptr);
    delete platform;
}
