// A shell-side client of wxTarvik's COM local server, as Explorer or a script
// would be: it creates the class with CoCreateInstance (COM starts the
// registered program with -Embedding), hands it two files with command 1 (a
// SAFEARRAY of BSTR), asks for the window handle with command 2 (VT_I8),
// drops a third file through IDropTarget::Drop with a CF_HDROP data object,
// and sends command 5 (a BSTR folder): the window compresses its list into
// <folder>\compressed and closes itself after the clean run.
//
//   com_client FOLDER SHOWN_MARKER GO_MARKER FILE1 FILE2 DROPPED_FILE
//
// Once the window is known to be shown, SHOWN_MARKER is written and the client
// waits (at most 60 s) for GO_MARKER, so that the caller can take a
// screenshot. Every step prints one line; the exit status is 0 when all of
// them passed. Every wait is bounded.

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

// {6F1C2A7E-3B5D-4E8A-9C41-2D7B5E0A9F13}, the class of the shell server.
const CLSID kServerClass = {0x6f1c2a7e, 0x3b5d, 0x4e8a, {0x9c, 0x41, 0x2d, 0x7b, 0x5e, 0x0a, 0x9f, 0x13}};

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: com_client FOLDER SHOWN_MARKER GO_MARKER FILE1 FILE2 DROPPED_FILE\n");
        return 2;
    }
    const std::wstring folder = argv[1], shown = argv[2], go = argv[3];
    const std::wstring files[3] = {argv[4], argv[5], argv[6]};

    Check(SUCCEEDED(OleInitialize(nullptr)), "OleInitialize");
    IOleCommandTarget* command = nullptr;
    HRESULT hr = CoCreateInstance(kServerClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IOleCommandTarget,
                                  reinterpret_cast<void**>(&command));
    Check(SUCCEEDED(hr) && command, "CoCreateInstance started the local server", hr);
    if (!command) return 1;

    // Command 1: the first two files as a one-dimensional SAFEARRAY of BSTR.
    SAFEARRAYBOUND bound = {2, 0};
    VARIANT list;
    VariantInit(&list);
    V_VT(&list) = VT_ARRAY | VT_BSTR;
    V_ARRAY(&list) = SafeArrayCreate(VT_BSTR, 1, &bound);
    for (LONG i = 0; i < 2; ++i) {
        BSTR name = SysAllocString(files[i].c_str());
        SafeArrayPutElement(V_ARRAY(&list), &i, name);
        SysFreeString(name);
    }
    hr = command->Exec(nullptr, 1, 0, &list, nullptr);
    Check(hr == S_OK, "Exec 1 with a SAFEARRAY of two paths", hr);
    VariantClear(&list);

    // Command 2: the window's handle as VT_I8.
    VARIANT handle;
    VariantInit(&handle);
    hr = command->Exec(nullptr, 2, 0, nullptr, &handle);
    Check(hr == S_OK && V_VT(&handle) == VT_I8 && V_I8(&handle) != 0, "Exec 2 answers a VT_I8 window handle", hr);
    HWND window = V_VT(&handle) == VT_I8 ? reinterpret_cast<HWND>(static_cast<intptr_t>(V_I8(&handle))) : nullptr;
    Check(window && WaitFor([&] { return IsWindowVisible(window) != FALSE; }, 20000), "the window is shown");

    // The caller takes its screenshot now.
    HANDLE marker = CreateFileW(shown.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (marker != INVALID_HANDLE_VALUE) CloseHandle(marker);
    WaitFor([&] { return Exists(go); }, 60000);

    // A drop of the third file through the same object's IDropTarget face.
    IDropTarget* target = nullptr;
    hr = command->QueryInterface(IID_IDropTarget, reinterpret_cast<void**>(&target));
    Check(SUCCEEDED(hr) && target, "the object answers IDropTarget", hr);
    if (target) {
        FileDrop* data = new FileDrop({files[2]});
        POINTL pt = {0, 0};
        DWORD effect = DROPEFFECT_COPY | DROPEFFECT_MOVE;
        hr = target->DragEnter(data, MK_LBUTTON, pt, &effect);
        Check(hr == S_OK && effect == DROPEFFECT_COPY, "DragEnter keeps only the copy effect", hr);
        effect = DROPEFFECT_COPY;
        hr = target->Drop(data, 0, pt, &effect);
        Check(hr == S_OK && effect == DROPEFFECT_COPY && data->served > 0, "Drop read the HDROP list", hr);
        data->Release();
        target->Release();
    }

    // Command 5: compress into <folder>\compressed; the window closes after the clean run.
    VARIANT where;
    VariantInit(&where);
    V_VT(&where) = VT_BSTR;
    V_BSTR(&where) = SysAllocString(folder.c_str());
    hr = command->Exec(nullptr, 5, 0, &where, nullptr);
    Check(hr == S_OK, "Exec 5 with a BSTR folder", hr);
    VariantClear(&where);

    std::vector<std::wstring> outputs;
    for (const auto& f : files) outputs.push_back(folder + L"\\compressed\\" + Stem(f) + L".tvk");
    const bool written = WaitFor(
        [&] {
            for (const auto& o : outputs)
                if (!Exists(o)) return false;
            return true;
        },
        90000);
    Check(written, "the three outputs appeared in the compressed folder");
    Check(window && WaitFor([&] { return IsWindow(window) == FALSE; }, 60000),
          "the window closed itself after the clean run");

    command->Release();
    OleUninitialize();
    std::printf("%d failed\n", client::failures);
    return client::failures == 0 ? 0 : 1;
}
