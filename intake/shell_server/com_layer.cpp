// The COM-shaped layer's strings, safe arrays, variants and dropped-file
// lists (see com_layer.h). The bus and thread parts are in
// dbus_server_linux.cpp.

#include "intake/shell_server/com_layer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>

// The interface identifiers COM gives these interfaces.
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IDropTarget = {0x00000122, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IDataObject = {0x0000010e, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IOleCommandTarget = {0xb722bccb, 0x4e68, 0x101b, {0xa2, 0xbc, 0x00, 0xaa, 0x00, 0x40, 0x47, 0x70}};

// --- BSTR ------------------------------------------------------------------------------

namespace {
// The length prefix, kept in a header the size of a wchar_t pair so the
// characters stay aligned.
struct BstrHeader {
    UINT length;
    UINT reserved;
};
// Steps back one header from the characters, so it is valid only for pointers that
// SysAllocStringLen returned; any other pointer has no header in front of it.
BstrHeader* HeaderOf(BSTR text) { return reinterpret_cast<BstrHeader*>(text) - 1; }
}  // namespace

BSTR SysAllocStringLen(const wchar_t* text, UINT length) {
    // Keeps the header, the characters and the closing zero within UINT_MAX bytes; the last - 1 is
    // the zero's place. With a 4-byte wchar_t the longest text is 1073741820 characters,
    // 4294967292 bytes in all.
    if (length > (UINT_MAX - sizeof(BstrHeader)) / sizeof(wchar_t) - 1) return nullptr;
    void* block = std::malloc(sizeof(BstrHeader) + (static_cast<size_t>(length) + 1) * sizeof(wchar_t));
    if (!block) return nullptr;
    BstrHeader* header = static_cast<BstrHeader*>(block);
    header->length = length;
    header->reserved = 0;
    BSTR chars = reinterpret_cast<BSTR>(header + 1);
    // A null text is allowed here and gives a zero-filled string of the asked length, for the
    // caller to fill in.
    if (text)
        std::wmemcpy(chars, text, length);
    else
        std::wmemset(chars, L'\0', length);
    chars[length] = L'\0';
    return chars;
}

BSTR SysAllocString(const wchar_t* text) {
    if (!text) return nullptr;
    return SysAllocStringLen(text, static_cast<UINT>(std::wcslen(text)));
}

void SysFreeString(BSTR text) {
    if (text) std::free(HeaderOf(text));
}

// Answers the stored length rather than searching for a zero, so zeros inside the text count as
// characters.
UINT SysStringLen(BSTR text) { return text ? HeaderOf(text)->length : 0; }

// --- SAFEARRAY ---------------------------------------------------------------------------

struct SAFEARRAY {
    VARTYPE vt;
    UINT dims;
    SAFEARRAYBOUND* bounds;  // dims entries, leftmost first
    size_t count;            // elements in all
    void* data;
    // Accesses not yet ended; SafeArrayDestroy refuses while this is above 0.
    ULONG locks;
};

namespace {
// A size of 0 marks an unsupported element type, which SafeArrayCreate answers with null.
size_t ElementSize(VARTYPE vt) {
    switch (vt) {
    case VT_BSTR:
        return sizeof(BSTR);
    case VT_I4:
        return sizeof(LONG);
    case VT_I8:
        return sizeof(LONGLONG);
    default:
        return 0;
    }
}
}  // namespace

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, const SAFEARRAYBOUND* bounds) {
    size_t elementSize = ElementSize(vt);
    if (elementSize == 0 || dims == 0 || dims > 64 || !bounds) return nullptr;
    size_t count = 1;
    for (UINT d = 0; d < dims; ++d) {
        size_t n = bounds[d].cElements;
        // Checked before multiplying, so count * n * elementSize stays within SIZE_MAX. A
        // dimension of 0 skips the division and makes the whole count 0, which is a valid empty
        // array.
        if (n != 0 && count > SIZE_MAX / elementSize / n) return nullptr;
        count *= n;
    }
    SAFEARRAY* array = new (std::nothrow) SAFEARRAY{vt, dims, nullptr, count, nullptr, 0};
    if (!array) return nullptr;
    array->bounds = new (std::nothrow) SAFEARRAYBOUND[dims];
    // The zero fill matters for VT_BSTR: unset elements are null, so freeing or replacing them is
    // harmless. At least one element is requested so that a null result can only mean failure.
    array->data = std::calloc(count ? count : 1, elementSize);
    if (!array->bounds || !array->data) {
        delete[] array->bounds;
        std::free(array->data);
        delete array;
        return nullptr;
    }
    for (UINT d = 0; d < dims; ++d) array->bounds[d] = bounds[d];
    return array;
}

HRESULT SafeArrayDestroy(SAFEARRAY* array) {
    if (!array) return S_OK;
    // A locked array is left whole, since someone may still hold the pointer from
    // SafeArrayAccessData; the caller keeps ownership and can try again after unlocking.
    if (array->locks) return E_FAIL;
    if (array->vt == VT_BSTR) {
        BSTR* elements = static_cast<BSTR*>(array->data);
        // The array owns its strings, because SafeArrayPutElement stored copies.
        for (size_t i = 0; i < array->count; ++i) SysFreeString(elements[i]);
    }
    std::free(array->data);
    delete[] array->bounds;
    delete array;
    return S_OK;
}

HRESULT SafeArrayGetVartype(SAFEARRAY* array, VARTYPE* vt) {
    if (!array || !vt) return E_INVALIDARG;
    *vt = array->vt;
    return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* array) { return array ? array->dims : 0; }

HRESULT SafeArrayGetLBound(SAFEARRAY* array, UINT dim, LONG* bound) {
    if (!array || !bound) return E_INVALIDARG;
    if (dim < 1 || dim > array->dims) return DISP_E_BADINDEX;
    *bound = array->bounds[dim - 1].lLbound;
    return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* array, UINT dim, LONG* bound) {
    if (!array || !bound) return E_INVALIDARG;
    if (dim < 1 || dim > array->dims) return DISP_E_BADINDEX;
    // The upper bound is inclusive: lower bound 0 with 3 elements gives 2, and an empty dimension
    // gives one less than its lower bound. The sum is made in 64 bits, as mixing the signed bound
    // with the unsigned count in 32 bits would go wrong for negative bounds.
    const SAFEARRAYBOUND& b = array->bounds[dim - 1];
    *bound = static_cast<LONG>(static_cast<int64_t>(b.lLbound) + b.cElements - 1);
    return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data) {
    if (!array || !data) return E_INVALIDARG;
    // Each successful access needs one SafeArrayUnaccessData, or the array can never be destroyed.
    ++array->locks;
    *data = array->data;
    return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* array) {
    if (!array || array->locks == 0) return E_FAIL;
    --array->locks;
    return S_OK;
}

HRESULT SafeArrayPutElement(SAFEARRAY* array, const LONG* indices, const void* element) {
    if (!array || !indices || !element) return E_INVALIDARG;
    // Row-major over the dimensions as listed; the layout is this layer's own.
    size_t offset = 0;
    // Each index is made zero-based by its lower bound, then folded in. With bounds of 2 and 3
    // elements, both starting at 0, indices (1, 2) give 0 * 2 + 1 = 1, then 1 * 3 + 2 = 5, the
    // last of six slots. A bad index returns before anything is stored.
    for (UINT d = 0; d < array->dims; ++d) {
        const SAFEARRAYBOUND& b = array->bounds[d];
        int64_t i = static_cast<int64_t>(indices[d]) - b.lLbound;
        if (i < 0 || i >= static_cast<int64_t>(b.cElements)) return DISP_E_BADINDEX;
        offset = offset * b.cElements + static_cast<size_t>(i);
    }
    switch (array->vt) {
    case VT_BSTR: {
        BSTR source = *static_cast<const BSTR*>(element);
        // Copied by stored length, so zeros inside the text survive. The copy is made before the
        // old string is freed, so a failed allocation leaves the slot as it was and an element may
        // be replaced by itself.
        BSTR copy = source ? SysAllocStringLen(source, SysStringLen(source)) : nullptr;
        if (source && !copy) return E_OUTOFMEMORY;
        BSTR* slot = static_cast<BSTR*>(array->data) + offset;
        SysFreeString(*slot);
        *slot = copy;
        return S_OK;
    }
    case VT_I4:
        static_cast<LONG*>(array->data)[offset] = *static_cast<const LONG*>(element);
        return S_OK;
    case VT_I8:
        static_cast<LONGLONG*>(array->data)[offset] = *static_cast<const LONGLONG*>(element);
        return S_OK;
    default:
        return DISP_E_BADVARTYPE;
    }
}

// --- VARIANT ---------------------------------------------------------------------------------

void VariantInit(VARIANT* v) {
    if (!v) return;
    // Overwrites without freeing, so a variant that already owns a string or an array must go
    // through VariantClear instead.
    std::memset(static_cast<void*>(v), 0, sizeof *v);
    v->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* v) {
    if (!v) return E_INVALIDARG;
    // A by-reference variant only borrows what it points at, so it is reset without freeing
    // anything.
    if ((v->vt & VT_BYREF) == 0) {
        if (v->vt & VT_ARRAY) {
            // If the array is locked, the failure is passed on and the variant still holds it.
            HRESULT hr = SafeArrayDestroy(v->parray);
            if (FAILED(hr)) return hr;
        } else if (v->vt == VT_BSTR) {
            SysFreeString(v->bstrVal);
        }
    }
    VariantInit(v);
    return S_OK;
}

HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, USHORT, VARTYPE vt) {
    if (!dest || !src) return E_INVALIDARG;
    if (vt != VT_I8) return DISP_E_TYPEMISMATCH;
    LONGLONG value = 0;
    switch (src->vt) {
    case VT_EMPTY:
        value = 0;
        break;
    case VT_I4:
        value = src->lVal;
        break;
    case VT_UI4:
        value = src->ulVal;
        break;
    case VT_I8:
        value = src->llVal;
        break;
    case VT_BSTR: {
        const wchar_t* text = src->bstrVal ? src->bstrVal : L"";
        wchar_t* end = nullptr;
        // wcstoll sets errno on overflow but does not clear it on success, so an old ERANGE would
        // reject a good number.
        errno = 0;
        long long parsed = std::wcstoll(text, &end, 10);
        // The whole text must be a number: "42" passes, "42x" stops at the x, and an empty text
        // leaves end at its start. A null string counts as empty text and so fails, while VT_EMPTY
        // converts to 0.
        if (end == text || *end != L'\0' || errno == ERANGE) return DISP_E_TYPEMISMATCH;
        value = parsed;
        break;
    }
    default:
        return DISP_E_TYPEMISMATCH;
    }
    // The source may be the destination: it has been read in full above.
    VariantClear(dest);
    dest->vt = VT_I8;
    dest->llVal = value;
    return S_OK;
}

// --- Dropped-file lists --------------------------------------------------------------------------

struct TVDropFileList {
    UINT count;
    wchar_t** names;
};

HDROP TVCreateDropFileList(const wchar_t* const* names, UINT count) {
    HDROP drop = new (std::nothrow) TVDropFileList{0, nullptr};
    if (!drop) return nullptr;
    if (count) {
        // The parentheses set every pointer to null.
        drop->names = new (std::nothrow) wchar_t*[count]();
        if (!drop->names) {
            delete drop;
            return nullptr;
        }
    }
    for (UINT i = 0; i < count; ++i) {
        // A null name is stored as an empty string, so every entry within count can be read and
        // measured.
        const wchar_t* name = names[i] ? names[i] : L"";
        size_t length = std::wcslen(name);
        drop->names[i] = new (std::nothrow) wchar_t[length + 1];
        if (!drop->names[i]) {
            // Only the first i names exist at this point; setting count to i makes
            // TVFreeDropFileList free exactly those.
            drop->count = i;
            TVFreeDropFileList(drop);
            return nullptr;
        }
        std::wmemcpy(drop->names[i], name, length + 1);
    }
    drop->count = count;
    return drop;
}

void TVFreeDropFileList(HDROP drop) {
    if (!drop) return;
    for (UINT i = 0; i < drop->count; ++i) delete[] drop->names[i];
    delete[] drop->names;
    delete drop;
}

UINT DragQueryFileW(HDROP drop, UINT index, LPWSTR buffer, UINT bufferChars) {
    if (!drop) return 0;
    if (index == 0xFFFFFFFFu) return drop->count;
    if (index >= drop->count) return 0;
    const wchar_t* name = drop->names[index];
    size_t length = std::wcslen(name);
    if (!buffer) return static_cast<UINT>(length);
    // No room even for the closing zero; leaving here also keeps bufferChars - 1 below from
    // wrapping round.
    if (bufferChars == 0) return 0;
    // One place is kept for the closing zero: "photo" in a buffer of 4 becomes "pho" and the
    // answer is 3.
    size_t copied = length < bufferChars - 1 ? length : bufferChars - 1;
    std::wmemcpy(buffer, name, copied);
    buffer[copied] = L'\0';
    return static_cast<UINT>(copied);
}

void ReleaseStgMedium(STGMEDIUM* medium) {
    if (!medium) return;
    // With a release object set, that object is responsible for the storage, so the list is not
    // freed here as well.
    if (medium->pUnkForRelease) {
        medium->pUnkForRelease->Release();
    } else if (medium->tymed == TYMED_HGLOBAL) {
        TVFreeDropFileList(static_cast<HDROP>(medium->hGlobal));
    }
    // Emptying the medium makes a second call do nothing, rather than release the same list or
    // object twice.
    medium->tymed = TYMED_NULL;
    medium->hGlobal = nullptr;
    medium->pUnkForRelease = nullptr;
}
