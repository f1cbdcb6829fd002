// Explorer's thumbnail handler for TVK files, an in-process COM server: the
// provider reads the file from the stream Explorer hands it, and draws the
// restored picture at the asked size.

#include "shellext/thumbnail_provider.h"

#include <cstring>
#include <new>
#include <string>

#include "shellext/thumbnail_image.h"

// COM finds the handler by this value, so the class's registration has to carry the same one.
const CLSID CLSID_TarvikThumbnailProvider = {
    0x98e45d16, 0x3220, 0x4e8e, {0x8f, 0xa0, 0x95, 0x55, 0x1e, 0xeb, 0xaa, 0x8d}};

namespace {

// The interfaces by their identifiers, as the system defines them.
const IID kInitializeWithStream = {0xb824b49d, 0x22ac, 0x4161, {0xac, 0x8a, 0x99, 0x16, 0xe8, 0xfa, 0x3f, 0x7f}};
const IID kThumbnailProvider = {0xe357fccd, 0xa995, 0x4576, {0xb0, 0x1f, 0x23, 0x46, 0x30, 0x15, 0x4e, 0x96}};

// Larger files are not read for a thumbnail.
const uint64_t kLargestFile = uint64_t(1) << 30;

}  // namespace

// A living provider counts towards the module, so DllCanUnloadNow answers S_FALSE until the
// destructor has run.
TVThumbnailProvider::TVThumbnailProvider() { TVModuleAddRef(); }

TVThumbnailProvider::~TVThumbnailProvider() { TVModuleRelease(); }

// Both base interfaces contain an IUnknown. Requests for IUnknown get the one of
// IInitializeWithStream whichever interface they come through, as COM compares those pointers to
// tell objects apart.
HRESULT STDMETHODCALLTYPE TVThumbnailProvider::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, kInitializeWithStream)) {
        *ppv = static_cast<IInitializeWithStream*>(this);
    } else if (IsEqualIID(riid, kThumbnailProvider)) {
        *ppv = static_cast<IThumbnailProvider*>(this);
    } else {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The caller receives a reference of its own and has to release it.
    AddRef();
    return S_OK;
}

ULONG STDMETHODCALLTYPE TVThumbnailProvider::AddRef() { return ULONG(InterlockedIncrement(&refCount)); }

ULONG STDMETHODCALLTYPE TVThumbnailProvider::Release() {
    // The count is kept in a local because the object, and refCount with it, may be gone by the
    // return.
    const LONG left = InterlockedDecrement(&refCount);
    if (left == 0) delete this;
    return ULONG(left);
}

HRESULT STDMETHODCALLTYPE TVThumbnailProvider::Initialize(IStream* stream, DWORD) {
    if (!stream) return E_INVALIDARG;
    // A second call after a success is refused. After a failed one the flag is still false, so the
    // call may be repeated, and bytes is emptied before reading.
    if (initialized) return HRESULT_FROM_WIN32(ERROR_ALREADY_INITIALIZED);
    STATSTG stat = {};
    // This spares reading a file known to be too large. A stream that cannot tell its size passes
    // on to the loop, which enforces the same limit on what it has read.
    if (SUCCEEDED(stream->Stat(&stat, STATFLAG_NONAME)) && stat.cbSize.QuadPart > kLargestFile) return E_FAIL;
    try {
        bytes.clear();
        uint8_t chunk[65536];
        for (;;) {
            ULONG got = 0;
            const HRESULT hr = stream->Read(chunk, sizeof chunk, &got);
            if (FAILED(hr)) return hr;
            // The bytes are kept before the result is examined, since the last read may deliver
            // data together with S_FALSE.
            bytes.insert(bytes.end(), chunk, chunk + got);
            if (bytes.size() > kLargestFile) return E_FAIL;
            if (hr == S_FALSE || got == 0) break;
        }
    } catch (const std::bad_alloc&) {
        bytes.clear();
        return E_OUTOFMEMORY;
    }
    initialized = true;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE TVThumbnailProvider::GetThumbnail(UINT cx, HBITMAP* bitmap, WTS_ALPHATYPE* alpha) {
    if (!bitmap) return E_POINTER;
    *bitmap = nullptr;
    // The alpha type stays unknown on the failing paths and is set to WTSAT_RGB once the bitmap is
    // ready.
    if (alpha) *alpha = WTSAT_UNKNOWN;
    if (!initialized) return E_UNEXPECTED;
    TVThumbnail picture;
    std::string error;
    try {
        // The stored bytes are left as they are, so the method can be called again with another
        // size. The error text is dropped; the caller sees E_FAIL.
        if (!TVMakeThumbnail(bytes.data(), bytes.size(), cx, picture, error)) return E_FAIL;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = LONG(picture.width);
    info.bmiHeader.biHeight = -LONG(picture.height);  // top-down
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    // The bitmap owns the memory bits points to, and ownership of the bitmap passes to the caller
    // on success.
    HBITMAP made = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!made || !bits) return E_OUTOFMEMORY;
    auto* to = static_cast<uint8_t*>(bits);
    const uint8_t* from = picture.rgb.data();
    // Rows of 32-bit pixels need no padding and both pictures run from top to bottom, so one loop
    // covers the whole area. The DIB stores blue first, hence the swapped order.
    for (size_t i = 0, n = size_t(picture.width) * picture.height; i < n; ++i, to += 4, from += 3) {
        to[0] = from[2];
        to[1] = from[1];
        to[2] = from[0];
        to[3] = 0xFF;
    }
    *bitmap = made;
    if (alpha) *alpha = WTSAT_RGB;
    return S_OK;
}

// --- The class object --------------------------------------------------------------------

HRESULT STDMETHODCALLTYPE TVThumbnailClassFactory::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
        *ppv = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

// The class object is a static one of the module: it counts nothing.
ULONG STDMETHODCALLTYPE TVThumbnailClassFactory::AddRef() { return 2; }

// A constant above zero, with no deletion, fits an object that lives as long as the module.
ULONG STDMETHODCALLTYPE TVThumbnailClassFactory::Release() { return 1; }

HRESULT STDMETHODCALLTYPE TVThumbnailClassFactory::CreateInstance(IUnknown* outer, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // Aggregation would need a provider that forwards its IUnknown calls to outer, which this
    // class does not do.
    if (outer) return CLASS_E_NOAGGREGATION;
    auto* provider = new (std::nothrow) TVThumbnailProvider();
    if (!provider) return E_OUTOFMEMORY;
    const HRESULT hr = provider->QueryInterface(riid, ppv);
    // The provider starts with a count of 1. QueryInterface raises it to 2 on success and this
    // leaves the caller's 1; if the interface was refused, it drops to 0 and the provider is
    // deleted.
    provider->Release();
    return hr;
}

// Locks share one counter with living providers, so a lock must be matched by an unlock before the
// module can be unloaded.
HRESULT STDMETHODCALLTYPE TVThumbnailClassFactory::LockServer(BOOL lock) {
    if (lock)
        TVModuleAddRef();
    else
        TVModuleRelease();
    return S_OK;
}
