// Windows only: the class registration in the registry ("regserver",
// "unregserver"), the main window's native handle and the GUI thread's message
// loop for the exit-time wait. The COM objects are in com_objects_win32.cpp.

#ifndef _WIN32
#error "server_win32.cpp is built on Windows only"
#endif

#include <string>

#include <wx/app.h>
#include <wx/window.h>

#include "intake/shell_server/com_objects_win32.h"

namespace {

// The thread that starts the program is the GUI thread.
const DWORD guiThread = GetCurrentThreadId();

// "CLSID\{...}\LocalServer32" and "CLSID\{...}" for the class identifier;
// false when its string form cannot be made.
bool ClassKeyNames(wchar_t (&serverKey)[128], wchar_t (&classKey)[128]) {
    LPOLESTR clsid = nullptr;
    if (FAILED(StringFromIID(CLSID_TarvikShellServer, &clsid)) || !clsid) return false;
    wsprintfW(serverKey, L"CLSID\\%s\\LocalServer32", clsid);
    wsprintfW(classKey, L"CLSID\\%s", clsid);
    CoTaskMemFree(clsid);
    return true;
}

}  // namespace

void RegisterServer() {
    wchar_t serverKey[128];
    wchar_t classKey[128];
    if (!ClassKeyNames(serverKey, classKey)) return;
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, serverKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_WRITE | KEY_WOW64_64KEY, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return;
    // A path cut to the buffer would name another program: the buffer grows
    // until the whole path fits. COM starts the server through a command
    // line, where an unquoted path with spaces could be taken for a shorter
    // one: the path is stored in quotes.
    std::wstring path(MAX_PATH, L'\0');
    DWORD length = 0;
    for (;;) {
        length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0 || length < path.size() || path.size() >= 32768) break;
        path.resize(path.size() * 2);
    }
    if (length > 0 && length < path.size()) {
        std::wstring quoted = L"\"" + path.substr(0, length) + L"\"";
        DWORD bytes = static_cast<DWORD>((quoted.size() + 1) * sizeof(wchar_t));
        RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(quoted.c_str()), bytes);
    }
    RegCloseKey(key);
}

void UnregisterServer() {
    wchar_t serverKey[128];
    wchar_t classKey[128];
    if (!ClassKeyNames(serverKey, classKey)) return;
    using DeleteKeyEx = LONG(WINAPI*)(HKEY, LPCWSTR, REGSAM, DWORD);
    HMODULE advapi = GetModuleHandleW(L"advapi32");
    auto deleteKeyEx =
        advapi ? reinterpret_cast<DeleteKeyEx>(reinterpret_cast<void*>(GetProcAddress(advapi, "RegDeleteKeyExW")))
               : nullptr;
    if (deleteKeyEx) {
        deleteKeyEx(HKEY_CLASSES_ROOT, serverKey, KEY_WOW64_64KEY, 0);
        deleteKeyEx(HKEY_CLASSES_ROOT, classKey, KEY_WOW64_64KEY, 0);
    } else {
        RegDeleteKeyW(HKEY_CLASSES_ROOT, serverKey);
        RegDeleteKeyW(HKEY_CLASSES_ROOT, classKey);
    }
}

void TVWakeLoop() { PostThreadMessageW(guiThread, WM_NULL, 0, 0); }

bool TVServeLoopOnce() {
    MSG msg;
    if (GetMessageW(&msg, nullptr, 0, 0) <= 0) return false;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
    return true;
}

int64_t TVTopWindowHandle() {
    wxApp* app = dynamic_cast<wxApp*>(wxAppConsole::GetInstance());
    wxWindow* top = app ? app->GetTopWindow() : nullptr;
    if (!top) return 0;
    // HWND to a signed integer of its own width, then widened: sign-extended.
    return static_cast<int64_t>(reinterpret_cast<intptr_t>(top->GetHWND()));
}
