// The test clients' data object: a list of file names offered as CF_HDROP,
// as the shell's drag source and its verbs offer a selection.
#pragma once

#include <windows.h>
#include <ole2.h>
#include <oleidl.h>
#include <shlobj.h>

#include <cwchar>
#include <string>
#include <vector>

// A data object offering its names as CF_HDROP, as the shell's drag source does.
class FileDrop final : public IDataObject {
public:
    // The creator owns the first reference, as count starts at 1. Create the object with new and
    // give it up with Release, because the last Release deletes it.
    explicit FileDrop(std::vector<std::wstring> names) : names(std::move(names)) {}
    virtual ~FileDrop() = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        // Any other interface is answered with a null pointer and E_NOINTERFACE, and takes no
        // reference.
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IDataObject)) {
            *ppv = static_cast<IDataObject*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&count)); }
    ULONG STDMETHODCALLTYPE Release() override {
        // The new count is kept in a local because the member is gone once the object has deleted
        // itself.
        LONG left = InterlockedDecrement(&count);
        if (left == 0) delete this;
        return static_cast<ULONG>(left);
    }

    HRESULT STDMETHODCALLTYPE GetData(FORMATETC* format, STGMEDIUM* medium) override {
        if (!format || !medium) return E_INVALIDARG;
        // tymed is a set of bits: a caller that accepts several media is served as long as global
        // memory is among them.
        if (format->cfFormat != CF_HDROP || !(format->tymed & TYMED_HGLOBAL)) return DV_E_FORMATETC;
        // DROPFILES, then the wide names, each ending in a zero, and one zero more.
        size_t chars = 1;
        // The names "a.jpg" and "bc" need 1 + 6 + 3 = 10 characters, so 20 bytes follow the
        // DROPFILES header.
        for (const auto& n : names) chars += n.size() + 1;
        // The zeroed block supplies the closing extra zero, which the copy loop does not write,
        // and the header fields left unset below.
        HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, sizeof(DROPFILES) + chars * sizeof(wchar_t));
        if (!memory) return E_OUTOFMEMORY;
        auto* drop = static_cast<DROPFILES*>(GlobalLock(memory));
        // The offset of the list in bytes from the start of the block; the names follow the header
        // directly.
        drop->pFiles = sizeof(DROPFILES);
        drop->fWide = TRUE;
        auto* text = reinterpret_cast<wchar_t*>(reinterpret_cast<char*>(drop) + sizeof(DROPFILES));
        for (const auto& n : names) {
            // The count includes the name's own zero, which separates it from the next name.
            std::wmemcpy(text, n.c_str(), n.size() + 1);
            text += n.size() + 1;
        }
        GlobalUnlock(memory);
        medium->tymed = TYMED_HGLOBAL;
        medium->hGlobal = memory;
        // With no release object named, the receiver owns the block and frees it through
        // ReleaseStgMedium.
        medium->pUnkForRelease = nullptr;
        // Only successful deliveries count; com_client reads this after Drop to see that the list
        // was really fetched.
        ++served;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
    // The same conditions as in GetData, without allocating anything; a null format is also
    // answered with DV_E_FORMATETC.
    HRESULT STDMETHODCALLTYPE QueryGetData(FORMATETC* format) override {
        return format && format->cfFormat == CF_HDROP && (format->tymed & TYMED_HGLOBAL) ? S_OK : DV_E_FORMATETC;
    }
    HRESULT STDMETHODCALLTYPE GetCanonicalFormatEtc(FORMATETC*, FORMATETC* out) override {
        // COM expects ptd to be null on return even when the method is not implemented.
        if (out) out->ptd = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE EnumFormatEtc(DWORD, IEnumFORMATETC**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override {
        return OLE_E_ADVISENOTSUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE DUnadvise(DWORD) override { return OLE_E_ADVISENOTSUPPORTED; }
    HRESULT STDMETHODCALLTYPE EnumDAdvise(IEnumSTATDATA**) override { return OLE_E_ADVISENOTSUPPORTED; }

    int served = 0;

private:
    volatile LONG count = 1;
    std::vector<std::wstring> names;
};
