// The shell server on the user's session bus.
//
// While a TVDropTargetWin32 lives it owns the bus name org.tarvik.wxTarvik and
// serves the object /org/tarvik/wxTarvik; each call of its interface goes to
// the remote-control core:
//
//   Drop(as paths)                  the paths are dropped on the window.
//   Exec(u command, v input) -> v   the command runs with the input as a
//                                   text or a path list; the answer of
//                                   command 2 comes back as int64, others as
//                                   an empty string.
//   LockServer(b lock)              a reference on the process. A lock is
//                                   held for its caller: a caller can give
//                                   back only locks it took, and its locks
//                                   are given back when it leaves the bus.
//
// Calls are dispatched by the GLib main context of the GUI thread, which is the
// toolkit's event loop, so they run on the GUI thread. Every call's sender
// must run as this process's user. When the window's object goes, the name is
// given back; the object stays on the connection so that callers holding locks
// can give them back, but Drop and Exec are refused from then on.

#include "intake/shell_server/dbus_server_linux.h"

#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/string.h>
#include <wx/window.h>

#include "intake/wx_path.h"
#include "intake/shell_server/drop_target_win32.h"

// --- The GUI thread's loop ------------------------------------------------------------------

namespace {
std::atomic<bool> quitPosted{false};

// Nobody can reach the process any more: the exit-time wait ends.
void PostQuit() {
    quitPosted = true;
    g_main_context_wakeup(g_main_context_default());
}
}  // namespace

// The only loop waited on is the GUI thread's, the default main context.
void TVWakeLoop() { g_main_context_wakeup(g_main_context_default()); }

bool TVServeLoopOnce() {
    if (quitPosted) return false;
    g_main_context_iteration(g_main_context_default(), TRUE);
    return !quitPosted;
}

// --- The top window's native handle ------------------------------------------------------

// On GTK the window's handle is its GtkWidget; on X11 the native handle is
// the X window id of the widget's GdkWindow. GTK is loaded by the toolkit, but
// its headers are not needed for three calls: they are looked up at run time,
// and a display that is not X11 answers 0.
int64_t TVTopWindowHandle() {
    // Only a GUI application has windows; a console one (tools, tests) has none.
    wxApp* app = dynamic_cast<wxApp*>(wxAppConsole::GetInstance());
    if (!app) return 0;
    wxWindow* top = app->GetTopWindow();
    if (!top) return 0;
    void* widget = reinterpret_cast<void*>(top->GetHandle());
    if (!widget) return 0;
    using GetWindowFn = void* (*)(void*);
    using GetTypeFn = GType (*)();
    using GetXidFn = unsigned long (*)(void*);
    auto getWindow = reinterpret_cast<GetWindowFn>(dlsym(RTLD_DEFAULT, "gtk_widget_get_window"));
    auto x11WindowType = reinterpret_cast<GetTypeFn>(dlsym(RTLD_DEFAULT, "gdk_x11_window_get_type"));
    auto getXid = reinterpret_cast<GetXidFn>(dlsym(RTLD_DEFAULT, "gdk_x11_window_get_xid"));
    if (!getWindow || !x11WindowType || !getXid) return 0;
    void* gdkWindow = getWindow(widget);
    if (!gdkWindow || !g_type_check_instance_is_a(static_cast<GTypeInstance*>(gdkWindow), x11WindowType())) return 0;
    return static_cast<int64_t>(getXid(gdkWindow));
}

// --- Conversions between bus values and the core's values ---------------------------------

wxString TVPathFromUri(const char* uri) {
    if (!uri) return wxString();
    gchar* name = g_filename_from_uri(uri, nullptr, nullptr);
    if (!name) return wxString();
    const wxString path = TVPathFromBytes(name);
    g_free(name);
    return path;
}

wxString TVPathFromBus(const char* text) {
    if (!text) return wxString();
    // Bus strings are valid UTF-8 by the protocol's rules; other names come
    // as URIs.
    if (g_ascii_strncasecmp(text, "file://", 7) == 0) {
        const wxString path = TVPathFromUri(text);
        if (!path.empty()) return path;
    }
    return wxString::FromUTF8(text);
}

TVRemoteInput TVRemoteInputFromBus(GVariant* value) {
    if (!value) return TVRemoteInput();
    const GVariantType* type = g_variant_get_type(value);
    if (g_variant_type_equal(type, G_VARIANT_TYPE_STRING))
        return TVRemoteInput::Text(TVPathFromBus(g_variant_get_string(value, nullptr)));
    if (!g_variant_type_equal(type, G_VARIANT_TYPE_STRING_ARRAY)) return TVRemoteInput();
    wxArrayString paths;
    gsize n = g_variant_n_children(value);
    paths.reserve(n);
    for (gsize i = 0; i < n; ++i) {
        const char* text = nullptr;
        g_variant_get_child(value, i, "&s", &text);
        paths.Add(TVPathFromBus(text));
    }
    return TVRemoteInput::Paths(paths);
}

GVariant* TVRemoteAnswerToBus(const std::optional<int64_t>& answer) {
    return answer ? g_variant_new_int64(*answer) : g_variant_new_string("");
}

bool TVBusSenderIsOwnUser(GDBusConnection* connection, const char* sender) {
    if (!connection || !sender) return false;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixUser",
        g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) {
        g_clear_error(&error);
        return false;
    }
    guint32 uid = 0;
    g_variant_get(reply, "(u)", &uid);
    g_variant_unref(reply);
    return uid == static_cast<guint32>(getuid());
}

// --- The service ------------------------------------------------------------------------------

namespace {

const char kIntrospection[] =
    "<node>"
    "  <interface name='" TV_BUS_INTERFACE "'>"
    "    <method name='Drop'>"
    "      <arg type='as' name='paths' direction='in'/>"
    "    </method>"
    "    <method name='Exec'>"
    "      <arg type='u' name='command' direction='in'/>"
    "      <arg type='v' name='input' direction='in'/>"
    "      <arg type='v' name='output' direction='out'/>"
    "    </method>"
    "    <method name='LockServer'>"
    "      <arg type='b' name='lock' direction='in'/>"
    "    </method>"
    "  </interface>"
    "  <interface name='" TV_BUS_APPLICATION_INTERFACE "'>"
    "    <method name='Activate'>"
    "      <arg type='a{sv}' name='platform_data' direction='in'/>"
    "    </method>"
    "    <method name='Open'>"
    "      <arg type='as' name='uris' direction='in'/>"
    "      <arg type='a{sv}' name='platform_data' direction='in'/>"
    "    </method>"
    "    <method name='ActivateAction'>"
    "      <arg type='s' name='action_name' direction='in'/>"
    "      <arg type='av' name='parameter' direction='in'/>"
    "      <arg type='a{sv}' name='platform_data' direction='in'/>"
    "    </method>"
    "  </interface>"
    "</node>";

// The window to the front, as a desktop's launcher expects of an
// application it has asked to open files.
void RaiseTopWindow() {
    wxApp* app = dynamic_cast<wxApp*>(wxAppConsole::GetInstance());
    wxWindow* top = app ? app->GetTopWindow() : nullptr;
    if (!top) return;
    top->Show();
    top->Raise();
}

// Bounds on what callers can make the process keep.
constexpr int kMaxLocksPerCaller = 64;
constexpr size_t kMaxLockingCallers = 256;

class BusServer {
public:
    static BusServer& Get() {
        // Never destroyed: it serves the exit-time loop after static objects
        // have begun to go.
        static BusServer* server = new BusServer;
        return *server;
    }

    // Takes the bus name for owner; false when the bus or the name cannot be had.
    bool Register(TVDropTargetWin32* owner);
    void Revoke(TVDropTargetWin32* owner);
    int HeldLocks() const;

private:
    struct Holder {
        int locks = 0;
        guint watch = 0;
    };

    static void OnMethodCall(GDBusConnection* connection, const gchar* sender, const gchar* objectPath,
                             const gchar* interfaceName, const gchar* methodName, GVariant* parameters,
                             GDBusMethodInvocation* invocation, gpointer userData);
    static void OnApplicationCall(GDBusConnection* connection, const gchar* sender, const gchar* objectPath,
                                  const gchar* interfaceName, const gchar* methodName, GVariant* parameters,
                                  GDBusMethodInvocation* invocation, gpointer userData);
    static void OnCallerVanished(GDBusConnection* connection, const gchar* name, gpointer userData);
    static void OnConnectionClosed(GDBusConnection* connection, gboolean remotePeerVanished, GError* error,
                                   gpointer userData);

    void HandleCall(const gchar* sender, const gchar* methodName, GVariant* parameters,
                    GDBusMethodInvocation* invocation);
    void Drop(GVariant* parameters, GDBusMethodInvocation* invocation);
    void Open(GVariant* parameters, GDBusMethodInvocation* invocation);
    void Exec(GVariant* parameters, GDBusMethodInvocation* invocation);
    void LockServer(const std::string& sender, GVariant* parameters, GDBusMethodInvocation* invocation);
    void GiveBackLocks(const std::string& sender);
    void GiveBackOneLock();
    bool EnsureObject();

    GDBusConnection* connection = nullptr;
    GDBusNodeInfo* introspection = nullptr;
    guint objectId = 0;
    guint applicationId = 0;
    TVDropTargetWin32* owner = nullptr;  // while registered
    std::map<std::string, Holder> holders;
};

bool BusServer::EnsureObject() {
    if (objectId) return true;
    if (!connection) {
        GError* error = nullptr;
        connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!connection) {
            g_clear_error(&error);
            return false;
        }
        // A lost bus ends the server, not the program: a run in progress
        // finishes and the window stays usable.
        g_dbus_connection_set_exit_on_close(connection, FALSE);
        g_signal_connect(connection, "closed", G_CALLBACK(OnConnectionClosed), this);
    }
    if (!introspection) introspection = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    if (!introspection) return false;
    static const GDBusInterfaceVTable vtable = {OnMethodCall, nullptr, nullptr, {nullptr}};
    GError* error = nullptr;
    objectId = g_dbus_connection_register_object(connection, TV_BUS_OBJECT_PATH, introspection->interfaces[0],
                                                 &vtable, this, nullptr, &error);
    if (!objectId) {
        g_clear_error(&error);
        return false;
    }
    static const GDBusInterfaceVTable applicationVtable = {OnApplicationCall, nullptr, nullptr, {nullptr}};
    applicationId = g_dbus_connection_register_object(connection, TV_BUS_OBJECT_PATH, introspection->interfaces[1],
                                                      &applicationVtable, this, nullptr, &error);
    // Without it the program still serves its own interface.
    g_clear_error(&error);
    return true;
}

bool BusServer::Register(TVDropTargetWin32* newOwner) {
    if (owner || !EnsureObject()) return false;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", TV_BUS_NAME, 4u /* DBUS_NAME_FLAG_DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    guint32 result = 0;
    if (reply) {
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
    }
    g_clear_error(&error);
    // 1: the name is ours now; 4: it already was.
    if (result != 1 && result != 4) return false;
    owner = newOwner;
    return true;
}

void BusServer::Revoke(TVDropTargetWin32* oldOwner) {
    if (!owner || owner != oldOwner) return;
    owner = nullptr;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ReleaseName",
                                                  g_variant_new("(s)", TV_BUS_NAME), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply) g_variant_unref(reply);
    g_clear_error(&error);
    // Replies already queued go out before the program may end.
    g_dbus_connection_flush_sync(connection, nullptr, nullptr);
}

int BusServer::HeldLocks() const {
    int n = 0;
    for (const auto& h : holders) n += h.second.locks;
    return n;
}

void BusServer::OnMethodCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                             const gchar* methodName, GVariant* parameters, GDBusMethodInvocation* invocation,
                             gpointer userData) {
    static_cast<BusServer*>(userData)->HandleCall(sender, methodName, parameters, invocation);
}

void BusServer::OnApplicationCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                                  const gchar* methodName, GVariant* parameters, GDBusMethodInvocation* invocation,
                                  gpointer userData) {
    std::string method = std::string("Application.") + methodName;
    static_cast<BusServer*>(userData)->HandleCall(sender, method.c_str(), parameters, invocation);
}

void BusServer::HandleCall(const gchar* sender, const gchar* methodName, GVariant* parameters,
                           GDBusMethodInvocation* invocation) {
    if (!TVBusSenderIsOwnUser(connection, sender)) {
        g_dbus_method_invocation_return_dbus_error(invocation, TV_BUS_ERROR_ACCESS_DENIED,
                                                   "Only the user running wxTarvik may call it");
        return;
    }
    std::string method = methodName;
    if (method == "LockServer") {
        LockServer(sender, parameters, invocation);
        return;
    }
    if (!owner) {
        g_dbus_method_invocation_return_dbus_error(invocation, TV_BUS_ERROR_CLOSING, "wxTarvik is closing");
        return;
    }
    if (method == "Drop")
        Drop(parameters, invocation);
    else if (method == "Application.Open")
        Open(parameters, invocation);
    else if (method == "Application.Activate") {
        RaiseTopWindow();
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (method == "Application.ActivateAction")
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NotSupported",
                                                   "wxTarvik has no actions");
    else if (method == "Exec")
        Exec(parameters, invocation);
    else
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                   "Unknown method");
}

void BusServer::Drop(GVariant* parameters, GDBusMethodInvocation* invocation) {
    GVariant* list = g_variant_get_child_value(parameters, 0);
    TVRemoteInput in = TVRemoteInputFromBus(list);
    g_variant_unref(list);
    owner->Core().Drop(in.paths);
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Files opened from the desktop (a file manager's double-click, "Open
// with", `gio open`) arrive as URIs: the local ones go to the window as a
// drop on the shell would, so the first file's type picks the page.
void BusServer::Open(GVariant* parameters, GDBusMethodInvocation* invocation) {
    GVariant* uris = g_variant_get_child_value(parameters, 0);
    wxArrayString paths;
    const gsize n = g_variant_n_children(uris);
    for (gsize i = 0; i < n; ++i) {
        const char* uri = nullptr;
        g_variant_get_child(uris, i, "&s", &uri);
        const wxString path = TVPathFromUri(uri);
        if (!path.empty()) paths.Add(path);
    }
    g_variant_unref(uris);
    RaiseTopWindow();
    owner->Core().Drop(paths);
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

void BusServer::Exec(GVariant* parameters, GDBusMethodInvocation* invocation) {
    guint32 command = 0;
    GVariant* input = nullptr;
    g_variant_get(parameters, "(uv)", &command, &input);
    TVRemoteInput in = TVRemoteInputFromBus(input);
    g_variant_unref(input);
    std::optional<int64_t> answer = owner->Core().Exec(command, in);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", TVRemoteAnswerToBus(answer)));
}

void BusServer::LockServer(const std::string& sender, GVariant* parameters, GDBusMethodInvocation* invocation) {
    gboolean lock = FALSE;
    g_variant_get(parameters, "(b)", &lock);
    auto it = holders.find(sender);
    if (!lock) {
        // Only a lock this caller holds can be given back: the program's own
        // reference is not a caller's to drop.
        if (it != holders.end() && it->second.locks > 0) {
            --it->second.locks;
            GiveBackOneLock();
            if (it->second.locks == 0) {
                g_bus_unwatch_name(it->second.watch);
                holders.erase(it);
            }
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    if (!owner) {
        g_dbus_method_invocation_return_dbus_error(invocation, TV_BUS_ERROR_CLOSING, "wxTarvik is closing");
        return;
    }
    if ((it == holders.end() && holders.size() >= kMaxLockingCallers) ||
        (it != holders.end() && it->second.locks >= kMaxLocksPerCaller)) {
        g_dbus_method_invocation_return_dbus_error(invocation, TV_BUS_ERROR_LIMITS_EXCEEDED, "Too many locks");
        return;
    }
    if (!processReference) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                   "The server cannot be locked");
        return;
    }
    processReference->AddRef();
    if (it == holders.end()) {
        Holder holder;
        holder.watch = g_bus_watch_name_on_connection(connection, sender.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                      nullptr, OnCallerVanished, this, nullptr);
        it = holders.emplace(sender, holder).first;
    }
    ++it->second.locks;
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// A lock goes back to the process reference it was taken from, also once
// the window's object is gone.
void BusServer::GiveBackOneLock() {
    if (processReference) processReference->Release();
}

void BusServer::GiveBackLocks(const std::string& sender) {
    auto it = holders.find(sender);
    if (it == holders.end()) return;
    int locks = it->second.locks;
    guint watch = it->second.watch;
    holders.erase(it);
    g_bus_unwatch_name(watch);
    for (int i = 0; i < locks; ++i) GiveBackOneLock();
}

void BusServer::OnCallerVanished(GDBusConnection*, const gchar* name, gpointer userData) {
    static_cast<BusServer*>(userData)->GiveBackLocks(name);
}

void BusServer::OnConnectionClosed(GDBusConnection*, gboolean, GError*, gpointer userData) {
    BusServer* server = static_cast<BusServer*>(userData);
    std::vector<std::string> senders;
    for (const auto& h : server->holders) senders.push_back(h.first);
    for (const std::string& s : senders) server->GiveBackLocks(s);
    PostQuit();
}

}  // namespace

TVDropTargetWin32::TVDropTargetWin32() { registered = BusServer::Get().Register(this); }

TVDropTargetWin32::TVDropTargetWin32(TVRemoteWindow* frame) : TVDropTargetWin32() { SetFrame(frame); }

TVDropTargetWin32::~TVDropTargetWin32() {
    if (registered) BusServer::Get().Revoke(this);
}

int TVBusHeldLockCount() { return BusServer::Get().HeldLocks(); }
