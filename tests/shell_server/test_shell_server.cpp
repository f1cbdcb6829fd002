// The shell server's objects through the COM-shaped layer, with a window that
// records what reaches it. No bus is reachable here (the session bus address
// points nowhere), so the class object is never registered: these tests call
// the objects as COM would.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/frame.h>
#include <wx/init.h>

#include "intake/shell_server/dbus_server_linux.h"
#include "intake/shell_server/registration_linux.h"
#include "intake/shell_server/shell_server.h"
#include "shell_test_support.h"
#include "test_support.h"

using namespace tvss_test;

namespace {

bool guiUp = false;

struct ShellServer : ::testing::Test {
    OwnProcessReference ref;
    FakeWindow window;
    TVDropTargetWin32 server{&window};

    IOleCommandTarget* NewCommandTarget() {
        IOleCommandTarget* target = nullptr;
        EXPECT_EQ(server.GetClassFactory()->CreateInstance(nullptr, IID_IOleCommandTarget,
                                                           reinterpret_cast<void**>(&target)),
                  S_OK);
        return target;
    }
    HRESULT Exec(DWORD command, VARIANT* in, VARIANT* out = nullptr) {
        IOleCommandTarget* target = NewCommandTarget();
        HRESULT hr = target->Exec(nullptr, command, 0, in, out);
        target->Release();
        return hr;
    }
    HRESULT DropOn(TVDropTargetWin32& owner, IDataObject* data, DWORD* effect) {
        IDropTarget* target = nullptr;
        EXPECT_EQ(owner.GetClassFactory()->CreateInstance(nullptr, IID_IDropTarget, reinterpret_cast<void**>(&target)),
                  S_OK);
        POINTL pt = {0, 0};
        HRESULT hr = target->Drop(data, 0, pt, effect);
        target->Release();
        return hr;
    }
};

TEST_F(ShellServer, RegistrationWithoutABusFailsQuietly) {
    EXPECT_TRUE(FAILED(server.GetRegisterResult()));
    EXPECT_EQ(server.GetFrame(), &window);
}

TEST_F(ShellServer, CreateInstanceByInterface) {
    struct Case {
        const char* name;
        const IID* iid;
        bool outer;
        HRESULT expected;
    };
    FakeWindow outerObject;  // any non-null pointer will do as an outer object
    const Case cases[] = {
        {"IUnknown", &IID_IUnknown, false, S_OK},
        {"IDropTarget", &IID_IDropTarget, false, S_OK},
        {"IOleCommandTarget", &IID_IOleCommandTarget, false, S_OK},
        {"IClassFactory", &IID_IClassFactory, false, E_NOINTERFACE},
        {"IDataObject", &IID_IDataObject, false, E_NOINTERFACE},
        {"aggregated IUnknown", &IID_IUnknown, true, CLASS_E_NOAGGREGATION},
        {"aggregated IDropTarget", &IID_IDropTarget, true, CLASS_E_NOAGGREGATION},
    };
    IClassFactory* factory = server.GetClassFactory();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        void* object = reinterpret_cast<void*>(&window);  // must be emptied
        IUnknown* outer = c.outer ? reinterpret_cast<IUnknown*>(&outerObject) : nullptr;
        HRESULT hr = factory->CreateInstance(outer, *c.iid, &object);
        EXPECT_EQ(hr, c.expected);
        if (FAILED(c.expected)) {
            EXPECT_EQ(object, nullptr);
            EXPECT_EQ(ref->Count(), 1) << "a refused request must leave no object";
            continue;
        }
        ASSERT_NE(object, nullptr);
        EXPECT_EQ(ref->Count(), 2) << "a living drop target holds the process";
        IUnknown* unknown = static_cast<IUnknown*>(object);
        EXPECT_EQ(unknown->Release(), 0u) << "the creation reference is gone, the caller holds the only one";
        EXPECT_EQ(ref->Count(), 1);
    }
}

TEST_F(ShellServer, CreatedTargetServesTheFactorysWindow) {
    Variant in;
    Variant::String(&in, L"/photos/a.jpg");
    EXPECT_EQ(Exec(1, &in), S_OK);
    ASSERT_EQ(window.adds.size(), 1u);
    EXPECT_EQ(window.adds[0], std::vector<std::wstring>{L"/photos/a.jpg"});
}

TEST_F(ShellServer, FactoryIdentityAndFixedCounts) {
    IClassFactory* factory = server.GetClassFactory();
    void* p = nullptr;
    EXPECT_EQ(factory->QueryInterface(IID_IUnknown, &p), S_OK);
    EXPECT_EQ(p, static_cast<void*>(factory));
    EXPECT_EQ(factory->QueryInterface(IID_IClassFactory, &p), S_OK);
    EXPECT_EQ(p, static_cast<void*>(factory));
    EXPECT_EQ(factory->QueryInterface(IID_IDropTarget, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(factory->AddRef(), 2u);
    EXPECT_EQ(factory->Release(), 1u);
}

TEST_F(ShellServer, TwoFacesShareOneCount) {
    IDropTarget* drop = nullptr;
    ASSERT_EQ(server.GetClassFactory()->CreateInstance(nullptr, IID_IDropTarget, reinterpret_cast<void**>(&drop)),
              S_OK);
    IOleCommandTarget* command = nullptr;
    ASSERT_EQ(drop->QueryInterface(IID_IOleCommandTarget, reinterpret_cast<void**>(&command)), S_OK);
    EXPECT_NE(static_cast<void*>(command), static_cast<void*>(drop));
    IUnknown* unknown = nullptr;
    ASSERT_EQ(command->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    EXPECT_EQ(static_cast<void*>(unknown), static_cast<void*>(drop)) << "IUnknown is the drop face";
    void* none = drop;
    EXPECT_EQ(command->QueryInterface(IID_IClassFactory, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
    // drop, command and unknown: three references on one object.
    EXPECT_EQ(command->AddRef(), 4u);
    EXPECT_EQ(drop->Release(), 3u);
    EXPECT_EQ(command->Release(), 2u);
    EXPECT_EQ(ref->Count(), 2);
    EXPECT_EQ(unknown->Release(), 1u);
    EXPECT_EQ(command->Release(), 0u);
    EXPECT_EQ(ref->Count(), 1) << "the last release lets go of the process";
}

TEST_F(ShellServer, LockServerHoldsTheProcess) {
    IClassFactory* factory = server.GetClassFactory();
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(ref->Count(), 3);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    EXPECT_EQ(ref->Count(), 1);

    ProcessReference* saved = processReference;
    processReference = nullptr;
    EXPECT_EQ(factory->LockServer(TRUE), E_FAIL);
    processReference = saved;
    EXPECT_EQ(ref->Count(), 1);
}

TEST_F(ShellServer, ExecCommandOneInputs) {
    struct Case {
        const char* name;
        void (*make)(VARIANT*);
        std::vector<std::wstring> expected;
        bool added;
    };
    const Case cases[] = {
        {"one string", [](VARIANT* v) { Variant::String(v, L"/a/one.jpg"); }, {L"/a/one.jpg"}, true},
        {"null string is an empty path", [](VARIANT* v) { V_VT(v) = VT_BSTR; V_BSTR(v) = nullptr; }, {L""}, true},
        {"array of three in order",
         [](VARIANT* v) { Variant::Strings(v, {L"/c.jpg", L"/a.tvk", L"/b.jpg"}); },
         {L"/c.jpg", L"/a.tvk", L"/b.jpg"},
         true},
        {"array with an empty element",
         [](VARIANT* v) { Variant::Strings(v, {L"/x.jpg", L"", L"/y.jpg"}); },
         {L"/x.jpg", L"", L"/y.jpg"},
         true},
        {"array from lower bound 5", [](VARIANT* v) { Variant::Strings(v, {L"/p", L"/q"}, 5); }, {L"/p", L"/q"}, true},
        {"empty array", [](VARIANT* v) { Variant::Strings(v, {}); }, {}, true},
        {"two-dimensional array", [](VARIANT* v) { Variant::StringTable(v, 2, 2); }, {}, false},
        {"2x1 array", [](VARIANT* v) { Variant::StringTable(v, 2, 1); }, {}, false},
        {"array of integers", [](VARIANT* v) { Variant::Ints(v, {1, 2, 3}); }, {}, false},
        {"integer", [](VARIANT* v) { Variant::Int(v, 7); }, {}, false},
        {"empty", [](VARIANT*) {}, {}, false},
        {"array by reference",
         [](VARIANT* v) {
             V_VT(v) = VT_ARRAY | VT_BSTR | VT_BYREF;
             v->byref = nullptr;
         },
         {},
         false},
        {"array type without an array",
         [](VARIANT* v) {
             V_VT(v) = VT_ARRAY | VT_BSTR;
             V_ARRAY(v) = nullptr;
         },
         {},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        window.adds.clear();
        Variant in;
        c.make(&in);
        EXPECT_EQ(Exec(1, &in), S_OK);
        if (!c.added) {
            EXPECT_TRUE(window.adds.empty());
            continue;
        }
        ASSERT_EQ(window.adds.size(), 1u) << "the paths go to the window in one call";
        EXPECT_EQ(window.adds[0], c.expected);
    }
    EXPECT_EQ(Exec(1, nullptr), S_OK);
    EXPECT_TRUE(window.adds.empty() || window.adds.size() == 1u);
    EXPECT_TRUE(window.commands.empty()) << "command 1 is not a remote command";
}

TEST_F(ShellServer, ExecRemoteCommands) {
    struct Case {
        DWORD command;
        void (*make)(VARIANT*);
        bool reaches;
        std::wstring text;
    };
    const Case cases[] = {
        {3, [](VARIANT*) {}, true, L""},
        {4, [](VARIANT*) {}, true, L""},
        {3, [](VARIANT* v) { Variant::String(v, L"/ignored"); }, true, L""},
        {5, [](VARIANT* v) { Variant::String(v, L"/shots"); }, true, L"/shots"},
        {6, [](VARIANT* v) { Variant::String(v, L"/shots b"); }, true, L"/shots b"},
        {7, [](VARIANT* v) { Variant::String(v, L"/tree"); }, true, L"/tree"},
        {8, [](VARIANT* v) { Variant::String(v, L"/tree2"); }, true, L"/tree2"},
        {5, [](VARIANT* v) { Variant::Int(v, 4); }, false, L""},
        {6, [](VARIANT*) {}, false, L""},
        {7, [](VARIANT* v) { Variant::Strings(v, {L"/tree"}); }, false, L""},
        {8, [](VARIANT* v) { Variant::Int(v, 1); }, false, L""},
        {0, [](VARIANT* v) { Variant::String(v, L"/x"); }, false, L""},
        {9, [](VARIANT* v) { Variant::String(v, L"/x"); }, false, L""},
        {0xFFFFFFFF, [](VARIANT*) {}, false, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        window.commands.clear();
        Variant in;
        c.make(&in);
        EXPECT_EQ(Exec(c.command, &in), S_OK);
        if (!c.reaches) {
            EXPECT_TRUE(window.commands.empty());
            continue;
        }
        ASSERT_EQ(window.commands.size(), 1u);
        EXPECT_EQ(window.commands[0].first, static_cast<int>(c.command));
        EXPECT_EQ(window.commands[0].second, c.text);
    }
    EXPECT_TRUE(window.adds.empty());
    window.commands.clear();
    EXPECT_EQ(Exec(5, nullptr), S_OK);
    EXPECT_TRUE(window.commands.empty());
}

TEST_F(ShellServer, NoWindowNothingHappens) {
    server.SetFrame(nullptr);
    for (DWORD command = 0; command <= 9; ++command) {
        SCOPED_TRACE(command);
        Variant in;
        Variant::String(&in, L"/f/a.jpg");
        EXPECT_EQ(Exec(command, &in), S_OK);
        Variant list;
        Variant::Strings(&list, {L"/f/a.jpg"});
        EXPECT_EQ(Exec(command, &list), S_OK);
    }
    FileListData data({L"/f/a.jpg"});
    DWORD effect = DROPEFFECT_COPY;
    EXPECT_EQ(DropOn(server, &data, &effect), S_OK);
    EXPECT_TRUE(window.Untouched());
}

TEST_F(ShellServer, ExecCommandTwoAnswersTheWindowHandle) {
    // Without a top window the handle is 0; with one (when a display is up)
    // it is the frame's X window id.
    wxFrame* frame = nullptr;
    if (guiUp) {
        frame = new wxFrame(nullptr, wxID_ANY, "tvss top window");
        frame->Show();
        wxTheApp->SetTopWindow(frame);
        for (int i = 0; i < 50 && TVTopWindowHandle() == 0; ++i) {
            wxTheApp->Yield(true);
            g_usleep(10000);
        }
    }
    LONGLONG expected = TVTopWindowHandle();
    if (guiUp) {
        EXPECT_NE(expected, 0);
    }

    Variant empty;
    EXPECT_EQ(Exec(2, nullptr, &empty), S_OK);
    EXPECT_EQ(V_VT(&empty), VT_I8);
    EXPECT_EQ(V_I8(&empty), expected);

    Variant number;
    Variant::Int(&number, 5);
    EXPECT_EQ(Exec(2, nullptr, &number), S_OK);
    EXPECT_EQ(V_VT(&number), VT_I8);
    EXPECT_EQ(V_I8(&number), expected);

    // A string that is no number cannot take the type: it stays as it was.
    Variant text;
    Variant::String(&text, L"not a number");
    EXPECT_EQ(Exec(2, nullptr, &text), S_OK);
    ASSERT_EQ(V_VT(&text), VT_BSTR);
    EXPECT_EQ(std::wstring(V_BSTR(&text)), L"not a number");

    Variant list;
    Variant::Strings(&list, {L"a"});
    EXPECT_EQ(Exec(2, nullptr, &list), S_OK);
    EXPECT_EQ(V_VT(&list), VT_ARRAY | VT_BSTR);

    EXPECT_EQ(Exec(2, nullptr, nullptr), S_OK);
    server.SetFrame(nullptr);
    Variant again;
    EXPECT_EQ(Exec(2, nullptr, &again), S_OK);
    EXPECT_EQ(V_VT(&again), VT_I8) << "the handle does not need the window entry points";
    EXPECT_TRUE(window.Untouched());
    if (frame) {
        wxTheApp->SetTopWindow(nullptr);
        frame->Destroy();
        wxTheApp->Yield(true);
    }
}

TEST_F(ShellServer, DropPassesTheFileList) {
    std::vector<std::wstring> many;
    for (int i = 0; i < 1000; ++i) many.push_back(L"/drop/f" + std::to_wstring(i) + L".jpg");
    FileListData data(many);
    DWORD effect = DROPEFFECT_COPY | DROPEFFECT_MOVE | DROPEFFECT_LINK;
    EXPECT_EQ(DropOn(server, &data, &effect), S_OK);
    EXPECT_EQ(effect, DROPEFFECT_COPY);
    ASSERT_EQ(window.adds.size(), 1u) << "1000 files in one call";
    EXPECT_EQ(window.adds[0], many);

    effect = DROPEFFECT_MOVE;
    EXPECT_EQ(DropOn(server, &data, &effect), S_OK);
    EXPECT_EQ(effect, DROPEFFECT_NONE);
}

TEST_F(ShellServer, DropSkipsEmptyAndTooLongNames) {
    std::wstring longest = L"/" + std::wstring(MAX_PATH - 2, L'a');  // MAX_PATH - 1 characters
    std::wstring tooLong = longest + L"b";                          // MAX_PATH characters
    std::wstring wayTooLong = L"/" + std::wstring(3 * MAX_PATH, L'c');
    FileListData data({L"/ok/1.jpg", L"", tooLong, longest, wayTooLong, L"/ok/2.jpg"});
    DWORD effect = DROPEFFECT_COPY;
    EXPECT_EQ(DropOn(server, &data, &effect), S_OK);
    ASSERT_EQ(window.adds.size(), 1u);
    // A name that does not fit is left out, never cut to a shorter one.
    EXPECT_EQ(window.adds[0], (std::vector<std::wstring>{L"/ok/1.jpg", longest, L"/ok/2.jpg"}));
}

TEST_F(ShellServer, DropWithoutFilesGivesAnEmptyList) {
    FileListData noFiles({L"/a.jpg"}, false);
    DWORD effect = DROPEFFECT_COPY;
    EXPECT_EQ(DropOn(server, &noFiles, &effect), S_OK);
    EXPECT_EQ(noFiles.getDataCalls, 1);
    EXPECT_EQ(DropOn(server, nullptr, &effect), S_OK);
    ASSERT_EQ(window.adds.size(), 2u);
    EXPECT_TRUE(window.adds[0].empty());
    EXPECT_TRUE(window.adds[1].empty());
}

TEST_F(ShellServer, DragEffectsKeepOnlyCopy) {
    IDropTarget* target = nullptr;
    ASSERT_EQ(server.GetClassFactory()->CreateInstance(nullptr, IID_IDropTarget, reinterpret_cast<void**>(&target)),
              S_OK);
    FileListData data({L"/a.jpg"});
    POINTL pt = {3, 4};
    DWORD effect = DROPEFFECT_COPY | DROPEFFECT_LINK;
    EXPECT_EQ(target->DragEnter(&data, 0, pt, &effect), S_OK);
    EXPECT_EQ(effect, DROPEFFECT_COPY);
    effect = DROPEFFECT_LINK;
    EXPECT_EQ(target->DragOver(0, pt, &effect), S_OK);
    EXPECT_EQ(effect, DROPEFFECT_NONE);
    EXPECT_EQ(target->DragLeave(), S_OK);
    IOleCommandTarget* command = nullptr;
    ASSERT_EQ(target->QueryInterface(IID_IOleCommandTarget, reinterpret_cast<void**>(&command)), S_OK);
    OLECMD cmd = {1, 0};
    EXPECT_EQ(command->QueryStatus(nullptr, 1, &cmd, nullptr), S_OK);
    EXPECT_EQ(cmd.cmdf, 0u);
    command->Release();
    target->Release();
    EXPECT_EQ(data.getDataCalls, 0) << "only a drop reads the data";
    EXPECT_TRUE(window.Untouched());
}

TEST(ShellServerLifetime, TargetsOutlivingTheirOwnerDoNothing) {
    OwnProcessReference ref;
    FakeWindow window;
    auto* server = new TVDropTargetWin32(&window);
    IDropTarget* drop = nullptr;
    ASSERT_EQ(server->GetClassFactory()->CreateInstance(nullptr, IID_IDropTarget, reinterpret_cast<void**>(&drop)),
              S_OK);
    IOleCommandTarget* command = nullptr;
    ASSERT_EQ(drop->QueryInterface(IID_IOleCommandTarget, reinterpret_cast<void**>(&command)), S_OK);
    delete server;  // the window goes while a client still holds the target

    FileListData data({L"/late.jpg"});
    DWORD effect = DROPEFFECT_COPY;
    POINTL pt = {0, 0};
    EXPECT_EQ(drop->Drop(&data, 0, pt, &effect), S_OK);
    Variant in;
    Variant::String(&in, L"/late");
    EXPECT_EQ(command->Exec(nullptr, 7, 0, &in, nullptr), S_OK);
    EXPECT_EQ(command->Exec(nullptr, 1, 0, &in, nullptr), S_OK);
    EXPECT_TRUE(window.Untouched());
    EXPECT_EQ(ref->Count(), 2) << "the target still holds the process";
    command->Release();
    drop->Release();
}

TEST(ShellServerLifetime, ExitWaitsForOutstandingReferences) {
    // A client's lock, given back 50 ms into the exit-time loop.
    ProcessReference own;
    own.AddRef();
    struct State {
        ProcessReference* ref;
        bool released = false;
        bool rescued = false;
    } state{&own};
    guint release = g_timeout_add(
        50,
        [](gpointer p) -> gboolean {
            auto* s = static_cast<State*>(p);
            s->released = true;
            s->ref->Release();
            return G_SOURCE_REMOVE;
        },
        &state);
    // Never hang: a broken wait is ended after 5 s and the test fails.
    guint rescue = g_timeout_add(
        5000,
        [](gpointer p) -> gboolean {
            auto* s = static_cast<State*>(p);
            s->rescued = true;
            while (s->ref->Count() > 0) s->ref->Release();
            return G_SOURCE_REMOVE;
        },
        &state);
    own.ReleaseAndWait();
    EXPECT_TRUE(state.released) << "the wait ended before the lock was given back";
    EXPECT_FALSE(state.rescued);
    EXPECT_EQ(own.Count(), 0);
    if (!state.released) g_source_remove(release);
    if (!state.rescued) g_source_remove(rescue);
}

TEST(ShellServerLifetime, ProcessReferenceIsOnlyAnIUnknown) {
    ProcessReference own;
    void* p = nullptr;
    EXPECT_EQ(own.QueryInterface(IID_IUnknown, &p), S_OK);
    EXPECT_EQ(p, static_cast<void*>(&own));
    EXPECT_EQ(own.Count(), 2);
    EXPECT_EQ(own.Release(), 1u);
    p = &own;
    EXPECT_EQ(own.QueryInterface(IID_IClassFactory, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(own.AddRef(), 2u);
    EXPECT_EQ(own.Release(), 1u);
}

TEST(ShellServerLifetime, ProgramHoldsOnlyItsOwnReference) {
    ASSERT_NE(processReference, nullptr);
    EXPECT_EQ(processReference->Count(), 1);
}

// --- Bus values to variants and back --------------------------------------------------------------------

TEST(BusVariants, InputsBecomeVariants) {
    struct Case {
        const char* text;  // GVariant text form
        VARTYPE vt;
        UINT dims;
    };
    const Case cases[] = {
        {"'/a b/c.jpg'", VT_BSTR, 0},
        {"['/x', '', '/z']", VT_ARRAY | VT_BSTR, 1},
        {"@as []", VT_ARRAY | VT_BSTR, 1},
        {"[['a', 'b'], ['c', 'd'], ['e', 'f']]", VT_ARRAY | VT_BSTR, 2},
        {"[['a', 'b'], ['c']]", VT_EMPTY, 0},
        {"int32 5", VT_I4, 0},
        {"uint32 5", VT_UI4, 0},
        {"int64 -5", VT_I8, 0},
        {"[1, 2, 3]", VT_ARRAY | VT_I4, 1},
        {"[int64 1, 2]", VT_ARRAY | VT_I8, 1},
        {"true", VT_EMPTY, 0},
        {"3.5", VT_EMPTY, 0},
        {"{'a': <1>}", VT_EMPTY, 0},
        {"objectpath '/a'", VT_EMPTY, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        GError* error = nullptr;
        GVariant* value = g_variant_parse(nullptr, c.text, nullptr, nullptr, &error);
        ASSERT_NE(value, nullptr) << (error ? error->message : "");
        g_variant_ref_sink(value);
        VARIANT v;
        TVVariantFromBus(value, &v);
        EXPECT_EQ(V_VT(&v), c.vt);
        if (c.vt & VT_ARRAY) {
            EXPECT_EQ(SafeArrayGetDim(V_ARRAY(&v)), c.dims);
        }
        VariantClear(&v);
        g_variant_unref(value);
    }
}

TEST(BusVariants, StringsKeepTheirText) {
    GVariant* value = g_variant_ref_sink(g_variant_new_string("/fotos/\xc3\xa5r 2024/b\xc3\xb8.jpg"));
    VARIANT v;
    TVVariantFromBus(value, &v);
    ASSERT_EQ(V_VT(&v), VT_BSTR);
    EXPECT_EQ(std::wstring(V_BSTR(&v)), L"/fotos/\u00e5r 2024/b\u00f8.jpg");
    VariantClear(&v);
    g_variant_unref(value);

    const char* items[] = {"/1", "/2", "/3"};
    value = g_variant_ref_sink(g_variant_new_strv(items, 3));
    TVVariantFromBus(value, &v);
    ASSERT_EQ(V_VT(&v), VT_ARRAY | VT_BSTR);
    LONG lower = -1, upper = -1;
    EXPECT_EQ(SafeArrayGetLBound(V_ARRAY(&v), 1, &lower), S_OK);
    EXPECT_EQ(SafeArrayGetUBound(V_ARRAY(&v), 1, &upper), S_OK);
    EXPECT_EQ(lower, 0);
    EXPECT_EQ(upper, 2);
    void* data = nullptr;
    ASSERT_EQ(SafeArrayAccessData(V_ARRAY(&v), &data), S_OK);
    EXPECT_EQ(std::wstring(static_cast<BSTR*>(data)[2]), L"/3");
    SafeArrayUnaccessData(V_ARRAY(&v));
    VariantClear(&v);
    g_variant_unref(value);
}

TEST(BusVariants, OutputsForTheBus) {
    VARIANT v;
    VariantInit(&v);
    GVariant* out = g_variant_ref_sink(TVVariantToBus(&v));
    EXPECT_STREQ(g_variant_get_type_string(out), "s");
    EXPECT_STREQ(g_variant_get_string(out, nullptr), "");
    g_variant_unref(out);
    V_VT(&v) = VT_I8;
    V_I8(&v) = 0x123456789LL;
    out = g_variant_ref_sink(TVVariantToBus(&v));
    ASSERT_STREQ(g_variant_get_type_string(out), "x");
    EXPECT_EQ(g_variant_get_int64(out), 0x123456789LL);
    g_variant_unref(out);
}

// --- Registration ------------------------------------------------------------------------------------------

class EnvVar {
public:
    EnvVar(const char* name, const char* value) : name(name) {
        const char* old = std::getenv(name);
        had = old != nullptr;
        if (had) saved = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvVar() {
        if (had)
            setenv(name, saved.c_str(), 1);
        else
            unsetenv(name);
    }

private:
    const char* name;
    bool had = false;
    std::string saved;
};

TEST(Registration, ServicesFolder) {
    {
        EnvVar data("XDG_DATA_HOME", "/srv/data/");
        EXPECT_EQ(TVUserServicesFolder(), "/srv/data/dbus-1/services");
    }
    {
        EnvVar data("XDG_DATA_HOME", "relative/data");
        EnvVar home("HOME", "/home/someone");
        EXPECT_EQ(TVUserServicesFolder(), "/home/someone/.local/share/dbus-1/services");
    }
    {
        EnvVar data("XDG_DATA_HOME", nullptr);
        EnvVar home("HOME", "/home/other");
        EXPECT_EQ(TVUserServicesFolder(), "/home/other/.local/share/dbus-1/services");
    }
}

TEST(Registration, ActivationFileText) {
    EXPECT_EQ(TVActivationFileText("/usr/bin/wxTarvik"),
              "[D-BUS Service]\nName=org.tarvik.wxTarvik\nExec=/usr/bin/wxTarvik --Embedding\n");
    EXPECT_EQ(TVActivationFileText("/opt/my apps/wxTarvik"),
              "[D-BUS Service]\nName=org.tarvik.wxTarvik\nExec='/opt/my apps/wxTarvik' --Embedding\n");
    EXPECT_EQ(TVActivationFileText("/opt/it's/wxTarvik"),
              "[D-BUS Service]\nName=org.tarvik.wxTarvik\nExec=\"/opt/it's/wxTarvik\" --Embedding\n");
    const char* refused[] = {"", "wxTarvik", "bin/wxTarvik", "/a\nExec=/bin/evil", "/a\tb", "/it's \"x\"",
                             "/it's $HOME", "/bad\xff\xfe"};
    for (const char* path : refused) EXPECT_EQ(TVActivationFileText(path), "") << path;
}

TEST(Registration, RegisterWritesAndUnregisterRemoves) {
    tarvik_test::TempDir temp;
    std::string dataHome = (temp.path() / "new" / "data").string();
    EnvVar data("XDG_DATA_HOME", dataHome.c_str());
    std::filesystem::path file = std::filesystem::path(dataHome) / "dbus-1/services/org.tarvik.wxTarvik.service";

    UnregisterServer();  // nothing there: nothing happens
    EXPECT_FALSE(std::filesystem::exists(file));
    RegisterServer();
    ASSERT_TRUE(std::filesystem::exists(file));
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, TVActivationFileText(TVProgramPath()));
    EXPECT_NE(text.find("Exec=" + TVProgramPath() + " --Embedding"), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat((std::filesystem::path(dataHome) / "dbus-1").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "folders made for the user are the user's alone";

    // An older file is replaced, and no temporary file is left behind.
    { std::ofstream(file) << "[D-BUS Service]\nName=org.tarvik.wxTarvik\nExec=/old/path\n"; }
    RegisterServer();
    std::ifstream again(file);
    std::string replaced((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
    EXPECT_EQ(replaced, text);
    int entries = 0;
    for (auto& e : std::filesystem::directory_iterator(file.parent_path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1);

    UnregisterServer();
    EXPECT_FALSE(std::filesystem::exists(file));
    UnregisterServer();
}

TEST(Registration, UnwritableFolderLeavesNothing) {
    if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    tarvik_test::TempDir temp;
    std::filesystem::path services = temp.path() / "dbus-1" / "services";
    std::filesystem::create_directories(services);
    std::filesystem::permissions(services, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    EXPECT_FALSE(TVWriteActivationFile(services.string(), "/usr/bin/wxTarvik"));
}

class TestApp : public wxApp {
public:
    bool OnInit() override { return true; }
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    // No bus: the class object is never offered, whatever bus the test runs
    // under.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tarvik-shell-server-test", 1);
    int rc;
    const char* display = std::getenv("DISPLAY");
    if (display && *display) {
        wxApp::SetInstance(new TestApp);
        guiUp = wxEntryStart(argc, argv);
        if (guiUp) {
            wxTheApp->CallOnInit();
            rc = RUN_ALL_TESTS();
            wxTheApp->OnExit();
            wxEntryCleanup();
            return rc;
        }
    }
    wxInitializer init;
    return RUN_ALL_TESTS();
}
