// A bus client for the end-to-end tests that keeps its connection while it
// holds a server lock, which the command-line client cannot:
//   bus_client hold SECONDS [polite]
// takes LockServer(true) from org.tarvik.wxTarvik, prints "locked", and holds
// the lock until its standard input ends or SECONDS pass; with "polite" it
// gives the lock back with LockServer(false) before leaving the bus.

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gio/gio.h>

int main(int argc, char** argv) {
    if (argc < 3 || std::strcmp(argv[1], "hold") != 0) {
        std::fprintf(stderr, "usage: bus_client hold SECONDS [polite]\n");
        return 2;
    }
    int seconds = std::atoi(argv[2]);
    bool polite = argc > 3 && std::strcmp(argv[3], "polite") == 0;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::fprintf(stderr, "no bus: %s\n", error->message);
        return 1;
    }
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.tarvik.wxTarvik", "/org/tarvik/wxTarvik",
                                                  "org.tarvik.wxTarvik.Server", "LockServer",
                                                  g_variant_new("(b)", TRUE), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                  10000, nullptr, &error);
    if (!reply) {
        std::fprintf(stderr, "lock failed: %s\n", error->message);
        return 1;
    }
    g_variant_unref(reply);
    // The unique name of the server, to give the lock back after the server
    // has given up the well-known name.
    reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "GetNameOwner", g_variant_new("(s)", "org.tarvik.wxTarvik"),
                                        G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    char* owner = nullptr;
    if (reply) {
        g_variant_get(reply, "(s)", &owner);
        g_variant_unref(reply);
    }
    g_clear_error(&error);
    std::printf("locked\n");
    std::fflush(stdout);

    struct pollfd in = {0, POLLIN, 0};
    char buf[64];
    for (int waited = 0; waited < seconds * 10; ++waited) {
        if (poll(&in, 1, 100) > 0 && read(0, buf, sizeof buf) <= 0) break;
    }
    if (polite && owner) {
        reply = g_dbus_connection_call_sync(bus, owner, "/org/tarvik/wxTarvik", "org.tarvik.wxTarvik.Server",
                                            "LockServer", g_variant_new("(b)", FALSE), nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
        if (!reply) {
            std::fprintf(stderr, "unlock failed: %s\n", error->message);
            return 1;
        }
        g_variant_unref(reply);
    }
    g_free(owner);
    g_object_unref(bus);
    return 0;
}
