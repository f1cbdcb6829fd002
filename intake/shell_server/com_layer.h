// A small COM-shaped layer for systems without COM.
//
// The shell server is written against the COM calls it needs (interfaces,
// result codes, variants, safe arrays, the dropped-file list, the thread
// message loop). On Windows those come from the system headers; everywhere
// else this header offers the same names with the same meaning, so the server
// logic is compiled and tested unchanged. Only what the server uses is here,
// and only with the behaviour the server relies on.
//
// Requests reach the class object through the user's session bus instead of
// the COM runtime: CoRegisterClassObject and CoRevokeClassObject are the bus
// service (dbus_server_linux.cpp).
#pragma once

#ifdef _WIN32
#error "com_layer.h stands in for the system's COM headers; include com_types.h instead"
#endif

#include <climits>
#include <cstdint>
#include <cwchar>

// --- Scalar types and result codes --------------------------------------------

using HRESULT = int32_t;
using ULONG = uint32_t;
using LONG = int32_t;
using DWORD = uint32_t;
using LONGLONG = int64_t;
using UINT = unsigned int;
using USHORT = uint16_t;
using BOOL = int;
using VARTYPE = uint16_t;
using WCHAR = wchar_t;
using LPWSTR = wchar_t*;
using LPCWSTR = const wchar_t*;
using BSTR = wchar_t*;
using CLIPFORMAT = uint16_t;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;

#define STDMETHODCALLTYPE

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

constexpr HRESULT TV_MAKE_HRESULT(uint32_t v) { return static_cast<HRESULT>(v); }
#define S_OK ((HRESULT)0)
#define S_FALSE ((HRESULT)1)
#define E_NOINTERFACE TV_MAKE_HRESULT(0x80004002u)
#define E_POINTER TV_MAKE_HRESULT(0x80004003u)
#define E_FAIL TV_MAKE_HRESULT(0x80004005u)
#define E_OUTOFMEMORY TV_MAKE_HRESULT(0x8007000Eu)
#define E_INVALIDARG TV_MAKE_HRESULT(0x80070057u)
#define CLASS_E_NOAGGREGATION TV_MAKE_HRESULT(0x80040110u)
#define CO_E_OBJISREG TV_MAKE_HRESULT(0x800401FCu)
#define DISP_E_TYPEMISMATCH TV_MAKE_HRESULT(0x80020005u)
#define DISP_E_BADVARTYPE TV_MAKE_HRESULT(0x80020008u)
#define DISP_E_BADINDEX TV_MAKE_HRESULT(0x8002000Bu)
#define DV_E_FORMATETC TV_MAKE_HRESULT(0x80040064u)

#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)

// The longest path the dropped-file list hands out, terminating zero included.
// Windows gives MAX_PATH; here it is the system's path limit.
#define MAX_PATH PATH_MAX

// --- Interface identifiers ------------------------------------------------------

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

inline bool IsEqualGUID(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}
inline bool operator==(const GUID& a, const GUID& b) { return IsEqualGUID(a, b); }
inline bool operator!=(const GUID& a, const GUID& b) { return !IsEqualGUID(a, b); }

extern const IID IID_IUnknown;
extern const IID IID_IClassFactory;
extern const IID IID_IDropTarget;
extern const IID IID_IOleCommandTarget;
extern const IID IID_IDataObject;

// --- Interfaces -----------------------------------------------------------------

// Objects are released through Release, never deleted through an interface.
struct IUnknown {
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;

protected:
    ~IUnknown() = default;
};

struct IClassFactory : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) = 0;
    virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) = 0;

protected:
    ~IClassFactory() = default;
};

// Clipboard format, aspect and medium of the dropped-file list.
#define CF_HDROP ((CLIPFORMAT)15)
#define DVASPECT_CONTENT 1u
#define TYMED_NULL 0u
#define TYMED_HGLOBAL 1u

struct FORMATETC {
    CLIPFORMAT cfFormat;
    void* ptd;
    DWORD dwAspect;
    LONG lindex;
    DWORD tymed;
};

// The dropped-file list behind an HDROP: an array of zero-terminated names.
struct TVDropFileList;
using HDROP = TVDropFileList*;
using HGLOBAL = void*;

struct STGMEDIUM {
    DWORD tymed;
    HGLOBAL hGlobal;
    IUnknown* pUnkForRelease;
};

struct IDataObject : IUnknown {
    // Only GetData is offered: it is the one call the server makes.
    virtual HRESULT STDMETHODCALLTYPE GetData(FORMATETC* format, STGMEDIUM* medium) = 0;

protected:
    ~IDataObject() = default;
};

struct POINTL {
    LONG x;
    LONG y;
};

#define DROPEFFECT_NONE 0u
#define DROPEFFECT_COPY 1u
#define DROPEFFECT_MOVE 2u
#define DROPEFFECT_LINK 4u

struct IDropTarget : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE DragEnter(IDataObject* data, DWORD keyState, POINTL pt, DWORD* effect) = 0;
    virtual HRESULT STDMETHODCALLTYPE DragOver(DWORD keyState, POINTL pt, DWORD* effect) = 0;
    virtual HRESULT STDMETHODCALLTYPE DragLeave() = 0;
    virtual HRESULT STDMETHODCALLTYPE Drop(IDataObject* data, DWORD keyState, POINTL pt, DWORD* effect) = 0;

protected:
    ~IDropTarget() = default;
};

struct OLECMD {
    ULONG cmdID;
    DWORD cmdf;
};
struct OLECMDTEXT {
    DWORD cmdtextf;
    ULONG cwActual;
    ULONG cwBuf;
    wchar_t rgwz[1];
};

struct VARIANT;

struct IOleCommandTarget : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE QueryStatus(const GUID* group, ULONG count, OLECMD commands[],
                                                  OLECMDTEXT* text) = 0;
    virtual HRESULT STDMETHODCALLTYPE Exec(const GUID* group, DWORD command, DWORD options, VARIANT* in,
                                           VARIANT* out) = 0;

protected:
    ~IOleCommandTarget() = default;
};

// --- Strings, safe arrays, variants ------------------------------------------------

// A BSTR points at its characters; its length in characters is stored just
// before them, and a zero follows them. A null BSTR is an empty string.
BSTR SysAllocString(const wchar_t* text);
BSTR SysAllocStringLen(const wchar_t* text, UINT length);
void SysFreeString(BSTR text);
UINT SysStringLen(BSTR text);

struct SAFEARRAYBOUND {
    ULONG cElements;
    LONG lLbound;
};

// Opaque here: the server reaches it only through the SafeArray calls.
struct SAFEARRAY;

enum : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I4 = 3,
    VT_BSTR = 8,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_ARRAY = 0x2000,
    VT_BYREF = 0x4000,
    VT_TYPEMASK = 0x0fff,
};

#define VARIANT_NOVALUEPROP ((USHORT)0x1)

// Element types supported: VT_BSTR, VT_I4, VT_I8. Dimensions are numbered
// from 1, the first being the leftmost.
SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, const SAFEARRAYBOUND* bounds);
HRESULT SafeArrayDestroy(SAFEARRAY* array);
HRESULT SafeArrayGetVartype(SAFEARRAY* array, VARTYPE* vt);
UINT SafeArrayGetDim(SAFEARRAY* array);
HRESULT SafeArrayGetLBound(SAFEARRAY* array, UINT dim, LONG* bound);
HRESULT SafeArrayGetUBound(SAFEARRAY* array, UINT dim, LONG* bound);
HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data);
HRESULT SafeArrayUnaccessData(SAFEARRAY* array);
// Stores a copy of the element (a BSTR is copied); indices one per dimension.
HRESULT SafeArrayPutElement(SAFEARRAY* array, const LONG* indices, const void* element);

struct VARIANT {
    VARTYPE vt;
    union {
        LONG lVal;
        LONGLONG llVal;
        ULONG ulVal;
        int16_t boolVal;
        BSTR bstrVal;
        SAFEARRAY* parray;
        void* byref;
    };
};

#define V_VT(v) ((v)->vt)
#define V_I4(v) ((v)->lVal)
#define V_I8(v) ((v)->llVal)
#define V_BSTR(v) ((v)->bstrVal)
#define V_ARRAY(v) ((v)->parray)

void VariantInit(VARIANT* v);
// Frees what the variant owns (its BSTR or its array) and leaves it VT_EMPTY.
HRESULT VariantClear(VARIANT* v);
// Conversions offered: to VT_I8 from VT_EMPTY (0), VT_I4, VT_UI4, VT_I8 and a
// VT_BSTR holding a decimal number. Anything else fails with
// DISP_E_TYPEMISMATCH and leaves the destination unchanged.
HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, USHORT flags, VARTYPE vt);

// --- The dropped-file list ------------------------------------------------------------

// Index 0xFFFFFFFF answers the number of files. A null buffer answers the
// length of the name in characters, without the terminating zero. Otherwise
// the name is copied, cut to fit the buffer, and the number of characters
// copied is answered.
UINT DragQueryFileW(HDROP drop, UINT index, LPWSTR buffer, UINT bufferChars);
// Frees the medium's dropped-file list (when it owns one) and empties it.
void ReleaseStgMedium(STGMEDIUM* medium);
// A dropped-file list holding copies of the names, to be released with
// ReleaseStgMedium or TVFreeDropFileList.
HDROP TVCreateDropFileList(const wchar_t* const* names, UINT count);
void TVFreeDropFileList(HDROP drop);

// --- Threads and interlocked counts ---------------------------------------------------

inline LONG InterlockedIncrement(volatile LONG* value) { return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(volatile LONG* value) { return __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST); }

DWORD GetCurrentThreadId();

// The thread message loop is the GLib main context of the thread that runs the
// toolkit. Posting wakes it; GetMessageW runs one iteration of it (blocking
// until something happens) and answers 0 once the loop has been told to quit
// (TVPostQuit), else 1. There are no window messages to translate or dispatch.
#define WM_NULL 0u
struct MSG {
    UINT message;
};
BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
BOOL GetMessageW(MSG* msg, void* window, UINT filterMin, UINT filterMax);
inline BOOL TranslateMessage(const MSG*) { return FALSE; }
inline LONG DispatchMessageW(const MSG*) { return 0; }
void TVPostQuit();

// --- Class object registration ------------------------------------------------------

#define CLSCTX_LOCAL_SERVER 0x4u
#define REGCLS_MULTIPLEUSE 1u

// Offers the class object on the session bus (see dbus_server_linux.cpp).
HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* object, DWORD context, DWORD flags, DWORD* cookie);
HRESULT CoRevokeClassObject(DWORD cookie);
