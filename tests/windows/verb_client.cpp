// Explorer's side of the verbs "Compress with wxTarvik" and "Restore with
// wxTarvik": the verb's class is read from its DropTarget key as Explorer
// reads it, created as a local server (COM starts wxTarvik.exe with
// -Embedding), and the selection dropped on it (DragEnter, then Drop with a
// CF_HDROP data object). Then command 5 or 6 routes the run into FOLDER and
// starts it: the outputs appear and the window closes after the clean run.
//
//   verb_client jpeg|tvk FOLDER FILE...
//
// jpeg: the verb under SystemFileAssociations\.jpg; tvk: the default verb of
// the type that .tvk names. Every step prints one line; the exit status is 0
// when all of them passed. Every wait is bounded.

#include <windows.h>
#include <ole2.h>
#include <oleidl.h>
#include <docobj.h>
#include <shlobj.h>

#include "file_drop.h"

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "client_checks.h"

namespace {

using client::Check;
using client::Exists;
using client::Stem;
using client::WaitFor;

std::wstring Value(const std::wstring& key, const wchar_t* name) {
    wchar_t value[512] = {};
    DWORD bytes = sizeof value;
    if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), name, RRF_RT_REG_SZ, nullptr, value, &bytes) != ERROR_SUCCESS)
        return std::wstring();
    return value;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: verb_client jpeg|tvk FOLDER FILE...\n");
        return 2;
    }
    const bool compress = std::wcscmp(argv[1], L"jpeg") == 0;
    const std::wstring folder = argv[2];
    std::vector<std::wstring> files(argv + 3, argv + argc);

    // The verb's key, found as Explorer finds it.
    std::wstring verbKey;
    if (compress) {
        verbKey = L"SystemFileAssociations\\.jpg\\shell\\Tarvik.Compress";
    } else {
        const std::wstring type = Value(L".tvk", nullptr);
        const std::wstring verb = type.empty() ? std::wstring() : Value(type + L"\\shell", nullptr);
        Check(!verb.empty(), "the TVK file type has a default verb");
        verbKey = type + L"\\shell\\" + verb;
    }
    const std::wstring label = Value(verbKey, nullptr);
    std::printf("verb: %ls\n", label.c_str());
    const std::wstring classText = Value(verbKey + L"\\DropTarget", L"CLSID");
    CLSID verbClass;
    Check(!classText.empty() && SUCCEEDED(CLSIDFromString(classText.c_str(), &verbClass)),
          "the verb names a class under DropTarget");
    if (client::failures) return 1;

    Check(SUCCEEDED(OleInitialize(nullptr)), "OleInitialize");
    IDropTarget* target = nullptr;
    HRESULT hr = CoCreateInstance(verbClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IDropTarget,
                                  reinterpret_cast<void**>(&target));
    Check(SUCCEEDED(hr) && target, "the verb's class started as a local server", hr);
    if (!target) return 1;
    FileDrop* data = new FileDrop(files);
    POINTL pt = {0, 0};
    DWORD effect = DROPEFFECT_COPY | DROPEFFECT_MOVE | DROPEFFECT_LINK;
    hr = target->DragEnter(data, MK_LBUTTON, pt, &effect);
    Check(hr == S_OK && effect == DROPEFFECT_COPY, "DragEnter offers to copy", hr);
    effect = DROPEFFECT_COPY;
    hr = target->Drop(data, 0, pt, &effect);
    Check(hr == S_OK && data->served > 0, "Drop took the selection", hr);
    data->Release();

    IOleCommandTarget* command = nullptr;
    hr = target->QueryInterface(IID_IOleCommandTarget, reinterpret_cast<void**>(&command));
    target->Release();
    Check(SUCCEEDED(hr) && command, "the object answers IOleCommandTarget", hr);
    if (!command) return 1;
    VARIANT handle;
    VariantInit(&handle);
    command->Exec(nullptr, 2, 0, nullptr, &handle);
    HWND window = V_VT(&handle) == VT_I8 ? reinterpret_cast<HWND>(static_cast<intptr_t>(V_I8(&handle))) : nullptr;
    VARIANT where;
    VariantInit(&where);
    V_VT(&where) = VT_BSTR;
    V_BSTR(&where) = SysAllocString(folder.c_str());
    hr = command->Exec(nullptr, compress ? 5 : 6, 0, &where, nullptr);
    Check(hr == S_OK, compress ? "Exec 5: compress into the folder" : "Exec 6: restore into the folder", hr);
    VariantClear(&where);

    std::vector<std::wstring> outputs;
    for (const auto& f : files)
        outputs.push_back(folder + (compress ? L"\\compressed\\" : L"\\uncompressed\\") + Stem(f) +
                          (compress ? L".tvk" : L".jpg"));
    const bool written = WaitFor(
        [&] {
            for (const auto& o : outputs)
                if (!Exists(o)) return false;
            return true;
        },
        90000);
    Check(written, "every dropped file was converted");
    Check(window && WaitFor([&] { return IsWindow(window) == FALSE; }, 60000),
          "the window closed itself after the clean run");
    command->Release();
    OleUninitialize();
    std::printf("%d failed\n", client::failures);
    return client::failures == 0 ? 0 : 1;
}
