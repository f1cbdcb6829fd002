// The class object on the user's session bus.
//
// CoRegisterClassObject takes the bus name org.tarvik.wxTarvik and serves the
// object /org/tarvik/wxTarvik; each call of its interface does what the
// shell's calls into the class object would do:
//
//   Drop(as paths)                  a drop target is created, the paths are
//                                   offered as a dropped-file list, DragEnter
//                                   and Drop are called, the target released.
//   Exec(u command, v input) -> v   a command target is created, Exec is
//                                   called with the input converted to a
//                                   variant, the output converted back.
//   LockServer(b lock)              the class object's LockServer. A lock is
//                                   held for its caller: a caller can give
//                                   back only locks it took, and its locks
//                                   are given back when it leaves the bus.
//
// Calls are dispatched by the GLib main context of the GUI thread, which is the
// toolkit's event loop, so they run on the GUI thread like COM calls. Every
// call's sender must run as this process's user. CoRevokeClassObject gives the
// name back; the object stays on the connection so that callers holding locks
// can give them back, but Drop and Exec are refused from then on.

#include "intake/shell_server/dbus_server_linux.h"

#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <map>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/string.h>
#include <wx/window.h>

#include "intake/shell_server/shell_server.h"

// --- Threads and the message loop ------------------------------------------------------

namespace {
volatile int quitPosted = 0;
}

DWORD GetCurrentThreadId() { return static_cast<DWORD>(syscall(SYS_gettid)); }

BOOL PostThreadMessageW(DWORD, UINT, WPARAM, LPARAM) {
    // The only loop waited on is the GUI thread's, the default main context.
    g_main_context_wakeup(g_main_context_default());
    return TRUE;
}

BOOL GetMessageW(MSG* msg, void*, UINT, UINT) {
    if (msg) msg->message = WM_NULL;
    if (__atomic_load_n(&quitPosted, __ATOMIC_SEQ_CST)) return 0;
    g_main_context_iteration(g_main_context_default(), TRUE);
    return __atomic_load_n(&quitPosted, __ATOMIC_SEQ_CST) ? 0 : 1;
}

void TVPostQuit() {
    __atomic_store_n(&quitPosted, 1, __ATOMIC_SEQ_CST);
    g_main_context_wakeup(g_main_context_default());
}

// --- The top window's native handle ------------------------------------------------------

// On GTK the window's handle is its GtkWidget; on X11 the native handle is
// the X window id of the widget's GdkWindow. GTK is loaded by the toolkit, but
// its headers are not needed for three calls: they are looked up at run time,
// and a display that is not X11 answers 0.
LONGLONG TVTopWindowHandle() {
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
    return static_cast<LONGLONG>(getXid(gdkWindow));
}

// --- Conversions between bus values and variants --------------------------------------------

namespace {

BSTR BstrFromUtf8(const char* text) {
    // Bus strings are valid UTF-8 by the protocol's rules.
    wxString s = wxString::FromUTF8(text);
    return SysAllocStringLen(s.wc_str(), static_cast<UINT>(s.length()));
}

bool ArraySizeFits(gsize n) { return n <= static_cast<gsize>(INT32_MAX); }

void StringArray(GVariant* value, VARIANT* out) {
    gsize n = g_variant_n_children(value);
    if (!ArraySizeFits(n)) return;
    SAFEARRAYBOUND bound = {static_cast<ULONG>(n), 0};
    SAFEARRAY* array = SafeArrayCreate(VT_BSTR, 1, &bound);
    if (!array) return;
    for (gsize i = 0; i < n; ++i) {
        const char* text = nullptr;
        g_variant_get_child(value, i, "&s", &text);
        BSTR element = BstrFromUtf8(text);
        LONG index = static_cast<LONG>(i);
        HRESULT hr = SafeArrayPutElement(array, &index, &element);
        SysFreeString(element);
        if (FAILED(hr)) {
            SafeArrayDestroy(array);
            return;
        }
    }
    V_VT(out) = VT_ARRAY | VT_BSTR;
    V_ARRAY(out) = array;
}

void StringTable(GVariant* value, VARIANT* out) {
    gsize rows = g_variant_n_children(value);
    gsize columns = 0;
    for (gsize r = 0; r < rows; ++r) {
        GVariant* row = g_variant_get_child_value(value, r);
        gsize n = g_variant_n_children(row);
        g_variant_unref(row);
        if (r == 0) columns = n;
        if (n != columns) return;  // not a table
    }
    if (!ArraySizeFits(rows) || !ArraySizeFits(columns)) return;
    SAFEARRAYBOUND bounds[2] = {{static_cast<ULONG>(rows), 0}, {static_cast<ULONG>(columns), 0}};
    SAFEARRAY* array = SafeArrayCreate(VT_BSTR, 2, bounds);
    if (!array) return;
    for (gsize r = 0; r < rows; ++r) {
        for (gsize c = 0; c < columns; ++c) {
            GVariant* row = g_variant_get_child_value(value, r);
            const char* text = nullptr;
            g_variant_get_child(row, c, "&s", &text);
            BSTR element = BstrFromUtf8(text);
            g_variant_unref(row);
            LONG indices[2] = {static_cast<LONG>(r), static_cast<LONG>(c)};
            HRESULT hr = SafeArrayPutElement(array, indices, &element);
            SysFreeString(element);
            if (FAILED(hr)) {
                SafeArrayDestroy(array);
                return;
            }
        }
    }
    V_VT(out) = VT_ARRAY | VT_BSTR;
    V_ARRAY(out) = array;
}

template <class T>
void IntegerArray(GVariant* value, VARTYPE vt, VARIANT* out) {
    gsize n = 0;
    const T* items = static_cast<const T*>(g_variant_get_fixed_array(value, &n, sizeof(T)));
    if (!ArraySizeFits(n)) return;
    SAFEARRAYBOUND bound = {static_cast<ULONG>(n), 0};
    SAFEARRAY* array = SafeArrayCreate(vt, 1, &bound);
    if (!array) return;
    for (gsize i = 0; i < n; ++i) {
        LONG index = static_cast<LONG>(i);
        if (FAILED(SafeArrayPutElement(array, &index, &items[i]))) {
            SafeArrayDestroy(array);
            return;
        }
    }
    V_VT(out) = static_cast<VARTYPE>(VT_ARRAY | vt);
    V_ARRAY(out) = array;
}

}  // namespace

void TVVariantFromBus(GVariant* value, VARIANT* out) {
    VariantInit(out);
    if (!value) return;
    const GVariantType* type = g_variant_get_type(value);
    if (g_variant_type_equal(type, G_VARIANT_TYPE_STRING)) {
        BSTR text = BstrFromUtf8(g_variant_get_string(value, nullptr));
        if (!text) return;
        V_VT(out) = VT_BSTR;
        V_BSTR(out) = text;
    } else if (g_variant_type_equal(type, G_VARIANT_TYPE_STRING_ARRAY)) {
        StringArray(value, out);
    } else if (g_variant_type_equal(type, G_VARIANT_TYPE("aas"))) {
        StringTable(value, out);
    } else if (g_variant_type_equal(type, G_VARIANT_TYPE_INT32)) {
        V_VT(out) = VT_I4;
        V_I4(out) = g_variant_get_int32(value);
    } else if (g_variant_type_equal(type, G_VARIANT_TYPE_UINT32)) {
        V_VT(out) = VT_UI4;
        out->ulVal = g_variant_get_uint32(value);
    } else if (g_variant_type_equal(type, G_VARIANT_TYPE_INT64)) {
        V_VT(out) = VT_I8;
        V_I8(out) = g_variant_get_int64(value);
    } else if (g_variant_type_equal(type, G_VARIANT_TYPE("ai"))) {
        IntegerArray<int32_t>(value, VT_I4, out);
    } else if (g_variant_type_equal(type, G_VARIANT_TYPE("ax"))) {
        IntegerArray<int64_t>(value, VT_I8, out);
    }
}

GVariant* TVVariantToBus(const VARIANT* value) {
    if (value) {
        switch (V_VT(value)) {
        case VT_I8:
            return g_variant_new_int64(value->llVal);
        case VT_I4:
            return g_variant_new_int32(value->lVal);
        case VT_BSTR: {
            wxString text = value->bstrVal ? wxString(value->bstrVal, SysStringLen(value->bstrVal)) : wxString();
            return g_variant_new_string(text.utf8_str().data());
        }
        default:
            break;
        }
    }
    return g_variant_new_string("");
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
    "</node>";

// Bounds on what callers can make the process keep.
constexpr int kMaxLocksPerCaller = 64;
constexpr size_t kMaxLockingCallers = 256;

// The paths of a Drop, offered as the shell offers a dropped-file list. It
// lives on the stack for the one call.
class PathListDataObject final : public IDataObject {
public:
    explicit PathListDataObject(std::vector<std::wstring> paths) : paths(std::move(paths)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IDataObject)) {
            *ppv = static_cast<IDataObject*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }

    HRESULT STDMETHODCALLTYPE GetData(FORMATETC* format, STGMEDIUM* medium) override {
        if (!format || !medium) return E_INVALIDARG;
        if (format->cfFormat != CF_HDROP || format->dwAspect != DVASPECT_CONTENT || !(format->tymed & TYMED_HGLOBAL))
            return DV_E_FORMATETC;
        std::vector<const wchar_t*> names;
        names.reserve(paths.size());
        for (const std::wstring& p : paths) names.push_back(p.c_str());
        HDROP drop = TVCreateDropFileList(names.data(), static_cast<UINT>(names.size()));
        if (!drop) return E_OUTOFMEMORY;
        medium->tymed = TYMED_HGLOBAL;
        medium->hGlobal = drop;
        medium->pUnkForRelease = nullptr;
        return S_OK;
    }

private:
    std::vector<std::wstring> paths;
};

class BusServer {
public:
    static BusServer& Get() {
        // Never destroyed: it serves the exit-time loop after static objects
        // have begun to go.
        static BusServer* server = new BusServer;
        return *server;
    }

    HRESULT Register(IUnknown* object, DWORD* cookie);
    HRESULT Revoke(DWORD cookie);
    int HeldLocks() const;

private:
    struct Holder {
        int locks = 0;
        guint watch = 0;
    };

    static void OnMethodCall(GDBusConnection* connection, const gchar* sender, const gchar* objectPath,
                             const gchar* interfaceName, const gchar* methodName, GVariant* parameters,
                             GDBusMethodInvocation* invocation, gpointer userData);
    static void OnCallerVanished(GDBusConnection* connection, const gchar* name, gpointer userData);
    static void OnConnectionClosed(GDBusConnection* connection, gboolean remotePeerVanished, GError* error,
                                   gpointer userData);

    void HandleCall(const gchar* sender, const gchar* methodName, GVariant* parameters,
                    GDBusMethodInvocation* invocation);
    void Drop(GVariant* parameters, GDBusMethodInvocation* invocation);
    void Exec(GVariant* parameters, GDBusMethodInvocation* invocation);
    void LockServer(const std::string& sender, GVariant* parameters, GDBusMethodInvocation* invocation);
    void GiveBackLocks(const std::string& sender);
    void GiveBackOneLock();
    bool EnsureObject();

    GDBusConnection* connection = nullptr;
    GDBusNodeInfo* introspection = nullptr;
    guint objectId = 0;
    IClassFactory* factory = nullptr;  // while registered
    DWORD cookie = 0;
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
    return true;
}

HRESULT BusServer::Register(IUnknown* object, DWORD* newCookie) {
    if (!object || !newCookie) return E_INVALIDARG;
    *newCookie = 0;
    if (factory) return CO_E_OBJISREG;
    IClassFactory* classFactory = nullptr;
    if (FAILED(object->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&classFactory))))
        return E_NOINTERFACE;
    if (!EnsureObject()) {
        classFactory->Release();
        return E_FAIL;
    }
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
    if (result != 1 && result != 4) {
        classFactory->Release();
        return result == 3 ? CO_E_OBJISREG : E_FAIL;
    }
    factory = classFactory;
    cookie = *newCookie = 1;
    return S_OK;
}

HRESULT BusServer::Revoke(DWORD oldCookie) {
    if (!factory || oldCookie != cookie) return E_INVALIDARG;
    factory->Release();
    factory = nullptr;
    cookie = 0;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ReleaseName",
                                                  g_variant_new("(s)", TV_BUS_NAME), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply) g_variant_unref(reply);
    g_clear_error(&error);
    // Replies already queued go out before the program may end.
    g_dbus_connection_flush_sync(connection, nullptr, nullptr);
    return S_OK;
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
    if (!factory) {
        g_dbus_method_invocation_return_dbus_error(invocation, TV_BUS_ERROR_CLOSING, "wxTarvik is closing");
        return;
    }
    if (method == "Drop")
        Drop(parameters, invocation);
    else if (method == "Exec")
        Exec(parameters, invocation);
    else
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                   "Unknown method");
}

void BusServer::Drop(GVariant* parameters, GDBusMethodInvocation* invocation) {
    GVariant* list = g_variant_get_child_value(parameters, 0);
    gsize n = g_variant_n_children(list);
    std::vector<std::wstring> paths;
    paths.reserve(n);
    for (gsize i = 0; i < n; ++i) {
        const char* text = nullptr;
        g_variant_get_child(list, i, "&s", &text);
        wxString path = wxString::FromUTF8(text);
        paths.emplace_back(path.wc_str(), path.length());
    }
    g_variant_unref(list);

    IDropTarget* target = nullptr;
    HRESULT hr = factory->CreateInstance(nullptr, IID_IDropTarget, reinterpret_cast<void**>(&target));
    if (FAILED(hr) || !target) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NoMemory",
                                                   "The drop target could not be created");
        return;
    }
    PathListDataObject data(std::move(paths));
    POINTL pt = {0, 0};
    DWORD effect = DROPEFFECT_COPY;
    target->DragEnter(&data, 0, pt, &effect);
    effect = DROPEFFECT_COPY;
    target->Drop(&data, 0, pt, &effect);
    target->Release();
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

void BusServer::Exec(GVariant* parameters, GDBusMethodInvocation* invocation) {
    guint32 command = 0;
    GVariant* input = nullptr;
    g_variant_get(parameters, "(uv)", &command, &input);
    VARIANT in;
    TVVariantFromBus(input, &in);
    g_variant_unref(input);
    VARIANT out;
    VariantInit(&out);

    IOleCommandTarget* target = nullptr;
    HRESULT hr = factory->CreateInstance(nullptr, IID_IOleCommandTarget, reinterpret_cast<void**>(&target));
    if (FAILED(hr) || !target) {
        VariantClear(&in);
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NoMemory",
                                                   "The command target could not be created");
        return;
    }
    target->Exec(nullptr, command, 0, &in, &out);
    target->Release();
    GVariant* answer = TVVariantToBus(&out);
    VariantClear(&in);
    VariantClear(&out);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", answer));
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
    if (!factory) {
        g_dbus_method_invocation_return_dbus_error(invocation, TV_BUS_ERROR_CLOSING, "wxTarvik is closing");
        return;
    }
    if ((it == holders.end() && holders.size() >= kMaxLockingCallers) ||
        (it != holders.end() && it->second.locks >= kMaxLocksPerCaller)) {
        g_dbus_method_invocation_return_dbus_error(invocation, TV_BUS_ERROR_LIMITS_EXCEEDED, "Too many locks");
        return;
    }
    if (FAILED(factory->LockServer(TRUE))) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                   "The server cannot be locked");
        return;
    }
    if (it == holders.end()) {
        Holder holder;
        holder.watch = g_bus_watch_name_on_connection(connection, sender.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                      nullptr, OnCallerVanished, this, nullptr);
        it = holders.emplace(sender, holder).first;
    }
    ++it->second.locks;
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// The class object's LockServer(FALSE); once the class object is gone the
// lock is given back to the process reference it was taken from.
void BusServer::GiveBackOneLock() {
    if (factory)
        factory->LockServer(FALSE);
    else if (processReference)
        processReference->Release();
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
    // Nobody can reach the process any more: the exit-time wait ends.
    TVPostQuit();
}

}  // namespace

HRESULT CoRegisterClassObject(REFCLSID, IUnknown* object, DWORD, DWORD, DWORD* cookie) {
    return BusServer::Get().Register(object, cookie);
}

HRESULT CoRevokeClassObject(DWORD cookie) { return BusServer::Get().Revoke(cookie); }

int TVBusHeldLockCount() { return BusServer::Get().HeldLocks(); }
