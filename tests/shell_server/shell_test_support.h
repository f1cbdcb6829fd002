// Shared pieces of the shell server tests: a window that records what reaches
// it, a data object offering a dropped-file list, variant builders, and a
// process reference of the test's own.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <wx/arrstr.h>
#include <wx/string.h>

#include "intake/shell_server/shell_server.h"

namespace tvss_test {

struct FakeWindow : TVRemoteWindow {
    std::vector<std::vector<std::wstring>> adds;
    std::vector<std::pair<int, std::wstring>> commands;

    bool AddChoosingPage(const wxArrayString& paths) override {
        std::vector<std::wstring> copy;
        for (const wxString& p : paths) copy.push_back(p.ToStdWstring());
        adds.push_back(copy);
        return true;
    }
    void RemoteCommand(int32_t code, const wxString& text) override {
        commands.emplace_back(code, text.ToStdWstring());
    }
    bool Untouched() const { return adds.empty() && commands.empty(); }
};

// Offers the given names as CF_HDROP, or nothing at all.
class FileListData final : public IDataObject {
public:
    explicit FileListData(std::vector<std::wstring> names, bool offersFiles = true)
        : names(std::move(names)), offersFiles(offersFiles) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE GetData(FORMATETC* format, STGMEDIUM* medium) override {
        ++getDataCalls;
        if (!offersFiles || format->cfFormat != CF_HDROP || !(format->tymed & TYMED_HGLOBAL)) return DV_E_FORMATETC;
        std::vector<const wchar_t*> p;
        for (const auto& n : names) p.push_back(n.c_str());
        medium->tymed = TYMED_HGLOBAL;
        medium->hGlobal = TVCreateDropFileList(p.data(), static_cast<UINT>(p.size()));
        medium->pUnkForRelease = nullptr;
        return S_OK;
    }
    int getDataCalls = 0;

private:
    std::vector<std::wstring> names;
    bool offersFiles;
};

// Variants owning what they hold.
struct Variant {
    VARIANT v;
    Variant() { VariantInit(&v); }
    ~Variant() { VariantClear(&v); }
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;
    VARIANT* operator&() { return &v; }

    static void String(VARIANT* v, const wchar_t* text) {
        V_VT(v) = VT_BSTR;
        V_BSTR(v) = SysAllocString(text);
    }
    static void Int(VARIANT* v, LONG value) {
        V_VT(v) = VT_I4;
        V_I4(v) = value;
    }
    // A one-dimensional array of strings with the given lower bound.
    static void Strings(VARIANT* v, const std::vector<std::wstring>& items, LONG lower = 0) {
        SAFEARRAYBOUND b = {static_cast<ULONG>(items.size()), lower};
        SAFEARRAY* a = SafeArrayCreate(VT_BSTR, 1, &b);
        for (size_t i = 0; i < items.size(); ++i) {
            LONG index = lower + static_cast<LONG>(i);
            BSTR s = SysAllocString(items[i].c_str());
            SafeArrayPutElement(a, &index, &s);
            SysFreeString(s);
        }
        V_VT(v) = VT_ARRAY | VT_BSTR;
        V_ARRAY(v) = a;
    }
    static void StringTable(VARIANT* v, ULONG rows, ULONG columns) {
        SAFEARRAYBOUND b[2] = {{rows, 0}, {columns, 0}};
        SAFEARRAY* a = SafeArrayCreate(VT_BSTR, 2, b);
        for (ULONG r = 0; r < rows; ++r)
            for (ULONG c = 0; c < columns; ++c) {
                LONG index[2] = {static_cast<LONG>(r), static_cast<LONG>(c)};
                BSTR s = SysAllocString(L"/t.jpg");
                SafeArrayPutElement(a, index, &s);
                SysFreeString(s);
            }
        V_VT(v) = VT_ARRAY | VT_BSTR;
        V_ARRAY(v) = a;
    }
    static void Ints(VARIANT* v, const std::vector<LONG>& items) {
        SAFEARRAYBOUND b = {static_cast<ULONG>(items.size()), 0};
        SAFEARRAY* a = SafeArrayCreate(VT_I4, 1, &b);
        for (size_t i = 0; i < items.size(); ++i) {
            LONG index = static_cast<LONG>(i);
            SafeArrayPutElement(a, &index, &items[i]);
        }
        V_VT(v) = VT_ARRAY | VT_I4;
        V_ARRAY(v) = a;
    }
};

// Points the process-wide reference at one of the test's own, whose count can
// be checked, and puts the program's back afterwards.
class OwnProcessReference {
public:
    OwnProcessReference() : saved(processReference) { processReference = &own; }
    ~OwnProcessReference() {
        processReference = saved;
        // Balanced tests leave only the reference of "the program".
        EXPECT_EQ(own.Count(), 1);
        // Whatever a failed test left, the destructor must not wait.
        while (own.Count() > 1) own.Release();
    }
    ProcessReference& operator*() { return own; }
    ProcessReference* operator->() { return &own; }

private:
    ProcessReference own;
    ProcessReference* saved;
};

}  // namespace tvss_test
