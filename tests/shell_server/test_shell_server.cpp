// The remote-control core with a window that records what reaches it, the
// process reference, the conversions of the session-bus face, and the
// registration with the bus. No bus is reachable here (the session bus address
// points nowhere), so the class object is never offered: these tests call the
// core as the bus face would.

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
#include "shell_test_support.h"
#include "test_support.h"

using namespace tvss_test;

namespace {

// True only when main found a display and the toolkit started on it. The window handle test reads
// it to decide whether a real frame can be made.
bool guiUp = false;

wxArrayString Paths(const std::vector<std::wstring>& items) {
    wxArrayString paths;
    for (const auto& p : items) paths.Add(wxString(p));
    return paths;
}

// The order of the members matters: they go in reverse, so the server is gone before the window it
// points to, and ref checks its count last of all.
struct ShellServer : ::testing::Test {
    OwnProcessReference ref;
    FakeWindow window;
    TVDropTargetWin32 server{&window};
    // Tests that call server.SetFrame later expect the change to show through this reference.
    const TVRemoteCore& core = server.Core();
};

TEST_F(ShellServer, RegistrationWithoutABusFailsQuietly) {
    EXPECT_FALSE(server.IsRegistered());
    // The window is kept although nothing was registered; the other tests of this fixture reach it
    // through the core on that ground.
    EXPECT_EQ(server.GetFrame(), &window);
    EXPECT_EQ(ref->Count(), 1) << "an object that is not offered holds nothing";
}

TEST_F(ShellServer, ExecCommandOneInputs) {
    struct Case {
        const char* name;
        TVRemoteInput in;
        std::vector<std::wstring> expected;
        // Tells apart two cases whose expected list is empty: an empty list still reaches the
        // window as a call with no paths, while an input of another kind makes no call at all.
        bool added;
    };
    const Case cases[] = {
        {"one text", TVRemoteInput::Text(L"/a/one.jpg"), {L"/a/one.jpg"}, true},
        {"empty text is an empty path", TVRemoteInput::Text(L""), {L""}, true},
        {"list of three in order", TVRemoteInput::Paths(Paths({L"/c.jpg", L"/a.tvk", L"/b.jpg"})),
         {L"/c.jpg", L"/a.tvk", L"/b.jpg"}, true},
        {"list with an empty element", TVRemoteInput::Paths(Paths({L"/x.jpg", L"", L"/y.jpg"})),
         {L"/x.jpg", L"", L"/y.jpg"}, true},
        {"empty list", TVRemoteInput::Paths(wxArrayString()), {}, true},
        {"anything else", TVRemoteInput(), {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        window.adds.clear();
        // An empty optional is what the bus face later turns into an empty string.
        EXPECT_FALSE(core.Exec(1, c.in).has_value()) << "command 1 answers nothing";
        if (!c.added) {
            EXPECT_TRUE(window.adds.empty());
            continue;
        }
        ASSERT_EQ(window.adds.size(), 1u) << "the paths go to the window in one call";
        // Empty elements are kept at their places here, unlike in Drop, which leaves them out.
        EXPECT_EQ(window.adds[0], c.expected);
    }
    // commands is not cleared inside the loop, so this one check covers all the rows.
    EXPECT_TRUE(window.commands.empty()) << "command 1 is not a remote command";
}

TEST_F(ShellServer, ExecRemoteCommands) {
    struct Case {
        uint32_t command;
        TVRemoteInput in;
        bool reaches;
        std::wstring text;
    };
    // Commands 3 and 4 take no text, so "/ignored" arrives as an empty string. Commands 5 to 8
    // need a single text, and a missing one or a list stops them. 0 and 9 lie just outside the
    // known numbers. 0xFFFFFFFF would be -1 as a signed number, so it catches a range check that
    // looks only at the upper end after such a conversion.
    const Case cases[] = {
        {3, TVRemoteInput(), true, L""},
        {4, TVRemoteInput(), true, L""},
        {3, TVRemoteInput::Text(L"/ignored"), true, L""},
        {5, TVRemoteInput::Text(L"/shots"), true, L"/shots"},
        {6, TVRemoteInput::Text(L"/shots b"), true, L"/shots b"},
        {7, TVRemoteInput::Text(L"/tree"), true, L"/tree"},
        {8, TVRemoteInput::Text(L"/tree2 \u00e5"), true, L"/tree2 \u00e5"},
        {5, TVRemoteInput(), false, L""},
        {6, TVRemoteInput::Paths(Paths({L"/shots"})), false, L""},
        {7, TVRemoteInput::Paths(Paths({L"/tree"})), false, L""},
        {0, TVRemoteInput::Text(L"/x"), false, L""},
        {9, TVRemoteInput::Text(L"/x"), false, L""},
        {0xFFFFFFFF, TVRemoteInput(), false, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        window.commands.clear();
        EXPECT_FALSE(core.Exec(c.command, c.in).has_value());
        if (!c.reaches) {
            EXPECT_TRUE(window.commands.empty());
            continue;
        }
        ASSERT_EQ(window.commands.size(), 1u);
        // The window receives the command's own number as the code, not a translated one.
        EXPECT_EQ(window.commands[0].first, static_cast<int>(c.command));
        EXPECT_EQ(window.commands[0].second, c.text);
    }
    EXPECT_TRUE(window.adds.empty());
}

TEST_F(ShellServer, NoWindowNothingHappens) {
    // The FakeWindow itself lives on, so a call that still went to it would be recorded and seen
    // at the end.
    server.SetFrame(nullptr);
    // 0 to 9 takes in the known commands and one number on either side; each is tried with a text
    // and with a list, so that both accepted input kinds meet the missing window.
    for (uint32_t command = 0; command <= 9; ++command) {
        SCOPED_TRACE(command);
        core.Exec(command, TVRemoteInput::Text(L"/f/a.jpg"));
        core.Exec(command, TVRemoteInput::Paths(Paths({L"/f/a.jpg"})));
    }
    core.Drop(Paths({L"/f/a.jpg"}));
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
        // The X window exists only after the toolkit has handled some events, so this turns the
        // loop up to 50 times with 10 ms between, about half a second, and stops as soon as a
        // handle appears.
        for (int i = 0; i < 50 && TVTopWindowHandle() == 0; ++i) {
            wxTheApp->Yield(true);
            g_usleep(10000);
        }
    }
    // Read once the frame has settled; the answers below are all compared with this value, be it 0
    // or an id.
    int64_t expected = TVTopWindowHandle();
    if (guiUp) {
        EXPECT_NE(expected, 0);
    }
    // No input, a text and a list must give the same answer: command 2 does not look at its input.
    for (const TVRemoteInput& in : {TVRemoteInput(), TVRemoteInput::Text(L"5"), TVRemoteInput::Paths(Paths({L"a"}))}) {
        std::optional<int64_t> answer = core.Exec(2, in);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(*answer, expected);
    }
    // Taking the window away shows that the handle comes from the toolkit's top window and not
    // from the frame the server was given.
    server.SetFrame(nullptr);
    std::optional<int64_t> again = core.Exec(2, TVRemoteInput());
    ASSERT_TRUE(again.has_value()) << "the handle does not need the window entry points";
    EXPECT_EQ(*again, expected);
    EXPECT_TRUE(window.Untouched());
    if (frame) {
        // The application must stop pointing at the frame before it goes. Destroy only marks a
        // top-level window for deletion, and the Yield after it gives the toolkit the chance to
        // carry that out before the next test.
        wxTheApp->SetTopWindow(nullptr);
        frame->Destroy();
        wxTheApp->Yield(true);
    }
}

TEST_F(ShellServer, DropPassesTheFileList) {
    std::vector<std::wstring> many;
    // Numbered names, f0 to f999, so the comparison below notices a changed order as well as a
    // lost file.
    for (int i = 0; i < 1000; ++i) many.push_back(L"/drop/f" + std::to_wstring(i) + L".jpg");
    core.Drop(Paths(many));
    ASSERT_EQ(window.adds.size(), 1u) << "1000 files in one call";
    EXPECT_EQ(window.adds[0], many);
    EXPECT_TRUE(window.commands.empty());
}

TEST_F(ShellServer, DropLeavesOutEmptyNames) {
    // Four names of which two are empty: the others move together and keep their order.
    core.Drop(Paths({L"/ok/1.jpg", L"", L"/ok/2 \u00f8.jpg", L""}));
    ASSERT_EQ(window.adds.size(), 1u);
    EXPECT_EQ(window.adds[0], (std::vector<std::wstring>{L"/ok/1.jpg", L"/ok/2 \u00f8.jpg"}));
    core.Drop(wxArrayString());
    // The first drop's record is still there, so 2 means one more call, and the new entry is at
    // index 1.
    ASSERT_EQ(window.adds.size(), 2u);
    EXPECT_TRUE(window.adds[1].empty()) << "a drop without files still reaches the window";
}

// --- The process reference -----------------------------------------------------------------------

TEST(ShellServerLifetime, ExitWaitsForOutstandingReferences) {
    // A client's lock, given back 50 ms into the exit-time loop.
    ProcessReference own;
    // Raises the count from 1 to 2: the program's own reference and the lock.
    own.AddRef();
    // Shared with both timers through a pointer to this stack frame, so neither timer may outlive
    // the test.
    struct State {
        ProcessReference* ref;
        bool released = false;
        bool rescued = false;
    } state{&own};
    // The timer runs on the default main context, so it can fire only if ReleaseAndWait keeps that
    // context turning while it waits. A wait that merely blocked the thread would never see the
    // release.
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
            // Noted before the count is emptied, so a wait that ended only through this timer is
            // told apart from a proper end.
            s->rescued = true;
            while (s->ref->Count() > 0) s->ref->Release();
            return G_SOURCE_REMOVE;
        },
        &state);
    // Gives up the program's own reference, 2 to 1, then waits. The first timer takes the count to
    // 0 after 50 ms and the call returns.
    own.ReleaseAndWait();
    EXPECT_TRUE(state.released) << "the wait ended before the lock was given back";
    EXPECT_FALSE(state.rescued);
    EXPECT_EQ(own.Count(), 0);
    // A timer that has fired removed itself by its return value, and removing its id again would
    // draw a warning from GLib. Only one still pending is taken off here.
    if (!state.released) g_source_remove(release);
    if (!state.rescued) g_source_remove(rescue);
}

TEST(ShellServerLifetime, CountsAndTheProgramsOwnReference) {
    ProcessReference own;
    EXPECT_EQ(own.Count(), 1);
    // AddRef and Release return the count after the change, so 2 and then 1.
    EXPECT_EQ(own.AddRef(), 2);
    EXPECT_EQ(own.Release(), 1);
    ASSERT_NE(processReference, nullptr);
    // No OwnProcessReference is in use here, so this is the program's real object; a count other
    // than 1 would mean that something outside the fixtures took a reference and kept it.
    EXPECT_EQ(processReference->Count(), 1) << "the program holds only its own reference";
}

// --- Bus values for the core and back --------------------------------------------------------------

TEST(BusValues, InputsForTheCore) {
    struct Case {
        const char* text;  // GVariant text form
        TVRemoteInput::Kind kind;
        size_t paths;
    };
    // Only a plain string and a flat array of strings are taken. An object path and a string boxed
    // in a variant also hold text, yet count as Other: nothing is unwrapped or converted. The
    // empty array needs its @as prefix, as a bare [] has no element type to infer.
    const Case cases[] = {
        {"'/a b/c.jpg'", TVRemoteInput::Kind::Text, 0},
        {"['/x', '', '/z']", TVRemoteInput::Kind::Paths, 3},
        {"@as []", TVRemoteInput::Kind::Paths, 0},
        {"[['a', 'b'], ['c', 'd'], ['e', 'f']]", TVRemoteInput::Kind::Other, 0},
        {"[['a', 'b'], ['c']]", TVRemoteInput::Kind::Other, 0},
        {"int32 5", TVRemoteInput::Kind::Other, 0},
        {"uint32 5", TVRemoteInput::Kind::Other, 0},
        {"int64 -5", TVRemoteInput::Kind::Other, 0},
        {"[1, 2, 3]", TVRemoteInput::Kind::Other, 0},
        {"true", TVRemoteInput::Kind::Other, 0},
        {"3.5", TVRemoteInput::Kind::Other, 0},
        {"{'a': <1>}", TVRemoteInput::Kind::Other, 0},
        {"objectpath '/a'", TVRemoteInput::Kind::Other, 0},
        {"<'/boxed'>", TVRemoteInput::Kind::Other, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        GError* error = nullptr;
        GVariant* value = g_variant_parse(nullptr, c.text, nullptr, nullptr, &error);
        ASSERT_NE(value, nullptr) << (error ? error->message : "");
        g_variant_ref_sink(value);
        TVRemoteInput in = TVRemoteInputFromBus(value);
        EXPECT_EQ(in.kind, c.kind);
        EXPECT_EQ(in.paths.size(), c.paths);
        g_variant_unref(value);
    }
    // A null value is accepted and treated like an unsupported type.
    EXPECT_EQ(TVRemoteInputFromBus(nullptr).kind, TVRemoteInput::Kind::Other);
}

TEST(BusValues, StringsKeepTheirText) {
    // The new value starts with a floating reference; ref_sink makes it the test's own, which the
    // unref below gives back. The hex escapes end where they should because r and the dot are not
    // hex digits.
    GVariant* value = g_variant_ref_sink(g_variant_new_string("/fotos/\xc3\xa5r 2024/b\xc3\xb8.jpg"));
    TVRemoteInput in = TVRemoteInputFromBus(value);
    EXPECT_EQ(in.text.ToStdWstring(), L"/fotos/\u00e5r 2024/b\u00f8.jpg");
    g_variant_unref(value);

    const char* items[] = {"/1", "/\xe6\x97\xa5\xe6\x9c\xac.jpg", "/3"};
    // The length of 3 is given, so this array needs no null entry at its end.
    value = g_variant_ref_sink(g_variant_new_strv(items, 3));
    in = TVRemoteInputFromBus(value);
    ASSERT_EQ(in.paths.size(), 3u);
    EXPECT_EQ(in.paths[0].ToStdWstring(), L"/1");
    // Six bytes of UTF-8 become two characters of three bytes each.
    EXPECT_EQ(in.paths[1].ToStdWstring(), L"/\u65e5\u672c.jpg");
    EXPECT_EQ(in.paths[2].ToStdWstring(), L"/3");
    g_variant_unref(value);
}

TEST(BusValues, OutputsForTheBus) {
    // Having no answer is still a value on the bus, an empty string, so the reply keeps its shape
    // for all commands.
    GVariant* out = g_variant_ref_sink(TVRemoteAnswerToBus(std::nullopt));
    EXPECT_STREQ(g_variant_get_type_string(out), "s");
    EXPECT_STREQ(g_variant_get_string(out, nullptr), "");
    g_variant_unref(out);
    // This number needs 33 bits; a detour through 32 bits would leave 0x23456789 and fail below.
    out = g_variant_ref_sink(TVRemoteAnswerToBus(0x123456789LL));
    // An assertion, because the value may be read as an int64 only if it has that type.
    ASSERT_STREQ(g_variant_get_type_string(out), "x");
    EXPECT_EQ(g_variant_get_int64(out), 0x123456789LL);
    g_variant_unref(out);
}

// --- Registration ------------------------------------------------------------------------------------------

class EnvVar {
public:
    // Sets the variable for the life of the object, or removes it when value is null. The old
    // value is copied first, since the pointer from getenv may not survive the change.
    EnvVar(const char* name, const char* value) : name(name) {
        const char* old = std::getenv(name);
        // Keeps a variable that was set to an empty text apart from one that was not set at all;
        // the destructor restores each as it was.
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
    // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
    const char* name;
    bool had = false;
    std::string saved;
};

TEST(Registration, ServicesFolder) {
    {
        // The slash at the end must not be doubled in the result.
        EnvVar data("XDG_DATA_HOME", "/srv/data/");
        EXPECT_EQ(TVUserServicesFolder(), "/srv/data/dbus-1/services");
    }
    {
        // A relative data folder counts as not set, so the path is built from HOME, as in the
        // unset case below.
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
    // A path without special characters stays bare. A space brings single quotes, and an
    // apostrophe, which would end those, brings double quotes instead.
    EXPECT_EQ(TVActivationFileText("/usr/bin/wxTarvik"),
              "[D-BUS Service]\nName=org.tarvik.wxTarvik\nExec=/usr/bin/wxTarvik --Embedding\n");
    EXPECT_EQ(TVActivationFileText("/opt/my apps/wxTarvik"),
              "[D-BUS Service]\nName=org.tarvik.wxTarvik\nExec='/opt/my apps/wxTarvik' --Embedding\n");
    EXPECT_EQ(TVActivationFileText("/opt/it's/wxTarvik"),
              "[D-BUS Service]\nName=org.tarvik.wxTarvik\nExec=\"/opt/it's/wxTarvik\" --Embedding\n");
    // Refused are paths that are not absolute, that hold control characters (a newline would start
    // a second Exec line in the file), that mix an apostrophe with a double quote or a dollar sign
    // so that neither quoting style fits, or that are not valid UTF-8.
    const char* refused[] = {"", "wxTarvik", "bin/wxTarvik", "/a\nExec=/bin/evil", "/a\tb", "/it's \"x\"",
                             "/it's $HOME", "/bad\xff\xfe"};
    // An empty text is the sign of refusal, so a caller can test for it before writing anything.
    for (const char* path : refused) EXPECT_EQ(TVActivationFileText(path), "") << path;
}

TEST(Registration, RegisterWritesAndUnregisterRemoves) {
    tarvik_test::TempDir temp;
    // Neither new nor data exists yet, so registering has to create the whole chain of folders.
    std::string dataHome = (temp.path() / "new" / "data").string();
    // Keeps the test away from the user's real services folder. It is declared after temp, so the
    // variable is restored before the folder goes.
    EnvVar data("XDG_DATA_HOME", dataHome.c_str());
    std::filesystem::path file = std::filesystem::path(dataHome) / "dbus-1/services/org.tarvik.wxTarvik.service";

    UnregisterServer();  // nothing there: nothing happens
    EXPECT_FALSE(std::filesystem::exists(file));
    RegisterServer();
    ASSERT_TRUE(std::filesystem::exists(file));
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, TVActivationFileText(TVProgramPath()));
    // This bare form holds only while the test program's own path has no character that calls for
    // quotes.
    EXPECT_NE(text.find("Exec=" + TVProgramPath() + " --Embedding"), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat((std::filesystem::path(dataHome) / "dbus-1").c_str(), &st), 0);
    // The mask leaves just the permission bits, without the file type that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "folders made for the user are the user's alone";

    // An older file is replaced, and no temporary file is left behind.
    { std::ofstream(file) << "[D-BUS Service]\nName=org.tarvik.wxTarvik\nExec=/old/path\n"; }
    // The stream above was a temporary closed at the end of its statement, so the old text is on
    // disk before this call replaces it.
    RegisterServer();
    std::ifstream again(file);
    std::string replaced((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
    EXPECT_EQ(replaced, text);
    int entries = 0;
    for (auto& e : std::filesystem::directory_iterator(file.parent_path())) {
        (void)e;
        ++entries;
    }
    // The service file alone; a leftover temporary file would make it 2.
    EXPECT_EQ(entries, 1);

    UnregisterServer();
    EXPECT_FALSE(std::filesystem::exists(file));
    // Removing what is already gone must be as quiet as the first call of the test was.
    UnregisterServer();
}

TEST(Registration, UnwritableFolderLeavesNothing) {
    // Root may write whatever the permission bits say, so the write would succeed and the test
    // would prove nothing.
    if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    tarvik_test::TempDir temp;
    std::filesystem::path services = temp.path() / "dbus-1" / "services";
    std::filesystem::create_directories(services);
    // Without the write bit the folder can be entered and listed, but no new file can be made in
    // it.
    std::filesystem::permissions(services, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    EXPECT_FALSE(TVWriteActivationFile(services.string(), "/usr/bin/wxTarvik"));
}

// OnInit is replaced because the toolkit's own version parses the command line, which here holds
// the test options. No window is made; a test that wants one creates it.
class TestApp : public wxApp {
public:
    bool OnInit() override { return true; }
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing needs no display, so it returns before the toolkit can try to open one.
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    // No bus: the class object is never offered, whatever bus the test runs
    // under.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tarvik-shell-server-test", 1);
    int rc;
    const char* display = std::getenv("DISPLAY");
    // An empty DISPLAY counts as none.
    if (display && *display) {
        // The application object has to be in place before wxEntryStart, which sets the toolkit up
        // around it.
        wxApp::SetInstance(new TestApp);
        guiUp = wxEntryStart(argc, argv);
        // If the display cannot be opened, control falls through to the start without a GUI below,
        // and guiUp stays false for the tests.
        if (guiUp) {
            // The main loop is never entered: main calls the start and exit hooks itself, and the
            // tests turn the loop with Yield where they need events.
            wxTheApp->CallOnInit();
            rc = RUN_ALL_TESTS();
            wxTheApp->OnExit();
            wxEntryCleanup();
            return rc;
        }
    }
    // Gives the tests the toolkit's basic services without a display and lives until they have all
    // run.
    wxInitializer init;
    return RUN_ALL_TESTS();
}
