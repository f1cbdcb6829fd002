// The DLL's entry points for COM: the class object of the thumbnail
// handler, and whether the module may be unloaded.

#include "shellext/thumbnail_provider.h"

namespace {

volatile LONG moduleCount = 0;
TVThumbnailClassFactory classFactory;

}  // namespace

void TVModuleAddRef() { InterlockedIncrement(&moduleCount); }

void TVModuleRelease() { InterlockedDecrement(&moduleCount); }

STDAPI DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualCLSID(clsid, CLSID_TarvikThumbnailProvider)) return CLASS_E_CLASSNOTAVAILABLE;
    return classFactory.QueryInterface(riid, ppv);
}

STDAPI DllCanUnloadNow() { return moduleCount == 0 ? S_OK : S_FALSE; }
