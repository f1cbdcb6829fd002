// The thumbnail handler's COM objects: the provider Explorer creates for a
// TVK file (IInitializeWithStream, IThumbnailProvider) and its class object.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <propsys.h>
#include <thumbcache.h>

#include <cstdint>
#include <vector>

// {98E45D16-3220-4E8E-8FA0-95551EEBAA8D}, the thumbnail handler's class.
extern const CLSID CLSID_TarvikThumbnailProvider;

// Objects and locks alive in the module: while any is, it stays loaded.
void TVModuleAddRef();
void TVModuleRelease();

class TVThumbnailProvider final : public IInitializeWithStream, public IThumbnailProvider {
public:
    TVThumbnailProvider();
    virtual ~TVThumbnailProvider();

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    // IInitializeWithStream: the file's bytes are read here, once.
    HRESULT STDMETHODCALLTYPE Initialize(IStream* stream, DWORD mode) override;
    // IThumbnailProvider: a 32-bit top-down picture within cx by cx pixels.
    HRESULT STDMETHODCALLTYPE GetThumbnail(UINT cx, HBITMAP* bitmap, WTS_ALPHATYPE* alpha) override;

private:
    volatile LONG refCount = 1;
    bool initialized = false;
    std::vector<uint8_t> bytes;
};

class TVThumbnailClassFactory final : public IClassFactory {
public:
    virtual ~TVThumbnailClassFactory() = default;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;
};
