// The shell server's COM objects in process, on the system's COM (run under
// Wine by run.sh): the class object, the drop and command target, variants
// and HDROP lists turned into the core's inputs, and the process reference
// the objects hold.

#include <gtest/gtest.h>
#include <wx/init.h>

#include <string>
#include <vector>

#include "intake/shell_server/com_objects_win32.h"

#include <shlobj.h>
#include "shell_test_support.h"

using namespace tvss_test;

namespace {

// Offers the given names as CF_HDROP (wide), or nothing at all.
class FileListData final : public IDataObject {
public:
    // With offersFiles false the names are kept but GetData refuses every request, which stands
    // for a drag that carries no files.
    explicit FileListData(std::vector<std::wstring> names, bool offersFiles = true)
        : names(std::move(names)), offersFiles(offersFiles) {}
    virtual ~FileListData() = default;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The counts are fixed and nothing is ever deleted: the tests keep these objects on the stack,
    // so their lifetime is the scope and not the references a target takes.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE GetData(FORMATETC* format, STGMEDIUM* medium) override {
        // Counted before the format is checked, so a refused request counts too; the drop without
        // files relies on that.
        ++getDataCalls;
        if (!offersFiles || format->cfFormat != CF_HDROP || !(format->tymed & TYMED_HGLOBAL)) return DV_E_FORMATETC;
        // Starts at 1 for the zero that ends the list, and each name adds its length and its own
        // zero. An empty list is thus a single zero.
        size_t chars = 1;
        for (const auto& n : names) chars += n.size() + 1;
        // Zeroed memory provides that last zero, since the loop below writes only the names and
        // their own endings.
        HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, sizeof(DROPFILES) + chars * sizeof(wchar_t));
        auto* drop = static_cast<DROPFILES*>(GlobalLock(memory));
        drop->pFiles = sizeof(DROPFILES);
        drop->fWide = TRUE;
        auto* text = reinterpret_cast<wchar_t*>(reinterpret_cast<char*>(drop) + sizeof(DROPFILES));
        for (const auto& n : names) {
            wmemcpy(text, n.c_str(), n.size() + 1);
            text += n.size() + 1;
        }
        GlobalUnlock(memory);
        medium->tymed = TYMED_HGLOBAL;
        medium->hGlobal = memory;
        // Null here leaves the freeing of the block to whoever receives the medium.
        medium->pUnkForRelease = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE QueryGetData(FORMATETC*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE EnumFormatEtc(DWORD, IEnumFORMATETC**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DUnadvise(DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE EnumDAdvise(IEnumSTATDATA**) override { return E_NOTIMPL; }
    int getDataCalls = 0;

private:
    std::vector<std::wstring> names;
    bool offersFiles;
};

// Variants owning what they hold.
struct Variant {
    VARIANT v;
    // Starts as VT_EMPTY, so clearing is valid even when a test never fills the variant.
    Variant() { VariantInit(&v); }
    ~Variant() { VariantClear(&v); }
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;
    // Makes &in a VARIANT*, so the wrapper can go straight to Exec and to the helpers below. The
    // address of the wrapper itself is therefore not available through the operator.
    VARIANT* operator&() { return &v; }

    // Like the other helpers, it overwrites the variant without clearing it first, so the variant
    // must not already own a string or an array. The new string belongs to the variant and is
    // freed by VariantClear.
    static void String(VARIANT* v, const wchar_t* text) {
        V_VT(v) = VT_BSTR;
        V_BSTR(v) = SysAllocString(text);
    }
    static void Int(VARIANT* v, LONG value) {
        V_VT(v) = VT_I4;
        V_I4(v) = value;
    }
    // Builds a one-dimensional array whose first index is lower: two items from 5 are stored at 5
    // and 6. A reader that assumes indexes from zero would miss them.
    static void Strings(VARIANT* v, const std::vector<std::wstring>& items, LONG lower = 0) {
        SAFEARRAYBOUND b = {static_cast<ULONG>(items.size()), lower};
        SAFEARRAY* a = SafeArrayCreate(VT_BSTR, 1, &b);
        for (size_t i = 0; i < items.size(); ++i) {
            LONG index = lower + static_cast<LONG>(i);
            BSTR s = SysAllocString(items[i].c_str());
            // The array stores its own copy of the string, so the local one is freed right after.
            SafeArrayPutElement(a, &index, s);
            SysFreeString(s);
        }
        V_VT(v) = VT_ARRAY | VT_BSTR;
        V_ARRAY(v) = a;
    }
    // The elements stay null strings; only the number of dimensions matters to the test that uses
    // it.
    static void StringTable(VARIANT* v, ULONG rows, ULONG columns) {
        SAFEARRAYBOUND b[2] = {{rows, 0}, {columns, 0}};
        V_VT(v) = VT_ARRAY | VT_BSTR;
        V_ARRAY(v) = SafeArrayCreate(VT_BSTR, 2, b);
    }
    // Has the same shape as a list of paths but another element type, for checking that the type
    // is looked at and not just the array flag.
    static void Ints(VARIANT* v, const std::vector<LONG>& items) {
        SAFEARRAYBOUND b = {static_cast<ULONG>(items.size()), 0};
        SAFEARRAY* a = SafeArrayCreate(VT_I4, 1, &b);
        for (size_t i = 0; i < items.size(); ++i) {
            LONG index = static_cast<LONG>(i);
            LONG value = items[i];
            // For plain integers the element is passed by address, whereas a BSTR is passed as the
            // pointer itself.
            SafeArrayPutElement(a, &index, &value);
        }
        V_VT(v) = VT_ARRAY | VT_I4;
        V_ARRAY(v) = a;
    }
};

// Each test gets a new window and process reference around the one shared class object. SetUp
// connects that object to the window and TearDown disconnects it, so it never keeps a pointer to
// the window of a finished test.
struct ComObjects : ::testing::Test {
    // One class object for the suite: Wine's COM takes seconds to register
    // and revoke one. Each test points it at its own window.
    static TVDropTargetWin32* shared;
    static void SetUpTestSuite() { shared = new TVDropTargetWin32(); }
    static void TearDownTestSuite() {
        delete shared;
        shared = nullptr;
    }
    void SetUp() override { server.SetFrame(&window); }
    void TearDown() override { server.SetFrame(nullptr); }

    // The tests take a count of 1 as the resting state; each living target or server lock adds one
    // to it.
    OwnProcessReference ref;
    FakeWindow window;
    // Bound when the fixture is constructed, which GoogleTest does after SetUpTestSuite, so shared
    // is no longer null by then.
    TVDropTargetWin32& server = *shared;

    // Reaches the class object directly and not by CLSID, so the calls stay in this process.
    IClassFactory* Factory() { return &server.GetPlatform()->classFactory; }
    // Makes a new target for each command and releases it before returning, so no reference is
    // left over to disturb the process count. The result is that of the command; a failed creation
    // is reported separately.
    HRESULT Exec(DWORD command, VARIANT* in, VARIANT* out = nullptr) {
        IOleCommandTarget* target = nullptr;
        EXPECT_EQ(Factory()->CreateInstance(nullptr, IID_IOleCommandTarget, reinterpret_cast<void**>(&target)), S_OK);
        HRESULT hr = target->Exec(nullptr, command, 0, in, out);
        target->Release();
        return hr;
    }
    // The same short-lived target for a drop. effect goes in as what the source allows and comes
    // back as what the target chose.
    HRESULT DropOn(IDataObject* data, DWORD* effect) {
        IDropTarget* target = nullptr;
        EXPECT_EQ(Factory()->CreateInstance(nullptr, IID_IDropTarget, reinterpret_cast<void**>(&target)), S_OK);
        POINTL pt = {0, 0};
        HRESULT hr = target->Drop(data, 0, pt, effect);
        target->Release();
        return hr;
    }
};

TVDropTargetWin32* ComObjects::shared = nullptr;

TEST_F(ComObjects, ClassObjectIsRegisteredWithCom) { EXPECT_TRUE(server.IsRegistered()); }

TEST_F(ComObjects, CreateInstanceByInterface) {
    struct Case {
        const char* name;
        const IID* iid;
        bool outer;
        HRESULT expected;
    };
    // The first three interfaces belong to the target. IClassFactory is refused although the
    // factory itself has it, since the request concerns the new object.
    const Case cases[] = {
        {"IUnknown", &IID_IUnknown, false, S_OK},
        {"IDropTarget", &IID_IDropTarget, false, S_OK},
        {"IOleCommandTarget", &IID_IOleCommandTarget, false, S_OK},
        {"IClassFactory", &IID_IClassFactory, false, E_NOINTERFACE},
        {"IDataObject", &IID_IDataObject, false, E_NOINTERFACE},
        {"aggregated IUnknown", &IID_IUnknown, true, CLASS_E_NOAGGREGATION},
    };
    // Serves only as a non-null outer object, which is enough to ask for aggregation.
    FileListData outerObject({});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as a non-null pointer, so a refusal that forgot to clear the output would show.
        void* object = &window;  // must be emptied
        HRESULT hr = Factory()->CreateInstance(c.outer ? &outerObject : nullptr, *c.iid, &object);
        EXPECT_EQ(hr, c.expected);
        if (FAILED(c.expected)) {
            EXPECT_EQ(object, nullptr);
            EXPECT_EQ(ref->Count(), 1) << "a refused request must leave no object";
            continue;
        }
        ASSERT_NE(object, nullptr);
        EXPECT_EQ(ref->Count(), 2) << "a living drop target holds the process";
        // A result of 0 proves that creation handed out exactly one reference; the count then
        // falls from 2 back to 1.
        EXPECT_EQ(static_cast<IUnknown*>(object)->Release(), 0u);
        EXPECT_EQ(ref->Count(), 1);
    }
}

// One creation and two QueryInterface calls make three references, and the AddRef a fourth. The
// releases then go through different faces and still count 3, 2, 1, 0, which separate counts for
// each face could not give.
TEST_F(ComObjects, TwoFacesShareOneCountAndLocksHoldTheProcess) {
    IDropTarget* drop = nullptr;
    ASSERT_EQ(Factory()->CreateInstance(nullptr, IID_IDropTarget, reinterpret_cast<void**>(&drop)), S_OK);
    IOleCommandTarget* command = nullptr;
    ASSERT_EQ(drop->QueryInterface(IID_IOleCommandTarget, reinterpret_cast<void**>(&command)), S_OK);
    IUnknown* unknown = nullptr;
    ASSERT_EQ(command->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    EXPECT_EQ(static_cast<void*>(unknown), static_cast<void*>(drop)) << "IUnknown is the drop face";
    EXPECT_EQ(command->AddRef(), 4u);
    EXPECT_EQ(drop->Release(), 3u);
    EXPECT_EQ(command->Release(), 2u);
    EXPECT_EQ(unknown->Release(), 1u);
    EXPECT_EQ(command->Release(), 0u);
    EXPECT_EQ(ref->Count(), 1) << "the last release lets go of the process";

    EXPECT_EQ(Factory()->LockServer(TRUE), S_OK);
    EXPECT_EQ(Factory()->LockServer(TRUE), S_OK);
    // Two locks on top of the resting count of 1 make 3: locks add up, and each needs its own
    // unlock.
    EXPECT_EQ(ref->Count(), 3);
    EXPECT_EQ(Factory()->LockServer(FALSE), S_OK);
    EXPECT_EQ(Factory()->LockServer(FALSE), S_OK);
    EXPECT_EQ(ref->Count(), 1);
}

// Covers which variants are accepted as a list of paths. An unsuitable input is dropped quietly:
// Exec still answers S_OK and the window hears nothing.
TEST_F(ComObjects, ExecCommandOneInputs) {
    struct Case {
        const char* name;
        void (*make)(VARIANT*);
        // The paths expected in the single call to the window; this has a meaning only where added
        // is true.
        std::vector<std::wstring> expected;
        bool added;
    };
    const Case cases[] = {
        {"one string", [](VARIANT* v) { Variant::String(v, L"C:\\a\\\u65e5\u672c.jpg"); }, {L"C:\\a\\\u65e5\u672c.jpg"}, true},
        {"null string is an empty path", [](VARIANT* v) { V_VT(v) = VT_BSTR; V_BSTR(v) = nullptr; }, {L""}, true},
        {"array of three in order", [](VARIANT* v) { Variant::Strings(v, {L"C:\\c.jpg", L"C:\\a.tvk", L"C:\\b.jpg"}); },
         {L"C:\\c.jpg", L"C:\\a.tvk", L"C:\\b.jpg"}, true},
        {"array from lower bound 5", [](VARIANT* v) { Variant::Strings(v, {L"p", L"q"}, 5); }, {L"p", L"q"}, true},
        {"empty array", [](VARIANT* v) { Variant::Strings(v, {}); }, {}, true},
        {"two-dimensional array", [](VARIANT* v) { Variant::StringTable(v, 2, 2); }, {}, false},
        {"array of integers", [](VARIANT* v) { Variant::Ints(v, {1, 2, 3}); }, {}, false},
        {"integer", [](VARIANT* v) { Variant::Int(v, 7); }, {}, false},
        {"empty", [](VARIANT*) {}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The window lives through all rows, so its record is emptied to let each row count from
        // zero.
        window.adds.clear();
        Variant in;
        c.make(&in);
        EXPECT_EQ(Exec(1, &in), S_OK);
        if (!c.added) {
            EXPECT_TRUE(window.adds.empty());
            continue;
        }
        // A whole array arrives in one call, not one call for each path. The empty array also
        // makes a call, with an empty list, unlike the refused inputs.
        ASSERT_EQ(window.adds.size(), 1u);
        EXPECT_EQ(window.adds[0], c.expected);
    }
    // A by-reference array holds a pointer to the array pointer: not taken.
    SAFEARRAYBOUND b = {1, 0};
    SAFEARRAY* array = SafeArrayCreate(VT_BSTR, 1, &b);
    // A bare VARIANT, because the array stays owned by the local pointer it refers to and is
    // destroyed by hand at the end.
    VARIANT byRef;
    V_VT(&byRef) = VT_ARRAY | VT_BSTR | VT_BYREF;
    V_ARRAYREF(&byRef) = &array;
    window.adds.clear();
    EXPECT_EQ(Exec(1, &byRef), S_OK);
    // A missing input is accepted in the same quiet way as an unsuitable one.
    EXPECT_EQ(Exec(1, nullptr), S_OK);
    EXPECT_TRUE(window.adds.empty());
    SafeArrayDestroy(array);
}

// Commands 3 and 4 reach the window with an empty text whatever the variant holds. Commands 5 and
// 8 pass their string on; 5 with an integer and 7 with an array, even one holding a single string,
// are dropped. Command 9 is dropped although its string is well formed.
TEST_F(ComObjects, ExecRemoteCommandsTakeOnlyAString) {
    struct Case {
        DWORD command;
        void (*make)(VARIANT*);
        bool reaches;
        std::wstring text;
    };
    const Case cases[] = {
        {3, [](VARIANT*) {}, true, L""},
        {4, [](VARIANT* v) { Variant::String(v, L"C:\\ignored"); }, true, L""},
        {5, [](VARIANT* v) { Variant::String(v, L"C:\\shots \u00e5"); }, true, L"C:\\shots \u00e5"},
        {8, [](VARIANT* v) { Variant::String(v, L"C:\\tree"); }, true, L"C:\\tree"},
        {5, [](VARIANT* v) { Variant::Int(v, 4); }, false, L""},
        {7, [](VARIANT* v) { Variant::Strings(v, {L"C:\\tree"}); }, false, L""},
        {9, [](VARIANT* v) { Variant::String(v, L"C:\\x"); }, false, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        window.commands.clear();
        Variant in;
        c.make(&in);
        EXPECT_EQ(Exec(c.command, &in), S_OK);
        // Stopping here on a wrong count keeps the lines below from reading an entry that does not
        // exist.
        ASSERT_EQ(window.commands.size(), c.reaches ? 1u : 0u);
        if (c.reaches) {
            EXPECT_EQ(window.commands[0].first, static_cast<int>(c.command));
            EXPECT_EQ(window.commands[0].second, c.text);
        }
    }
}

// An empty variant and an integer both come back as VT_I8, so the earlier type need not match.
// Text that cannot be converted stays as it was, and the command still answers S_OK.
TEST_F(ComObjects, CommandTwoStoresTheHandleOnlyInAVariantThatTakesIt) {
    Variant empty;
    EXPECT_EQ(Exec(2, nullptr, &empty), S_OK);
    EXPECT_EQ(V_VT(&empty), VT_I8);
    Variant number;
    Variant::Int(&number, 5);
    EXPECT_EQ(Exec(2, nullptr, &number), S_OK);
    EXPECT_EQ(V_VT(&number), VT_I8);
    Variant text;
    Variant::String(&text, L"not a number");
    EXPECT_EQ(Exec(2, nullptr, &text), S_OK);
    // The type is asserted first because V_BSTR reads the variant's storage as a string pointer,
    // which would be wrong for a number.
    ASSERT_EQ(V_VT(&text), VT_BSTR) << "a string that is no number keeps its type and text";
    EXPECT_EQ(std::wstring(V_BSTR(&text)), L"not a number");
    EXPECT_EQ(Exec(2, nullptr, nullptr), S_OK);
    // Asking for the handle adds no files and sends no command to the window.
    EXPECT_TRUE(window.Untouched());
}

TEST_F(ComObjects, DropPassesTheWholeFileList) {
    // With MAX_PATH at 260 this is 3 + 780 + 4 = 787 characters, well beyond a buffer of the usual
    // path size.
    const std::wstring longName = L"C:\\" + std::wstring(3 * MAX_PATH, L'c') + L".jpg";
    FileListData data({L"C:\\ok\\1.jpg", longName, L"C:\\\u5199\u771f.jpg"});
    // The source allows three effects and the target must narrow them to copy, so the source is
    // never told to delete its files after a move.
    DWORD effect = DROPEFFECT_COPY | DROPEFFECT_MOVE | DROPEFFECT_LINK;
    EXPECT_EQ(DropOn(&data, &effect), S_OK);
    EXPECT_EQ(effect, DROPEFFECT_COPY);
    ASSERT_EQ(window.adds.size(), 1u);
    // A name longer than MAX_PATH arrives whole, never cut to a shorter one.
    EXPECT_EQ(window.adds[0], (std::vector<std::wstring>{L"C:\\ok\\1.jpg", longName, L"C:\\\u5199\u771f.jpg"}));

    FileListData noFiles({L"C:\\a.jpg"}, false);
    effect = DROPEFFECT_MOVE;
    EXPECT_EQ(DropOn(&noFiles, &effect), S_OK);
    // Without a file list the effect becomes none, though the drop itself still succeeds.
    EXPECT_EQ(effect, DROPEFFECT_NONE);
    EXPECT_EQ(noFiles.getDataCalls, 1);
    // The record was not cleared after the first drop, so this is its second entry: a drop without
    // files still reaches the window, with an empty list.
    ASSERT_EQ(window.adds.size(), 2u);
    EXPECT_TRUE(window.adds[1].empty());
}

// Uses a class object of its own because the test deletes it, which the shared one of the fixture
// would not survive.
TEST(ComObjectsLifetime, TargetsOutlivingTheirOwnerDoNothing) {
    OwnProcessReference ref;
    FakeWindow window;
    auto* server = new TVDropTargetWin32(&window);
    IDropTarget* drop = nullptr;
    ASSERT_EQ(server->GetPlatform()->classFactory.CreateInstance(nullptr, IID_IDropTarget,
                                                                 reinterpret_cast<void**>(&drop)),
              S_OK);
    IOleCommandTarget* command = nullptr;
    ASSERT_EQ(drop->QueryInterface(IID_IOleCommandTarget, reinterpret_cast<void**>(&command)), S_OK);
    // Both interface pointers stay valid after this, as the target lives by its own references; it
    // only has no window to pass anything to.
    delete server;  // the window goes while a client still holds the target

    FileListData data({L"C:\\late.jpg"});
    DWORD effect = DROPEFFECT_COPY;
    POINTL pt = {0, 0};
    EXPECT_EQ(drop->Drop(&data, 0, pt, &effect), S_OK);
    // The string would be a valid input for both commands below, so the missing owner is the only
    // reason why nothing happens.
    Variant in;
    Variant::String(&in, L"C:\\late");
    EXPECT_EQ(command->Exec(nullptr, 7, 0, &in, nullptr), S_OK);
    EXPECT_EQ(command->Exec(nullptr, 1, 0, &in, nullptr), S_OK);
    EXPECT_TRUE(window.Untouched());
    // The resting count plus one target: its two interface pointers are references to the same
    // object and count once for the process.
    EXPECT_EQ(ref->Count(), 2) << "the target still holds the process";
    command->Release();
    drop->Release();
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // COM must be ready on this thread before the suite creates its class object, which registers
    // itself with COM.
    OleInitialize(nullptr);
    int rc;
    {
        // The inner scope shuts wxWidgets down before OleUninitialize, the reverse of the order of
        // starting; rc is declared outside it so that the result survives.
        wxInitializer init;
        rc = RUN_ALL_TESTS();
    }
    OleUninitialize();
    return rc;
}
