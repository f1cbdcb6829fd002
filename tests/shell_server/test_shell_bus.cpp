// The class object on a private session bus (GTestDBus): what bus callers can
// and cannot make it do. Calls come from a second connection of this process,
// made asynchronously while the test pumps the GUI thread's main context, as
// the toolkit's loop would.

#include <unistd.h>

#include <string>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <wx/init.h>

#include "intake/wx_path.h"
#include "intake/shell_server/dbus_server_linux.h"
#include "shell_test_support.h"

using namespace tvss_test;

namespace {

// Set once in main before the tests run; each Client::Open asks it for the bus address, so no
// Client may be made before main has brought the bus up.
GTestDBus* testBus = nullptr;

// Pumps the default main context until done() or 5 s have passed.
template <class Done>
bool PumpUntil(Done done, int ms = 5000) {
    // The deadline is on the monotonic clock, which counts in microseconds, so the 5000 ms default
    // becomes 5,000,000. A change of the system time cannot shorten or stretch the wait.
    gint64 end = g_get_monotonic_time() + ms * 1000LL;
    // The condition is tested before the deadline, so one that already holds returns true without
    // running the loop at all.
    while (!done()) {
        if (g_get_monotonic_time() > end) return false;
        // FALSE makes the iteration return at once when nothing is pending. A blocking one could
        // sleep past the deadline if no event ever came.
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
    }
    return true;
}

// The answer to one Client::Call. The callback writes into it while the test pumps, so it has to
// outlive the call. Use a fresh one per call: with done already true, the next wait would end
// before its answer came. It owns the reference in value, and on failure value stays null and
// error is filled.
struct Reply {
    bool done = false;
    GVariant* value = nullptr;
    std::string error;  // the D-Bus error name, empty on success
    ~Reply() {
        if (value) g_variant_unref(value);
    }
};

// One caller on the bus, with a connection of its own rather than the process's shared one. Each
// Client therefore has its own unique name, and closing it looks to the server like that caller
// leaving. It cannot be copied, because Close gives up the only reference it holds.
class Client {
public:
    Client() { Open(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    void Open() {
        Close();
        GError* error = nullptr;
        // Without the message bus flag GDBus would not say Hello to the daemon, the connection
        // would get no unique name, and calls could not be routed to the server.
        connection = g_dbus_connection_new_for_address_sync(
            g_test_dbus_get_bus_address(testBus),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        EXPECT_NE(connection, nullptr) << (error ? error->message : "");
        g_clear_error(&error);
    }
    ~Client() { Close(); }
    void Close() {
        // Makes Close harmless when repeated: Open calls it first, and the destructor calls it
        // again after a test has closed the client itself.
        if (!connection) return;
        // Closing before the unref makes the departure happen now. The lock tests depend on the
        // bus seeing this caller leave, not on when the last reference to the connection goes.
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
        connection = nullptr;
    }

    // Calls a method of the server's interface and waits for the answer.
    void Call(Reply& reply, const char* method, GVariant* args, const char* dest = TV_BUS_NAME,
              const char* iface = TV_BUS_INTERFACE) {
        // The server answers from the main context of this same thread. A synchronous call would
        // block the thread, the request would never be dispatched, and the call would end in its
        // 5000 ms timeout.
        g_dbus_connection_call(
            connection, dest, TV_BUS_OBJECT_PATH, iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE,
            5000, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer p) {
                auto* r = static_cast<Reply*>(p);
                GError* error = nullptr;
                r->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                if (error) {
                    // Gives null for errors raised locally, such as a closed connection; the
                    // message is stored then, so that error is not left empty after a failure.
                    char* name = g_dbus_error_get_remote_error(error);
                    r->error = name ? name : error->message;
                    g_free(name);
                    g_error_free(error);
                }
                r->done = true;
            },
            &reply);
        // Fatal assertions need a function that returns void, which is why the answer goes out
        // through reply. A failure here leaves only Call, and the test that called it carries on.
        ASSERT_TRUE(PumpUntil([&] { return reply.done; })) << method << " got no answer";
    }

    // A synchronous call is possible here because the bus daemon, a separate process, answers it
    // and not the server in this thread. If the call fails, has keeps FALSE, so a failure reads as
    // a name without an owner.
    bool NameHasOwner(const char* name) {
        GVariant* r = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        gboolean has = FALSE;
        if (r) {
            g_variant_get(r, "(b)", &has);
            g_variant_unref(r);
        }
        return has;
    }
    // Answers the unique name behind a name, or an empty string when there is no owner or the call
    // fails.
    std::string NameOwner(const char* name) {
        GVariant* r = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        std::string owner;
        if (r) {
            const char* s = nullptr;
            // With "&s" the string still belongs to r, so it is copied into owner before r is
            // released.
            g_variant_get(r, "(&s)", &s);
            owner = s;
            g_variant_unref(r);
        }
        return owner;
    }
    GDBusConnection* connection = nullptr;
};

// Builds the arguments of Exec from GVariant text. No type is given, so the text decides it:
// "'/x'" becomes a string, "['/a', '/b']" an array of strings, "int32 7" an integer. That lets a
// test send input of a type the command does not expect.
GVariant* ExecArgs(guint32 command, const char* inputText) {
    GVariant* input = g_variant_parse(nullptr, inputText, nullptr, nullptr, nullptr);
    EXPECT_NE(input, nullptr) << inputText;
    return g_variant_new("(uv)", command, input);
}

// The members' order matters. ref comes first, so the class object made in SetUp counts on the
// test's own reference, and ref is destroyed last, checking the final count after the client and
// the window are gone.
struct ShellBus : ::testing::Test {
    OwnProcessReference ref;
    FakeWindow window;
    TVDropTargetWin32* server = nullptr;
    Client client;

    void SetUp() override {
        server = new TVDropTargetWin32(&window);
        ASSERT_TRUE(server->IsRegistered());
    }
    void TearDown() override {
        // A test may have deleted the server already; it must then set the pointer to null, which
        // makes this delete do nothing.
        delete server;
        EXPECT_FALSE(client.NameHasOwner(TV_BUS_NAME)) << "the name goes with the class object";
    }
};

TEST_F(ShellBus, DropReachesTheWindow) {
    Reply r;
    const char* paths[] = {"/p/a.jpg", "/p/b c.tvk", nullptr};
    // "^as" reads a C array up to its null entry, so the closing nullptr is the end mark and not a
    // third path.
    client.Call(r, "Drop", g_variant_new("(^as)", paths));
    EXPECT_EQ(r.error, "");
    ASSERT_EQ(window.adds.size(), 1u);
    EXPECT_EQ(window.adds[0], (std::vector<std::wstring>{L"/p/a.jpg", L"/p/b c.tvk"}));
    EXPECT_EQ(ref->Count(), 1) << "the drop target of the call is released";
}

// Names reach the window whole, whatever characters they hold; a file://
// URI stands for the name it encodes (bytes that are not UTF-8 included).
// The desktop's Open takes URIs only, and only local ones.
TEST_F(ShellBus, NamesAndUrisReachTheWindowWhole) {
    // The byte E9 alone is not valid UTF-8. The expected name goes through the same conversion
    // helper instead of being spelled out as a wide literal.
    const std::wstring latin1 = TVPathFromBytes("/p/caf\xe9.jpg").ToStdWstring();
    {
        Reply r;
        const char* paths[] = {"/p/line\nbreak.jpg", "file:///p/caf%E9.jpg", "/p/tab\there.jpg",
                               "FILE:///p/a%20b.jpg", nullptr};
        client.Call(r, "Drop", g_variant_new("(^as)", paths));
        EXPECT_EQ(r.error, "");
        ASSERT_EQ(window.adds.size(), 1u);
        EXPECT_EQ(window.adds[0],
                  (std::vector<std::wstring>{L"/p/line\nbreak.jpg", latin1, L"/p/tab\there.jpg", L"/p/a b.jpg"}));
    }
    {
        window.adds.clear();
        Reply r;
        client.Call(r, "Exec", ExecArgs(1, "['file:///p/caf%E9.jpg', '/p/x.jpg']"));
        ASSERT_EQ(window.adds.size(), 1u);
        EXPECT_EQ(window.adds[0], (std::vector<std::wstring>{latin1, L"/p/x.jpg"}));
    }
    {
        window.adds.clear();
        window.commands.clear();
        Reply r;
        // %C3%A9 is two bytes forming one UTF-8 character, so the window must get the single
        // character U+00E9. The text of a command is decoded like the paths of a page.
        client.Call(r, "Exec", ExecArgs(7, "'file:///p/tr%C3%A9e'"));
        ASSERT_EQ(window.commands.size(), 1u);
        EXPECT_EQ(window.commands[0], (std::pair<int, std::wstring>{7, L"/p/tr\u00e9e"}));
    }
    {
        window.adds.clear();
        Reply r;
        const char* uris[] = {"file:///p/x.tvk", "https://example.org/y.jpg", "file:///p/caf%E9.jpg", nullptr};
        // Three URIs go in and two come out: the https one is dropped without failing the call,
        // and the others keep their order. The nullptr stands for an empty a{sv} dictionary.
        client.Call(r, "Open", g_variant_new("(^asa{sv})", uris, nullptr), TV_BUS_NAME,
                    TV_BUS_APPLICATION_INTERFACE);
        EXPECT_EQ(r.error, "");
        ASSERT_EQ(window.adds.size(), 1u);
        EXPECT_EQ(window.adds[0], (std::vector<std::wstring>{L"/p/x.tvk", latin1}));
    }
    {
        window.adds.clear();
        Reply r;
        client.Call(r, "Activate", g_variant_new("(a{sv})", nullptr), TV_BUS_NAME, TV_BUS_APPLICATION_INTERFACE);
        EXPECT_EQ(r.error, "");
        EXPECT_TRUE(window.adds.empty());
    }
    EXPECT_EQ(ref->Count(), 1);
}

TEST_F(ShellBus, ExecCommands) {
    // adds and commands are the expected numbers of calls to the window, not of paths: three paths
    // in one Exec make one page, so adds is 1.
    struct Case {
        guint32 command;
        const char* input;
        size_t adds;
        size_t commands;
    };
    // Command 1 takes a string or an array of strings; nested arrays and integers reach nothing.
    // Rows with 0, 0 still expect an ordinary reply without an error, so unsuitable input is
    // ignored, not refused.
    const Case cases[] = {
        {1, "['/a.jpg', '/b.jpg', '/c.jpg']", 1, 0},
        {1, "'/one.jpg'", 1, 0},
        {1, "[['/a.jpg', '/b.jpg'], ['/c.jpg', '/d.jpg']]", 0, 0},
        {1, "[1, 2]", 0, 0},
        {3, "''", 0, 1},
        {5, "'/shots'", 0, 1},
        {5, "int32 7", 0, 0},
        {7, "'/tree'", 0, 1},
        {8, "['/tree']", 0, 0},
        {9, "'/x'", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.command) + " " + c.input);
        window.adds.clear();
        window.commands.clear();
        Reply r;
        client.Call(r, "Exec", ExecArgs(c.command, c.input));
        EXPECT_EQ(r.error, "");
        ASSERT_NE(r.value, nullptr);
        EXPECT_STREQ(g_variant_get_type_string(r.value), "(v)");
        EXPECT_EQ(window.adds.size(), c.adds);
        EXPECT_EQ(window.commands.size(), c.commands);
    }
    window.adds.clear();
    Reply r;
    // The paths are deliberately out of alphabetical order, to show that the page keeps the
    // caller's order.
    client.Call(r, "Exec", ExecArgs(1, "['/c.jpg', '/a.jpg', '/b.jpg']"));
    ASSERT_EQ(window.adds.size(), 1u);
    EXPECT_EQ(window.adds[0], (std::vector<std::wstring>{L"/c.jpg", L"/a.jpg", L"/b.jpg"}));
    window.commands.clear();
    Reply r5;
    client.Call(r5, "Exec", ExecArgs(6, "'/shots \xc3\xa5'"));
    ASSERT_EQ(window.commands.size(), 1u);
    EXPECT_EQ(window.commands[0], (std::pair<int, std::wstring>{6, L"/shots \u00e5"}));
}

TEST_F(ShellBus, ExecCommandTwoAnswersAnInt64) {
    Reply r;
    client.Call(r, "Exec", ExecArgs(2, "''"));
    ASSERT_NE(r.value, nullptr) << r.error;
    GVariant* out = nullptr;
    g_variant_get(r.value, "(v)", &out);
    EXPECT_STREQ(g_variant_get_type_string(out), "x");
    // Server and test share one process, so the handle in the answer can be compared with a direct
    // call.
    EXPECT_EQ(g_variant_get_int64(out), TVTopWindowHandle());
    g_variant_unref(out);

    Reply other;
    client.Call(other, "Exec", ExecArgs(3, "''"));
    g_variant_get(other.value, "(v)", &out);
    EXPECT_STREQ(g_variant_get_type_string(out), "s") << "commands without an answer give an empty string";
    g_variant_unref(out);
}

// A wrong argument signature must give exactly InvalidArgs. For an unknown method only some error
// is required. None of the three calls may reach the window.
TEST_F(ShellBus, WrongSignaturesAreRefused) {
    Reply a;
    client.Call(a, "Exec", g_variant_new("(s)", "/x"));
    EXPECT_EQ(a.error, "org.freedesktop.DBus.Error.InvalidArgs");
    Reply b;
    client.Call(b, "Drop", g_variant_new("(s)", "/x"));
    EXPECT_EQ(b.error, "org.freedesktop.DBus.Error.InvalidArgs");
    Reply c;
    client.Call(c, "Nothing", nullptr);
    EXPECT_FALSE(c.error.empty());
    EXPECT_TRUE(window.Untouched());
}

TEST_F(ShellBus, LocksBelongToTheirCaller) {
    Reply lock1, lock2;
    client.Call(lock1, "LockServer", g_variant_new("(b)", TRUE));
    client.Call(lock2, "LockServer", g_variant_new("(b)", TRUE));
    EXPECT_EQ(lock1.error, "");
    // One reference is the test's own and two are the locks, which makes 3.
    EXPECT_EQ(ref->Count(), 3);
    EXPECT_EQ(TVBusHeldLockCount(), 2);

    // Another caller cannot give back locks it never took, nor the
    // program's own reference.
    {
        Client other;
        // Three tries are one more than the locks held, so a server that took them from a common
        // pool would show a lower count. Each is answered without an error and changes nothing.
        for (int i = 0; i < 3; ++i) {
            Reply r;
            other.Call(r, "LockServer", g_variant_new("(b)", FALSE));
            EXPECT_EQ(r.error, "");
        }
        EXPECT_EQ(ref->Count(), 3);
    }

    Reply unlock;
    client.Call(unlock, "LockServer", g_variant_new("(b)", FALSE));
    EXPECT_EQ(ref->Count(), 2);
    // Leaving the bus gives back the rest.
    client.Close();
    // The count need not have dropped when Close returns, so the test pumps until the server has
    // dealt with the departure.
    EXPECT_TRUE(PumpUntil([&] { return ref->Count() == 1; }));
    EXPECT_EQ(TVBusHeldLockCount(), 0);
    // TearDown asks the bus for the name through this client, so it needs an open connection
    // again.
    client.Open();
}

TEST_F(ShellBus, LocksAreBounded) {
    int taken = 0;
    std::string error;
    for (int i = 0; i < 100 && error.empty(); ++i) {
        Reply r;
        client.Call(r, "LockServer", g_variant_new("(b)", TRUE));
        error = r.error;
        if (error.empty()) ++taken;
    }
    EXPECT_EQ(error, TV_BUS_ERROR_LIMITS_EXCEEDED);
    EXPECT_LT(taken, 100);
    // The refused request must not leave a reference behind. If the eleventh were refused, taken
    // would be 10 and the count 11.
    EXPECT_EQ(ref->Count(), 1 + taken);
    client.Close();
    EXPECT_TRUE(PumpUntil([&] { return ref->Count() == 1; }));
    client.Open();
}

TEST_F(ShellBus, AfterTheWindowOnlyLocksCanBeGivenBack) {
    Reply lock;
    client.Call(lock, "LockServer", g_variant_new("(b)", TRUE));
    // Fetched while the server still owns the well-known name. Once the server is deleted, that
    // name leads nowhere and only the unique name reaches the connection.
    std::string unique = client.NameOwner(TV_BUS_NAME);
    ASSERT_FALSE(unique.empty());
    delete server;
    server = nullptr;
    EXPECT_FALSE(client.NameHasOwner(TV_BUS_NAME));
    EXPECT_EQ(ref->Count(), 2) << "the lock still holds the process";

    Reply exec;
    client.Call(exec, "Exec", ExecArgs(7, "'/tree'"), unique.c_str());
    EXPECT_EQ(exec.error, TV_BUS_ERROR_CLOSING);
    Reply drop;
    const char* paths[] = {"/late.jpg", nullptr};
    client.Call(drop, "Drop", g_variant_new("(^as)", paths), unique.c_str());
    EXPECT_EQ(drop.error, TV_BUS_ERROR_CLOSING);
    Reply relock;
    // A new lock is refused like Exec and Drop; otherwise callers could keep extending the life of
    // a process whose window has gone.
    client.Call(relock, "LockServer", g_variant_new("(b)", TRUE), unique.c_str());
    EXPECT_EQ(relock.error, TV_BUS_ERROR_CLOSING);
    Reply unlock;
    // Gives back the lock taken at the start, so the count goes from 2 to 1.
    client.Call(unlock, "LockServer", g_variant_new("(b)", FALSE), unique.c_str());
    EXPECT_EQ(unlock.error, "");
    EXPECT_EQ(ref->Count(), 1);
    EXPECT_TRUE(window.Untouched());
}

// A plain TEST, because the fixture's SetUp would take the name before the other owner could.
TEST(ShellBusName, ANameOwnedElsewhereLeavesTheWindowWithoutServer) {
    OwnProcessReference ref;
    Client first;
    GVariant* r = g_dbus_connection_call_sync(first.connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", TV_BUS_NAME, 4u),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    ASSERT_NE(r, nullptr);
    g_variant_unref(r);
    FakeWindow window;
    {
        // The inner scope destroys the unregistered object before the next check, which thus also
        // shows that its destructor leaves another owner's name alone.
        TVDropTargetWin32 server(&window);
        EXPECT_FALSE(server.IsRegistered());
    }
    Client caller;
    EXPECT_TRUE(caller.NameHasOwner(TV_BUS_NAME)) << "the other owner keeps its name";
    first.Close();
    // Asked through caller, since first has just closed its connection.
    EXPECT_TRUE(PumpUntil([&] { return !caller.NameHasOwner(TV_BUS_NAME); }));
    // Once free, a new class object takes the name.
    TVDropTargetWin32 server(&window);
    EXPECT_TRUE(server.IsRegistered());
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests ends here, before a bus daemon is started, so it works where none can run.
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    // One private bus for the process: the server keeps its connection for
    // the rest of the process, as the program does.
    testBus = g_test_dbus_new(G_TEST_DBUS_NONE);
    // The bus must be up before any test, since both the clients and the server connect to it.
    g_test_dbus_up(testBus);
    int rc;
    {
        // The scope shuts the toolkit down before the bus is stopped; rc lives outside it to carry
        // the result past that.
        wxInitializer init;
        rc = RUN_ALL_TESTS();
    }
    // Stopping the daemon closes the server's connection; down() would wait
    // for that connection to be freed, which it never is.
    // Releasing the object would wait for the same (30 s), so it is left.
    g_test_dbus_stop(testBus);
    return rc;
}
